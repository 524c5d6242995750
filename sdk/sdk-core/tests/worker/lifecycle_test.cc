// The worker's lifecycle against the in-process platform: registration,
// heartbeat and marker, dispatch through the pool, built-in scorers,
// cancellation, notices, reconnection and pull mode.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "worker/fake_platform.h"
#include "worker/harness.h"
#include "worker/heartbeat.h"
#include "worker/responses.h"
#include "worker/support.h"

namespace kavro::worker {
namespace {

using namespace testing;
using Case = api::v1::ServiceMessage::MessageTypeCase;

// Runs a Worker inside the test process against a FakePlatform and judges it from outside. A test
// sets its variables, starts the worker through RunningWorker, waits until the platform shows a
// stream, sends messages on that stream and then compares what the stream collected, what the
// shared handler state counted and what was logged. The worker works concurrently with the test,
// so results are polled for with wait_until; fixed sleeps serve to give something unwanted the
// time to happen. Extra variables must be set before the worker is built, and a blocked handler
// must be released before its run can be joined.
class WorkerLifecycleTest : public ::testing::Test {
 protected:
  // Must stay declared before env, whose initializer reads health.path; members are initialized in
  // the order of their declaration.
  TempDir health;
  // The baseline for every test here. A test that needs another value lays a second ScopedEnv over
  // this one before it calls make_worker.
  ScopedEnv env{{"KAVRO_WORKER_ID", "w-test"},
                {"KAVRO_COORDINATOR_ENDPOINT", "http://fake.invalid:1"},
                {"KAVRO_EE_ENDPOINT", std::nullopt},
                {"KAVRO_ENGINE_URL", std::nullopt},
                {"KAVRO_MAX_CONCURRENCY", std::nullopt},
                {"KAVRO_MAX_RETRIES", std::nullopt},
                {"KAVRO_WORKER_MODE", std::nullopt},
                {"KAVRO_DEPLOYMENT_ID", std::nullopt},
                {"KAVRO_PROJECT_ID", std::nullopt},
                {"KAVRO_POLL_INITIAL_BACKOFF_MS", std::nullopt},
                {"KAVRO_POLL_MAX_BACKOFF_MS", std::nullopt},
                {"KAVRO_HEALTH_DIR", health.path.string()}};
  // Shared with the worker through make_worker, so the test can go on reading streams, polls and
  // completions after the run has ended.
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<HandlerState> handler = std::make_shared<HandlerState>();

  // Each worker made in one test gets the same platform, so a second worker's stream follows the
  // first one's: the second to register is found at index 1.
  Worker make_worker(Components components = {}, Metadata metadata = {}) {
    return Worker::create(WorkerConfig::create("svc", "1.0", "python"), std::move(components),
                          std::move(metadata), platform);
  }
  // The name contains the KAVRO_WORKER_ID set in env; change both together, or the checks that the
  // file is gone would pass without testing anything.
  std::filesystem::path marker() const { return health.path / "worker_w-test.txt"; }

