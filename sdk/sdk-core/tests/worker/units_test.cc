// The worker's pure decisions: back-off and jitter, routing and run keys,
// job messages and completions, built-in scorer replies, lease forwarding,
// the health marker's file handling and the runtime adapter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "telemetry/span.h"
#include "worker/backoff.h"
#include "worker/connection.h"
#include "worker/fake_platform.h"
#include "worker/harness.h"
#include "worker/heartbeat.h"
#include "worker/poll.h"
#include "worker/pool.h"
#include "worker/responses.h"
#include "worker/runtime_adapter.h"
#include "worker/support.h"

namespace kavro::worker {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Checks the worker's decisions by calling them directly and its shared state by driving real
// Worker and DispatchPool objects over a FakePlatform. The early cases are plain input and output
// tables. The later ones put messages through in-memory channels with rt::block_on or rt::spawn,
// then look at what came out and at the locked cells reached through worker.state(). Those cells
// (run tracking, streaming counts, in-flight dispatches) link forwarding, cancelling and the pool,
// so several tests seed or poison a cell before the call they examine.
TEST(BackoffTest, DelayTable) {
  struct Case {
    uint32_t failures;
    int64_t base_ms;
  };
  // The base doubles from 1000 ms and stops at 32000 on the sixth failure. The rows for 7 and 40
  // check that a larger count stays at the cap and does not keep growing or overflow.
  const Case cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 16000}, {6, 32000}, {7, 32000}, {40, 32000}};
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_base_delay(c.failures).count(), c.base_ms) << c.failures;
    // r = 0 gives -25 %, r just below 1 stays below +25 %, r = 0.5 gives the base.
    EXPECT_EQ(reconnect_delay(c.failures, 0.0).count(), c.base_ms * 3 / 4);
    EXPECT_EQ(reconnect_delay(c.failures, 0.5).count(), c.base_ms);
    EXPECT_LT(reconnect_delay(c.failures, 0.9999999999).count(), c.base_ms * 5 / 4);
    // With base 1000 the jitter is 1000 x (0.9999999999 x 0.5 - 0.25), just under 250, and
    // truncates to 249. The delay is then 1249, one below the open bound of 1250, hence the slack
    // of 1.
    EXPECT_GE(reconnect_delay(c.failures, 0.9999999999).count(), c.base_ms * 5 / 4 - 1);
  }
  // Negative jitter truncates toward zero: 1000 x (0.1 x 0.5 - 0.25) = -200.
  EXPECT_EQ(reconnect_delay(1, 0.1).count(), 800);
  EXPECT_EQ(reconnect_delay(1, 0.0011).count(), 751);  // -249.45 truncates to -249
  EXPECT_EQ(reconnect_delay(1, 0.0).count(), 750);   // the shortest wait
}

TEST(BackoffTest, DrawsStayWithinBounds) {
  for (int i = 0; i < 10000; ++i) {
    double r = jitter_draw();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    // Three failures give a base of 4000 ms, so a draw in [0, 1) must land in [3000, 5000). The
    // upper bound stays open because the draw itself cannot be 1.
    auto d = reconnect_delay(3, r);
    ASSERT_GE(d, milliseconds(3000));
    ASSERT_LT(d, milliseconds(5000));
  }
}

TEST(BackoffTest, WarningLines) {
  EXPECT_EQ(reconnect_warning(milliseconds(4213), 3, 5), "[WARN] Reconnecting in 4.2s... (attempt 3/5)\n");
  // A limit of 0 stands for no limit, so the line shows the attempt number without a total.
  EXPECT_EQ(reconnect_warning(milliseconds(32000), 9, 0), "[WARN] Reconnecting in 32.0s... (attempt 9)\n");
  // The delay is rounded to one decimal, not cut: 0.75 s prints as 0.8s.
  EXPECT_EQ(reconnect_warning(milliseconds(750), 3, 4), "[WARN] Reconnecting in 0.8s... (attempt 3/4)\n");
}

TEST(RoutingTest, RunKeys) {
  EXPECT_EQ(run_key_of("run-7:step-2"), "run-7");
  EXPECT_EQ(run_key_of("run-7"), "run-7");
  EXPECT_EQ(run_key_of(""), "");
  EXPECT_EQ(run_key_of(":x"), "");
  // The key ends at the first colon, so later colons belong to the part that is dropped: "a:b:c"
  // gives "a".
  EXPECT_EQ(run_key_of("a:b:c"), "a");
  EXPECT_EQ(dispatch_run_key(dispatch_message("run-7:s", "x")), std::optional<std::string>("run-7"));
  EXPECT_EQ(dispatch_run_key(dispatch_message("", "x")), std::optional<std::string>(""));
  // A message that is not a dispatch has no run key at all, which nullopt keeps apart from a
  // dispatch whose key happens to be empty.
  EXPECT_EQ(dispatch_run_key(cancel_message("run-7")), std::nullopt);
  EXPECT_EQ(dispatch_run_key(typed_message(2)), std::nullopt);
}

