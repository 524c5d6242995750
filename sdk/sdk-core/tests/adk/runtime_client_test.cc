// RuntimeServiceClient against the development platform: request ids and
// their correlation, the answers a request returns or fails with, and how
// every waiter ends (answer, replaced, caller gone, stream ended, client
// dropped) so that none waits forever.
#include "adk/runtime_client.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/coordinator_client.h"
#include "client/channel.h"
#include "adk/context/context.h"
#include "client/devplatform_process.h"
#include "support/log_recorder.h"
#include "support/tcp_relay.h"

namespace kavro::adk {
namespace {

using api::v1::RuntimeServiceRequest;
using api::v1::RuntimeServiceResponse;
using client::testing::DevPlatformProcess;
using test_support::LogScope;
using test_support::ScopedEnv;
using test_support::wait_until;
using namespace std::chrono_literals;

using Reply = Result<RuntimeServiceResponse>;

bool is_uuid4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

RuntimeServiceRequest timer_request(std::string request_id = "") {
  RuntimeServiceRequest r;
  r.set_request_id(std::move(request_id));
  r.set_session_id("sess");
  r.mutable_timer_sleep()->set_duration_ms(5);
  return r;
}

json::Value runtime_service(json::Value settings) {
  return {{"coordinator", {{"runtime_service", std::move(settings)}}}};
}

class RuntimeClientTest : public ::testing::Test {
 protected:
  // A platform that answers nothing unless told to.
  void start(json::Value settings = json::Value::object()) {
    platform_ = std::make_unique<DevPlatformProcess>(runtime_service(std::move(settings)));
    worker::WorkerConfig config = worker::WorkerConfig::create("svc", "1.0.0", kRuntimeClientServiceType);
    config.coordinator_endpoint = platform_->address();
    config.worker_id = "rt-worker";
    auto connected = rt::block_on(RuntimeServiceClient::connect(std::move(config)));
    ASSERT_TRUE(connected.has_value());
    ASSERT_TRUE(connected->has_value()) << connected->error().to_string();
    client_ = std::move(**connected);
  }

  rt::JoinHandle<Reply> send(RuntimeServiceRequest r) const { return rt::spawn(client_->request(std::move(r))); }

  static Reply join(const rt::JoinHandle<Reply>& h) {
    auto r = h.blocking_join();
    if (!r) return fail(SdkError::Internal("task did not complete"));
    return std::move(*r);
  }

  json::Value requests(int count) {
    return platform_->command({{"op", "wait_runtime_requests"}, {"count", count}, {"timeout", 10}})["requests"];
  }

  void reply(const std::string& request_id, json::Value fields = {{"success", true}}) {
    fields["request_id"] = request_id;
    platform_->command({{"op", "send"}, {"message", {{"runtime_service_response", fields}}}});
  }