  // The first registered stream, waiting for it.
  std::shared_ptr<FakeStream> registered(size_t index = 0) {
    // Index 1 needs a count of at least 2. This is EXPECT because a fatal assertion cannot be used
    // in a function that returns a value; after a timeout the lookup below therefore still runs.
    EXPECT_TRUE(wait_until([&] { return platform->stream_count() > index; })) << "no registration " << index;
    return platform->stream(index);
  }
  // n counts every response since the stream began, not the new ones: a test that has already seen
  // 2 and expects one more asks for 3. A timeout is not reported here, so the result can be
  // shorter than n, and it can be longer if more arrived before the second collect. Callers check
  // the size or the ids.
  std::vector<api::v1::DispatchComponentResponse> wait_responses(FakeStream& s, size_t n) {
    wait_until([&] { return responses_of(s.collect()).size() >= n; });
    return responses_of(s.collect());
  }
};

TEST_F(WorkerLifecycleTest, RegistersReportsHealthAndCleansUp) {
  // KAVRO_REGION is also given as metadata below, to see which of the two wins. KAVRO_SERVICE_KEY
  // is set so that its absence from the registration means it was held back, not that it did not
  // exist.
  ScopedEnv more{{"KAVRO_DEPLOYMENT_ID", "dep-9"}, {"KAVRO_MAX_CONCURRENCY", "7"}, {"KAVRO_REGION", "eu"},
                 {"KAVRO_SERVICE_KEY", "s3cr3t"}};
  api::v1::ComponentInfo c;
  c.set_name("greet");
  c.set_component_type(1);
  RunningWorker run(make_worker({c}, {{"team", "core"}, {"KAVRO_REGION", "overridden"}}), handler);
  auto s = registered();
  const auto& reg = s->registration;
  EXPECT_EQ(s->worker_id, "w-test");
  EXPECT_EQ(reg.service_name(), "svc");
  EXPECT_EQ(reg.service_version(), "1.0");
  EXPECT_EQ(reg.service_type(), "python");
  ASSERT_EQ(reg.components_size(), 1);
  EXPECT_EQ(reg.components(0).name(), "greet");
  EXPECT_EQ(reg.metadata().at("team"), "core");
  EXPECT_EQ(reg.metadata().at("KAVRO_REGION"), "eu");  // the variable replaces the metadata entry
  EXPECT_FALSE(reg.metadata().contains("KAVRO_SERVICE_KEY"));
  EXPECT_EQ(reg.metadata().at("KAVRO_SYS_OS"), current_os());
  EXPECT_EQ(reg.metadata().at("KAVRO_SYS_ARCH"), current_arch());
  // Mode 1 is what a worker registers with when no mode is configured; the pull mode test expects
  // 2.
  EXPECT_EQ(reg.worker_mode(), 1);
  EXPECT_EQ(reg.deployment_id(), "dep-9");
  EXPECT_EQ(reg.max_concurrency(), 7u);

  // The first health check leaves at once, long before the 30 s interval.
  ASSERT_TRUE(wait_until([&] { return count_case(s->collect(), Case::kHealthCheck) >= 1; },
                         std::chrono::seconds(3)));
  for (const auto& m : s->collect()) {
    if (!m.has_health_check()) continue;
    EXPECT_EQ(m.worker_id(), "w-test");
    EXPECT_EQ(m.health_check().status(), 1);
    EXPECT_EQ(m.health_check().message(), "Worker healthy");
    // Presence is checked apart from the value: an absent field would also read as 0, and the
    // worker has to state that it is idle.
    EXPECT_TRUE(m.health_check().has_active_invocations());
    EXPECT_EQ(m.health_check().active_invocations(), 0u);
  }
  // Waited for, because seeing the stream does not mean that the marker has been written yet.
  EXPECT_TRUE(wait_until([&] { return std::filesystem::is_regular_file(marker()); }));
  EXPECT_EQ(run.worker().connection_state(), ConnectionState::connected());

  run.shutdown();
  auto result = run.join();
  // There are two layers: the outer value says that join produced a result, the inner one that the
  // run ended without an error. RetryLimitEndsTheRunWithVisibleWarnings reads error() from the
  // inner layer.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(count_case(s->collect(), Case::kWorkerShutdown), 1);
  for (const auto& m : s->collect()) {
    if (m.has_worker_shutdown()) {
      EXPECT_EQ(m.worker_shutdown().reason(), "Worker shutdown");
    }
  }
  EXPECT_EQ(run.worker().connection_state(), ConnectionState::disconnected());
}

TEST_F(WorkerLifecycleTest, DispatchesThroughThePoolWithLeases) {
  RunningWorker run(make_worker(), handler);
  auto s = registered();
  s->send(dispatch_message("run-1", "hello", "lease-1"));
  s->send(dispatch_message("run-2:step-1", "two", "lease-2"));
  s->send(dispatch_message("run-3", "fail"));
  // Three replies from three dispatches, but not one each: "hello" gives 1, "two" gives 2 and
  // "fail" gives 0.
  auto rs = wait_responses(*s, 3);
  ASSERT_EQ(rs.size(), 3u);
  std::map<std::string, std::vector<api::v1::DispatchComponentResponse>> by_id;
  // Grouped by id because the dispatches run in a pool and their replies may interleave.
  for (auto& r : rs) by_id[r.invocation_id()].push_back(r);
  ASSERT_EQ(by_id["run-1"].size(), 1u);
  EXPECT_EQ(by_id["run-1"][0].output_data(), "echo:hello");
  EXPECT_EQ(by_id["run-1"][0].lease_id(), "lease-1");
  ASSERT_EQ(by_id["run-2:step-1"].size(), 2u);  // both replies the handler queued itself
  for (auto& r : by_id["run-2:step-1"]) EXPECT_EQ(r.lease_id(), "lease-2");
  // This has to be contains(): operator[] would insert an empty entry for the id.
  EXPECT_FALSE(by_id.contains("run-3"));  // a failed handler sends nothing of its own
  // The terminal reply ended run-1's tracking; run-2's went when its handler
  // ended, after the replies it sent itself had taken the lease.
  auto& st = run.worker().state();
  // Polled, since the tracking entry may go shortly after the reply is visible. What lock()
  // returns lives until the end of the full expression, so empty() is evaluated while it is still
  // held.
  EXPECT_TRUE(wait_until([&] { return (**st.run_tracking->lock()).empty(); }));
  // Clean-up forgets the remaining runs.
  run.shutdown();
  ASSERT_TRUE(run.join());
  EXPECT_TRUE((**st.run_tracking->lock()).empty());
}

TEST_F(WorkerLifecycleTest, CleanUpFinishesQueuedWorkBeforeTheNotice) {
  // With one place in the pool, q-2 cannot start while q-1 blocks, which makes sure there is
  // queued work when the shutdown comes.
  ScopedEnv more{{"KAVRO_MAX_CONCURRENCY", "1"}};
  RecorderScope logs;
  RunningWorker run(make_worker(), handler);
  auto s = registered();
  s->send(dispatch_message("q-1", "block"));
  s->send(dispatch_message("q-2", "queued"));  // waits in the pool queue
  s->send(cancel_message("marker"));           // seen by the loop only after q-2 was queued
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 1; }));
  // The cancel matches no run and serves as a fence: once its log line appears, the loop has also
  // handled q-2, which was sent before it. Without this wait the shutdown could overtake q-2.
  ASSERT_TRUE(wait_until([&] { return logs->count(log::Level::Debug, "CancelExecution for marker") == 1; }));
  run.shutdown();
  // Gives a run that wrongly ignores the pool the time to finish, so that the next check can catch
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(run.finished());  // the clean-up waits for the pool
  handler->release();
  ASSERT_TRUE(run.join());
  auto msgs = s->collect();
  // Keeps the order in which the stream received things and skips other messages such as health
  // checks, whose number depends on timing.
  std::vector<std::string> order;
  for (const auto& m : msgs) {
    if (m.has_dispatch_component_response()) order.push_back(m.dispatch_component_response().invocation_id());
    if (m.has_worker_shutdown()) order.push_back("notice");
  }
  // q-2 is answered although it had not started when the shutdown was requested, and the notice
  // comes after the last reply.
  EXPECT_EQ(order, (std::vector<std::string>{"q-1", "q-2", "notice"}));
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(WorkerLifecycleTest, PoolRunsAtMostTheLimitAtOnce) {
  ScopedEnv more{{"KAVRO_MAX_CONCURRENCY", "2"}};
  RunningWorker run(make_worker(), handler);
  auto s = registered();
  for (int i = 0; i < 5; ++i) s->send(dispatch_message("blk-" + std::to_string(i), "block"));
  // Five handlers are sent and two fit, so the count stops at 2 with three dispatches left
  // waiting.
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // give a third task the chance to start
  EXPECT_EQ(handler->max_running.load(), 2);
  handler->release();
  EXPECT_EQ(wait_responses(*s, 5).size(), 5u);
  // Checked again after the release, because the three waiting dispatches took over freed places
  // in the meantime and a faulty hand-over could have let a third one in.
  EXPECT_EQ(handler->max_running.load(), 2);
}