TEST(RoutingTest, WorkerModeAndLimit) {
  struct Case {
    std::optional<std::string> mode;
    bool pull;
  };
  // Two exact spellings turn pull mode on. The match is neither case-insensitive nor trimmed, so
  // "Pull" and " pull" leave it off, as does an unset variable.
  const Case cases[] = {{"pull", true},   {"PULL", true},    {"Pull", false},
                        {" pull", false}, {"push", false},   {std::nullopt, false}};
  for (const auto& c : cases) {
    ScopedEnv env{{"KAVRO_WORKER_MODE", c.mode}};
    EXPECT_EQ(pull_mode_from_env(), c.pull) << c.mode.value_or("<unset>");
  }
  WorkerConfig cfg;
  EXPECT_EQ(concurrency_limit(cfg), 100u);
  cfg.max_concurrency = 0;
  // A configured 0 is raised to 1, since a worker with no slots could not run anything. The
  // default is 100, and other values such as 7 pass through.
  EXPECT_EQ(concurrency_limit(cfg), 1u);
  cfg.max_concurrency = 7;
  EXPECT_EQ(concurrency_limit(cfg), 7u);
}

TEST(PollTest, MaxJobsAndSettings) {
  EXPECT_EQ(poll_max_jobs(100, 95), 5u);
  EXPECT_EQ(poll_max_jobs(100, 100), 0u);
  // With more jobs active than the limit, the free count stops at 0; a plain unsigned 100 - 150
  // would wrap to a huge request.
  EXPECT_EQ(poll_max_jobs(100, 150), 0u);
  // One poll asks for at most 10 jobs even when all 100 slots are free. Below that the free slots
  // decide, as in 3 - 1 = 2.
  EXPECT_EQ(poll_max_jobs(100, 0), 10u);
  EXPECT_EQ(poll_max_jobs(3, 1), 2u);
  struct Case {
    std::optional<std::string> text;
    int64_t ms;
  };
  // Text that does not parse, a negative number and an unset variable fall back to 1000 ms. An
  // explicit 0 is a valid setting and must not be mistaken for the fallback case.
  for (const Case& c : {Case{"+500", 500}, Case{"abc", 1000}, Case{"-5", 1000}, Case{std::nullopt, 1000},
                        Case{"0", 0}}) {
    ScopedEnv env{{"KAVRO_POLL_INITIAL_BACKOFF_MS", c.text}, {"KAVRO_DEPLOYMENT_ID", ""}};
    auto s = PollSettings::from_env();
    EXPECT_EQ(s.initial_backoff.count(), c.ms) << c.text.value_or("<unset>");
    EXPECT_EQ(s.deployment_id, std::optional<std::string>(""));
  }
}

TEST(PollTest, AdvertisedNames) {
  Components comps(4);
  comps[0].set_name("b");
  comps[1].set_name("");
  comps[2].set_name("b");
  comps[3].set_name("contains");
  auto names = advertised_component_names(comps);
  // Registered names come first in their own order and a repeat is dropped, so the second "b"
  // disappears. The component called "contains" shares its name with a built-in scorer and is
  // listed once, at the registered position.
  std::vector<std::string> want = {"b",          "contains",      "exact_match", "regex_match",
                                   "json_valid", "json_schema",   "numeric_range", "levenshtein"};
  EXPECT_EQ(names, want);
  // With nothing registered the seven built-in scorers are still advertised. The list above has
  // eight names because "b" is added and "contains" is shared.
  EXPECT_EQ(advertised_component_names({}).size(), 7u);
}

TEST(PollTest, JobBecomesADispatch) {
  api::v1::JobAssignment job;
  job.set_job_id("j");
  job.set_run_id("run-5:attempt-2");
  job.set_component_name("c");
  job.set_component_type(6);
  job.set_input_data("in");
  job.set_attempt(3);
  job.set_trace_id("trace-job");
  // This reference points into the job itself, so the later writes through it change what the next
  // conversion sees.
  auto& m = *job.mutable_metadata();
  m["trace_id"] = "trace-meta";
  m["session_id"] = "sess";
  m["lease_id"] = "lease";
  m["priority"] = "-3";
  m["stream_mode"] = "full";
  auto msg = job_to_runtime_message(job);
  EXPECT_EQ(msg.message_type(), 2);
  EXPECT_EQ(msg.worker_id(), "");
  const auto& d = msg.dispatch_component();
  // The invocation id comes from the job's run id, with its attempt suffix kept, and not from the
  // job id "j".
  EXPECT_EQ(d.invocation_id(), "run-5:attempt-2");
  EXPECT_EQ(d.component_type(), 6);
  EXPECT_EQ(d.attempt(), 3);
  // The job's own trace_id field wins over the metadata entry of the same name.
  EXPECT_EQ(d.metadata().at("trace_id"), "trace-job");
  EXPECT_EQ(d.session_id(), "sess");
  EXPECT_EQ(d.user_id(), "");
  EXPECT_EQ(d.lease_id(), "lease");
  EXPECT_EQ(d.priority(), -3);
  EXPECT_TRUE(d.is_streaming());
  EXPECT_EQ(d.service_name(), "");
  // Priority is read as a signed 32-bit number with an optional single sign. Text that does not
  // parse gives 0, and so does a value out of range: 99999999999 is not clamped to the maximum,
  // while 2147483647 is still accepted.
  for (auto [text, want] : std::vector<std::pair<std::string, int>>{
           {"abc", 0}, {"+7", 7}, {"+-7", 0}, {"", 0}, {"99999999999", 0}, {"2147483647", 2147483647}}) {
    m["priority"] = text;
    EXPECT_EQ(job_to_runtime_message(job).dispatch_component().priority(), want) << text;
  }
  m["stream_mode"] = "Full";
  // The stream mode is compared exactly, so "Full" does not switch streaming on as "full" did.
  EXPECT_FALSE(job_to_runtime_message(job).dispatch_component().is_streaming());
}