  std::unique_ptr<DevPlatformProcess> platform_;
  std::shared_ptr<RuntimeServiceClient> client_;
};

TEST_F(RuntimeClientTest, EmptyRequestIdIsReplacedAndAGivenOneKept) {
  start({{"auto_reply", true}});
  auto fresh = join(send(timer_request()));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_TRUE(is_uuid4(fresh->request_id())) << fresh->request_id();
  auto given = join(send(timer_request("my-id")));
  ASSERT_TRUE(given.has_value()) << given.error().to_string();
  EXPECT_EQ(given->request_id(), "my-id");

  auto sent = requests(2);
  EXPECT_EQ(sent[0]["request"]["request_id"], fresh->request_id());  // written into the message sent
  EXPECT_EQ(sent[1]["request"]["request_id"], "my-id");
  auto streams = platform_->streams();
  ASSERT_EQ(streams.size(), 1u);
  for (const auto& m : streams[0]["received"]) {
    EXPECT_EQ(m["worker_id"], "rt-worker");
    EXPECT_FALSE(m.contains("metadata"));
  }
  EXPECT_EQ(client_->pending_requests(), 0u);
}

struct AnswerCase {
  std::string name;
  json::Value reply;
  std::string error;  // display text; empty: the answer is returned
};

class RuntimeClientAnswers : public RuntimeClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RuntimeClientAnswers, AreReturnedOrFailed) {
  const auto& c = GetParam();
  start({{"script", {{{"reply", c.reply}}}}});
  auto r = join(send(timer_request()));
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    RuntimeServiceResponse expected;
    expected.set_request_id(r->request_id());
    expected.set_success(true);
    if (c.reply.contains("task_spawn")) expected.mutable_task_spawn()->set_status("odd");
    EXPECT_EQ(r->SerializeAsString(), expected.SerializeAsString());  // unchanged, whatever the case
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(r.error().kind(), SdkError::Kind::StateManagement);
    EXPECT_EQ(r.error().code(), 5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeClientAnswers,
    ::testing::Values(AnswerCase{"NoResult", {{"success", true}}, ""},
                      AnswerCase{"AnyResultCase", {{"success", true}, {"task_spawn", {{"status", "odd"}}}}, ""},
                      AnswerCase{"Refused", {{"success", false}, {"error_message", "no quota"}},
                                 "State management error: no quota"},
                      AnswerCase{"RefusedWithoutText", {{"success", false}},
                                 "State management error: runtime service error"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RuntimeClientTest, SecondRequestWithTheSameIdReplacesTheFirst) {
  start();
  auto first = send(timer_request("dup"));
  requests(1);
  auto second = send(timer_request("dup"));
  requests(2);
  auto r1 = join(first);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().to_string(), "Internal error: runtime service response channel closed unexpectedly");
  reply("dup", {{"success", true}, {"run_fail", json::Value::object()}});
  auto r2 = join(second);
  ASSERT_TRUE(r2.has_value()) << r2.error().to_string();
  EXPECT_TRUE(r2->has_run_fail());
  EXPECT_EQ(client_->pending_requests(), 0u);
}

TEST_F(RuntimeClientTest, AnswerWithoutWaiterIsLoggedAndOthersWait) {
  LogScope log{std::string(kRuntimeClientTarget)};
  start();
  auto waiting = send(timer_request("keep"));
  requests(1);
  reply("ghost");
  ASSERT_TRUE(log->wait_for(log::Level::Warn, "No pending runtime service request for id ghost"));
  EXPECT_FALSE(waiting.is_finished());
  reply("keep");
  EXPECT_TRUE(join(waiting).has_value());
}

TEST_F(RuntimeClientTest, CallerThatStopsWaitingLeavesNoEntry) {
  LogScope log{std::string(kRuntimeClientTarget)};
  start();
  auto abandoned = send(timer_request("gone"));
  requests(1);
  ASSERT_EQ(client_->pending_requests(), 1u);
  abandoned.abort();
  ASSERT_TRUE(wait_until([&] { return client_->pending_requests() == 0; }, 10s, 10ms));
  // Its late answer finds no waiter; the client goes on serving.
  reply("gone");
  ASSERT_TRUE(log->wait_for(log::Level::Warn, "No pending runtime service request for id gone"));
  platform_->configure(runtime_service({{"auto_reply", true}}));
  EXPECT_TRUE(join(send(timer_request())).has_value());
}

class StreamEnd : public RuntimeClientTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StreamEnd, FailsWaitersAndEveryLaterRequest) {
  start();
  auto a = send(timer_request());
  auto b = send(timer_request());
  requests(2);
  platform_->command({{"op", "close_stream"}, {"code", GetParam()}, {"details", "going away"}});
  for (const auto* h : {&a, &b}) {
    auto r = join(*h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Connection error: runtime service stream closed");
  }
  EXPECT_TRUE(client_->is_closed());
  EXPECT_EQ(client_->pending_requests(), 0u);
  // A later request fails at once and sends nothing.
  auto later = join(send(timer_request()));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), SdkError::Kind::Connection);
  EXPECT_EQ(platform_->command({{"op", "runtime_requests"}})["requests"].size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Codes, StreamEnd, ::testing::Values("OK", "UNAVAILABLE"));

TEST_F(RuntimeClientTest, DroppingTheClientFailsItsWaiters) {
  start();
  auto waiting = send(timer_request());
  requests(1);
  client_.reset();
  auto r = join(waiting);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "State management error: runtime client dropped");
  EXPECT_EQ(r.error().code(), 5);
  // The outbound queue closed with the client: the coordinator sees the stream end.
  EXPECT_TRUE(wait_until([&] { return platform_->streams()[0]["ended"].get<bool>(); }, 10s, 20ms));
}

TEST_F(RuntimeClientTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  start({{"auto_reply", true}, {"delay", 0.05}});
  std::vector<rt::JoinHandle<Reply>> handles;
  for (int i = 0; i < 50; ++i) handles.push_back(send(timer_request("id-" + std::to_string(i))));
  for (int i = 0; i < 50; ++i) {
    auto r = join(handles[i]);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->request_id(), "id-" + std::to_string(i));
  }
}