TEST_F(WorkerLifecycleTest, ZeroConcurrencyStillServes) {
  ScopedEnv more{{"KAVRO_MAX_CONCURRENCY", "0"}};
  RunningWorker run(make_worker(), handler);
  auto s = registered();
  // A limit of 0 is raised to 1, and the registration announces the raised value. A pool with no
  // places would leave the three dispatches below waiting forever.
  EXPECT_EQ(s->registration.max_concurrency(), 1u);
  s->send(dispatch_message("z-1", "a"));
  s->send(dispatch_message("z-2", "b"));
  s->send(dispatch_message("z-3", "c"));
  EXPECT_EQ(wait_responses(*s, 3).size(), 3u);
}

TEST_F(WorkerLifecycleTest, BuiltInScorerIsAnsweredWithoutTheHandler) {
  RunningWorker run(make_worker(), handler);
  auto s = registered();
  // Both dispatches in this test carry the same 10 and differ in the component name, so it is the
  // name that decides who answers.
  s->send(dispatch_message("score-1:x", R"({"output":"abc","expected":"abc","input":null,"config":{}})", "L-9", 10,
                           "exact_match"));
  // A scorer name that is not local goes to the handler like any dispatch.
  s->send(dispatch_message("judge-1", "j", "", 10, "llm_judge"));
  auto rs = wait_responses(*s, 2);
  ASSERT_EQ(rs.size(), 2u);
  const api::v1::DispatchComponentResponse* scored = nullptr;
  for (auto& r : rs)
    if (r.invocation_id() == "score-1:x") scored = &r;
  // Must hold before the pointer is used. It points into rs, which therefore may not be changed
  // while scored is in use.
  ASSERT_NE(scored, nullptr);
  EXPECT_TRUE(scored->success());
  EXPECT_EQ(scored->event_type(), "run.completed");
  EXPECT_EQ(scored->lease_id(), "L-9");
  // A search for the start of the number, so 1 and 1.0 both match.
  EXPECT_NE(scored->output_data().find("\"score\":1"), std::string::npos) << scored->output_data();
  EXPECT_EQ(handler->calls.load(), 1);  // only llm_judge reached it
  {
    // The handler appends to this list from the worker's side, so it is read under the handler's
    // mutex.
    std::lock_guard g(handler->m);
    EXPECT_EQ(handler->invocations, std::vector<std::string>{"judge-1"});
  }
  // The reply goes before the scorer's checkpoints are written.
  ASSERT_TRUE(wait_until([&] { return platform->copy(platform->checkpoints).size() >= 2; }));
  auto cps = platform->copy(platform->checkpoints);
  ASSERT_EQ(cps.size(), 2u);
  // The run id is the part of the invocation id before the colon: "score-1:x" gives "score-1".
  EXPECT_EQ(cps[0].run_id(), "score-1");
  EXPECT_EQ(cps[0].event_type(), "run.started");
  EXPECT_EQ(cps[1].event_type(), "run.completed");
  EXPECT_EQ(cps[1].sequence_number(), 1);
}

