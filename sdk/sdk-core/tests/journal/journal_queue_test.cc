/*
 * Exercises a bounded event queue through its public calls: events enter by push, push_front or
 * the producer functions, leave by drain_batch or drain_run_events, and the tests compare order,
 * counters and recorded log lines with what went in. Events and counters are separate state, so a
 * drain does not count as a send; record_sent_batch does that. Tests that look at logging create
 * their RecorderGuard before the queue calls, so it is in place when the lines are written. The
 * parsing tests set variables through ScopedEnv before reading the configuration, and
 * flush_drain_count is checked as a plain function of three numbers.
 */
#include "journal/journal_queue.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "journal/flush_task.h"
#include "journal/producers.h"
#include "journal/test_support.h"

namespace kavro::journal {
namespace {

using testing::event;
using testing::RecorderGuard;
using testing::ScopedEnv;
using testing::types_of;

// The values fill the config by position: max_size, batch_size, flush_interval_ms. Most tests care
// about the bound alone, so the other two have defaults.
JournalEventQueue make_queue(uint64_t max_size, uint64_t batch = 100, uint64_t interval = 50) {
  return JournalEventQueue(JournalQueueConfig{max_size, batch, interval});
}

TEST(JournalQueue, FullQueueDropsOldestWithWarning) {
  RecorderGuard rec;
  auto q = make_queue(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.push(event("r" + std::to_string(i), "t" + std::to_string(i))));
  // Being full is no failure for the caller: the push succeeds, and room is made by dropping the
  // head, t0.
  ASSERT_TRUE(q.push(event("r3", "t3")));
  EXPECT_EQ(q.len(), 3u);
  EXPECT_EQ(types_of(q.drain_batch(10)), (std::vector<std::string>{"t1", "t2", "t3"}));
  // The snapshot reads enqueued, sent, dropped, errors. An event dropped later still counts as
  // enqueued, so four pushes give 4 beside 1 dropped, and the drain above leaves sent at 0.
  EXPECT_EQ(q.get_metrics(), (JournalQueueMetricsSnapshot{4, 0, 1, 0}));
  auto warns = rec->messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "Journal queue full (3), dropped oldest event: type=t0 run_id=r0");
  for (const auto& e : rec->events())
    if (e.level == log::Level::Warn) {
      EXPECT_EQ(e.target, "kavro_sdk_core::journal_queue");
    }
}

// A flood of drops is logged once when it starts and once per run, with the
// count, when it ends; the counter has every drop.
TEST(JournalQueue, ABurstOfDropsIsLoggedOncePerRun) {
  RecorderGuard rec;
  auto q = make_queue(2);
  // With room for two, a0 and a1 fit, and a2 to a5 push out a0 to a3. The four run-b pushes below
  // then drop a4, a5, b0 and b1, which makes 6 drops for run-a and 2 for run-b.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.push(event("run-a", "a" + std::to_string(i))));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.push(event("run-b", "b" + std::to_string(i))));
  EXPECT_EQ(rec->messages(log::Level::Warn).size(), 1u);  // the burst's first drop only, so far
  EXPECT_EQ(q.drain_batch(10).size(), 2u);
  EXPECT_EQ(q.get_metrics().dropped, 8u);
  // Drops are counted under the run of the event that was lost, not of the one pushed: run-b's
  // first two pushes add to run-a's count. The first drop, a0, has its own line and is also in the
  // 6.
  EXPECT_EQ(rec->messages(log::Level::Warn),
            (std::vector<std::string>{"Journal queue full (2), dropped oldest event: type=a0 run_id=run-a",
                                      "Journal queue full (2): dropped 6 oldest events of run_id=run-a",
                                      "Journal queue full (2): dropped 2 oldest events of run_id=run-b"}));
  // The next burst starts over.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.push(event("run-c", "c" + std::to_string(i))));
  // Three pushes into the emptied queue make one drop, c0. It gets the detailed first-drop line
  // again, so the state of the earlier burst was cleared.
  EXPECT_EQ(rec->messages(log::Level::Warn).back(), "Journal queue full (2), dropped oldest event: type=c0 run_id=run-c");
}

TEST(JournalQueue, ZeroMaxSizeKeepsOnlyTheNewest) {
  // A bound of 0 acts as a bound of 1: a push is never refused and the newest event stays. Here b
  // drops a and c drops b, hence 2 drops.
  auto q = make_queue(0);
  ASSERT_TRUE(q.push(event("r", "a")));
  EXPECT_EQ(q.len(), 1u);
  ASSERT_TRUE(q.push(event("r", "b")));
  ASSERT_TRUE(q.push(event("r", "c")));
  EXPECT_EQ(types_of(q.drain_batch(10)), (std::vector<std::string>{"c"}));
  EXPECT_EQ(q.get_metrics().dropped, 2u);
}

TEST(JournalQueue, PushFrontIgnoresTheBoundAndPushesThenDropOneEach) {
  auto q = make_queue(2);
  ASSERT_TRUE(q.push(event("r", "a")));
  ASSERT_TRUE(q.push(event("r", "b")));
  // Events put back at the front are accepted although the queue is already at its bound of 2,
  // giving x, y, a, b.
  ASSERT_TRUE(q.push_front(event("r", "y")));
  ASSERT_TRUE(q.push_front(event("r", "x")));
  EXPECT_EQ(q.len(), 4u);
  // The push drops the head whatever it is, here x, which had just been put back, and then appends
  // c. A queue over its bound thus stays at 4 under pushes, and it takes a drain to shrink it.
  ASSERT_TRUE(q.push(event("r", "c")));
  EXPECT_EQ(q.len(), 4u);  // one dropped per push, never shrinking below
  EXPECT_EQ(types_of(q.drain_batch(10)), (std::vector<std::string>{"y", "a", "b", "c"}));
  auto m = q.get_metrics();
  EXPECT_EQ(m.enqueued, 3u);  // push_front counts nothing
  EXPECT_EQ(m.dropped, 1u);
}

TEST(JournalQueue, RequeueRestoresDrainedOrderAheadOfNewerEvents) {
  auto q = make_queue(100);
  for (auto t : {"e1", "e2", "e3", "e4"}) ASSERT_TRUE(q.push(event("r", t)));
  auto drained = q.drain_batch(3);
  ASSERT_TRUE(q.push(event("r", "x")));
  // The drained events go back as a block in their old order, ahead of both e4, which was never
  // drained, and x, which came later. Doing the same by single push_front calls would take reverse
  // order: e3, e2, e1.
  requeue_front(q, drained);
  EXPECT_EQ(types_of(q.drain_batch(10)), (std::vector<std::string>{"e1", "e2", "e3", "e4", "x"}));
}

TEST(JournalQueue, GrowsPastItsReservationInOrder) {
  // Drains that never line up with the queue's chunks, across many of them.
  auto q = make_queue(1000);
  uint64_t next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 37; ++i) ASSERT_TRUE(q.push(event("r", std::to_string(next_in++))));
    for (const auto& e : q.drain_batch(23)) ASSERT_EQ(e.event_type, std::to_string(next_out++));
  }
  for (const auto& e : q.drain_batch(100000)) ASSERT_EQ(e.event_type, std::to_string(next_out++));
  // The loops compare just the events that came out, so events missing at the tail would pass
  // them. Equal totals, 1850 each, rule that out.
  EXPECT_EQ(next_in, next_out);
}