TEST(RuntimeClientQueues, ClosedOutboundQueueFailsTheRequestAndLeavesNoEntry) {
  auto [out_tx, out_rx] = rt::channel<api::v1::ServiceMessage>(client::kWorkerStreamQueueCapacity);
  auto [in_tx, in_rx] = rt::channel<api::v1::RuntimeMessage>(client::kWorkerStreamQueueCapacity);
  auto client = RuntimeServiceClient::from_stream("w", std::move(out_tx), std::move(in_rx));
  out_rx.close();  // the call's request side is gone
  auto r = rt::block_on(client->request(timer_request("x")));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().to_string(), "Connection error: send runtime service: sending on a closed channel");
  EXPECT_EQ(client->pending_requests(), 0u);
  EXPECT_FALSE(client->is_closed());  // the inbound side is still open
}

TEST(RuntimeClientConnect, FailuresAreReturnedUnchanged) {
  worker::WorkerConfig config = worker::WorkerConfig::create("svc", "1", kRuntimeClientServiceType);
  config.coordinator_endpoint = "http://127.0.0.1:1";
  auto unreachable = rt::block_on(RuntimeServiceClient::connect(config));
  ASSERT_TRUE(unreachable && !unreachable->has_value());
  EXPECT_EQ(unreachable->error().kind(), SdkError::Kind::GrpcTransport);

  DevPlatformProcess refusing(json::Value{{"coordinator", {{"registration", "refuse"}, {"refusal_error", "not today"}}}});
  config.coordinator_endpoint = refusing.address();
  auto refused = rt::block_on(RuntimeServiceClient::connect(config));
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().to_string(), "Connection error: Registration failed: not today");
}

struct EnvCase {
  std::string name;
  std::optional<std::string> service_name, service_version;
  std::string want_name, want_version;
};

class RuntimeClientEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(RuntimeClientEnv, NameAndVersionComeFromTheEnvironment) {
  const auto& c = GetParam();
  DevPlatformProcess platform;
  ScopedEnv env{{"KAVRO_COORDINATOR_ENDPOINT", platform.address()},
                {"KAVRO_SERVICE_NAME", c.service_name},
                {"KAVRO_SERVICE_VERSION", c.service_version},
                {"KAVRO_WORKER_ID", std::nullopt},
                {"KAVRO_DEPLOYMENT_ID", std::nullopt}};
  auto client = rt::block_on(RuntimeServiceClient::connect_from_env());
  ASSERT_TRUE(client && client->has_value()) << (client ? client->error().to_string() : "aborted");
  auto reg = platform.streams()[0]["received"][0]["register_service"];
  EXPECT_EQ(reg.value("service_name", ""), c.want_name);
  EXPECT_EQ(reg.value("service_version", ""), c.want_version);
  EXPECT_EQ(reg["service_type"], "runtime-client");
  EXPECT_EQ(reg["worker_mode"], 1);
  EXPECT_FALSE(reg.contains("deployment_id"));
  EXPECT_FALSE(reg.contains("max_concurrency"));
  EXPECT_FALSE(reg.contains("components"));
  EXPECT_TRUE(is_uuid4((**client)->worker_id()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeClientEnv,
    ::testing::Values(EnvCase{"Unset", std::nullopt, std::nullopt, "adk-runtime-client", "1.0.0"},
                      EnvCase{"SetEmpty", "", "", "", ""}, EnvCase{"Set", "agent", "2.1", "agent", "2.1"}),
    [](const auto& info) { return info.param.name; });


// A connection that stays open but answers nothing (the platform frozen):
// keepalive finds it dead, the waiting request fails, and a new client
// connects once the platform answers again. The pings are made frequent
// here; the built-in period is one a default gRPC server accepts.
TEST_F(RuntimeClientTest, DeadConnectionFailsItsWaitersThroughKeepalive) {
  client::set_keepalive_for_testing(500ms, 1000ms);
  struct Restore {
    ~Restore() { client::set_keepalive_for_testing(0ms, 0ms); }
  } restore;
  start();
  auto waiting = send(timer_request());
  requests(1);
  platform_->freeze();
  const auto frozen = std::chrono::steady_clock::now();
  auto r = join(waiting);
  const auto failed_after = std::chrono::steady_clock::now() - frozen;
  platform_->thaw();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SdkError::Kind::Connection) << r.error().to_string();
  EXPECT_LT(failed_after, 20s);  // a ping period and its time-out, with room for a loaded machine
  EXPECT_TRUE(client_->is_closed());

  platform_->configure(runtime_service({{"auto_reply", true}}));
  worker::WorkerConfig config = worker::WorkerConfig::create("svc", "1.0.0", kRuntimeClientServiceType);
  config.coordinator_endpoint = platform_->address();
  config.worker_id = "rt-worker";
  auto again = rt::block_on(RuntimeServiceClient::connect(std::move(config)));
  ASSERT_TRUE(again && *again) << (again ? again->error().to_string() : "no result");
  client_ = std::move(**again);
  EXPECT_TRUE(join(send(timer_request())).has_value());
}

// The shared client across a connection that died without a word: the
// relay keeps it open but passes nothing more, and the platform comes back
// elsewhere behind the same address. The request waiting on the dead
// connection fails once keepalive finds it out; a context made before that
// then gets a new connection for its next control instead of the ended one.
TEST(SharedRuntimeClient, ReplacesAClientWhoseConnectionDied) {
  client::set_keepalive_for_testing(500ms, 1000ms);
  struct Restore {
    ~Restore() { client::set_keepalive_for_testing(0ms, 0ms); }
  } restore;
  auto first = std::make_unique<DevPlatformProcess>(runtime_service(json::Value::object()));  // answers nothing
  test_support::TcpRelay relay(first->port());
  worker::WorkerConfig config = worker::WorkerConfig::create("svc", "1.0.0", kRuntimeClientServiceType);
  config.coordinator_endpoint = fmt::format("http://127.0.0.1:{}", relay.port());
  config.worker_id = "rt-worker";
  auto shared = std::make_shared<SharedRuntimeClient>([config] { return RuntimeServiceClient::connect(config); });

  auto opened = rt::block_on(shared->open());
  ASSERT_TRUE(opened && opened->has_value()) << (opened ? opened->error().to_string() : "no result");
  std::shared_ptr<RuntimeServiceClient> old = **opened;
  EXPECT_EQ(shared->current(), old);
  context::ContextRuntimeState state;
  state.session_id = "sess";
  state.run_id = "run-1";
  state.step_id = "step-1";
  state.shared = shared;
  auto ctx = context::ContextHandle::new_runtime(std::move(state));

  auto waiting = rt::spawn(old->request(timer_request()));
  first->command({{"op", "wait_runtime_requests"}, {"count", 1}, {"timeout", 10}});
  relay.go_dead();
  first.reset();
  DevPlatformProcess second(runtime_service({{"auto_reply", true}}));
  relay.retarget(second.port());

  auto t0 = std::chrono::steady_clock::now();
  auto r = waiting.blocking_join();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().to_string(), "Connection error: runtime service stream closed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // a ping period and its time-out, with room
  EXPECT_TRUE(old->is_closed());
  EXPECT_EQ(shared->current(), nullptr);

  t0 = std::chrono::steady_clock::now();
  auto slept = ctx.timers.sleep(context::timers::SleepDuration{0, 5'000'000});
  ASSERT_TRUE(slept.has_value()) << slept.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(relay.accepted(), 2);
  auto sent = second.command({{"op", "wait_runtime_requests"}, {"count", 1}, {"timeout", 10}})["requests"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["request"]["timer_sleep"]["run_id"], "run-1");
  auto fresh = shared->current();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
}

// Six threads wait in a durable sleep when their connection is reset; the
// coordinator then accepts connections and never answers. Each thread sleeps
// again: the six share one connection attempt, so each fails within that one
// attempt (its 10 s connect time-out, with room), on one new connection.
TEST(SharedRuntimeClient, WaitersAfterAResetShareOneAttemptAgainstASilentCoordinator) {
  DevPlatformProcess platform(runtime_service(json::Value::object()));  // answers nothing
  test_support::TcpRelay relay(platform.port());
  worker::WorkerConfig config = worker::WorkerConfig::create("svc", "1.0.0", kRuntimeClientServiceType);
  config.coordinator_endpoint = fmt::format("http://127.0.0.1:{}", relay.port());
  auto shared = std::make_shared<SharedRuntimeClient>([config] { return RuntimeServiceClient::connect(config); });
  auto opened = rt::block_on(shared->open());
  ASSERT_TRUE(opened && opened->has_value()) << (opened ? opened->error().to_string() : "no result");

  constexpr int kThreads = 6;
  struct Outcome {
    std::string first, second;
    std::chrono::steady_clock::duration second_took{};
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      context::ContextRuntimeState state;
      state.run_id = fmt::format("run-{}", i);
      state.step_id = "step";
      state.shared = shared;
      auto ctx = context::ContextHandle::new_runtime(std::move(state));
      auto first = ctx.timers.sleep(context::timers::SleepDuration{60, 0});
      outcomes[i].first = first ? "slept" : first.error().to_string();
      const auto t0 = std::chrono::steady_clock::now();
      auto second = ctx.timers.sleep(context::timers::SleepDuration{60, 0});
      outcomes[i].second_took = std::chrono::steady_clock::now() - t0;
      outcomes[i].second = second ? "slept" : second.error().to_string();
    });
  }
  platform.command({{"op", "wait_runtime_requests"}, {"count", kThreads}, {"timeout", 10}});
  relay.reset_and_hold();
  for (auto& t : threads) t.join();
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.first, "Connection error: runtime service stream closed");
    EXPECT_THAT(o.second, ::testing::HasSubstr("connect timed out after 10s"));
    EXPECT_LT(o.second_took, 25s);
  }
  EXPECT_EQ(relay.accepted(), 2);  // the first connection and the one attempt
}