TEST_F(WorkerLifecycleTest, CancelWithoutHookDropsTheInvocation) {
  RecorderScope logs;
  RunningWorker run(make_worker(), handler);
  auto s = registered();
  s->send(dispatch_message("c-1:step", "block", "lease-c"));
  // The handler has to be running before the cancel goes out; a dispatch that is still waiting
  // takes the other path, tested in CancelOfAWaitingDispatchKeepsItFromStarting.
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 1; }));
  // Cancels match on the part before the colon, so "c-1:other" reaches "c-1:step" through the
  // shared key "c-1".
  s->send(cancel_message("c-1:other"));  // same run key
  ASSERT_TRUE(wait_until([&] { return handler->dropped.load() == 1; }));
  EXPECT_GE(logs->count(log::Level::Info, "soft-cancelling invocation c-1"), 1);
  handler->release();
  // A later dispatch gives the test something to wait for: a reply wrongly sent for c-1 would be
  // likely to show up beside it, while waiting for silence alone would need a guessed time.
  s->send(dispatch_message("after", "x"));
  auto rs = wait_responses(*s, 1);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].invocation_id(), "after");  // nothing was sent for the cancelled one
  // A cancel for nothing in flight only logs.
  s->send(cancel_message("ghost"));
  EXPECT_TRUE(wait_until([&] { return logs->count(log::Level::Debug, "CancelExecution for ghost") == 1; }));
}

