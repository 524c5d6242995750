/*
 * Checks how checkpoints reach the backend singly, in batches and from blocking callers, and how
 * JournalClients makes, shares and drops the connections they use. The fixture joins a real event
 * queue and worker state to a FakeBackend; an engine URL selects the engine's append calls, and no
 * URL selects the execution engine's checkpoint write. A test configures, queues events, emits,
 * and then compares the recorded calls with what is left in the queue, the run tracking and the
 * samples. configure must come before an emission, because it creates the clients the emission
 * uses.
 */
#include "journal/checkpoint.h"

#include <gtest/gtest.h>

#include "journal/test_support.h"

namespace kavro::journal {
namespace {

using namespace std::chrono_literals;
using testing::event;
using testing::FakeBackend;
using testing::RecorderGuard;
using testing::types_of;

// One call of the record_checkpoint hook. The hook's last argument, a double, is left out, so no
// test depends on its value.
struct Sample {
  std::string type;
  bool success;
  std::optional<std::string> experiment;
};

// No flush task runs here, so events leave the queue only through the emission under test or
// through a test's own drain_batch.
class CheckpointTest : public ::testing::Test {
 protected:
  // Builds new clients around the current backend_, so a test that swaps the backend must do so
  // before this call. Connections cached by earlier clients are not carried over, while the
  // counters of an unchanged backend go on counting.
  void configure(std::optional<std::string> engine_url) {
    w_.worker_id = "worker-1";
    w_.queue = queue_;
    w_.clients = std::make_shared<JournalClients>(backend_, "ee:1", std::move(engine_url));
    // The hook may be called from a runtime thread while the test thread reads, hence the lock
    // here and in samples().
    w_.record_checkpoint = [this](std::string_view type, bool ok, const std::optional<std::string>& exp, double) {
      std::lock_guard g(m_);
      samples_.push_back({std::string(type), ok, exp});
    };
  }
  // Two results are nested: block_on's says whether the task ran to its end, and the inner Status
  // is the emission's own. A missing outer result is flagged at once and turned into an Internal
  // error, so callers can treat the return value as a plain Status. The constant 3 is the sequence
  // number that the expected warnings show as seq=3.
  Status emit(std::string run, std::string type, uint64_t timeout_ms = 5000, Metadata md = {}) {
    auto r = rt::block_on(emit_checkpoint_sync(w_, run, type, "{}", 3, std::move(md), 100, timeout_ms));
    EXPECT_TRUE(r.has_value());
    return r ? *r : fail(SdkError::Internal("no result"));
  }
  // Unwraps the same two layers as emit: a lost task fails the test, and a failed write is left
  // for the caller to judge.
  Status batch(std::vector<BatchEntry> entries) {
    auto r = rt::block_on(emit_checkpoint_batch(w_, std::move(entries)));
    EXPECT_TRUE(r.has_value());
    return r ? *r : fail(SdkError::Internal("no result"));
  }
  // Enters the run in both maps, so that a test can tell forgetting the lease from forgetting the
  // streaming count.
  void track(const std::string& run) {
    (**w_.run_tracking->lock())[run] = "lease";
    (**w_.streaming_runs->lock())[run] = 1;
  }
  // The lease is the run's to forget; the streaming count is its dispatch's,
  // which a checkpoint never takes.
  bool tracked(const std::string& run) { return (*w_.run_tracking->lock())->contains(run); }
  bool streams(const std::string& run) { return (*w_.streaming_runs->lock())->contains(run); }
  // Returns a copy taken under the lock, so assertions can index it after the lock is released.
  std::vector<Sample> samples() {
    std::lock_guard g(m_);
    return samples_;
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  JournalEventQueue queue_{JournalQueueConfig{1000, 100, 50}};
  JournalWorkerState w_;
  std::mutex m_;
  std::vector<Sample> samples_;
};

// The event of run S sits between two events of R, so taking R's events has to select by run and
// not simply cut off the front of the queue.
TEST_F(CheckpointTest, EngineTerminalCheckpointSendsTheRunsEventsFirst) {
  configure("engine:9000");
  auto own = event("R", "step.one");
  own.project_id = "p-own";
  ASSERT_TRUE(queue_.push(own));
  ASSERT_TRUE(queue_.push(event("S", "other")));
  ASSERT_TRUE(queue_.push(event("R", "lm.stream.delta")));
  track("R");
  // The checkpoint's project fills only a gap: step.one keeps p-own, while the delta, queued
  // without a project, goes out under p-caller. The experiment id ends up in the recorded sample.
  ASSERT_TRUE(emit("R", "run.completed", 5000, {{"project_id", "p-caller"}, {"experiment_id", "x1"}}));
  auto calls = backend_->calls();
  // The order of the two calls is the point: the queued events have to be sent before the terminal
  // checkpoint that closes their run.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "append_batch");
  ASSERT_EQ(calls[0].records.size(), 2u);
  EXPECT_EQ(calls[0].records[0].event_type(), "step.one");
  EXPECT_EQ(calls[0].records[0].project_id(), "p-own");
  EXPECT_EQ(calls[0].records[1].event_type(), "lm.stream.delta");
  EXPECT_EQ(calls[0].records[1].project_id(), "p-caller");
  EXPECT_EQ(calls[1].what, "append");
  EXPECT_EQ(calls[1].records[0].event_type(), "run.completed");
  EXPECT_EQ(calls[1].records[0].project_id(), "p-caller");
  EXPECT_EQ(types_of(queue_.drain_batch(10)), (std::vector<std::string>{"other"}));
  EXPECT_FALSE(tracked("R"));
  EXPECT_TRUE(streams("R"));
  ASSERT_EQ(samples().size(), 1u);
  EXPECT_TRUE(samples()[0].success);
  EXPECT_EQ(samples()[0].experiment, std::optional<std::string>("x1"));
}

// Terminal types are matched exactly. A trailing space, a capital letter or an extra suffix makes
// an ordinary type, which leaves both the queue and the lease alone.
TEST_F(CheckpointTest, NonTerminalTypesNeitherDrainNorForget) {
  configure("engine:9000");
  ASSERT_TRUE(queue_.push(event("R", "step.one")));
  track("R");
  for (auto type : {"run.completed ", "Run.failed", "run.failed.now", "step.paused"}) {
    ASSERT_TRUE(emit("R", type));
  }
  EXPECT_EQ(queue_.len(), 1u);
  EXPECT_TRUE(tracked("R"));
  // With true the count includes failed calls too, so even an attempted flush that went wrong
  // would show up.
  EXPECT_EQ(backend_->count("append_batch", true), 0u);
}

// Sending the queued events first is a best effort: when it fails, they return to the queue and
// the checkpoint is still written and reported as a success.
TEST_F(CheckpointTest, FailedEnginePreflushPutsTheEventsBackUnchanged) {
  configure("engine:9000");
  backend_->fail_append_batch = 1;
  auto first = event("R", "e1");
  first.project_id = "p-own";
  ASSERT_TRUE(queue_.push(first));
  ASSERT_TRUE(queue_.push(event("R", "e2")));
  ASSERT_TRUE(queue_.push(event("S", "newer")));
  ASSERT_TRUE(emit("R", "run.failed", 5000, {{"project_id", "p-caller"}}));
  EXPECT_EQ(backend_->count("append"), 1u);  // the checkpoint still goes ahead
  auto back = queue_.drain_batch(10);
  // R's events return to the front. Added at the back they would come out as newer, e1, e2.
  EXPECT_EQ(types_of(back), (std::vector<std::string>{"e1", "e2", "newer"}));
  EXPECT_EQ(back[0].project_id, std::optional<std::string>("p-own"));
  EXPECT_FALSE(back[1].project_id.has_value());  // not stamped with the checkpoint's project
  // The failure counts once for the batch, not once for each of its two events.
  EXPECT_EQ(queue_.get_metrics().errors, 1u);
}

// Before a terminal checkpoint the run's queued events (not another run's)
// leave the queue for the live delivery, which keeps them until acknowledged.
TEST_F(CheckpointTest, ExecutionEngineTerminalCheckpointHandsTheRunsEventsOverFirst) {
  configure(std::nullopt);
  ASSERT_TRUE(queue_.push(event("R", "b1")));
  ASSERT_TRUE(queue_.push(event("S", "other")));
  ASSERT_TRUE(queue_.push(event("R", "lm.stream.delta")));
  uint64_t held_before_checkpoint = 0;
  // Reads the held count at the moment the backend receives the checkpoint. Checking after emit
  // returns could not show that the hand-over came first.
  backend_->on_checkpoint = [&] { held_before_checkpoint = w_.live->held(); };
  ASSERT_TRUE(emit("R", "run.completed"));
  // The two are b1 and the delta of run R; the event of S is not handed over and is found in the
  // queue below.
  EXPECT_EQ(held_before_checkpoint, 2u);
  EXPECT_EQ(types_of(queue_.drain_batch(10)), (std::vector<std::string>{"other"}));
  EXPECT_EQ(backend_->count("write_checkpoint"), 1u);
}

// A write abandoned at its deadline may have been lost: it is a Timeout
// error, never success, and the tracking of a terminal event still ends.
TEST_F(CheckpointTest, TimedOutWriteIsAnError) {
  struct Case {
    std::optional<std::string> engine_url;
    uint64_t timeout_ms;
    std::string warning;
  };
  // A time-out of 0 expires at once and does not mean unlimited; the warning prefix names the
  // write that was abandoned on each path.
  const std::vector<Case> cases = {
      {"engine:9000", 20, "Engine Append timeout after 20ms: run_id=R event_type=run.completed seq=3"},
      {"engine:9000", 0, "Engine Append timeout after 0ms: run_id=R event_type=run.completed seq=3"},
      {std::nullopt, 20, "WriteCheckpoint timeout after 20ms: run_id=R event_type=run.completed seq=3"},
  };
  for (const auto& c : cases) {
    RecorderGuard rec;
    // Each case gets its own backend, installed before configure so that the new clients use it.
    // Both kinds of write hang, so the same set-up serves either path.
    backend_ = std::make_shared<FakeBackend>();
    backend_->hang_append = true;
    backend_->hang_write_checkpoint = true;
    samples_.clear();
    configure(c.engine_url);
    track("R");
    auto started = std::chrono::steady_clock::now();
    auto r = emit("R", "run.completed", c.timeout_ms);
    // The bound is far above the 20 ms time-out to tolerate a slow machine; it only catches an
    // emission that ignores its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(r) << c.warning;
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Timeout);
    EXPECT_EQ(r.error().message(), fmt::format("Checkpoint not acknowledged within {}ms: run_id=R "
                                               "event_type=run.completed", c.timeout_ms));
    EXPECT_EQ(rec->count_prefix(log::Level::Warn, c.warning), 1) << c.warning;
    // The write had begun, so it leaves a failed sample. An emission that never gets a connection
    // leaves none, as the next test shows.
    ASSERT_EQ(samples().size(), 1u);
    EXPECT_FALSE(samples()[0].success);
    EXPECT_FALSE(tracked("R"));
  }
}

// A backend whose connection is never made: the emission gives up within its
// own time-out, sending nothing; the tracking of a terminal event stays, as
// after a failed connection.
TEST_F(CheckpointTest, WaitForTheConnectionCountsAgainstTheTimeOut) {
  struct Case {
    std::optional<std::string> engine_url;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"engine:9000", "Engine not connected within 200ms: run_id=R event_type=run.completed seq=3"},
      {std::nullopt, "EE not connected within 200ms: run_id=R event_type=run.completed seq=3"},
  };
  for (const auto& c : cases) {
    RecorderGuard rec;
    backend_ = std::make_shared<FakeBackend>();
    // Both connections hang, so whichever one the case's URL selects never completes.
    backend_->hang_engine_connect = true;
    backend_->hang_ee_connect = true;
    samples_.clear();
    configure(c.engine_url);
    track("R");
    auto started = std::chrono::steady_clock::now();
    auto r = emit("R", "run.completed", 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(r) << c.warning;
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Timeout);
    // The error reads the same as for a write that timed out; only the logged warning tells the
    // two situations apart.
    EXPECT_EQ(r.error().message(), "Checkpoint not acknowledged within 200ms: run_id=R event_type=run.completed");
    EXPECT_EQ(rec->count_prefix(log::Level::Warn, c.warning), 1) << c.warning;
    EXPECT_TRUE(backend_->calls().empty());
    // Samples describe write attempts, and here no write was started.
    EXPECT_TRUE(samples().empty());
    EXPECT_TRUE(tracked("R"));

    // The abandoned attempt left the cell free: a connection that works now is made.
    backend_->hang_engine_connect = false;
    backend_->hang_ee_connect = false;
    // configure is not called again, so this goes through the same clients whose earlier attempt
    // was abandoned. It would time out if that attempt still held the cell.
    EXPECT_TRUE(emit("R", "step.completed", 5000));
  }
}

// UINT64_MAX milliseconds is over 500 million years, more than a clock's time point can hold when
// added to now. It must not wrap round into a deadline that has already passed.
TEST_F(CheckpointTest, UnrepresentableDeadlineMeansNoDeadline) {
  configure("engine:9000");
  EXPECT_TRUE(emit("R", "step", UINT64_MAX));
  EXPECT_EQ(backend_->count("append"), 1u);
}

// The blocks share one backend and build on each other: the second reuses the client cached by the
// first, so the connection counts carry over from block to block.
TEST_F(CheckpointTest, WriteFailuresAreErrors) {
  {
    configure(std::nullopt);
    backend_->reject_checkpoint = true;
    track("R");
    // The backend answers but refuses the checkpoint. As run.failed is terminal, the lease is
    // forgotten even though nothing was stored.
    auto r = emit("R", "run.failed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Internal);
    EXPECT_EQ(r.error().message(), "Checkpoint rejected: bad");
    EXPECT_FALSE(tracked("R"));
    EXPECT_FALSE(samples().back().success);
    EXPECT_EQ(backend_->ee_connects, 1);  // a rejection keeps the client
  }
  {
    backend_->reject_checkpoint = false;
    backend_->fail_checkpoint_status = true;
    // Here the call itself fails, unlike the rejection above. The error is of kind Connection and
    // the cached client is given up, so the next emission makes connection number 2.
    auto r = emit("R", "step");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
    EXPECT_EQ(r.error().message(), "WriteCheckpoint failed: status: Unavailable");
    backend_->fail_checkpoint_status = false;
    EXPECT_TRUE(emit("R", "step"));
    EXPECT_EQ(backend_->ee_connects, 2);  // the failed client was dropped
  }
  {
    // New clients on the same backend. The earlier blocks never connected to the engine, so its
    // count starts at 0: one connection for the failing append and a second for the retry.
    configure("engine:9000");
    backend_->fail_append = 1;
    auto r = emit("R", "step");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Connection error: Engine Append failed: status: InvalidArgument");
    EXPECT_TRUE(emit("R", "step"));
    EXPECT_EQ(backend_->engine_connects, 2);
  }
}

// Connecting comes before draining. A terminal checkpoint that cannot connect therefore leaves b1
// in the queue and the lease in place, and records no sample.
TEST_F(CheckpointTest, FailedConnectEndsBeforeAnythingIsDrained) {
  configure("engine:9000");
  backend_->fail_engine_connect = 1;
  ASSERT_TRUE(queue_.push(event("R", "b1")));
  track("R");
  auto r = emit("R", "run.completed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Engine connection failed: refused");
  EXPECT_EQ(queue_.len(), 1u);
  EXPECT_TRUE(tracked("R"));
  EXPECT_TRUE(samples().empty());
}

TEST_F(CheckpointTest, BatchWithoutEngineUrlWarnsAndFails) {
  RecorderGuard rec;
  configure(std::nullopt);
  // An empty batch succeeds before the missing URL matters, and without a warning.
  EXPECT_TRUE(batch({}));
  EXPECT_EQ(rec->messages(log::Level::Warn).size(), 0u);
  auto r = batch({BatchEntry{"R", "step", "{}", 1, {}, 2}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkError::Kind::InvalidConfiguration);
  EXPECT_EQ(r.error().message(), "emit_checkpoint_batch requires KAVRO_ENGINE_URL; 1 events were not written");
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "emit_checkpoint_batch requires KAVRO_ENGINE_URL, events will be dropped"), 1);
  // The events are neither queued for a later try nor sent to the execution engine instead, so the
  // returned error is the caller's notice that they were not written.
  EXPECT_EQ(queue_.len(), 0u);
  EXPECT_EQ(backend_->ee_connects, 0);
}

TEST_F(CheckpointTest, BatchWritesOneAppendBatch) {
  configure("engine:9000");
  // Service metadata fills in missing keys only: the first entry receives svc, while the second
  // keeps its own deployment_id.
  w_.service_metadata = {{"deployment_id", "svc"}};
  ASSERT_TRUE(batch({BatchEntry{"R", "a", "{}", 1, {{"project_id", "p"}, {"tenant_id", "t"}}, 10},
                     BatchEntry{"R", "b", "{}", 2, {{"tenant_id", "t"}, {"deployment_id", "own"}}, 11}}));
  auto calls = backend_->calls("append_batch");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].records.size(), 2u);
  // An explicit project_id wins, and tenant_id then stays in the metadata as ordinary data.
  EXPECT_EQ(calls[0].records[0].project_id(), "p");
  EXPECT_EQ(calls[0].records[0].metadata().at("tenant_id"), "t");
  EXPECT_EQ(calls[0].records[0].metadata().at("deployment_id"), "svc");
  // Without a project_id the tenant_id supplies the project, and it is taken out of the metadata
  // so that it is not sent twice.
  EXPECT_EQ(calls[0].records[1].project_id(), "t");
  EXPECT_FALSE(calls[0].records[1].metadata().contains("tenant_id"));
  EXPECT_EQ(calls[0].records[1].metadata().at("deployment_id"), "own");
  EXPECT_EQ(calls[0].records[1].timestamp_ns(), 11);
}