TEST(JournalQueue, DrainRunEventsTakesOneRunInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> queued;  // run, type
    std::string run;
    std::vector<std::string> taken, left;
  };
  const std::vector<Case> cases = {
      {{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"a", "5"}}, "a", {"1", "3", "5"}, {"2", "4"}},
      {{{"a", "1"}, {"b", "2"}}, "z", {}, {"1", "2"}},
      {{{"a:1", "1"}, {"a", "2"}}, "a", {"2"}, {"1"}},  // byte-for-byte, no prefix match
      {{}, "a", {}, {}},
  };
  for (const auto& c : cases) {
    RecorderGuard rec;
    auto q = make_queue(100);
    for (const auto& [run, type] : c.queued) ASSERT_TRUE(q.push(event(run, type)));
    // Takes the run's events from anywhere in the queue, and both the taken and the remaining
    // events keep their relative order: taking run a from a1, b2, a3, c4, a5 leaves 2 and 4.
    auto taken = q.drain_run_events(c.run);
    // Checked before the drain_batch below, which may log a line of its own with the same prefix.
    if (c.taken.empty()) {
      EXPECT_EQ(rec->count_prefix(log::Level::Debug, "Drained"), 0);
    }
    EXPECT_EQ(types_of(taken), c.taken);
    EXPECT_EQ(types_of(q.drain_batch(100)), c.left);
  }
}