// Limit 1, A running, B waiting behind it: a cancel for B keeps it from ever
// starting, whether or not a hook takes the cancel (the hook is still told,
// once), and A goes on to its reply. A hook that declines leaves the cancel
// to the worker, which drops a running handler.
TEST_F(WorkerLifecycleTest, CancelOfAWaitingDispatchKeepsItFromStarting) {
  ScopedEnv more{{"KAVRO_MAX_CONCURRENCY", "1"}};
  // Hides the file's Case alias for message types within this test. The optional has three states:
  // no hook at all, a hook that answers true, and one that answers false.
  struct Case {
    const char* name;
    std::optional<bool> hook;  // what the hook answers; none: no hook
    bool streaming;
  };
  const Case cases[] = {{"no hook", std::nullopt, false},
                        {"hook takes it", true, false},
                        {"hook takes it, streaming", true, true},
                        {"hook declines", false, false}};
  // Each round registers a new worker on the same platform, so the four rounds use streams 0 to 3.
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderScope logs;
    // A fresh state for each round instead of the fixture's handler, so that the counts and the
    // list of invocations start empty.
    auto state = std::make_shared<HandlerState>();
    // Kept in a variable because the hook is set before the run starts and the worker's state is
    // read from it later.
    auto worker = make_worker();
    auto keys = std::make_shared<std::vector<std::string>>();
    auto m = std::make_shared<std::mutex>();
    if (c.hook) {
      // The hook owns its list and mutex through the captured pointers and holds a copy of the
      // answer, so it does not depend on the loop's variables staying alive.
      worker.set_cancel_hook([keys, m, answer = *c.hook](const std::string& key) {
        std::lock_guard g(*m);
        keys->push_back(key);
        return answer;
      });
    }
    RunningWorker run(worker, state);
    auto s = registered(index++);
    s->send(dispatch_message("a-1", "block", "lease-a"));
    ASSERT_TRUE(wait_until([&] { return state->running.load() == 1; }));
    auto b = dispatch_message("b-1:step", "deltas:3", "lease-b");
    b.mutable_dispatch_component()->set_is_streaming(c.streaming);
    s->send(b);
    s->send(cancel_message("b-1:step"));
    // The cancel has to be known before A is released. Otherwise A could end first, B could take
    // the free place, and the round would test the cancel of a running dispatch instead.
    ASSERT_TRUE(wait_until([&] { return logs->count(log::Level::Info, "cancels the waiting dispatches of b-1") == 1; }));
    EXPECT_EQ(state->dropped.load(), 0);  // A is left alone
    state->release();
    // Queued behind B with a limit of 1, so its reply shows that the pool has moved past B's place
    // and that a cancelled entry does not block it.
    s->send(dispatch_message("c-1", "x"));
    auto rs = wait_responses(*s, 2);
    auto ids = [](const std::vector<api::v1::DispatchComponentResponse>& rs) {
      std::vector<std::string> out;
      for (const auto& r : rs) out.push_back(r.invocation_id());
      std::sort(out.begin(), out.end());
      return out;
    };
    // Sorted ids make this a check of who replied, not of when. B's "deltas:3" would have added
    // b-1:step here if it had run.
    EXPECT_EQ(ids(rs), (std::vector<std::string>{"a-1", "c-1"}));
    for (const auto& r : rs) {
      if (r.invocation_id() == "a-1") {
        EXPECT_EQ(r.lease_id(), "lease-a");
      }
    }
    {
      std::lock_guard g(state->m);
      EXPECT_EQ(state->invocations, (std::vector<std::string>{"a-1", "c-1"}));  // B never ran
    }
    {
      std::lock_guard g(*m);
      // The hook receives the run key "b-1", not the full "b-1:step", and receives it once even if
      // it declines.
      EXPECT_EQ(*keys, c.hook ? std::vector<std::string>{"b-1"} : std::vector<std::string>{});
    }
    EXPECT_TRUE((**worker.state().waiting_runs->lock()).empty());

    // A cancel of a running dispatch: the hook's owner stops it when it takes
    // the cancel; otherwise the worker drops it and nothing is replied.
    state->released = false;
    // The flag was reset just above because A's release had set it; d-1 has to block again, or it
    // could finish before its cancel arrives.
    s->send(dispatch_message("d-1", "block"));
    ASSERT_TRUE(wait_until([&] { return state->running.load() == 1; }));
    s->send(cancel_message("d-1"));
    // True for "no hook" and "hook declines", false for the two rounds where the hook takes the
    // cancel.
    const bool dropped = !c.hook || !*c.hook;
    if (dropped) {
      ASSERT_TRUE(wait_until([&] { return state->dropped.load() == 1; }));
    } else {
      // Nothing is dropped in these rounds, so the sign that the cancel was handled is the second
      // key: b-1 from before and now d-1. Releasing earlier would let d-1 reply before the hook
      // was asked.
      ASSERT_TRUE(wait_until([&] {
        std::lock_guard g(*m);
        return keys->size() == 2;
      }));
    }
    state->release();
    s->send(dispatch_message("e-1", "x"));
    // Totals since the round began: a-1, c-1 and e-1 make 3, and d-1 is the fourth when its
    // handler was left to finish.
    rs = wait_responses(*s, dropped ? 3 : 4);
    if (dropped) {
      EXPECT_EQ(ids(rs), (std::vector<std::string>{"a-1", "c-1", "e-1"}));
    } else {
      EXPECT_EQ(ids(rs), (std::vector<std::string>{"a-1", "c-1", "d-1", "e-1"}));
    }
    run.shutdown();
    ASSERT_TRUE(run.join().has_value());
  }
}