TEST_F(CheckpointTest, FailedBatchGoesBackAheadOfNewerEventsKeepingItsProjects) {
  configure("engine:9000");
  backend_->fail_append_batch = 1;
  // Queued before the batch is emitted, yet expected after it below, because a failed batch is put
  // back at the front.
  ASSERT_TRUE(queue_.push(event("X", "x")));
  auto failed = batch({BatchEntry{"R", "a", "{}", 1, {{"project_id", "p"}}, 10},
                       BatchEntry{"R", "b", "{}", 2, {{"tenant_id", "t"}}, 11}, BatchEntry{"R", "c", "{}", 3, {}, 12}});
  ASSERT_FALSE(failed);  // not stored yet: the caller hears of it
  EXPECT_EQ(failed.error().kind(), SdkError::Kind::Connection);
  EXPECT_TRUE(failed.error().message().starts_with("Engine batch checkpoint of 3 events not acknowledged (queued for retry): "))
      << failed.error().message();
  auto back = queue_.drain_batch(10);
  EXPECT_EQ(types_of(back), (std::vector<std::string>{"a", "b", "c", "x"}));
  // The project worked out for each entry is kept on the queued event, so a retry goes to the same
  // project: p from project_id, t from tenant_id, and none for the entry that had neither.
  EXPECT_EQ(back[0].project_id, std::optional<std::string>("p"));
  EXPECT_EQ(back[1].project_id, std::optional<std::string>("t"));
  EXPECT_FALSE(back[2].project_id.has_value());
  EXPECT_EQ(queue_.get_metrics().errors, 1u);
  EXPECT_TRUE(batch({BatchEntry{"R", "d", "{}", 4, {}, 13}}));
  EXPECT_EQ(backend_->engine_connects, 2);  // the failed pool was discarded
}