// A connection quiet for a while is checked before its next use: one that
// still answers is kept, one that froze (the relay passes nothing more, no
// reset) is replaced for the next context at once, and the request that
// waited on it fails then instead of when keepalive notices (minutes).
TEST(SharedRuntimeClient, AQuietConnectionIsCheckedAndAFrozenOneReplacedBeforeItIsUsedAgain) {
  auto first = std::make_unique<DevPlatformProcess>(runtime_service(json::Value::object()));  // answers nothing
  test_support::TcpRelay relay(first->port());
  worker::WorkerConfig config = worker::WorkerConfig::create("svc", "1.0.0", kRuntimeClientServiceType);
  config.coordinator_endpoint = fmt::format("http://127.0.0.1:{}", relay.port());
  auto shared = std::make_shared<SharedRuntimeClient>([config] { return RuntimeServiceClient::connect(config); });
  auto opened = rt::block_on(shared->open());
  ASSERT_TRUE(opened && opened->has_value()) << (opened ? opened->error().to_string() : "no result");
  std::shared_ptr<RuntimeServiceClient> old = **opened;
  auto waiting = rt::spawn(old->request(timer_request()));
  first->command({{"op", "wait_runtime_requests"}, {"count", 1}, {"timeout", 10}});

  // Quiet meanwhile: checked before this use, or already by the waiting
  // request itself; answered either way, so the client is kept.
  std::this_thread::sleep_for(kQuietBeforeCheck + 500ms);
  auto kept = rt::block_on(shared->open());
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ(**kept, old);
  EXPECT_EQ(shared->current(), old);
  EXPECT_EQ(relay.accepted(), 1);

  relay.go_dead();
  first.reset();
  DevPlatformProcess second(runtime_service({{"auto_reply", true}}));
  relay.retarget(second.port());
  std::this_thread::sleep_for(kQuietBeforeCheck + 500ms);

  context::ContextRuntimeState state;
  state.run_id = "run-2";
  state.step_id = "step";
  state.shared = shared;
  auto ctx = context::ContextHandle::new_runtime(std::move(state));
  const auto t0 = std::chrono::steady_clock::now();
  auto slept = ctx.timers.sleep(context::timers::SleepDuration{0, 5'000'000});
  ASSERT_TRUE(slept.has_value()) << slept.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(relay.accepted(), 2);
  EXPECT_TRUE(old->is_closed());
  auto r = waiting.blocking_join();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().to_string(), "Connection error: runtime service stream closed");
}

