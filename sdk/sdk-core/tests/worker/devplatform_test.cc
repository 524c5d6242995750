// A core Worker over the real gRPC clients against the development platform
// (a Python grpc.aio coordinator, engine and execution engine in a child
// process), with a C++ handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "worker/devplatform.h"
#include "worker/harness.h"
#include "worker/responses.h"
#include "worker/support.h"

namespace kavro::worker {
namespace {

using namespace testing;
using Case = api::v1::ServiceMessage::MessageTypeCase;

class DevPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform = std::make_unique<DevPlatformProcess>(config());
    ASSERT_TRUE(platform->ok()) << platform->failure();
    env.set("KAVRO_COORDINATOR_ENDPOINT", platform->address());
  }
  virtual std::string config() { return ""; }

  Worker make_worker(Components components = {}, std::optional<std::chrono::milliseconds> heartbeat = {}) {
    api::v1::ComponentInfo c;
    c.set_name("greet");
    c.set_component_type(1);
    if (components.empty()) components.push_back(c);
    auto config = WorkerConfig::create("svc", "2.0", "python");
    if (heartbeat) config.heartbeat_interval = *heartbeat;
    return Worker::create(std::move(config), std::move(components), {{"sdk", "cpp-test"}});
  }
  // Kills the platform (-9) and starts a fresh one at the same address.
  void crash_and_restart() {
    int port = platform->port();
    platform->kill();
    platform = std::make_unique<DevPlatformProcess>("", port);
    ASSERT_TRUE(platform->ok()) << platform->failure();
  }
  // Invocation id -> replies carried by stream `index`.
  std::map<std::string, std::vector<api::v1::DispatchComponentResponse>> replies_by_id(size_t index) {
    std::map<std::string, std::vector<api::v1::DispatchComponentResponse>> out;
    for (auto& r : responses_of(platform->received(index))) out[r.invocation_id()].push_back(r);
    return out;
  }
  std::filesystem::path marker() const { return health.path / "worker_w-dev.txt"; }

  std::vector<api::v1::DispatchComponentResponse> wait_responses(size_t stream, size_t n) {
    wait_until([&] { return responses_of(platform->received(stream)).size() >= n; }, std::chrono::seconds(10));
    return responses_of(platform->received(stream));
  }
  int streams(bool registered) {
    auto v = platform->call({{"op", "streams"}});
    int n = 0;
    for (auto& s : v["streams"]) n += (!registered || s["registered"].get<bool>()) ? 1 : 0;
    return n;
  }

  TempDir health;
  ScopedEnv env{{"KAVRO_WORKER_ID", "w-dev"},
                {"KAVRO_EE_ENDPOINT", std::nullopt},
                {"KAVRO_ENGINE_URL", std::nullopt},
                {"KAVRO_MAX_CONCURRENCY", "4"},
                {"KAVRO_MAX_RETRIES", std::nullopt},
                {"KAVRO_WORKER_MODE", std::nullopt},
                {"KAVRO_DEPLOYMENT_ID", "dep-1"},
                {"KAVRO_PROJECT_ID", std::nullopt},
                {"KAVRO_REPORTED", "yes"},
                {"KAVRO_PASSWORD_HINT", "never-sent"},
                {"KAVRO_HEALTH_DIR", health.path.string()}};
  std::unique_ptr<DevPlatformProcess> platform;
  std::shared_ptr<HandlerState> handler = std::make_shared<HandlerState>();
};