TEST_F(CheckpointTest, BlockingEmission) {
  configure(std::nullopt);
  // A lambda, so that each call meets the runtime handle as it is at that moment: unset, then set,
  // then poisoned.
  auto blocking = [&] { return emit_checkpoint_sync_blocking(w_, "R", "step", "{}", 1, {}, 0, 5000); };
  auto r = blocking();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection);
  EXPECT_EQ(r.error().message(), "Worker not running, cannot emit checkpoint");
  // The missing handle is noticed before any connection is attempted.
  EXPECT_EQ(backend_->ee_connects, 0);

  **w_.runtime_handle->lock() = rt::executor();
  EXPECT_TRUE(blocking());
  EXPECT_EQ(backend_->count("write_checkpoint"), 1u);

  // From a thread of the runtime itself.
  if (rt::Runtime::get().thread_count() >= 2) {
    // The blocking call occupies the runtime thread it is made on, so another one has to carry the
    // emission; with a single thread this could wait for ever, hence the check on thread_count.
    auto inside = rt::block_on([&]() -> rt::Task<bool> { co_return blocking().has_value(); }());
    ASSERT_TRUE(inside.has_value());
    EXPECT_TRUE(*inside);
  }

  // Leaves the cell as a failed holder would. The call must then return an error carrying the
  // lock's message.
  w_.runtime_handle->poison();
  // A runtime thread needs no handle; a plain thread finds the cell broken.
  auto broken = blocking();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to lock runtime_handle: poisoned lock: another task failed inside");
}