TEST(CompletionTest, RequestFromReply) {
  api::v1::ServiceMessage reply;
  // The pointer stays inside `reply`, so each later change through it is seen by the next call
  // that builds a request.
  auto* r = reply.mutable_dispatch_component_response();
  r->set_invocation_id("run-9:attempt-2");
  r->set_success(false);
  r->set_error_message("E");
  (*r->mutable_metadata())["error_code"] = "C";
  auto req = build_complete_job_request(reply, "w", "t");
  ASSERT_TRUE(req);
  // The job id is the part of the invocation id before the colon, so "run-9:attempt-2" completes
  // job "run-9".
  EXPECT_EQ(req->job_id(), "run-9");
  EXPECT_FALSE(req->success());
  EXPECT_EQ(req->output_data(), "");
  EXPECT_EQ(req->error_message(), "E");
  // The error code travels in the reply's metadata under "error_code", not in a field of its own.
  EXPECT_EQ(req->error_code(), "C");
  EXPECT_EQ(req->tenant_id(), "t");
  r->set_success(true);
  r->set_output_data("out");
  EXPECT_EQ(build_complete_job_request(reply, "w", "")->output_data(), "out");
  r->mutable_state_update()->set_output_data("x");
  // Once the reply carries a state update, the request no longer takes "out" from the response,
  // although the run still counts as successful.
  EXPECT_EQ(build_complete_job_request(reply, "w", "")->output_data(), "");
  r->set_invocation_id(":lead");
  // Nothing stands before the colon in ":lead", so there is no job to complete and no request is
  // built. A message without a dispatch response is refused in the same way.
  EXPECT_FALSE(build_complete_job_request(reply, "w", ""));
  EXPECT_FALSE(build_complete_job_request(api::v1::ServiceMessage(), "w", ""));
}

TEST(BuiltinScorer, AnsweredOnlyForType10AndKnownNames) {
  api::v1::DispatchComponentRequest r;
  r.set_invocation_id("s-1");
  r.set_component_name("exact_match");
  r.set_input_data("not json");
  r.set_lease_id("L");
  (*r.mutable_metadata())["k"] = "v";
  // The name matches a built-in scorer, but the component type has not been set to 10 yet, so the
  // dispatch is left to the ordinary handler path.
  EXPECT_FALSE(builtin_scorer_reply("w", r));
  r.set_component_type(10);
  auto built = builtin_scorer_reply("w", r);
  ASSERT_TRUE(built);
  const auto& d = built->reply.dispatch_component_response();
  // Unparsable input still yields a successful, completed run. The problem is reported inside the
  // output as "input_error", so a bad input reads as a scoring result and not as a failed
  // dispatch.
  EXPECT_TRUE(d.success());
  EXPECT_EQ(d.event_type(), "run.completed");
  EXPECT_EQ(d.lease_id(), "L");
  EXPECT_EQ(d.metadata().at("k"), "v");
  EXPECT_NE(d.output_data().find("input_error"), std::string::npos);
  // The right type alone is not enough: this name is not among the built-in scorers, so the caller
  // gets no reply to send.
  r.set_component_name("llm_judge");
  EXPECT_FALSE(builtin_scorer_reply("w", r));
}

// Gives the forwarding tests a worker with no components. Its state cells can be seeded directly,
// and a reply is observed by reading back what reached the channel.
class ForwardTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the platform must stay above the worker that is
  // created from it.
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  Worker worker = Worker::create(WorkerConfig::create("s", "v", "t"), {}, {}, platform);

  // Builds a reply, forwards it through a fresh channel and returns the message that came out at
  // the far end. Leaving out the lease makes a reply that brings none of its own, which is how the
  // tests ask for the tracked one.
  api::v1::ServiceMessage forward(const std::string& id, const std::string& event_type, const std::string& lease = "") {
    api::v1::ServiceMessage m;
    auto* r = m.mutable_dispatch_component_response();
    r->set_invocation_id(id);
    r->set_event_type(event_type);
    r->set_lease_id(lease);
    auto [tx, rx] = rt::channel<api::v1::ServiceMessage>(10);
    auto st = rt::block_on(worker.forward_worker_response(m, tx, false));
    // Two layers are checked: that the task ran to its end, and that the forwarding it performed
    // succeeded.
    EXPECT_TRUE(st && *st);
    auto got = rx.try_recv();
    EXPECT_TRUE(got && *got);
    return **got;
  }
  bool tracked(const std::string& id) { return (**worker.state().run_tracking->lock()).contains(id); }
};