TEST_F(DevPlatformTest, PushModeConnectionFromRegistrationToShutdown) {
  RunningWorker run(make_worker(), handler);
  auto s = platform->wait_streams(1, true);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["streams"][0]["worker_id"], "w-dev");  // the routing header

  auto received = platform->received(0);
  ASSERT_FALSE(received.empty());
  ASSERT_TRUE(received[0].has_register_service());
  const auto& reg = received[0].register_service();
  EXPECT_EQ(reg.service_name(), "svc");
  EXPECT_EQ(reg.service_version(), "2.0");
  ASSERT_EQ(reg.components_size(), 1);
  EXPECT_EQ(reg.components(0).name(), "greet");
  EXPECT_EQ(reg.metadata().at("sdk"), "cpp-test");
  EXPECT_EQ(reg.metadata().at("KAVRO_REPORTED"), "yes");
  EXPECT_FALSE(reg.metadata().contains("KAVRO_PASSWORD_HINT"));
  EXPECT_TRUE(reg.metadata().contains("KAVRO_SYS_HOSTNAME"));
  EXPECT_EQ(reg.metadata().at("KAVRO_SYS_OS"), current_os());
  EXPECT_EQ(reg.worker_mode(), 1);
  EXPECT_EQ(reg.deployment_id(), "dep-1");
  EXPECT_EQ(reg.max_concurrency(), 4u);

  // First health check at once; the marker exists while registered.
  EXPECT_TRUE(wait_until([&] { return count_case(platform->received(0), Case::kHealthCheck) >= 1; },
                         std::chrono::seconds(5)));
  EXPECT_TRUE(std::filesystem::is_regular_file(marker()));

  // Dispatch through the pool; the reply carries the dispatch's lease.
  platform->send(dispatch_message("run-1:s", "hi", "lease-1"));
  // A built-in scorer is answered by the worker itself.
  platform->send(dispatch_message("score-1", R"({"output":"a","expected":"b","input":null,"config":{}})", "lease-s",
                                  10, "exact_match"));
  // Cancelled without a hook: no reply at all.
  platform->send(dispatch_message("run-c", "block"));
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 1; }));
  platform->send(cancel_message("run-c"));
  ASSERT_TRUE(wait_until([&] { return handler->dropped.load() == 1; }));
  auto rs = wait_responses(0, 2);
  ASSERT_EQ(rs.size(), 2u);
  std::map<std::string, api::v1::DispatchComponentResponse> by_id;
  for (auto& r : rs) by_id[r.invocation_id()] = r;
  EXPECT_EQ(by_id["run-1:s"].output_data(), "echo:hi");
  EXPECT_EQ(by_id["run-1:s"].lease_id(), "lease-1");
  EXPECT_EQ(by_id["score-1"].lease_id(), "lease-s");
  EXPECT_EQ(by_id["score-1"].event_type(), "run.completed");
  EXPECT_NE(by_id["score-1"].output_data().find("\"passed\":false"), std::string::npos);
  {
    std::lock_guard g(handler->m);  // hi and block; never the scorer
    EXPECT_EQ(handler->invocations, (std::vector<std::string>{"run-1:s", "run-c"}));
  }
  auto cps = platform->call({{"op", "wait_calls"}, {"service", "execution_engine"}, {"method", "WriteCheckpoint"},
                             {"count", 2}, {"timeout", 10}});
  ASSERT_EQ(cps["calls"].size(), 2u) << cps.dump();
  EXPECT_EQ(cps["calls"][0]["request"]["event_type"], "run.started");
  EXPECT_EQ(cps["calls"][1]["request"]["event_type"], "run.completed");

  run.shutdown();
  auto result = run.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  auto after = platform->received(0);
  EXPECT_EQ(count_case(after, Case::kWorkerShutdown), 1);
  EXPECT_EQ(responses_of(after).size(), 2u);
}