TEST_F(WorkerLifecycleTest, CancelWithHookLeavesTheInvocationAlone) {
  auto worker = make_worker();
  auto keys = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  worker.set_cancel_hook([keys, m](const std::string& key) {
    std::lock_guard g(*m);
    keys->push_back(key);
    return true;
  });
  RunningWorker run(worker, handler);
  auto s = registered();
  s->send(dispatch_message("h-1:a", "block", "lease-h"));
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 1; }));
  s->send(cancel_message("h-1:a"));
  // Waits for the hook before the handler is released, so that the reply checked below is one that
  // outlived a cancel.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(*m);
    return keys->size() == 1;
  }));
  EXPECT_EQ((*keys)[0], "h-1");
  // The hook took care of it; the invocation was not signalled and still
  // replies, with its dispatch's lease (the reply names the attempt it ends).
  handler->release();
  auto rs = wait_responses(*s, 1);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].invocation_id(), "h-1:a");
  EXPECT_EQ(rs[0].lease_id(), "lease-h");
  EXPECT_EQ(handler->dropped.load(), 0);
  // Message type 5 without a cancel payload is dropped; a cancel payload under
  // another type goes to the handler.
  s->send(typed_message(5));
  s->send(cancel_message("h-2", 3));
  // The type 5 message was sent first, so exactly one entry here means that it did not reach the
  // handler, and the unchanged key count below means that neither message reached the hook.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(handler->m);
    return handler->others.size() == 1;
  }));
  std::lock_guard g(*m);
  EXPECT_EQ(keys->size(), 1u);
}

TEST_F(WorkerLifecycleTest, WorkerReplacedStopsForGood) {
  ::testing::internal::CaptureStderr();
  RunningWorker run(make_worker(), handler);
  auto s = registered();
  s->send(typed_message(7));
  // No shutdown is requested in this test: the message alone has to end the run.
  auto result = run.join();
  // Fetched before the first ASSERT, which could return from the test and leave the capture
  // switched on.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_NE(err.find("[WARN] Another worker instance connected with the same worker ID. This worker is shutting down.\n"),
            std::string::npos);
  // Still one stream, so the worker did not connect again, unlike after the draining message in
  // the next test.
  EXPECT_EQ(platform->stream_count(), 1u);
  EXPECT_EQ(count_case(s->collect(), Case::kWorkerShutdown), 1);
  EXPECT_EQ(run.worker().connection_state(), ConnectionState::disconnected());
}

TEST_F(WorkerLifecycleTest, DrainingAndClosedStreamsReconnect) {
  ::testing::internal::CaptureStderr();
  RunningWorker run(make_worker(), handler);
  auto first = registered(0);
  first->send(dispatch_message("before-drain", "x"));
  ASSERT_EQ(wait_responses(*first, 1).size(), 1u);
  // Taken before the message is sent, so the measured time covers the handling of the drain as
  // well as the wait.
  auto t0 = std::chrono::steady_clock::now();
  first->send(typed_message(8));
  auto second = registered(1);
  auto waited = std::chrono::steady_clock::now() - t0;
  // A connection that had registered restarts the count: one silent ~1 s wait.
  EXPECT_GE(waited, std::chrono::milliseconds(700));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_EQ(count_case(first->collect(), Case::kWorkerShutdown), 1);
  // This stream ends without a draining message, the second way into a reconnection.
  second->close();  // the coordinator ends the stream
  auto third = registered(2);
  ASSERT_NE(third, nullptr);
  third->send(dispatch_message("after-reconnect", "y"));
  EXPECT_EQ(wait_responses(*third, 1).size(), 1u);
  run.shutdown();
  ASSERT_TRUE(run.join());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INFO] Coordinator is draining. Worker will reconnect after in-flight work completes.\n"),
            std::string::npos);
  EXPECT_NE(err.find("[INFO] Reconnected to coordinator (http://fake.invalid:1)\n"), std::string::npos);
  EXPECT_EQ(err.find("[WARN] Reconnecting"), std::string::npos);  // the waits after registration are silent
}