TEST_F(ForwardTest, LeasesFollowTheRun) {
  (**worker.state().run_tracking->lock())["run-7:step-2"] = "L";
  // The reply carried no lease, so the one tracked for its full invocation id is filled in. An
  // output delta does not end the run, and the entry stays.
  EXPECT_EQ(forward("run-7:step-2", "output.delta").dispatch_component_response().lease_id(), "L");
  EXPECT_TRUE(tracked("run-7:step-2"));
  // Not terminal: letter case or a trailing blank makes a different type.
  EXPECT_EQ(forward("run-7:step-2", "Run.completed").dispatch_component_response().lease_id(), "L");
  EXPECT_EQ(forward("run-7:step-2", "run.completed ").dispatch_component_response().lease_id(), "L");
  // A reply with another lease ends an earlier attempt: the latest one's lease stays.
  EXPECT_EQ(forward("run-7:step-2", "run.failed", "own").dispatch_component_response().lease_id(), "own");
  EXPECT_TRUE(tracked("run-7:step-2"));
  // The latest attempt's own end forgets it.
  EXPECT_EQ(forward("run-7:step-2", "run.completed", "L").dispatch_component_response().lease_id(), "L");
  EXPECT_FALSE(tracked("run-7:step-2"));
  (**worker.state().run_tracking->lock())["run-7:step-2"] = "L";
  // A terminal reply without a lease is stamped with "L" and then drops the entry. The order
  // matters: clearing first would send the last reply out with no lease, as the call two lines
  // below shows.
  EXPECT_EQ(forward("run-7:step-2", "run.completed").dispatch_component_response().lease_id(), "L");
  EXPECT_FALSE(tracked("run-7:step-2"));
  EXPECT_EQ(forward("run-7:step-2", "run.completed").dispatch_component_response().lease_id(), "");
}

// The run's streaming flag counts its streaming attempts: a terminal reply
// ends only its own attempt's count, so a sibling that never streamed (a
// scorer, a plain step) or an earlier attempt leaves the run streaming.
TEST_F(ForwardTest, AReplyEndsOnlyItsOwnAttemptsStreaming) {
  // A run streams while its count is above zero; an absent entry and a zero count mean the same.
  // The lock is held until the lambda returns, which keeps the iterator valid while it is read.
  auto streams = [&] {
    auto l = worker.state().streaming_runs->lock();
    auto it = (**l).find("R");
    return it != (**l).end() && it->second > 0;
  };
  auto dispatch = [](const std::string& id, const std::string& lease) {
    api::v1::DispatchComponentRequest d;
    d.set_invocation_id(id);
    d.set_lease_id(lease);
    d.set_is_streaming(true);
    return d;
  };
  auto terminal = [](const std::string& id, const std::string& lease) {
    api::v1::ServiceMessage m;
    auto* r = m.mutable_dispatch_component_response();
    r->set_invocation_id(id);
    r->set_event_type("run.completed");
    r->set_lease_id(lease);
    return m;
  };
  // Two attempts of the same run are started under different leases, so the count for "R" becomes
  // 2 and each attempt is told apart by its lease.
  worker.streaming_dispatch_started(dispatch("R", "L1"));
  worker.streaming_dispatch_started(dispatch("R", "L2"));
  EXPECT_TRUE(worker.wants_stream_flush(terminal("R", "L1")));
  // The flush question is about the attempt, not the run: lease "S" never started streaming, so
  // its reply needs no flush although "R" is still streaming.
  EXPECT_FALSE(worker.wants_stream_flush(terminal("R:score", "S")));
  forward("R:score", "run.completed", "S");
  forward("R:step-1", "run.completed");
  EXPECT_TRUE(streams());
  // The first reply for "L1" lowers the count from 2 to 1. If the repeat below lowered it again,
  // the run would look finished while "L2" is still streaming.
  forward("R", "run.completed", "L1");
  forward("R", "run.completed", "L1");  // once only: the attempt has ended
  EXPECT_TRUE(streams());
  EXPECT_TRUE(worker.wants_stream_flush(terminal("R", "L2")));
  // An attempt that ends without a reply sends the notice, which ends it the same way.
  api::v1::ServiceMessage notice = attempt_end_notice("R", "L2");
  auto [tx, rx] = rt::channel<api::v1::ServiceMessage>(1);
  auto back = rt::block_on(worker.deliver_reply(notice, tx, false));
  ASSERT_TRUE(back);
  // The worker consumes the notice itself: the call completes normally, and false reports that
  // nothing went out on the stream.
  EXPECT_FALSE(*back);
  EXPECT_EQ(rx.size(), 0u);  // never sent
  EXPECT_FALSE(streams());
  // The per-attempt records must empty together with the count, or ended attempts would pile up
  // and could be counted again.
  EXPECT_TRUE((**worker.state().streaming_attempts->lock()).empty());
  EXPECT_FALSE(worker.wants_stream_flush(terminal("R", "L2")));
}