TEST(JournalQueue, DrainBatchOfNothingIsEmptyAndSilent) {
  RecorderGuard rec;
  auto q = make_queue(10);
  EXPECT_TRUE(q.drain_batch(5).empty());
  ASSERT_TRUE(q.push(event("r", "a")));
  // A limit of 0 means no events, not no limit: the queued event stays where it is.
  EXPECT_TRUE(q.drain_batch(0).empty());
  EXPECT_EQ(q.len(), 1u);
  EXPECT_EQ(rec->count_prefix(log::Level::Debug, "Drained"), 0);
}

TEST(JournalQueue, CopiesShareEventsAndCounters) {
  auto q = make_queue(10);
  // A copy is another handle to the same queue, not a snapshot: pushes, drains and counters made
  // through one are seen through the other.
  JournalEventQueue copy = q;
  ASSERT_TRUE(copy.push(event("r", "a")));
  EXPECT_EQ(q.len(), 1u);
  q.record_error();
  EXPECT_EQ(copy.get_metrics().errors, 1u);
  EXPECT_EQ(types_of(q.drain_batch(1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(copy.len(), 0u);
}

TEST(JournalQueue, CountersSplitBoundaryAndStreamingOnly) {
  auto q = make_queue(10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.push(event("r", "t")));
  // The first argument is the whole batch and the second its streaming-only share, so 3 and 1 give
  // 3 sent, of which 2 are boundary events. The call moves counters only; the three events are
  // still queued here.
  q.record_sent_batch(3, 1);
  EXPECT_EQ(q.get_metrics(), (JournalQueueMetricsSnapshot{3, 3, 0, 0}));
  auto full = q.full_metrics();
  EXPECT_EQ(full.boundary_sent, 2u);
  EXPECT_EQ(full.sse_only_sent, 1u);
  q.record_error();
  q.record_error();
  EXPECT_EQ(q.get_metrics().errors, 2u);
}

TEST(JournalQueue, StreamingOnlyPrefixes) {
  // Matching is by prefix and case-sensitive, and the dot matters where the prefix has one:
  // output.text matches but output does not. The log prefix has no dot, so logout matches too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"lm.stream.delta", true}, {"lm.tool_call.started", true}, {"log", true},   {"logging.info", true},
      {"logout", true},          {"output.text", true},          {"progress.step", true},
      {"lm.message.done", true}, {"lm.thinking.delta", true},    {"lo", false},   {"", false},
      {"Output.text", false},    {"workflow.step.completed", false}, {"output", false},
      {"progress", false},       {"lm.stream", false},           {"run.completed", false},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(JournalEventMessage::is_sse_only_event_type(type), want) << type;
  }
}

TEST(JournalQueue, DefaultEventIsEmptyAndBoundary) {
  // Read before the event is built: the steady clock never goes back, so queued_at cannot be
  // earlier than this.
  auto before = std::chrono::steady_clock::now();
  JournalEventMessage e;
  EXPECT_TRUE(e.run_id.empty() && e.event_type.empty() && e.event_data.empty());
  EXPECT_FALSE(e.project_id.has_value());
  EXPECT_TRUE(e.metadata.empty());
  EXPECT_EQ(e.source_timestamp_ns, 0u);
  EXPECT_EQ(e.sequence, 0u);
  EXPECT_EQ(e.content_index, 0u);
  EXPECT_FALSE(e.is_log_event);
  EXPECT_FALSE(e.is_sse_only);
  EXPECT_GE(e.queued_at, before);
}

TEST(JournalQueueConfig, EnvironmentParsing) {
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t want;
  };
  // One leading plus sign is accepted; spaces, a minus, fractions, hex and a second plus are not.
  // Anything unparsable gives the default of 5000, as does 18446744073709551616, one more than a
  // uint64_t can hold, while 0 is a valid value and is kept.
  const std::vector<Case> cases = {
      {"+25", 25}, {"25", 25},    {"0", 0},    {"-1", 5000},  {"", 5000},   {" 25", 5000}, {"25 ", 5000},
      {"2.5", 5000}, {"0x10", 5000}, {"+", 5000}, {"++1", 5000}, {"18446744073709551616", 5000},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()}, {nullptr, 5000},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KAVRO_JOURNAL_QUEUE_SIZE", c.value);
    EXPECT_EQ(JournalQueueConfig::from_env().max_size, c.want) << (c.value ? c.value : "<unset>");
  }
  // All three are set together to show that each falls back on its own: the bad interval gives 50
  // without disturbing the 7 read for the batch size.
  ScopedEnv a("KAVRO_JOURNAL_QUEUE_SIZE", nullptr);
  ScopedEnv b("KAVRO_JOURNAL_BATCH_SIZE", "+7");
  ScopedEnv c("KAVRO_JOURNAL_FLUSH_INTERVAL_MS", "x");
  auto cfg = JournalQueueConfig::from_env();
  EXPECT_EQ(cfg.max_size, 5000u);
  EXPECT_EQ(cfg.batch_size, 7u);
  EXPECT_EQ(cfg.flush_interval_ms, 50u);
}