TEST_F(WorkerLifecycleTest, RetryLimitEndsTheRunWithVisibleWarnings) {
  ScopedEnv more{{"KAVRO_MAX_RETRIES", "4"}};
  {
    std::lock_guard g(platform->m);
    // Far more than the 4 attempts allowed, so the refusals cannot run out during the test.
    platform->refuse_connects = 100;
  }
  ::testing::internal::CaptureStderr();
  RunningWorker run(make_worker(), handler);
  // The waits add up to about 7 s, or 8.75 s with the full spread of 25 %, well within the limit.
  // The fourth failure ends the run without another wait.
  auto result = run.join(std::chrono::seconds(20));  // waits of ~1, 2 and 4 s
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(),
            "Worker failed to connect to coordinator after 4 attempts: gRPC transport error: connection refused");
  EXPECT_EQ(platform->connects, 4);
  auto count = [&](const std::string& needle) {
    int n = 0;
    // Counts each position where the needle starts, moving on by one character after a match.
    for (size_t p = err.find(needle); p != std::string::npos; p = err.find(needle, p + 1)) ++n;
    return n;
  };
  // Four attempts fail with the same error but it is printed once. The attempts themselves show up
  // as one "Connecting" and three "Reconnecting" lines.
  EXPECT_EQ(count("[ERROR] Connection failed: gRPC transport error: connection refused\n"), 1);
  EXPECT_EQ(count("[INFO] Connecting to coordinator (http://fake.invalid:1)...\n"), 1);
  EXPECT_EQ(count("[INFO] Reconnecting to coordinator (http://fake.invalid:1)...\n"), 3);
  // Only the third failure is announced, with a delay of 4 s +- 25 %.
  EXPECT_EQ(count("[WARN] Reconnecting in"), 1);
  auto at = err.find("[WARN] Reconnecting in ");
  ASSERT_NE(at, std::string::npos);
  // The searched prefix is 23 characters long, so the number starts right behind it, and stod
  // stops at the "s" that follows.
  double secs = std::stod(err.substr(at + 23));
  // 4 s less 25 % is 3.0 and 4 s plus 25 % is 5.0.
  EXPECT_GE(secs, 3.0);
  EXPECT_LE(secs, 5.0);
  EXPECT_NE(err.find("s... (attempt 3/4)\n", at), std::string::npos);
  EXPECT_EQ(run.worker().connection_state(), ConnectionState::failed("Failed to connect after 4 attempts"));
}

TEST_F(WorkerLifecycleTest, ShutdownDuringBackoffReturnsAtOnce) {
  {
    std::lock_guard g(platform->m);
    platform->refuse_registrations = 100;
  }
  RunningWorker run(make_worker(), handler);
  // Failed means that the first attempt is over and the worker has turned to its backoff, which is
  // the moment the shutdown has to interrupt.
  ASSERT_TRUE(wait_until([&] { return run.worker().connection_state().kind == ConnectionState::Kind::Failed; }));
  auto t0 = std::chrono::steady_clock::now();
  run.shutdown();
  auto result = run.join();
  ASSERT_TRUE(result && result->has_value());
  // The first wait lasts at least about 750 ms, so ending within 500 ms shows that it was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(run.worker().connection_state().kind, ConnectionState::Kind::Failed);
  EXPECT_FALSE(std::filesystem::exists(marker()));  // never registered, never written
}

TEST_F(WorkerLifecycleTest, PullModeClaimsJobsAndCompletesEachReply) {
  // The short backoffs keep the time between empty polls small, and the limit of 3 is what
  // max_jobs is checked against below.
  ScopedEnv more{{"KAVRO_WORKER_MODE", "pull"},
                 {"KAVRO_PROJECT_ID", "proj-1"},
                 {"KAVRO_MAX_CONCURRENCY", "3"},
                 {"KAVRO_POLL_INITIAL_BACKOFF_MS", "20"},
                 {"KAVRO_POLL_MAX_BACKOFF_MS", "40"}};
  api::v1::PollJobsResponse answer;
  auto* job = answer.add_jobs();
  job->set_job_id("job-1");
  job->set_run_id("run-9");
  job->set_component_name("greet");
  job->set_component_type(1);
  job->set_input_data("polled");
  (*job->mutable_metadata())["lease_id"] = "lease-9";
  auto* job2 = answer.add_jobs();
  // This job has no job_id, component or lease, so it also shows that a job can run with little
  // more than a run id and input.
  job2->set_run_id("run-10");
  job2->set_input_data("two");
  {
    std::lock_guard g(platform->m);
    platform->poll_answers.push_back(answer);
  }
  api::v1::ComponentInfo c;
  c.set_name("greet");
  RunningWorker run(make_worker({c}), handler);
  auto s = registered();
  EXPECT_EQ(s->registration.worker_mode(), 2);
  // Three completions from two jobs: "polled" gives one reply and "two" gives two.
  ASSERT_TRUE(wait_until([&] { return platform->copy(platform->completions).size() >= 3; }));
  auto polls = platform->copy(platform->polls);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].worker_id(), "w-test");
  EXPECT_EQ(polls[0].max_jobs(), 3);  // min(limit - queued, 10)
  EXPECT_EQ(polls[0].tenant_id(), "proj-1");
  EXPECT_FALSE(polls[0].has_deployment_id());
  EXPECT_EQ(polls[0].lease_duration_ms(), 300000);
  ASSERT_GE(polls[0].component_names_size(), 1);
  EXPECT_EQ(polls[0].component_names(0), "greet");
  auto done = platform->copy(platform->completions);
  std::map<std::string, int> per_job;
  for (auto& d : done) {
    ++per_job[d.job_id()];
    EXPECT_EQ(d.worker_id(), "w-test");
    EXPECT_EQ(d.tenant_id(), "proj-1");
    EXPECT_TRUE(d.success());
  }
  // The completion names the job by its run id; the first job's own job_id, "job-1", is not used
  // as the key.
  EXPECT_EQ(per_job["run-9"], 1);
  EXPECT_EQ(per_job["run-10"], 2);  // one completion per reply
  // Nothing went to the coordinator stream but heartbeats.
  EXPECT_EQ(responses_of(s->collect()).size(), 0u);
}