TEST_F(DevPlatformTest, NoticesAndClosedStreams) {
  ::testing::internal::CaptureStderr();
  RunningWorker run(make_worker(), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  platform->send(typed_message(8));  // draining: reconnect after ~1 s
  auto second = platform->wait_streams(2, true);
  ASSERT_FALSE(second.contains("error")) << second.dump();
  EXPECT_EQ(count_case(platform->received(0), Case::kWorkerShutdown), 1);
  platform->call({{"op", "close_stream"}});  // the coordinator ends the stream: reconnect
  ASSERT_FALSE(platform->wait_streams(3, true).contains("error"));
  platform->send(dispatch_message("r-after", "x"));
  EXPECT_EQ(wait_responses(2, 1).size(), 1u);
  platform->send(typed_message(7));  // replaced: stop for good
  auto result = run.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(streams(false), 3);
  EXPECT_EQ(run.worker().connection_state(), ConnectionState::disconnected());
  EXPECT_NE(err.find("[INFO] Connected to coordinator (" + platform->address() + ")\n"), std::string::npos);
  EXPECT_NE(err.find("[INFO] Reconnected to coordinator (" + platform->address() + ")\n"), std::string::npos);
  EXPECT_NE(err.find("[INFO] Coordinator is draining."), std::string::npos);
  EXPECT_NE(err.find("[WARN] Another worker instance connected with the same worker ID."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

class RefusingPlatformTest : public DevPlatformTest {
  std::string config() override { return R"({"coordinator": {"registration": "refuse"}})"; }
};

TEST_F(RefusingPlatformTest, RetryLimitEndsTheRun) {
  env.set("KAVRO_MAX_RETRIES", "2");
  ::testing::internal::CaptureStderr();
  RunningWorker run(make_worker(), handler);
  auto result = run.join(std::chrono::seconds(20));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(),
            "Worker failed to connect to coordinator after 2 attempts: Connection error: Registration failed: "
            "registration refused");
  EXPECT_NE(err.find("[ERROR] Connection failed: Connection error: Registration failed: registration refused\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(streams(false), 2);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(DevPlatformTest, PullModeClaimsAndCompletesJobs) {
  env.set("KAVRO_WORKER_MODE", "PULL");
  env.set("KAVRO_PROJECT_ID", "proj-7");
  env.set("KAVRO_POLL_INITIAL_BACKOFF_MS", "50");
  env.set("KAVRO_POLL_MAX_BACKOFF_MS", "100");
  for (int i = 0; i < 6; ++i) {
    platform->call({{"op", "add_job"},
                    {"job",
                     {{"job_id", "job-" + std::to_string(i)},
                      {"run_id", "run-" + std::to_string(i)},
                      {"component_name", "greet"},
                      {"component_type", 1},
                      {"input_data", "aGk="}}}});
  }
  RunningWorker run(make_worker(), handler);
  auto done = platform->call({{"op", "wait_calls"}, {"service", "engine"}, {"method", "CompleteJob"}, {"count", 6},
                              {"timeout", 15}}, std::chrono::seconds(25));
  // On failure the platform's timeline tells whether PollJobs was ever called.
  ASSERT_EQ(done["calls"].size(), 6u) << done.dump() << "\n" << platform->call({{"op", "timeline"}}).dump();
  std::set<std::string> ids;
  for (auto& c : done["calls"]) {
    ids.insert(c["request"]["job_id"].get<std::string>());
    EXPECT_EQ(c["request"]["worker_id"], "w-dev");
    EXPECT_EQ(c["request"]["tenant_id"], "proj-7");
    EXPECT_EQ(c["request"]["output_data"], "ZWNobzpoaQ==");  // "echo:hi"
  }
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_TRUE(ids.contains("run-0"));  // completed under the run id
  auto polls = platform->call({{"op", "calls"}, {"service", "engine"}, {"method", "PollJobs"}});
  ASSERT_FALSE(polls["calls"].empty());
  auto& first = polls["calls"][0]["request"];
  EXPECT_EQ(first["max_jobs"], 4);  // min(limit 4 - 0 queued, 10)
  EXPECT_EQ(first["tenant_id"], "proj-7");
  EXPECT_EQ(first["deployment_id"], "dep-1");
  EXPECT_EQ(first["lease_duration_ms"], "300000");
  auto received = platform->received(0);
  EXPECT_EQ(received[0].register_service().worker_mode(), 2);
  EXPECT_EQ(responses_of(received).size(), 0u);  // nothing on the stream in pull mode
}

// The platform dies (-9) while one handler never returns and eight more are
// running: the worker is registered again on the restarted platform within a
// few seconds, serves a new dispatch, and the replies that finished after the
// loss reach the new connection once each, with their leases.
TEST_F(DevPlatformTest, LostPlatformNeverWaitsForAHandler) {
  env.set("KAVRO_MAX_CONCURRENCY", "12");
  RunningWorker run(make_worker(), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  platform->send(dispatch_message("stuck", "block", "L-stuck"));
  for (int i = 0; i < 8; ++i) {
    platform->send(dispatch_message("late-" + std::to_string(i), "sleep:5000", "L-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 9; }));

  crash_and_restart();
  auto back = std::chrono::steady_clock::now();
  auto s = platform->wait_streams(1, true, 8);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  // The reconnect back-off alone (1, 2, 4 s and jitter), never a handler.
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(8));
  EXPECT_EQ(handler->running.load(), 9);  // registered again while every handler still runs

  platform->send(dispatch_message("fresh", "hi"));
  ASSERT_TRUE(wait_until([&] { return replies_by_id(0).contains("fresh"); }));
  ASSERT_TRUE(wait_until([&] { return replies_by_id(0).size() == 9; }));
  handler->release();
  ASSERT_TRUE(wait_until([&] { return replies_by_id(0).contains("stuck"); }));
  auto replies = replies_by_id(0);
  for (int i = 0; i < 8; ++i) {
    const auto& rs = replies["late-" + std::to_string(i)];
    ASSERT_EQ(rs.size(), 1u) << i;
    EXPECT_EQ(rs[0].lease_id(), "L-" + std::to_string(i));
    EXPECT_EQ(rs[0].output_data(), "echo:sleep:5000");
  }
  EXPECT_EQ(replies["stuck"][0].lease_id(), "L-stuck");
  run.shutdown();
  auto result = run.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(handler->dropped.load(), 0);
}

// The coordinator ends the stream while eight runs are in progress: their
// replies go out once on the next connection, with their leases. A reply the
// first stream carried goes again only when that stream never confirmed it
// (the reset came before a heartbeat's answer), then once.
TEST_F(DevPlatformTest, RepliesFinishedAfterALostStreamGoOutOnceOnTheNextOne) {
  env.set("KAVRO_MAX_CONCURRENCY", "8");
  RunningWorker run(make_worker(), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  for (int i = 0; i < 4; ++i) platform->send(dispatch_message("early-" + std::to_string(i), "x"));
  ASSERT_TRUE(wait_until([&] { return replies_by_id(0).size() == 4; }));
  for (int i = 0; i < 8; ++i) {
    platform->send(dispatch_message("late-" + std::to_string(i), "sleep:800", "L-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 8; }));
  platform->call({{"op", "close_stream"}, {"code", "UNAVAILABLE"}, {"details", "gone"}});
  auto s = platform->wait_streams(2, true, 10);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  auto lates = [&] {
    std::size_t n = 0;
    for (auto& [id, rs] : replies_by_id(1)) n += id.starts_with("late-") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return lates() == 8; }));
  run.shutdown();
  ASSERT_TRUE(run.join());

  auto first = replies_by_id(0), second = replies_by_id(1);
  EXPECT_EQ(first.size(), 4u);
  for (auto& [id, rs] : second) {
    ASSERT_EQ(rs.size(), 1u) << id;
    if (id.starts_with("early-")) continue;
    EXPECT_TRUE(id.starts_with("late-")) << id;
    EXPECT_EQ(rs[0].lease_id(), "L-" + id.substr(5));
  }
}

// A frozen coordinator (SIGSTOP: the connection stays open, nothing answers)
// is noticed after two unanswered heartbeat periods; the worker lets go of
// the connection and registers on a fresh platform at the same address.
TEST_F(DevPlatformTest, FrozenCoordinatorIsNoticed) {
  ::testing::internal::CaptureStderr();
  RunningWorker run(make_worker({}, std::chrono::milliseconds(200)), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  ASSERT_TRUE(wait_until([&] { return count_case(platform->received(0), Case::kHealthCheck) >= 2; }));
  ASSERT_TRUE(std::filesystem::exists(marker()));
  platform->freeze();
  auto frozen = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(marker()); }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, std::chrono::seconds(3));
  // The state says Connected until the reconnect loop takes over (after its
  // back-off), and the frozen peer never lets it say so again.
  EXPECT_TRUE(wait_until(
      [&] { return run.worker().connection_state().kind != ConnectionState::Kind::Connected; },
      std::chrono::seconds(5)));

  crash_and_restart();
  auto s = platform->wait_streams(1, true, 20);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  platform->send(dispatch_message("after-freeze", "hi"));
  EXPECT_EQ(wait_responses(0, 1).size(), 1u);
  run.shutdown();
  ASSERT_TRUE(run.join());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WARN] The coordinator stopped answering. Reconnecting...\n"), std::string::npos) << err;
}

// A coordinator that never answers heartbeats is not taken for a frozen one.
class SilentHeartbeatPlatformTest : public DevPlatformTest {
  std::string config() override { return R"({"coordinator": {"answer_heartbeats": false}})"; }
};

TEST_F(SilentHeartbeatPlatformTest, UnansweredHeartbeatsAloneKeepTheConnection) {
  RunningWorker run(make_worker({}, std::chrono::milliseconds(50)), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  ASSERT_TRUE(wait_until([&] { return count_case(platform->received(0), Case::kHealthCheck) >= 10; }));
  EXPECT_EQ(streams(false), 1);
  EXPECT_EQ(run.worker().connection_state(), ConnectionState::connected());
  run.shutdown();
  ASSERT_TRUE(run.join());
}

// One reply over the coordinator's 4 MiB limit among twenty others: that
// invocation alone fails, with a reply that says why; the stream stays up.
TEST_F(DevPlatformTest, OversizedReplyFailsOnlyItsInvocation) {
  env.set("KAVRO_MAX_CONCURRENCY", "32");
  RunningWorker run(make_worker(), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  for (int i = 0; i < 10; ++i) platform->send(dispatch_message("small-" + std::to_string(i), "sleep:300"));
  platform->send(dispatch_message("huge", "big:5242880", "L-huge"));
  for (int i = 10; i < 20; ++i) platform->send(dispatch_message("small-" + std::to_string(i), "sleep:300"));
  ASSERT_TRUE(wait_until([&] { return replies_by_id(0).size() == 21; }));
  auto replies = replies_by_id(0);
  for (int i = 0; i < 20; ++i) {
    const auto& rs = replies["small-" + std::to_string(i)];
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_TRUE(rs[0].success());
  }
  const auto& huge = replies["huge"].at(0);
  EXPECT_FALSE(huge.success());
  EXPECT_EQ(huge.event_type(), "run.failed");
  EXPECT_EQ(huge.lease_id(), "L-huge");
  EXPECT_TRUE(huge.output_data().empty());
  EXPECT_NE(huge.error_message().find("over the coordinator's message limit of 4194304 bytes"), std::string::npos)
      << huge.error_message();
  EXPECT_NE(huge.error_message().find("Reply too large: 52429"), std::string::npos) << huge.error_message();
  EXPECT_EQ(streams(false), 1);
  run.shutdown();
  ASSERT_TRUE(run.join());
}


// Limit 1, one long run, a coordinator that answers every heartbeat: the
// answers never wait behind the busy pool, so a dispatch waiting for room, a
// cancel and a reset are all seen at once while the run goes on. The
// heartbeat leaves the connection half a second of silence before it counts
// the coordinator as gone: a test process the machine stalls for a moment
// must not take that for a frozen peer and reconnect on its own.
TEST_F(DevPlatformTest, BusyPoolNeverHoldsTheConnectionsLoop) {
  RecorderScope logs;
  env.set("KAVRO_MAX_CONCURRENCY", "1");
  RunningWorker run(make_worker({}, std::chrono::milliseconds(250)), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  platform->send(dispatch_message("long", "block", "L-long"));
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 1; }));
  // Far more answered heartbeats than the pool's queue holds (2 x limit).
  ASSERT_TRUE(wait_until([&] { return count_case(platform->received(0), Case::kHealthCheck) >= 10; }));
  // Two dispatches wait for the pool; a cancel of the second is still handled.
  platform->send(dispatch_message("waiting-1", "x"));
  platform->send(dispatch_message("waiting-2", "x"));
  platform->send(dispatch_message("waiting-3", "x"));
  platform->send(dispatch_message("other", "block"));

  auto reset = std::chrono::steady_clock::now();
  platform->call({{"op", "close_stream"}, {"code", "UNAVAILABLE"}, {"details", "reset"}});
  auto s = platform->wait_streams(2, true, 10);
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - reset, std::chrono::seconds(8));  // the reconnect back-off at most
  EXPECT_EQ(handler->running.load(), 1);  // the long run goes on
  // Two wait in the pool's queue and run later; the two the pool had no room
  // for are not run, and each is named.
  for (const char* id : {"waiting-3", "other"}) {
    EXPECT_EQ(logs->count(log::Level::Warn,
                          fmt::format("Dropped dispatch of invocation {}: the coordinator connection was lost", id)),
              1)
        << id;
  }

  auto cancelled = std::chrono::steady_clock::now();
  platform->send(cancel_message("long"));
  ASSERT_TRUE(wait_until([&] { return handler->dropped.load() == 1; }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));

  platform->send(dispatch_message("after", "hi", "L-after"));
  ASSERT_TRUE(wait_until([&] { return replies_by_id(1).contains("after"); }));
  run.shutdown();
  ASSERT_TRUE(run.join());
}

// X runs under lease L1 past a reset; the coordinator dispatches X again
// under L2. Each attempt's reply carries its own lease.
TEST_F(DevPlatformTest, EachAttemptOfAnInvocationRepliesWithItsOwnLease) {
  RunningWorker run(make_worker(), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  platform->send(dispatch_message("X", "sleep:1500", "L1"));
  ASSERT_TRUE(wait_until([&] { return handler->running.load() == 1; }));
  platform->call({{"op", "close_stream"}, {"code", "UNAVAILABLE"}, {"details", "reset"}});
  ASSERT_FALSE(platform->wait_streams(2, true, 10).contains("error"));
  platform->send(dispatch_message("X", "sleep:10", "L2"));
  ASSERT_TRUE(wait_until([&] { return replies_by_id(1)["X"].size() == 2; }));
  auto replies = replies_by_id(1);
  std::multiset<std::string> leases;
  for (const auto& r : replies["X"]) leases.insert(r.lease_id());
  EXPECT_EQ(leases, (std::multiset<std::string>{"L1", "L2"}));
  // Either order: the second attempt is quick, the first may still be held.
  run.shutdown();
  ASSERT_TRUE(run.join());
}

// A built-in scorer runs as a dispatch of the pool, its work on a blocking
// thread: a slow one dispatched first does not delay the next dispatch.
TEST_F(DevPlatformTest, SlowBuiltinScorerDoesNotDelayTheNextDispatch) {
  RunningWorker run(make_worker(), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  // The most work a levenshtein scorer takes on: a fraction of a second in a
  // release build (far more under sanitizers).
  std::string a(65536, 'a'), b(65536, 'b');
  for (std::size_t i = 0; i < a.size(); i += 7) b[i] = 'a';
  std::string input = R"({"output":")" + a + R"(","expected":")" + b + R"(","input":null,"config":{}})";
  platform->send(dispatch_message("slow-score", input, "L-s", 10, "levenshtein"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  platform->send(dispatch_message("quick", "hi"));
  ASSERT_TRUE(wait_until([&] { return handler->calls.load() >= 1; }));
  {
    std::lock_guard g(handler->m);
    ASSERT_EQ(handler->invocations, (std::vector<std::string>{"quick"}));
  }
  // The quick dispatch ran while the scorer was still at work (no reply yet),
  // however slowly the machine let either of them go.
  EXPECT_FALSE(replies_by_id(0).contains("slow-score"));
  ASSERT_TRUE(wait_until([&] { return replies_by_id(0).contains("slow-score"); }, std::chrono::seconds(180)));
  EXPECT_EQ(replies_by_id(0)["slow-score"][0].lease_id(), "L-s");
  run.shutdown();
  ASSERT_TRUE(run.join());
}

// Built-in scorers against an execution engine that accepts connections
// and never answers: each reply goes out at once (its checkpoints cannot
// change it) and gives its slot back with it, so a flood of many times the
// slots is answered at scoring speed while the checkpoints wait for the
// engine on their own path. No more than kScorerSlots are under way at once
// (the heartbeats say so); the checkpoint pairs beyond their bound are not
// written. The outage is one warning, however many pairs it fails (a line
// per pair and per write was thousands), and the stop names those still
// waiting and what was not written.
TEST_F(DevPlatformTest, ScorerFloodIsAnsweredAtOnceWithoutTheEngine) {
  int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 4096), 0);  // the kernel completes handshakes; nobody ever answers
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  env.set("KAVRO_EE_ENDPOINT", fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)));

  RecorderScope rec;
  RunningWorker run(make_worker({}, std::chrono::milliseconds(100)), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  const std::size_t flood = kScorerCheckpointsPending + kScorerSlots;
  const std::string input = R"({"output":")" + std::string(20000, 'x') + R"(","expected":"y","input":null,"config":{}})";
  auto sent = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < flood; ++i) {
    platform->send(dispatch_message(fmt::format("score-{}", i), input, "", 10, "exact_match"));
  }
  // Long before the first checkpoint could give up (5 s): with a slot held
  // through both checkpoints this took 10 s per 64 scorers.
  ASSERT_TRUE(wait_until([&] { return responses_of(platform->received(0)).size() == flood; },
                         std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8));
  EXPECT_GT(scorer_checkpoints_pending(), 0u);  // still waiting for the engine, on their own path
  EXPECT_EQ(rec->count(log::Level::Warn, "Built-in scorer checkpoints cannot be written: "), 1);
  EXPECT_EQ(rec->count(log::Level::Warn, "Built-in scorer: "), 0);
  EXPECT_EQ(rec->count(log::Level::Warn, "EE not connected within"), 0);
  EXPECT_GE(rec->count(log::Level::Debug,
                       "Built-in scorer: run.started and run.completed checkpoints of invocation "
                       "score-"),
            1);
  uint32_t most = 0;
  for (const auto& m : platform->received(0)) {
    if (m.has_health_check()) most = std::max(most, m.health_check().active_invocations());
  }
  EXPECT_LE(most, kScorerSlots);
  std::set<std::string> ids;
  for (const auto& r : responses_of(platform->received(0))) {
    EXPECT_TRUE(r.success());
    ids.insert(r.invocation_id());
  }
  EXPECT_EQ(ids.size(), flood);
  // A stop does not wait for them either.
  auto stopping = std::chrono::steady_clock::now();
  run.shutdown();
  ASSERT_TRUE(run.join());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_EQ(rec->count(log::Level::Warn, "built-in scorers' checkpoints not yet acknowledged"), 1);
  EXPECT_EQ(rec->count(log::Level::Warn, "Built-in scorer checkpoints have not been written for "), 1);
  ::close(mute);
}

// The execution engine refuses the first six checkpoint writes: one warning
// starts the outage with its cause, and the first write that succeeds ends it
// with one line that counts the six.
TEST_F(DevPlatformTest, ScorerCheckpointOutageIsToldOnceAndItsEndCounted) {
  // Pairs an earlier test left waiting for its engine end within their
  // time-outs; the outage they started is closed as a stop closes it.
  ASSERT_TRUE(wait_until([] { return scorer_checkpoints_pending() == 0; }, std::chrono::seconds(30)));
  scorer_checkpoint_outage_at_stop();
  env.set("KAVRO_EE_ENDPOINT", platform->address());
  json::Value refusals =
      json::Value::array({json::Value{{"code", "UNAVAILABLE"}, {"method", "WriteCheckpoint"}, {"times", 6}}});
  auto configured =
      platform->call({{"op", "configure"}, {"config", {{"execution_engine", {{"fail", std::move(refusals)}}}}}});
  ASSERT_FALSE(configured.contains("error")) << configured.dump();
  RecorderScope rec;
  RunningWorker run(make_worker(), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  const std::string input = R"({"output":"a","expected":"a"})";
  for (int i = 0; i < 3; ++i) {
    platform->send(dispatch_message(fmt::format("score-{}", i), input, "", 10, "exact_match"));
  }
  auto failed = platform->call({{"op", "wait_calls"},
                                {"service", "execution_engine"},
                                {"method", "WriteCheckpoint"},
                                {"count", 6},
                                {"timeout", 20}});
  ASSERT_EQ(failed["calls"].size(), 6u) << failed.dump();
  ASSERT_TRUE(wait_until([&] { return scorer_checkpoints_pending() == 0; }));
  platform->send(dispatch_message("score-after", input, "", 10, "exact_match"));
  ASSERT_TRUE(rec->wait_for(log::Level::Info, "Built-in scorer checkpoints are written again after "));
  EXPECT_EQ(rec->count(log::Level::Warn, "Built-in scorer checkpoints cannot be written: "), 1);
  EXPECT_EQ(rec->count(log::Level::Info, "; 6 were not written meanwhile"), 1);
  EXPECT_EQ(rec->count(log::Level::Warn, "WriteCheckpoint RPC failed"), 0);
  run.shutdown();
  ASSERT_TRUE(run.join());
  EXPECT_EQ(rec->count(log::Level::Warn, "Built-in scorer checkpoints have not been written for "), 0);
}

// A streaming run queues ten deltas and returns at once: the deltas go out
// before its terminal reply, none is lost to the run's end.
TEST_F(DevPlatformTest, DeltasQueuedJustBeforeTheEndAllArrive) {
  env.set("KAVRO_EE_ENDPOINT", platform->address());
  env.set("KAVRO_JOURNAL_FLUSH_INTERVAL_MS", "200");  // the flush task would come too late
  Worker w = make_worker();
  handler->journal = w.journal_queue();
  RunningWorker run(w, handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  // The EventStream opens beside the dispatch loop; until it is open, deltas
  // take the coordinator stream, which this test does not count.
  ASSERT_FALSE(platform
                   ->call({{"op", "wait_calls"}, {"service", "execution_engine"}, {"method", "EventStream"},
                           {"count", 1}, {"timeout", 10}})
                   .contains("error"));
  for (int i = 0; i < 3; ++i) {
    auto m = dispatch_message(fmt::format("s-{}", i), "deltas:10", "L-s");
    m.mutable_dispatch_component()->set_is_streaming(true);
    platform->send(m);
  }
  ASSERT_TRUE(wait_until([&] { return replies_by_id(0).size() == 3; }));
  auto events = platform->call({{"op", "wait_events"}, {"count", 30}, {"timeout", 10}})["events"];
  std::map<std::string, int> per_run;
  for (const auto& e : events) per_run[e["run_id"].get<std::string>()] += 1;
  EXPECT_EQ(per_run, (std::map<std::string, int>{{"s-0", 10}, {"s-1", 10}, {"s-2", 10}}));
  run.shutdown();
  ASSERT_TRUE(run.join());
}


// A coordinator that sends far more than the limit: past the backlog's cap
// the loop stops reading until the pool has taken more, and every dispatch is
// still run and answered.
TEST_F(DevPlatformTest, FloodPastTheBacklogIsReadAsRoomAppears) {
  env.set("KAVRO_MAX_CONCURRENCY", "1");
  RunningWorker run(make_worker(), handler);
  ASSERT_FALSE(platform->wait_streams(1, true).contains("error"));
  platform->call({{"op", "dispatch_many"}, {"count", 1500}, {"prefix", "f-"}, {"input_data", "sleep:1"}});
  auto n = platform->call({{"op", "wait_responses"}, {"count", 1500}, {"within", 60}}, std::chrono::seconds(90));
  EXPECT_EQ(n["responses"], 1500) << n.dump();
  run.shutdown();
  ASSERT_TRUE(run.join());
}

}  // namespace
}  // namespace kavro::worker