// A connection attempt for the test below: 50 ms, then refused or a client
// over queues whose inbound sender `open` keeps (so its stream stays open).
rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>> fake_connect(
    std::atomic<int>& attempts, bool refuse, std::vector<rt::Sender<api::v1::RuntimeMessage>>& open) {
  attempts.fetch_add(1);
  co_await rt::sleep_for(50ms);
  if (refuse) co_return fail(SdkError::Connection("refused"));
  auto out = rt::channel<api::v1::ServiceMessage>(8);
  auto in = rt::channel<api::v1::RuntimeMessage>(8);
  open.push_back(std::move(in.first));
  co_return RuntimeServiceClient::from_stream("w", std::move(out.first), std::move(in.second));
}

// Askers share one attempt while no open client is stored, a failed one
// too: each waits for that one attempt, never for one after another. A
// failed attempt stores nothing, so the next asker tries again.
TEST(SharedRuntimeClient, OneAttemptAtATimeAndNoneKeptWhenItFails) {
  std::atomic<int> attempts{0};
  std::atomic<bool> refuse{true};
  std::vector<rt::Sender<api::v1::RuntimeMessage>> open;
  auto shared = std::make_shared<SharedRuntimeClient>(
      [&] { return fake_connect(attempts, refuse.load(), open); });
  std::vector<rt::JoinHandle<Result<std::shared_ptr<RuntimeServiceClient>>>> refused;
  for (int i = 0; i < 6; ++i) refused.push_back(rt::spawn(shared->open()));
  for (auto& a : refused) {
    auto failed = a.blocking_join();
    ASSERT_TRUE(failed && !failed->has_value());
    EXPECT_EQ(failed->error().to_string(), "Connection error: refused");
  }
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(shared->current(), nullptr);

  refuse.store(false);
  std::vector<rt::JoinHandle<Result<std::shared_ptr<RuntimeServiceClient>>>> askers;
  for (int i = 0; i < 4; ++i) askers.push_back(rt::spawn(shared->open()));
  std::set<RuntimeServiceClient*> got;
  for (auto& a : askers) {
    auto r = a.blocking_join();
    ASSERT_TRUE(r && r->has_value());
    got.insert(r->value().get());
  }
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(shared->current().get(), *got.begin());
}