TEST(JournalQueueConfig, BatchesPerTickFromEnvironment) {
  // Here 0 is raised to 1, unlike the queue size, which keeps its 0. Text that does not parse
  // gives 32, not 1.
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {"0", 1}, {"+4", 4}, {"4", 4}, {"-4", 32}, {" 4", 32}, {"4.0", 32}, {"", 32}, {nullptr, 32},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("KAVRO_JOURNAL_MAX_BATCHES_PER_TICK", value);
    EXPECT_EQ(batches_per_tick_from_env(), want) << (value ? value : "<unset>");
  }
}

TEST(FlushDrainCount, Formula) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t len, batch, per_tick, want;
  };
  // The result is the queue length held between one batch and batch times per_tick, with a 0 in
  // either factor counted as 1: 5000 waiting with 100 and 32 gives 3200, and 10 waiting with 3 and
  // 0 gives 3. In the overflow rows the product is 2^64, which would wrap to 0 and drain nothing.
  // The row with 2^31 and 2^32 gives 2^63, which still fits and so still limits.
  const std::vector<Case> cases = {
      {0, 100, 32, 100},       // an empty queue asks for one batch (and gets none)
      {100, 100, 32, 100},     {150, 100, 32, 150},   {5000, 100, 32, 3200}, {3200, 100, 32, 3200},
      {1, 0, 32, 1},           {5, 0, 32, 5},         {100, 0, 32, 32},      {10, 3, 0, 3},
      {kMax, kMax / 2 + 1, 2, kMax},                   // product overflows: the whole queue
      {kMax - 1, uint64_t{1} << 32, uint64_t{1} << 32, kMax - 1},
      {kMax, uint64_t{1} << 31, uint64_t{1} << 32, uint64_t{1} << 63},
      {kMax, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flush_drain_count(c.len, c.batch, c.per_tick), c.want)
        << c.len << " " << c.batch << " " << c.per_tick;
  }
}

TEST(JournalQueue, BrokenEventsLockRefusesAndReadsEmpty) {
  RecorderGuard rec;
  auto q = make_queue(10);
  ASSERT_TRUE(q.push(event("r", "a")));
  // From here on the two push calls return an error, while the drains and len have no way to
  // report one: they give empty results, and the drains log an error. A length of 0 is therefore
  // no proof of an empty queue, as event a went in before.
  q.poison_events_for_testing();
  auto pushed = q.push(event("r", "b"));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "Failed to lock journal queue for push: poisoned lock: another task failed inside");
  auto front = q.push_front(event("r", "b"));
  ASSERT_FALSE(front);
  EXPECT_EQ(front.error(), "Failed to lock journal queue for push_front: poisoned lock: another task failed inside");
  EXPECT_TRUE(q.drain_batch(10).empty());
  EXPECT_TRUE(q.drain_run_events("r").empty());
  EXPECT_EQ(q.len(), 0u);
  EXPECT_EQ(rec->count_prefix(log::Level::Error, "Failed to lock journal queue for drain_batch: "), 1);
  EXPECT_EQ(rec->count_prefix(log::Level::Error, "Failed to lock journal queue for drain_run_events: "), 1);
  // Just the push made before the lock broke is counted; the refused ones are not.
  EXPECT_EQ(q.get_metrics().enqueued, 1u);  // the counters still work

  // The producer passes the queue's failure on as an Internal error, with its own prefix in front
  // of the queue's text.
  auto produced = queue_delta(q, "r", "lm.stream.delta", "{}", 0, 0, {}, 0, "", "");
  ASSERT_FALSE(produced);
  EXPECT_EQ(produced.error().kind(), SdkError::Kind::Internal);
  EXPECT_EQ(produced.error().message(),
            "Failed to queue journal event: Failed to lock journal queue for push: poisoned lock: another task "
            "failed inside");
}