TEST_F(ForwardTest, ClosedStreamIsAConnectionError) {
  auto [tx, rx] = rt::channel<api::v1::ServiceMessage>(1);
  // Closing the receiver makes the next send fail at once, as it does when the connection's stream
  // has gone.
  rx.close();
  auto st = rt::block_on(worker.forward_worker_response(api::v1::ServiceMessage(), tx, false));
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().kind(), SdkError::Kind::Connection);
  // A result of 0 from rfind with start position 0 means the message begins with this prefix. The
  // rest of the text is left open.
  EXPECT_EQ(st->error().message().rfind("Send failed: ", 0), 0u);
}

TEST_F(ForwardTest, BrokenLocksSkipTheirStep) {
  (**worker.state().run_tracking->lock())["r"] = "L";
  worker.state().run_tracking->poison();
  // The stored lease "L" cannot be read through the poisoned lock, so the reply goes out without
  // it. Losing the lease step must not stop the reply, and the helper still expects a successful
  // send.
  EXPECT_EQ(forward("r", "run.completed").dispatch_component_response().lease_id(), "");
  worker.cleanup_run_tracking("r");  // no crash, nothing to do
}

TEST(HandleTest, ClonesShareStateButNotRegistrationData) {
  auto platform = std::make_shared<FakePlatform>();
  auto w = Worker::create(WorkerConfig::create("s", "v", "t"), {}, {{"a", "1"}}, platform);
  EXPECT_EQ(w.connection_state(), ConnectionState::disconnected());
  // The copy is taken before the changes below. That order lets the test tell shared cells, where
  // a later change shows up in both handles, from data that each handle holds for itself.
  Worker clone = w;
  clone.set_connection_state(ConnectionState::failed("boom"));
  EXPECT_EQ(w.connection_state(), ConnectionState::failed("boom"));
  Components comps(1);
  comps[0].set_name("x");
  w.set_components(comps);
  w.set_metadata({});
  // Replacing components and metadata through `w` leaves the copy with what it held when it was
  // made, so a handle already in use does not see its registration data change.
  EXPECT_TRUE(clone.components().empty());
  EXPECT_EQ(clone.metadata().at("a"), "1");
  // A broken connection-state lock is read and written anyway, with a warning.
  RecorderScope logs;
  w.state().connection_state.poison();
  w.set_connection_state(ConnectionState::connecting());
  EXPECT_EQ(clone.connection_state(), ConnectionState::connecting());
  EXPECT_EQ(logs->count(log::Level::Warn, "Connection state mutex poisoned during set, recovering"), 1);
  // The one write and the one read since the recorder started each leave their own warning, so the
  // two counts also show which path recovered.
  EXPECT_EQ(logs->count(log::Level::Warn, "Connection state mutex poisoned, recovering"), 1);
}

// The journal's view of the worker shares its cells and builds nothing of
// its own (no queue, no live delivery) however often it is taken.
TEST(HandleTest, JournalStateSharesTheWorkersCells) {
  auto platform = std::make_shared<FakePlatform>();
  auto w = Worker::create(WorkerConfig::create("s", "v", "t"), {}, {}, platform);
  // Recording starts after the worker exists, so the zero below speaks for the ten journal views
  // alone and not for the worker's creation.
  RecorderScope logs;
  for (int i = 0; i < 10; ++i) {
    auto j = w.journal_state();
    // These compare the shared handles themselves, so equality means the same cell and not merely
    // equal contents.
    EXPECT_EQ(j.live, w.state().live);
    EXPECT_EQ(j.streaming_runs, w.state().streaming_runs);
  }
  EXPECT_EQ(logs->count(log::Level::Info, "Creating unified journal event queue"), 0);
}

TEST(HandleTest, CancelPrefersTheHookAndAlwaysClearsTracking) {
  auto platform = std::make_shared<FakePlatform>();
  auto w = Worker::create(WorkerConfig::create("s", "v", "t"), {}, {}, platform);
  auto [tx, rx] = rt::oneshot<rt::Unit>();
  (**w.state().in_flight->lock()).emplace("", InFlightDispatch{nullptr, std::move(tx)});
  (**w.state().run_tracking->lock())[""] = "L";
  api::v1::CancelExecutionRequest req;  // empty id: the empty run key
  std::vector<std::string> hooked;
  // Returning true tells the worker that the hook took the cancel, so the in-flight signal is left
  // unused.
  w.set_cancel_hook([&](const std::string& k) {
    hooked.push_back(k);
    return true;
  });
  w.cancel_invocation(req);
  EXPECT_EQ(hooked, std::vector<std::string>{""});
  EXPECT_FALSE(rx.ready());  // never both
  EXPECT_FALSE((**w.state().run_tracking->lock()).contains(""));
  // With a broken hook cell, the in-flight signal is used instead.
  w.state().cancel_hook.poison();
  w.cancel_invocation(req);
  EXPECT_TRUE(rx.ready());
  // The count is still 1 from the first cancel: the poisoned hook was not called a second time,
  // and the signal did the work alone.
  EXPECT_EQ(hooked.size(), 1u);
}