// A coordinator played by the test over the client's own queues, so that it
// answers (or not) exactly when the test says.
struct QueuePeer {
  std::pair<rt::Sender<api::v1::ServiceMessage>, rt::Receiver<api::v1::ServiceMessage>> out =
      rt::channel<api::v1::ServiceMessage>(client::kWorkerStreamQueueCapacity);
  std::pair<rt::Sender<api::v1::RuntimeMessage>, rt::Receiver<api::v1::RuntimeMessage>> in =
      rt::channel<api::v1::RuntimeMessage>(client::kWorkerStreamQueueCapacity);
  std::shared_ptr<RuntimeServiceClient> client =
      RuntimeServiceClient::from_stream("w", out.first, in.second);

  QueuePeer() { answer_heartbeat(); }  // this coordinator answers heartbeats
  void answer_heartbeat() {
    api::v1::RuntimeMessage m;
    m.mutable_health_response()->set_ack(true);
    ASSERT_TRUE(in.first.try_send(std::move(m)));
  }
  void answer(const std::string& request_id) {
    api::v1::RuntimeMessage m;
    m.mutable_runtime_service_response()->set_request_id(request_id);
    m.mutable_runtime_service_response()->set_success(true);
    ASSERT_TRUE(in.first.try_send(std::move(m)));
  }
  // The next message the client sends of the given case, skipping others.
  std::optional<api::v1::ServiceMessage> next(api::v1::ServiceMessage::MessageTypeCase c) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = out.second.try_recv(); m && *m) {
        if ((**m).message_type_case() == c) return std::move(**m);
        continue;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  bool next_sent(api::v1::ServiceMessage::MessageTypeCase c) { return next(c).has_value(); }
  // Checks the stream until a check goes unanswered (the client then retires
  // it); false when none did. The constructor's answer may reach the client's
  // listener only after the first check started (a loaded machine), and then
  // counts for that check: anything heard after a check asks is an answer.
  bool check_until_unanswered() {
    for (int i = 0; i < 3; ++i) {
      auto checked = rt::spawn(client->check_alive());
      if (!next_sent(api::v1::ServiceMessage::kHealthCheck)) return false;
      auto alive = checked.blocking_join();
      if (!alive.has_value()) return false;
      if (!*alive) return true;
    }
    return false;
  }
};

// A check that gets no answer in time retires the stream for new work, but
// a coordinator that answers late (the heartbeat, then the request) still
// answers the request that was waiting: it is not failed by the check.
TEST(RuntimeClientQueues, ALateCoordinatorStillAnswersTheRequestsWaitingOnARetiredStream) {
  QueuePeer peer;
  auto waiting = rt::spawn(peer.client->request(timer_request("slow")));
  ASSERT_TRUE(peer.next_sent(api::v1::ServiceMessage::kRuntimeServiceRequest));
  ASSERT_TRUE(peer.check_until_unanswered());  // nothing answered within kCheckTimeout
  EXPECT_TRUE(peer.client->is_closed());  // replaced for new callers
  auto refused = rt::block_on(peer.client->request(timer_request("new")));
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().to_string(), "Connection error: runtime service stream closed");

  peer.answer_heartbeat();  // late, but within the grace
  std::this_thread::sleep_for(1s);
  peer.answer("slow");
  auto r = waiting.blocking_join();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().to_string();
  EXPECT_EQ((**r).request_id(), "slow");
  // With nobody waiting any more, the retired stream ends.
  EXPECT_TRUE(wait_until([&] { return peer.client->pending_requests() == 0; }, 10s, 20ms));
}

// A lone request on a frozen stream (nothing ever comes back) checks the
// stream itself once it has been quiet: the stream is found dead and the
// request fails within about kQuietBeforeCheck + kCheckTimeout + kCheckGrace,
// not after the connection's keepalive (minutes).
TEST(RuntimeClientQueues, ALoneRequestFindsAFrozenStream) {
  QueuePeer peer;
  const auto t0 = std::chrono::steady_clock::now();
  auto waiting = rt::spawn(peer.client->request(timer_request("lone")));
  ASSERT_TRUE(peer.next_sent(api::v1::ServiceMessage::kRuntimeServiceRequest));
  ASSERT_TRUE(peer.next_sent(api::v1::ServiceMessage::kHealthCheck));  // the request's own check
  EXPECT_TRUE(wait_until([&] { return waiting.is_finished(); }, 25s, 50ms));
  auto r = waiting.blocking_join();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().to_string(), "Connection error: runtime service stream closed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(peer.client->is_closed());
}