TEST(JournalQueue, BrokenMetricsLockReadsZerosAndStillQueues) {
  auto q = make_queue(10);
  ASSERT_TRUE(q.push(event("r", "a")));
  q.poison_metrics_for_testing();
  ASSERT_TRUE(q.push(event("r", "b")));
  q.record_error();
  q.record_sent_batch(2, 0);
  // The first push was counted before the lock broke, yet the snapshot is all zeros: the counters
  // are given up rather than letting them stop the queue, which still takes b.
  EXPECT_EQ(q.get_metrics(), (JournalQueueMetricsSnapshot{}));
  EXPECT_EQ(q.len(), 2u);
}

TEST(Producers, DeltaAndCheckpointFlags) {
  auto q = make_queue(10);
  Metadata md{{"project_id", "p1"}, {"tenant_id", "t1"}};
  // The integers are passed by position: content index 3, sequence 9, source timestamp 11. They
  // differ so that a swap would show in the checks below.
  ASSERT_TRUE(queue_delta(q, "r", "lm.stream.delta", "d", 3, 9, md, 11, "c", "pc"));
  // Uses the same streaming type name as the delta above, yet is expected to be not
  // streaming-only: the flag follows the producer function called, not the event type.
  ASSERT_TRUE(queue_checkpoint(q, "r", "lm.stream.delta", "d", 10, {{"tenant_id", "t1"}}, 12, "", ""));
  ASSERT_TRUE(queue_checkpoint(q, "r", "x", "d", 10, {{"project_id", ""}}, 12, "", ""));
  auto out = q.drain_batch(10);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].is_sse_only);
  EXPECT_EQ(out[0].content_index, 3u);
  EXPECT_EQ(out[0].sequence, 9u);
  EXPECT_EQ(out[0].source_timestamp_ns, 11u);
  EXPECT_EQ(out[0].correlation_id, "c");
  EXPECT_EQ(out[0].parent_correlation_id, "pc");
  EXPECT_EQ(out[0].project_id, std::optional<std::string>("p1"));
  EXPECT_EQ(out[0].metadata, md);
  EXPECT_FALSE(out[0].is_log_event);
  EXPECT_FALSE(out[1].is_sse_only);
  EXPECT_EQ(out[1].content_index, 0u);
  EXPECT_FALSE(out[1].project_id.has_value());  // tenant_id is not a project
  // A project_id that is present but empty stays a set, empty value, distinct from the missing one
  // in the event before.
  EXPECT_EQ(out[2].project_id, std::optional<std::string>(""));
  EXPECT_EQ(journal_metrics(q), (JournalQueueMetricsSnapshot{3, 0, 0, 0}));
  EXPECT_EQ(journal_metrics(make_queue(1)), (JournalQueueMetricsSnapshot{}));
}

TEST(JournalQueue, ConcurrentProducersAndDrainerLoseNothing) {
  // The bound is far above the 20,000 events pushed, so no event can be dropped even if the
  // drainer falls behind.
  auto q = make_queue(1000000);
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while the thread may still be
    // starting.
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(q.push(event("r" + std::to_string(t), std::to_string(i))));
    });
  }
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::size_t total = 0;
  // Runs on the test's own thread only, so seen and total need no lock. The run id gives the
  // producer's index: r2 files its event under seen[2].
  auto take = [&] {
    for (auto& e : q.drain_batch(333)) {
      seen[std::stoi(e.run_id.substr(1))].push_back(std::stoull(e.event_type));
      ++total;
    }
  };
  // Drain while the producers run; bounded by a deadline, not by hope.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (total < static_cast<std::size_t>(kThreads * kPerThread) && std::chrono::steady_clock::now() < deadline) {
    take();
  }
  // Joined before any ASSERT on this thread can return early, since destroying a joinable
  // std::thread ends the process. The take after it picks up events pushed since the last drain.
  for (auto& p : producers) p.join();
  take();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], static_cast<uint64_t>(i));  // per-producer order
  }
}

}  // namespace
}  // namespace kavro::journal