TEST(PoolTest, DispatchWithCancelIgnoresADroppedSender) {
  auto outcome = rt::block_on([]() -> rt::Task<DispatchOutcome> {
    auto [tx, rx] = rt::oneshot<rt::Unit>();
    { auto dropped = std::move(tx); }
    // The handler sleeps 30 ms so that the sender is long gone before it finishes. If a dropped
    // sender were read as a cancel, that branch would win the race and the outcome would be a
    // cancellation.
    auto handler = []() -> rt::Task<HandlerOutcome> {
      co_await rt::sleep_for(milliseconds(30));
      co_return std::optional<api::v1::ServiceMessage>();
    };
    co_return co_await dispatch_with_cancel(handler(), std::move(rx), std::make_shared<DispatchCancel>());
  }());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<HandlerOutcome>(*outcome));
}

// A handler whose work runs elsewhere installs a stopper: a cancel calls it,
// and the dispatch ends only once the handler's task has (what it returns
// then is dropped). A cancel that comes before the stopper refuses it.
TEST(PoolTest, DispatchWithCancelWaitsForAStoppedHandlerToEnd) {
  // Serves as the stopper and as the probe. The flags are atomic because the cancelling side sets
  // one while the handler's task reads it and sets the other.
  struct Work : DispatchCancel::Stopper {
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
    void stop() override { stopped = true; }
  };
  auto work = std::make_shared<Work>();
  auto control = std::make_shared<DispatchCancel>();
  auto [tx, rx] = rt::oneshot<rt::Unit>();
  // The work and the control come in as parameters, not captures: a coroutine copies its
  // parameters into its frame, while captures live in the lambda object and could be gone when it
  // resumes.
  auto handler = [](std::shared_ptr<Work> work, DispatchCancelRef control) -> rt::Task<HandlerOutcome> {
    EXPECT_TRUE(control->set_stopper(work));
    while (!work->stopped) co_await rt::sleep_for(milliseconds(5));
    co_await rt::sleep_for(milliseconds(50));  // winding down after the stop
    work->ended = true;
    co_return std::optional<api::v1::ServiceMessage>(api::v1::ServiceMessage());
  };
  auto dispatch = rt::spawn(dispatch_with_cancel(handler(work, control), std::move(rx), control));
  // Gives the handler time to install its stopper. A cancel sent earlier would take the refusal
  // path that the end of this test covers.
  rt::block_on(rt::sleep_for(milliseconds(20)));
  tx.send(rt::Unit{});
  auto outcome = dispatch.blocking_join();
  ASSERT_TRUE(outcome);
  // The handler did return a message, but after a cancel the outcome is Cancelled and that message
  // is discarded.
  EXPECT_TRUE(std::holds_alternative<Cancelled>(*outcome));
  // True only after the 50 ms of winding down, so the dispatch did wait for the handler and did
  // not end as soon as stop() was called.
  EXPECT_TRUE(work->ended);

  DispatchCancel late;
  EXPECT_FALSE(late.request());  // no stopper: the caller drops the task
  // The request is remembered, so a stopper that arrives afterwards is turned away. The false
  // return tells a handler not to start work that nobody would stop.
  EXPECT_FALSE(late.set_stopper(work));
  EXPECT_TRUE(late.requested());
}

TEST(PoolTest, ClosedResponseChannelEndsTheTaskAndRestoresTheCounter) {
  auto state = std::make_shared<HandlerState>();
  auto [qtx, qrx] = rt::channel<api::v1::RuntimeMessage>(4);
  auto [rtx, rrx] = rt::unbounded_channel<api::v1::ServiceMessage>();
  // With the receiver closed up front, the reply to the first job cannot be delivered.
  rrx.close();
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  auto in_flight = std::make_shared<InFlight>();
  auto task = rt::spawn(worker_pool_task("w-0", qrx, active, rtx, in_flight, make_handler(state)));
  ASSERT_TRUE(qtx.try_send(dispatch_message("p-1", "x")));
  // The second job is queued before the task can end, so the call count below shows that it was
  // left unhandled and not that it came too late.
  ASSERT_TRUE(qtx.try_send(dispatch_message("p-2", "x")));
  ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
  // The failed send must still undo the bookkeeping. A count left at 1 would take away a slot for
  // good, and a leftover in-flight entry would name a dispatch that no longer runs.
  EXPECT_EQ(active->load(), 0u);
  EXPECT_EQ(state->calls.load(), 1);  // the task ended after the first failed send
  EXPECT_TRUE((**in_flight->lock()).empty());
}

