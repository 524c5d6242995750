// WorkerCoordinatorClient against the development platform: the registration
// handshake and its outcomes, the routing header, message order in both
// directions, the step checkpoint and job-queue calls.
#include "client/coordinator_client.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/completion_queue.h"
#include "client/devplatform_process.h"
#include "runtime/driven.h"

namespace kavro::client {
namespace {

using testing::ClientLogScope;
using testing::DevPlatformProcess;
using testing::run;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixed registration shared by the stream tests; the service name "svc" is checked again on the
// coordinator's side.
api::v1::RegisterService registration() {
  api::v1::RegisterService r;
  r.set_service_name("svc");
  r.set_service_version("1.0.0");
  r.set_service_type("python");
  r.set_max_concurrency(100);
  r.set_worker_mode(1);
  return r;
}

// Connects and registers in one task, passing on the error of whichever step fails first. The
// client is a local of this coroutine and is gone once it finishes, so the returned stream has to
// keep working without it. The strings are taken by value so that the coroutine owns them across
// its suspensions.
rt::Task<Result<WorkerStream>> open_stream(std::string endpoint, std::string worker_id) {
  auto client = co_await WorkerCoordinatorClient::connect(endpoint);
  if (!client) co_return fail(client.error());
  co_return co_await client->create_worker_stream_with_registration(worker_id, registration());
}

// Receives `n` inbound messages, or fewer when the queue closes first.
rt::Task<std::vector<api::v1::RuntimeMessage>> receive(rt::Receiver<api::v1::RuntimeMessage> rx, int n) {
  std::vector<api::v1::RuntimeMessage> out;
  while (static_cast<int>(out.size()) < n) {
    auto m = co_await rx.recv();
    // An empty result means the queue is closed and drained, so what has been collected so far is
    // the answer.
    if (!m) break;
    out.push_back(std::move(*m));
  }
  co_return out;
}

// Sends one message at a time, awaiting each before the next, which fixes their order. The first
// refused send ends the task with false and the rest are not tried.
rt::Task<bool> send_all(rt::Sender<api::v1::ServiceMessage> tx, std::vector<api::v1::ServiceMessage> msgs) {
  for (auto& m : msgs)
    if (!co_await tx.send(std::move(m))) co_return false;
  co_return true;
}

// The outbound message numbered `i`.
api::v1::ServiceMessage numbered(int i) {
  api::v1::ServiceMessage m;
  m.set_worker_id("worker-1");
  m.mutable_dispatch_component_response()->set_invocation_id("out-" + std::to_string(i));
  return m;
}

// The coordinator receives, after the registration, the messages numbered
// 0 to n-1 in that order (waits up to 5 s for them).
void expect_received_after_registration(DevPlatformProcess& platform, int n) {
  // The stream's log has the registration at index 0, so n messages make n + 1 entries and message
  // i sits at i + 1. For n = 100, "out-0" is entry 1 and "out-99" is entry 100.
  json::Value received;
  for (int i = 0; i < 500; ++i) {
    received = platform.streams()[0]["received"];
    if (received.size() >= static_cast<std::size_t>(n + 1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Equality also catches a duplicated message that has arrived by now. A failed ASSERT returns
  // from this helper but not from the test that called it.
  ASSERT_EQ(received.size(), static_cast<std::size_t>(n + 1));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(received[i + 1]["dispatch_component_response"]["invocation_id"], "out-" + std::to_string(i));
  }
}

// The JSON form of an inbound message, for the platform's "send" command. The invocation id is
// what the tests later use to tell messages apart and check their order.
json::Value dispatch(const std::string& invocation_id) {
  return {{"worker_id", "w"}, {"dispatch_component", {{"invocation_id", invocation_id}}}};
}

TEST(WorkerStreamHandshake, AcceptedRegistrationGivesOrderedQueuesBothWays) {
  DevPlatformProcess platform;
  auto stream = run(open_stream(platform.address(), "worker-1"));
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();

  // The coordinator saw the routing header and the registration first.
  auto streams = platform.command({{"op", "wait_streams"}, {"count", 1}, {"registered", true}})["streams"];
  // The tests read stream 0 from here on, which is right because each test starts a platform of
  // its own and opens a single stream that succeeds.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["worker_id"], "worker-1");
  EXPECT_EQ(streams[0]["metadata"]["x-kavro-worker-id"], "worker-1");
  ASSERT_GE(streams[0]["received"].size(), 1u);
  EXPECT_EQ(streams[0]["received"][0]["_case"], "register_service");
  EXPECT_EQ(streams[0]["received"][0]["worker_id"], "worker-1");
  EXPECT_EQ(streams[0]["received"][0]["register_service"]["service_name"], "svc");

  // Outbound messages follow the registration in queue order, also when
  // more are handed over than the call queues at once.
  constexpr int kOut = 100;
  std::vector<api::v1::ServiceMessage> out;
  for (int i = 0; i < kOut; ++i) out.push_back(numbered(i));
  // All 100 sends have been accepted when this returns, but they may still be on their way to the
  // coordinator, so the check below polls.
  EXPECT_TRUE(run(send_all(stream->outbound, out)));
  expect_received_after_registration(platform, kOut);

  // Inbound messages arrive in order, more of them than the call reads
  // ahead; the acknowledgement is not among them.
  constexpr int kIn = 100;
  // Everything is sent before the first read, so messages have to wait somewhere between the
  // platform and the inbound queue without being lost or reordered.
  for (int i = 0; i < kIn; ++i) platform.command({{"op", "send"}, {"message", dispatch("in-" + std::to_string(i))}});
  // The receiver is moved into the task, so the stream's inbound side cannot be used again after
  // this.
  auto in = run(receive(std::move(stream->inbound), kIn));
  ASSERT_EQ(in.size(), static_cast<std::size_t>(kIn));
  for (int i = 0; i < kIn; ++i) {
    // An acknowledgement that slipped into the queue would fail here, since it is not a dispatch.
    ASSERT_EQ(in[i].message_data_case(), api::v1::RuntimeMessage::kDispatchComponent);
    EXPECT_EQ(in[i].dispatch_component().invocation_id(), "in-" + std::to_string(i));
  }
}

// A task of the queue's thread that sends one message once woken; true when
// it ran on a thread the queue's thread had lent its context to.
rt::Task<bool> send_when_woken(rt::OneShotReceiver<int> go, rt::Sender<api::v1::ServiceMessage> tx, int i) {
  co_await go.wait();
  // Read before the send, because the task may suspend there and resume on a different thread,
  // which would make the answer meaningless.
  const bool lent = rt::Runtime::on_lent_thread();
  // The outcome of the send is not looked at here; a lost message shows up in the final count.
  co_await tx.send(numbered(i));
  co_return lent;
}

TEST(WorkerStreamHandshake, MessagesSentFromAThreadTheQueueLendsItselfToKeepTheirOrder) {
  // Each message is sent by a task of the completion queue's thread, woken
  // from this thread through run_continuations_here: while the queue's thread
  // waits idle, this thread runs the task and starts its write, and the write
  // completes on the queue's thread. Now and then the owner is kept busy so
  // that it runs the task itself.
  DevPlatformProcess platform;
  auto stream = run(open_stream(platform.address(), "worker-1"));
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  constexpr int kOut = 200;
  int lent = 0;
  for (int i = 0; i < kOut; ++i) {
    // A fresh one-shot channel per message, and the join below comes before the next round. At
    // most one message is therefore under way at a time, and the order of the loop is the order
    // the coordinator must see.
    auto [tx, rx] = rt::oneshot<int>();
    auto h = rt::spawn_on(completion_executor(), send_when_woken(std::move(rx), stream->outbound, i));
    // The pause gives the queue's thread time to take up the task and go idle, so that it can lend
    // its context. Multiples of 7 get no pause, which is 29 of the 200 rounds, to catch the thread
    // while it is still busy.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 == 0 ? 0 : 500));
    rt::run_continuations_here([&] { tx.send(i); });
    auto was_lent = h.blocking_join();
    // An empty join result would mean the task did not run to its end.
    ASSERT_TRUE(was_lent.has_value());
    lent += *was_lent ? 1 : 0;
  }
  // How often lending happens depends on scheduling, so one occurrence is enough. With none, the
  // order check would pass without having tested the lent path.
  EXPECT_GT(lent, 0) << "the queue's thread never lent its context";
  expect_received_after_registration(platform, kOut);
}

TEST(WorkerStreamHandshake, InboundQueueClosesAfterDrainingWhenTheCoordinatorFailsTheStream) {
  DevPlatformProcess platform;
  ClientLogScope log;
  auto stream = run(open_stream(platform.address(), "worker-1"));
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  // Both messages and the failure are issued before anything is read, so the queue must still
  // deliver "a" and "b" after the stream has broken.
  platform.command({{"op", "send"}, {"message", dispatch("a")}});
  platform.command({{"op", "send"}, {"message", dispatch("b")}});
  platform.command({{"op", "close_stream"}, {"code", "UNAVAILABLE"}, {"details", "going away"}});
  // Asking for 10 messages when 2 were sent makes the task return by way of the closed queue; if
  // the queue stayed open, it would wait on.
  auto in = run(receive(std::move(stream->inbound), 10));
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1].dispatch_component().invocation_id(), "b");
  // The queue may close before the event is logged, so the test waits for the event instead of
  // looking once.
  ASSERT_TRUE(log->wait_for(log::Level::Debug, "Stream closed: "));
  EXPECT_THAT(log->find(log::Level::Debug, "Stream closed: ")[0].message, HasSubstr("going away"));
  // The request side is gone too: sends fail (bounded wait for the writer to stop).
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = stream->outbound.is_closed();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
}

// One row of the table below: how the coordinator is set up to spoil the handshake, and the error
// and log event the client must produce for it.
struct HandshakeFailure {
  std::string name;
  json::Value coordinator;  // platform settings
  // The code of the connection error: 9 for an unexpected first answer and 0 for the other rows.
  uint8_t code;
  std::string message;  // the error's message (a prefix)
  log::Level level;
  std::string log_prefix;
};

// Each row becomes a test of its own, with its own platform process and log recorder.
class HandshakeFailures : public ::testing::TestWithParam<HandshakeFailure> {};

TEST_P(HandshakeFailures, EndWithTheirConnectionError) {
  const auto& c = GetParam();
  DevPlatformProcess platform(json::Value{{"coordinator", c.coordinator}});
  ClientLogScope log;
  auto stream = run(open_stream(platform.address(), "worker-1"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), SdkError::Kind::Connection);
  EXPECT_EQ(stream.error().code(), c.code);
  EXPECT_THAT(stream.error().message(), StartsWith(c.message));
  // None of these failures may be retried, unlike the time-out tested further down.
  EXPECT_FALSE(stream.error().is_retryable());
  // The search is by level and prefix together, so an event logged at another level, or logged
  // twice, fails the test.
  EXPECT_EQ(log->find(c.level, c.log_prefix).size(), 1u);
}

// The text of "refusal_error" has to appear in both the error and the log. The call that fails as
// a whole is logged at Debug, while the three rows in which the stream opens but the answer is
// bad, or never comes, are logged at Error. The lambda turns the row's name into the test's name,
// so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Coordinator, HandshakeFailures,
    ::testing::Values(
        HandshakeFailure{"Refused", {{"registration", "refuse"}, {"refusal_error", "service unknown"}}, 0,
                         "Registration failed: service unknown", log::Level::Error, "Registration failed: service unknown"},
        HandshakeFailure{"WrongFirstAnswer", {{"registration", "wrong_first"}}, 9, "Unexpected response to registration",
                         log::Level::Error, "Unexpected response type to registration"},
        HandshakeFailure{"EndedWithoutAnswer", {{"registration", "close"}}, 0, "No registration response received",
                         log::Level::Error, "No registration response received"},
        HandshakeFailure{"RefusedCall",
                         {{"registration", "error"}, {"registration_status", {"UNAVAILABLE", "coordinator unavailable"}}},
                         0, "gRPC stream failed: ", log::Level::Debug, "Failed to create gRPC worker stream: "}),
    [](const auto& info) { return info.param.name; });

// Runs for about ten seconds, because the client's real time-out has to pass.
TEST(WorkerStreamHandshake, SilentCoordinatorTimesOutAfterTenSecondsRetryably) {
  DevPlatformProcess platform(json::Value{{"coordinator", {{"registration", "silent"}}}});
  ClientLogScope log;
  auto start = std::chrono::steady_clock::now();
  auto stream = run(open_stream(platform.address(), "worker-1"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stream.has_value());
  // Code 1 and the retryable flag set this case apart from the handshake failures above, which
  // have code 0 or 9 and are final.
  EXPECT_EQ(stream.error().code(), 1);
  EXPECT_EQ(stream.error().to_string(), "Connection error: Registration timeout - no response from runtime");
  EXPECT_TRUE(stream.error().is_retryable());
  // The bound is 100 ms short of ten seconds, leaving room for small timer differences.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_EQ(log->find(log::Level::Error, "Timeout waiting for registration response").size(), 1u);
  // The abandoned call is cancelled: the coordinator sees its stream end.
  bool ended = false;
  // The cancellation reaches the coordinator some time after the client has given up, hence up to
  // 500 looks, 10 ms apart.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = platform.streams()[0]["ended"].get<bool>();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

// The worker id travels as a header value, so control characters, DEL, the tab and bytes outside
// ASCII must be turned down.
TEST(WorkerStreamHandshake, WorkerIdsThatCannotBeHeaderValuesAreRefusedBeforeAnyCall) {
  DevPlatformProcess platform;
  const std::vector<std::string> bad = {
      "line\nbreak", std::string("nul\0byte", 8), "bell\x07", "del\x7f", "tab\there", "caf\xc3\xa9", "\x80"};
  for (const auto& id : bad) {
    auto stream = run(open_stream(platform.address(), id));
    ASSERT_FALSE(stream.has_value()) << id;
    EXPECT_EQ(stream.error().to_string(),
              "Connection error: Invalid worker_id for routing metadata: failed to parse header value");
    EXPECT_EQ(stream.error().code(), 0);
  }
  // No stream reached the platform, so the ids were refused on the client's side.
  EXPECT_EQ(platform.streams().size(), 0u);
  // Printable ASCII, including spaces and punctuation, goes through.
  auto ok = run(open_stream(platform.address(), "worker 7 ~!@#"));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(platform.streams()[0]["worker_id"], "worker 7 ~!@#");
}

TEST(CoordinatorConnect, EndpointErrors) {
  ClientLogScope log;
  // The space in the host makes the endpoint unparsable. The missing "Connection to" event below
  // shows that no failed connection was logged for it.
  auto bad = run(WorkerCoordinatorClient::connect("http://bad host:1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Connection error: Invalid endpoint http://bad host:1: invalid uri character");
  EXPECT_TRUE(log->find(log::Level::Debug, "Connection to ").empty());
}

// Step checkpoints and memoisation go to the engine service at the coordinator address.
class CoordinatorUnary : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use the client
  // without checking the optional.
  void SetUp() override {
    auto c = run(WorkerCoordinatorClient::connect(platform.address()));
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    client.emplace(std::move(*c));
  }
  // Declared before the client so that it is destroyed after it: the client goes first, while its
  // server is still running.
  DevPlatformProcess platform;
  std::optional<WorkerCoordinatorClient> client;
};

TEST_F(CoordinatorUnary, CheckpointAndMemoisedStep) {
  ClientLogScope log;
  // The output is JSON text, so the quotes are part of the value and must come back unchanged in
  // the memoised answers below.
  auto done = run(client->checkpoint("t1", "run-1", "step:greet:0", "greet", "function",
                                     api::v1::CHECKPOINT_TYPE_STEP_COMPLETED, std::string("\"hi\""), std::nullopt,
                                     std::nullopt, 42));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_TRUE(done->success);
  EXPECT_FALSE(done->memoized);
  EXPECT_FALSE(done->error_message.has_value());
  EXPECT_FALSE(done->cached_output.has_value());
  EXPECT_EQ(log->find(log::Level::Debug,
                      "Sending checkpoint: tenant_id=t1, run_id=run-1, step_key=step:greet:0, type=StepCompleted")
                .size(),
            1u);
  auto req = platform.calls("engine", "Checkpoint").at(0)["request"];
  EXPECT_EQ(req["tenant_id"], "t1");
  // The number comes back as text because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_EQ(req["checkpoint"]["latency_ms"], "42");
  EXPECT_EQ(req["checkpoint"]["step_name"], "greet");

  // Same tenant, run and step key as the completed checkpoint above, so starting the step again
  // reports it as memoised and returns its stored output. This depends on the completed checkpoint
  // having been sent first.
  auto started = run(client->checkpoint("t1", "run-1", "step:greet:0", "greet", "function",
                                        api::v1::CHECKPOINT_TYPE_STEP_STARTED, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->memoized);
  EXPECT_EQ(started->cached_output, std::optional<std::string>("\"hi\""));

  auto found = run(client->get_memoized_step("t1", "run-1", "step:greet:0"));
  ASSERT_TRUE(found.has_value());
  // There are two layers: the outer result says whether the call worked, the inner optional
  // whether an output was found.
  EXPECT_EQ(*found, std::optional<std::string>("\"hi\""));
  // Just the tenant differs, so the step of t1 must not be found for t2. Finding nothing is a
  // successful call with an empty optional, not an error.
  auto missing = run(client->get_memoized_step("t2", "run-1", "step:greet:0"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(CoordinatorUnary, FailingCallsBecomeConnectionErrorsLoggedAtTheirLevels) {
  ClientLogScope log;
  // One failure rule per method, so each of the four calls below meets its own.
  platform.configure({{"engine",
                       {{"fail",
                         {{{"code", "INTERNAL"}, {"details", "boom"}, {"method", "Checkpoint"}},
                          {{"code", "INTERNAL"}, {"details", "boom"}, {"method", "FindByStepKey"}},
                          {{"code", "INTERNAL"}, {"details", "boom"}, {"method", "PollJobs"}},
                          {{"code", "INTERNAL"}, {"details", "boom"}, {"method", "CompleteJob"}}}}}}});
  auto cp = run(client->checkpoint("t", "r", "k", "n", "function", api::v1::CHECKPOINT_TYPE_STEP_STARTED, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(cp.has_value());
  EXPECT_THAT(cp.error().to_string(), StartsWith("Connection error: Checkpoint failed: "));
  // The server's own detail text must survive inside the client's message.
  EXPECT_THAT(cp.error().message(), HasSubstr("boom"));
  auto memo = run(client->get_memoized_step("t", "r", "k"));
  ASSERT_FALSE(memo.has_value());
  EXPECT_THAT(memo.error().message(), StartsWith("FindByStepKey failed: "));
  auto poll = run(client->poll_jobs(api::v1::PollJobsRequest()));
  ASSERT_FALSE(poll.has_value());
  EXPECT_THAT(poll.error().message(), StartsWith("PollJobs failed: "));
  auto complete = run(client->complete_job(api::v1::CompleteJobRequest()));
  ASSERT_FALSE(complete.has_value());
  EXPECT_THAT(complete.error().message(), StartsWith("CompleteJob failed: "));
  EXPECT_EQ(complete.error().code(), 0);

  EXPECT_EQ(log->find(log::Level::Debug, "Checkpoint RPC failed: ").size(), 1u);
  EXPECT_EQ(log->find(log::Level::Debug, "FindByStepKey RPC failed: ").size(), 1u);
  EXPECT_EQ(log->find(log::Level::Debug, "PollJobs RPC failed: ").size(), 1u);
  // A failed CompleteJob is logged at Error, whereas the other three calls stay at Debug.
  EXPECT_EQ(log->find(log::Level::Error, "CompleteJob RPC failed: ").size(), 1u);
  // Rules out that the failed poll was logged at both levels.
  EXPECT_TRUE(log->find(log::Level::Error, "PollJobs RPC failed: ").empty());
}

TEST_F(CoordinatorUnary, PollAndCompleteJobs) {
  api::v1::PollJobsRequest poll;
  poll.set_worker_id("w");
  poll.set_max_jobs(10);
  // Nothing has been queued, so the poll succeeds with an empty list.
  auto empty = run(client->poll_jobs(poll));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->jobs_size(), 0);
  api::v1::CompleteJobRequest done;
  done.set_job_id("job-1");
  done.set_success(true);
  auto ack = run(client->complete_job(done));
  ASSERT_TRUE(ack.has_value()) << ack.error().to_string();
  EXPECT_TRUE(ack->acknowledged());
  // Confirms that the job id reached the engine, beyond the acknowledgement alone.
  EXPECT_EQ(platform.calls("engine", "CompleteJob").at(0)["request"]["job_id"], "job-1");
}

}  // namespace
}  // namespace kavro::client