// A batch of claimed jobs where a built-in scorer waits for a slot (every one
// taken) and ordinary jobs wait behind it: a stop names each job it never
// handed on, the scorer's included, and the job that ran completes.
TEST_F(WorkerLifecycleTest, PullModeStopNamesTheJobsOfABatchItNeverHandedOn) {
  RecorderScope logs;
  ScopedEnv more{{"KAVRO_WORKER_MODE", "pull"},
                 {"KAVRO_PROJECT_ID", "proj-1"},
                 {"KAVRO_MAX_CONCURRENCY", "1"},
                 {"KAVRO_POLL_INITIAL_BACKOFF_MS", "20"},
                 {"KAVRO_POLL_MAX_BACKOFF_MS", "40"}};
  // Takes every scorer slot and holds them until the test ends, so the scorer in the batch cannot
  // get one. The size check below fails if something else still holds a slot.
  std::vector<ScorerSlot> slots;
  while (auto slot = try_take_scorer_slot()) slots.push_back(std::move(*slot));
  ASSERT_EQ(slots.size(), kScorerSlots);
  api::v1::PollJobsResponse answer;
  auto add = [&](const std::string& run_id, const std::string& component, int type, const std::string& input) {
    auto* job = answer.add_jobs();
    job->set_run_id(run_id);
    job->set_component_name(component);
    job->set_component_type(type);
    job->set_input_data(input);
    (*job->mutable_metadata())["lease_id"] = "lease-" + run_id;
  };
  // The order matters: "ran" fills the single place in the pool, the scorer then gets stuck
  // waiting for a slot, and the two jobs behind it are not reached.
  add("ran", "greet", 1, "block");
  add("scorer", "exact_match", kBuiltinScorerComponentType, R"({"output":"a","expected":"a"})");
  add("behind-1", "greet", 1, "x");
  add("behind-2", "greet", 1, "x");
  {
    std::lock_guard g(platform->m);
    platform->poll_answers.push_back(answer);
  }
  api::v1::ComponentInfo c;
  c.set_name("greet");
  RunningWorker run(make_worker({c}), handler);
  registered();
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the poll task waits for a slot
  // Stops while "ran" is still blocked, so that the clean-up has one running job to finish and
  // three claimed ones to report.
  run.shutdown();
  handler->release();
  ASSERT_TRUE(run.join());
  for (const char* id : {"scorer", "behind-1", "behind-2"}) {
    // Exactly one warning for each job, so none is lost silently and none is reported twice.
    EXPECT_EQ(logs->count(log::Level::Warn,
                          fmt::format("Dropped dispatch of invocation {}: the job poll stopped before it reached the "
                                      "worker pool",
                                      id)),
              1)
        << id;
  }
  EXPECT_EQ(logs->count(log::Level::Warn, "Dropped dispatch of invocation ran"), 0);
  ASSERT_TRUE(wait_until([&] { return !platform->copy(platform->completions).empty(); }));
  EXPECT_EQ(platform->copy(platform->completions)[0].job_id(), "ran");
}

}  // namespace
}  // namespace kavro::worker