// A cancel of a run reaches every invocation of it that is still running,
// whatever became of its siblings (ended, replied, another attempt), and a
// cancel naming one step cancels the run.
TEST(PoolTest, ACancelReachesEveryRunningInvocationOfItsRun) {
  struct Dispatch {
    std::string id, input, lease;
  };
  struct Case {
    const char* name;
    std::vector<Dispatch> dispatches;  // "block" ones run until released; the others end first
    std::string cancel;
    int dropped;
  };
  // In the second row "R:2" has already replied when "R:1" is cancelled, so one handler is
  // dropped. The last row repeats one invocation id under two leases: the end of the second
  // attempt must not remove the first one's entry, or the cancel would miss it.
  const std::vector<Case> cases = {
      {"two steps running", {{"R:1", "block", ""}, {"R:2", "block", ""}}, "R", 2},
      {"the later step ended", {{"R:1", "block", ""}, {"R:2", "x", ""}}, "R:1", 1},
      {"a step beside the run ended", {{"R", "block", ""}, {"R:step-1", "x", ""}}, "R", 1},
      {"a second attempt ended", {{"R:1", "block", "L1"}, {"R:1", "x", "L2"}}, "R:1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto platform = std::make_shared<FakePlatform>();
    auto w = Worker::create(WorkerConfig::create("s", "v", "t"), {}, {}, platform);
    auto state = std::make_shared<HandlerState>();
    // The pool is given the worker's own in-flight and waiting cells. That sharing is what lets
    // cancel_invocation on the worker reach handlers that run inside the pool.
    auto pool = std::make_shared<DispatchPool>("w", 4, make_handler(state), w.state().in_flight,
                                               w.state().waiting_runs);
    int blocked = 0;
    for (const Dispatch& d : c.dispatches) {
      add_waiting(*w.state().waiting_runs, run_key_of(d.id), d.id);
      ASSERT_TRUE(pool->try_submit(dispatch_message(d.id, d.input, d.lease)));
      if (d.input == "block") {
        ++blocked;
        // A blocking dispatch must be running before the next one is submitted, so that its
        // sibling starts and ends while it is in flight.
        ASSERT_TRUE(wait_until([&] { return state->running.load() == blocked; }));
      }
    }
    const std::size_t quick = c.dispatches.size() - blocked;
    // Looking at the size leaves the replies in the queue, where they are counted at the end.
    // Waiting here makes sure the quick siblings have finished before the cancel arrives.
    ASSERT_TRUE(wait_until([&] { return pool->replies().size() == quick; }));  // no notice: they replied
    w.cancel_invocation([&] {
      api::v1::CancelExecutionRequest r;
      r.set_invocation_id(c.cancel);
      return r;
    }());
    ASSERT_TRUE(wait_until([&] { return state->dropped.load() == c.dropped; }));
    state->release();
    // The queue is read only after the active count is back at 0, so the notices from cancelled
    // attempts have had time to arrive.
    ASSERT_TRUE(wait_until([&] { return pool->active()->load() == 0; }));
    // Only the quick ones replied (their forwarding ends them); a cancelled
    // one that holds a lease sends the notice that ends its attempt instead.
    std::size_t replies = 0, notices = 0, leased = 0;
    // The bool adds 0 or 1. Among the cases only the last has a blocking dispatch with a lease,
    // "L1", so it alone expects a notice.
    for (const Dispatch& d : c.dispatches) leased += d.input == "block" && !d.lease.empty();
    while (auto m = pool->replies().try_recv()) {
      if (!*m) break;
      if ((**m).has_dispatch_component_response()) ++replies;
      if (ended_attempt_of(**m)) ++notices;
    }
    EXPECT_EQ(replies, quick);
    EXPECT_EQ(notices, leased);
    EXPECT_TRUE((**w.state().in_flight->lock()).empty());
    rt::block_on(pool->close());
  }
}

class HealthMarkerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  // The id is in the environment only while the worker is being created, so the worker must pick
  // it up then. Later marker calls use the stored id.
  Worker make(const std::string& id) {
    ScopedEnv env{{"KAVRO_WORKER_ID", id}};
    return Worker::create(WorkerConfig::create("s", "v", "t"), {}, {}, platform);
  }
};

TEST_F(HealthMarkerTest, WritesAndRemovesTheEmptyFile) {
  // Neither directory exists yet, so writing the marker has to create both levels.
  auto nested = dir.path / "a" / "b";
  ScopedEnv env{{"KAVRO_HEALTH_DIR", nested.string() + "/"}};
  auto w = make("w1");
  RecorderScope logs;
  w.remove_health_marker();  // never written: silent
  EXPECT_EQ(logs->count(log::Level::Warn, "health marker"), 0);
  // The path is joined with a slash and not normalised, so a trailing slash in the setting gives a
  // double one. The file system treats both forms as the same place, as the check through `nested`
  // shows.
  EXPECT_EQ(health_marker_path(nested.string() + "/", "w1"), nested.string() + "//worker_w1.txt");
  w.write_health_marker();
  auto file = nested / "worker_w1.txt";
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // marker is written again.
    std::ofstream(file) << "stale";
  }
  w.write_health_marker();  // rewritten empty
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  w.remove_health_marker();
  EXPECT_FALSE(std::filesystem::exists(file));
  // One removal found a file and logged it; the early call on an absent marker added nothing.
  EXPECT_EQ(logs->count(log::Level::Debug, "Removed health marker file"), 1);
}