// Hands out the given clients one per connection attempt.
rt::Task<Result<std::shared_ptr<RuntimeServiceClient>>> hand_out(
    const std::vector<std::shared_ptr<RuntimeServiceClient>>* clients, std::atomic<std::size_t>* made) {
  const std::size_t i = made->fetch_add(1);
  if (i >= clients->size()) co_return fail(SdkError::Connection("no more connections"));
  co_return (*clients)[i];
}

// Two checks of one quiet stream race: A's waiting request checks it and
// gets no answer in time, so A's check retires it; B's call checked the same
// stored stream a little later, and the late answer to A's heartbeat makes
// B's check pass. B's request must not go on the retired stream (nor fail):
// it goes on a new connection, while A's request, already waiting, is still
// answered on the old one.
TEST(SharedRuntimeClient, ACallWhoseCheckPassesOnARetiredStreamGoesOnTheNewOne) {
  using api::v1::ServiceMessage;
  QueuePeer old_peer, new_peer;
  std::vector<std::shared_ptr<RuntimeServiceClient>> clients{old_peer.client, new_peer.client};
  std::atomic<std::size_t> made{0};
  auto shared = std::make_shared<SharedRuntimeClient>([&] { return hand_out(&clients, &made); });
  auto opened = rt::block_on(shared->open());
  ASSERT_TRUE(opened && opened->has_value());
  ASSERT_EQ(**opened, old_peer.client);

  auto a = rt::spawn(shared->request(timer_request("a")));
  ASSERT_TRUE(old_peer.next_sent(ServiceMessage::kRuntimeServiceRequest));
  ASSERT_TRUE(old_peer.next_sent(ServiceMessage::kHealthCheck));  // A's check, left unanswered
  // B comes a while later, so that A's check gives up well before B's would.
  std::this_thread::sleep_for(2s);
  auto b = rt::spawn(shared->request(timer_request("b")));
  ASSERT_TRUE(old_peer.next_sent(ServiceMessage::kHealthCheck));  // B's check of the stored stream
  ASSERT_TRUE(wait_until([&] { return old_peer.client->is_closed(); }, 15s, 10ms));  // retired by A's
  old_peer.answer_heartbeat();  // late for A's check, in time for B's

  auto sent = new_peer.next(ServiceMessage::kRuntimeServiceRequest);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->runtime_service_request().request_id(), "b");
  new_peer.answer("b");
  auto rb = b.blocking_join();
  ASSERT_TRUE(rb.has_value());
  ASSERT_TRUE(rb->has_value()) << rb->error().to_string();
  EXPECT_EQ(made.load(), 2u);
  EXPECT_EQ(shared->current(), new_peer.client);

  old_peer.answer("a");
  auto ra = a.blocking_join();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(ra->has_value()) << ra->error().to_string();
  // Nothing of B's went on the retired stream.
  while (auto m = old_peer.out.second.try_recv()) {
    if (!*m) break;
    EXPECT_FALSE((**m).has_runtime_service_request()) << (**m).runtime_service_request().request_id();
  }
}

// A request that a stream did not take comes back to its caller; one that
// went does not, and a client over queues without a shared owner reports
// the retired stream as before.
TEST(RuntimeClientQueues, ARequestARetiredStreamDidNotTakeComesBackUnsent) {
  QueuePeer peer;
  ASSERT_TRUE(peer.check_until_unanswered());
  auto outcome = rt::block_on(peer.client->try_request(timer_request("late")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->result.has_value());
  EXPECT_EQ(outcome->result.error().to_string(), "Connection error: runtime service stream closed");
  ASSERT_TRUE(outcome->unsent.has_value());
  EXPECT_EQ(outcome->unsent->request_id(), "late");
  EXPECT_TRUE(outcome->unsent->has_timer_sleep());
}

}  // namespace
}  // namespace kavro::adk