TEST(JournalClientsTest, ConcurrentFirstUsersShareOneConnection) {
  auto backend = std::make_shared<FakeBackend>();
  JournalClients clients(backend, "ee:1", "engine:9000");
  auto both = rt::block_on([&]() -> rt::Task<bool> {
    // All four are spawned before the first join, so the attempts can overlap. Awaiting them one
    // after another would only test the cache.
    auto a = rt::spawn(clients.ensure_ee_client());
    auto b = rt::spawn(clients.ensure_ee_client());
    auto c = rt::spawn(clients.ensure_engine_client());
    auto d = rt::spawn(clients.ensure_engine_client());
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    auto rc = co_await c.join();
    auto rd = co_await d.join();
    // The stars peel off one layer each: the join, the result of ensure, and for the engine the
    // optional that is empty without a URL. What is compared at the end is the client itself, so
    // both users must hold the same one.
    co_return ra && rb && rc && rd && *ra && *rb && ra->value() == rb->value() && *rc && *rd && **rc &&
        ***rc == ***rd;
  }());
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(*both);
  EXPECT_EQ(backend->ee_connects, 1);
  EXPECT_EQ(backend->engine_connects, 1);
  // Emptied cells connect afresh.
  rt::block_on(clients.clear_engine_client());
  ASSERT_TRUE(rt::block_on(clients.ensure_engine_client()).value());
  EXPECT_EQ(backend->engine_connects, 2);
}