TEST_F(HealthMarkerTest, NeverWritesThroughALinkOrOutsideTheDirectory) {
  auto health = dir.path / "health";
  std::filesystem::create_directories(health);
  ScopedEnv env{{"KAVRO_HEALTH_DIR", health.string()}};
  auto victim = dir.path / "victim.txt";
  {
    std::ofstream(victim) << "precious";
  }
  // A symbolic link planted under the marker's name.
  std::filesystem::create_symlink(victim, health / "worker_w2.txt");
  auto w = make("w2");
  // Writing replaces the directory entry and does not open what it points to, so the link gives
  // way to a regular file.
  w.write_health_marker();
  EXPECT_FALSE(std::filesystem::is_symlink(health / "worker_w2.txt"));
  EXPECT_TRUE(std::filesystem::is_regular_file(health / "worker_w2.txt"));
  // A hard link likewise.
  std::filesystem::remove(health / "worker_w2.txt");
  // A hard link looks like any regular file, so a check for symbolic links would not catch it.
  // Truncating it in place would empty the victim, which shares the same data.
  std::filesystem::create_hard_link(victim, health / "worker_w2.txt");
  w.write_health_marker();
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "precious");
  w.remove_health_marker();
  // Removing the marker deletes that one name and leaves the file it was once linked to.
  EXPECT_TRUE(std::filesystem::exists(victim));

  // Ids that would name another place get no marker at all.
  RecorderScope logs;
  // These ids hold a separator or a parent reference, so the joined path could land outside the
  // health directory.
  for (const std::string& id : std::vector<std::string>{"../escape", "a/b", "..", "x/../../etc"}) {
    auto bad = make(id);
    bad.write_health_marker();
    bad.remove_health_marker();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "worker_.." ));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "worker_..escape.txt"));
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);  // only the victim
  // One warning for each of the four ids, all from the write; the removals add none of this kind.
  EXPECT_EQ(logs->count(log::Level::Warn, "Failed to write health marker"), 4);
  EXPECT_TRUE(is_safe_marker_id("w-1.prod"));
  // The explicit length of 5 keeps the zero byte in the string. System calls stop at that byte, so
  // an accepted id would name a different file from the one that was checked.
  EXPECT_FALSE(is_safe_marker_id(std::string("nul\0x", 5)));
}

TEST_F(HealthMarkerTest, UncreatableDirectoryOnlyWarns) {
  // A regular file stands where a parent directory is needed, so creating "sub" fails whatever the
  // permissions are. The failure ends in a warning, and the caller carries on.
  auto blocker = dir.path / "file";
  {
    std::ofstream(blocker) << "x";
  }
  ScopedEnv env{{"KAVRO_HEALTH_DIR", (blocker / "sub").string()}};
  RecorderScope logs;
  make("w3").write_health_marker();
  EXPECT_EQ(logs->count(log::Level::Warn, "Failed to create health dir"), 1);
}

TEST(HeartbeatTest, HealthCheckMessage) {
  auto m = build_health_check("w", 0);
  EXPECT_EQ(m.worker_id(), "w");
  EXPECT_TRUE(m.metadata().empty());
  EXPECT_EQ(m.health_check().status(), 1);
  // Presence is checked because the count is 0 here: an idle worker must still report the field,
  // not leave it out.
  EXPECT_TRUE(m.health_check().has_active_invocations());
  // The lower bound rules out an unset stamp and a clock that counts from process start.
  EXPECT_GT(m.health_check().timestamp(), 1600000000);
}

TEST(RuntimeAdapterTest, TraceIdsAreZeroPadded) {
  telemetry::SpanContext sc;
  // Setting only the last byte shows the order and the padding: 16 bytes become 32 hex digits with
  // the leading zeros kept, and the 8-byte span id becomes 16.
  sc.trace_id[15] = 0x01;
  sc.span_id[7] = 0xab;
  auto ctx = RuntimeContext::with_trace_context("run", "svc", "comp", "t", "d", {{"k", "v"}},
                                                telemetry::Context().with_remote_span_context(sc),
                                                std::make_shared<DummyStateManager>(), true);
  EXPECT_EQ(ctx->trace_id, std::optional<std::string>("00000000000000000000000000000001"));
  EXPECT_EQ(ctx->span_id, std::optional<std::string>("00000000000000ab"));
  EXPECT_TRUE(ctx->is_streaming);
  EXPECT_EQ(ctx->metadata.at("k"), "v");
  auto none = RuntimeContext::with_trace_context("run", "svc", "comp", "", "", {}, telemetry::Context(),
                                                 std::make_shared<DummyStateManager>(), false);
  // Without a remote span the ids are absent, not strings of zeros, while the telemetry context
  // itself is still stored.
  EXPECT_EQ(none->trace_id, std::nullopt);
  EXPECT_EQ(none->span_id, std::nullopt);
  EXPECT_TRUE(none->otel_context.has_value());
  EXPECT_EQ(none->run_id, "run");
}

TEST(RuntimeAdapterTest, DummyStateManagerRefusesEverything) {
  DummyStateManager m;
  auto g = rt::block_on(m.get("k"));
  // The call itself completes, and the refusal is the inner result. A handler that uses state gets
  // an error it can handle, not an empty value.
  ASSERT_TRUE(g && !*g);
  EXPECT_EQ(g->error().to_string(), "Other error: State management not implemented");
  auto s = rt::block_on(m.set("k", "v"));
  ASSERT_TRUE(s && !*s);
  EXPECT_EQ(s->error().kind(), SdkError::Kind::Other);
  auto d = rt::block_on(m.del("k"));
  ASSERT_TRUE(d && !*d);
  // message() gives the bare text, while to_string() above puts the kind in front as "Other error:
  // ".
  EXPECT_EQ(d->error().message(), "State management not implemented");
}

}  // namespace
}  // namespace kavro::worker