// A connection's clean-up empties the execution engine's cell: with a
// connection still being made (an address that never answers) there is
// nothing to empty, and the clean-up does not wait for it.
TEST(JournalClientsTest, EmptyingTheCellDoesNotWaitForAConnectionBeingMade) {
  auto backend = std::make_shared<FakeBackend>();
  JournalClients clients(backend, "ee:1", std::nullopt);
  backend->hang_ee_connect = true;
  auto connecting = rt::spawn(clients.ensure_ee_client());
  // ee_connects already counts an attempt when it starts. Without this wait the clean-up could run
  // before the connecting task and prove nothing.
  ASSERT_TRUE(testing::wait_until([&] { return backend->ee_connects.load() == 1; }, 5s));
  // The 5 s time-out turns a clean-up that blocks into a failed check instead of a hung test; the
  // inner result is empty when the time ran out.
  auto cleared = rt::block_on(rt::timeout(5s, clients.clear_ee_client()));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->has_value()) << "the clean-up waited for the connection";
  connecting.abort();
  // Not connecting any more: a cached client is emptied as before.
  backend->hang_ee_connect = false;
  ASSERT_TRUE(rt::block_on(clients.ensure_ee_client()).value());
  rt::block_on(clients.clear_ee_client());
  ASSERT_TRUE(rt::block_on(clients.ensure_ee_client()).value());
  // The aborted attempt is the first, the client that was cached and emptied the second, and the
  // one made after the emptying the third.
  EXPECT_EQ(backend->ee_connects, 3);
}

TEST(JournalClientsTest, NoEngineUrlMeansNoEngineClientAndFailuresCacheNothing) {
  auto backend = std::make_shared<FakeBackend>();
  JournalClients clients(backend, "not a uri", std::nullopt);
  auto none = rt::block_on(clients.ensure_engine_client());
  // Having no engine URL is a success with an empty optional, not an error, so callers have to
  // check the innermost layer too.
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(none->value().has_value());
  EXPECT_EQ(backend->engine_connects, 0);
  backend->ee_endpoint_invalid = true;
  // The count rises with each try, which shows that a failure is not remembered: the second call
  // asks the backend again.
  for (int i = 1; i <= 2; ++i) {
    auto r = rt::block_on(clients.ensure_ee_client());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().to_string(), "Connection error: Invalid EE endpoint not a uri: invalid uri character");
    EXPECT_EQ(backend->ee_connects, i);
  }
}

}  // namespace
}  // namespace kavro::journal
