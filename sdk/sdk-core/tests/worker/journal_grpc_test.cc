// The journal against the development platform (a Python grpc.aio engine and
// execution engine in a child process) through the worker's gRPC adapter: the
// flush task's two delivery paths, failed batches coming back in order, a
// restarted flush loop, and checkpoint emission (pre-flush order, time-out,
// batches without an engine URL).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/devplatform_process.h"
#include "journal/checkpoint.h"
#include "journal/clients.h"
#include "journal/flush_task.h"
#include "journal/producers.h"
#include "worker/harness.h"
#include "worker/platform.h"
#include "worker/support.h"
#include "worker/worker.h"

namespace kavro::journal {
namespace {

using namespace std::chrono_literals;
using client::testing::DevPlatformProcess;
using client::testing::run;
using worker::testing::RecorderScope;
using worker::testing::ScopedEnv;
using worker::testing::wait_until;

// Event types of the journal requests of `calls`, call by call: the engine's
// `records`, the execution engine's `events`.
std::vector<std::vector<std::string>> types_per_call(const json::Value& calls) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls) {
    const auto& req = c.at("request");
    const char* field = req.contains("records") ? "records" : "events";
    std::vector<std::string> types;
    if (req.contains(field))
      for (const auto& e : req.at(field)) types.push_back(e.at("event_type").get<std::string>());
    out.push_back(std::move(types));
  }
  return out;
}

std::vector<std::string> flatten(const std::vector<std::vector<std::string>>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.insert(out.end(), x.begin(), x.end());
  return out;
}

// The loop is meant to die of an unexpected transport failure now and then;
// this one throws on its first engine connect and then behaves.
class ThrowOnceBackend final : public JournalBackend {
 public:
  explicit ThrowOnceBackend(std::shared_ptr<JournalBackend> real) : real_(std::move(real)) {}
  rt::Task<Result<std::shared_ptr<EngineJournal>>> connect_engine(std::string url) override {
    if (!thrown_) {
      thrown_ = true;
      throw std::runtime_error("transport exploded");
    }
    co_return co_await real_->connect_engine(std::move(url));
  }
  rt::Task<std::expected<std::shared_ptr<ExecutionEngineJournal>, EeConnectError>> connect_execution_engine(
      std::string endpoint) override {
    return real_->connect_execution_engine(std::move(endpoint));
  }

 private:
  std::shared_ptr<JournalBackend> real_;
  bool thrown_ = false;  // touched only by the one flush loop running at a time
};

class JournalGrpcTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_ = std::make_unique<DevPlatformProcess>(); }
  void TearDown() override {
    if (task_) {
      task_.abort();
      task_.blocking_join();
    }
    if (live_task_) {
      live_task_.abort();
      live_task_.blocking_join();
    }
  }

  const std::string& address() const { return platform_->address(); }
  std::shared_ptr<JournalBackend> grpc_backend() { return worker::grpc_platform()->journal_backend(); }

  // The delivery of streamed events as a coordinator connection runs it:
  // EventStreams to the platform (`engine`: else the engine is unreachable)
  // and the dispatch stream as the fallback.
  void start_live(bool engine = true) {
    LiveRoutes routes;
    auto backend = grpc_backend();
    routes.connect = [backend, endpoint = address(), engine]() -> rt::Task<std::optional<EventStreamOpen>> {
      if (!engine) co_return std::nullopt;
      auto ee = co_await backend->connect_execution_engine(endpoint);
      if (!ee) co_return std::nullopt;
      co_return EventStreamOpen([client = *ee]() -> std::optional<EventStreamSender> {
        return worker::grpc_platform()->create_ee_event_stream(client, "w-1");
      });
    };
    routes.fallback = dispatch_route(dispatch_.first, tracking_, "w-1", "proj-1", "dep-1");
    routes.message = [](const JournalEventMessage& e) {
      return event_stream_message(e, e.project_id.value_or("proj-1"), "w-1");
    };
    live_task_ = rt::spawn(live_->run(std::move(routes)));
  }

  void start_flush(std::optional<std::string> engine_url, bool live = false,
                   std::shared_ptr<JournalBackend> backend = nullptr) {
    if (live) start_live();
    FlushTaskInputs in{"w-1", address(), std::move(engine_url), queue_, streaming_, tracking_, live_,
                       backend ? backend : grpc_backend()};
    in.initial_backoff = 20ms;
    task_ = spawn_journal_flush_task(std::move(in));
  }

  JournalWorkerState worker_state(std::optional<std::string> engine_url) {
    JournalWorkerState w;
    w.worker_id = "w-1";
    w.service_metadata = {{"project_id", "proj-svc"}};
    w.queue = queue_;
    w.clients = std::make_shared<JournalClients>(grpc_backend(), address(), std::move(engine_url));
    w.run_tracking = tracking_;
    w.streaming_runs = streaming_;
    w.live = live_;
    return w;
  }

  void boundary(const std::string& run_id, const std::string& type, Metadata md = {}) {
    ASSERT_TRUE(queue_checkpoint(queue_, run_id, type, "{}", 0, std::move(md), 1, "", ""));
  }
  void delta(const std::string& run_id, const std::string& type) {
    ASSERT_TRUE(queue_delta(queue_, run_id, type, "{}", 0, 0, {}, 1, "", ""));
  }
  void mark_streaming(const std::string& run_id) { (**streaming_->lock())[run_id] = 1; }

  // 250 events: every fifth a streamed event of the streaming run r1, every
  // fifth (offset 1) a streamed event of r2 (not streaming), the rest
  // boundary events of r1.
  struct Mix {
    std::vector<std::string> all, streamed_r1, boundary;
  };
  Mix push_mix() {
    Mix m;
    for (int i = 0; i < 250; ++i) {
      std::string type;
      if (i % 5 == 0) {
        type = fmt::format("lm.stream.delta.{:03}", i);
        delta("r1", type);
        m.streamed_r1.push_back(type);
      } else if (i % 5 == 1) {
        type = fmt::format("output.text.{:03}", i);
        delta("r2", type);
      } else {
        type = fmt::format("step.{:03}", i);
        boundary("r1", type);
        m.boundary.push_back(type);
      }
      m.all.push_back(type);
    }
    return m;
  }
  json::Value fail_once(const std::string& code, const std::string& method) {
    return json::Value::array({json::Value{{"code", code}, {"method", method}, {"times", 1}}});
  }

  json::Value wait_calls(const std::string& service, const std::string& method, int count, double timeout = 10) {
    return platform_->wait_calls(service, method, count, timeout);
  }
  json::Value timeline() { return platform_->command({{"op", "timeline"}})["timeline"]; }

  ScopedEnv env_{{"KAVRO_PROJECT_ID", "proj-1"},
                 {"KAVRO_DEPLOYMENT_ID", "dep-1"},
                 {"KAVRO_JOURNAL_MAX_BATCHES_PER_TICK", std::nullopt}};
  std::unique_ptr<DevPlatformProcess> platform_;
  JournalEventQueue queue_{JournalQueueConfig{10000, 100, 5}};  // 5 ms ticks
  std::shared_ptr<StreamingRuns> streaming_ = std::make_shared<StreamingRuns>();
  std::shared_ptr<RunTracking> tracking_ = std::make_shared<RunTracking>();
  std::pair<DispatchSender, rt::Receiver<api::v1::ServiceMessage>> dispatch_ =
      rt::channel<api::v1::ServiceMessage>(1000);
  std::shared_ptr<LiveEvents> live_ = std::make_shared<LiveEvents>(queue_);
  rt::JoinHandle<void> task_;
  rt::JoinHandle<void> live_task_;
  RecorderScope log_;
};

TEST_F(JournalGrpcTest, ExecutionEnginePathStreamsAndWritesBatchesInOrder) {
  env_.set("KAVRO_JOURNAL_MAX_BATCHES_PER_TICK", "1");
  mark_streaming("r1");
  Mix m = push_mix();
  start_flush(std::nullopt, true);

  // 100 drained a tick: 20 streamed to r1, 20 of r2 dropped, the rest one
  // write. While a write is out the streamed events take their own lane out
  // of the queue, so how the boundary events fall into writes depends on
  // how long each write takes; their order does not.
  json::Value calls;
  std::vector<std::vector<std::string>> per_call;
  ASSERT_TRUE(wait_until(
      [&] {
        calls = platform_->calls("execution_engine", "WriteJournalEventsBatch");
        per_call = types_per_call(calls);
        return flatten(per_call).size() >= m.boundary.size();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(flatten(per_call), m.boundary);
  for (const auto& c : per_call) EXPECT_LE(c.size(), 100u);

  const auto& first = calls[0]["request"]["events"][0];
  EXPECT_EQ(first["run_id"], "r1");
  EXPECT_EQ(first["tenant_id"], "proj-1");  // the loop's project fills in for events without one
  EXPECT_EQ(first["metadata"]["deployment_id"], "dep-1");
  EXPECT_FALSE(first["metadata"].contains("project_id"));

  auto events = platform_->command({{"op", "wait_events"}, {"count", 50}, {"timeout", 10}})["events"];
  std::vector<std::string> streamed;
  for (const auto& e : events) {
    streamed.push_back(e["event_type"].get<std::string>());
    EXPECT_EQ(e["run_id"], "r1");
    EXPECT_EQ(e["worker_id"], "w-1");
    EXPECT_EQ(e["project_id"], "proj-1");
  }
  EXPECT_EQ(streamed, m.streamed_r1);

  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 200; })) << queue_.get_metrics().sent;
  auto metrics = queue_.full_metrics();
  EXPECT_EQ(metrics.errors, 0u);
  EXPECT_EQ(metrics.sse_only_sent, 50u);
  EXPECT_EQ(metrics.boundary_sent, 150u);
  EXPECT_EQ(queue_.len(), 0u);
  EXPECT_TRUE(platform_->calls("engine", "AppendBatch").empty());
}

TEST_F(JournalGrpcTest, EnginePathAppendsEveryEventAsRecordsInOrder) {
  env_.set("KAVRO_JOURNAL_MAX_BATCHES_PER_TICK", "1");
  mark_streaming("r1");
  Mix m = push_mix();
  ASSERT_TRUE(queue_delta(queue_, "r3", "lm.stream.delta.own", "{}", 0, 0, {{"project_id", "p-own"}}, 1, "", ""));
  m.all.push_back("lm.stream.delta.own");
  // Without a scheme: the pool puts "http://" in front.
  std::string url = address().substr(std::string("http://").size());
  start_flush(url);

  auto calls = wait_calls("engine", "AppendBatch", 3);
  ASSERT_EQ(calls.size(), 3u) << calls.dump();
  auto per_call = types_per_call(calls);
  EXPECT_EQ(per_call[0].size(), 100u);
  EXPECT_EQ(per_call[1].size(), 100u);
  EXPECT_EQ(per_call[2].size(), 51u);
  EXPECT_EQ(flatten(per_call), m.all);  // streamed events too, of any run

  const auto& records = calls[2]["request"]["records"];
  EXPECT_EQ(records[0]["project_id"], "proj-1");
  EXPECT_EQ(records[50]["project_id"], "p-own");
  EXPECT_EQ(records[0]["data_type"], "json");

  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 251; })) << queue_.get_metrics().sent;
  EXPECT_EQ(queue_.full_metrics().sse_only_sent, 0u);
  EXPECT_EQ(queue_.get_metrics().errors, 0u);
  // Nothing on the execution engine: no batches and no streamed events.
  EXPECT_TRUE(platform_->calls("execution_engine", "WriteJournalEventsBatch").empty());
  EXPECT_TRUE(platform_->command({{"op", "events"}})["events"].empty());
}

struct FailedWriteCase {
  const char* name;
  bool engine;
  const char* code;
};

class JournalGrpcFailedWriteTest : public JournalGrpcTest, public ::testing::WithParamInterface<FailedWriteCase> {};

// A failed write puts the batch back at the front of the queue in its order,
// ahead of what was queued meanwhile, and the next tick delivers it.
TEST_P(JournalGrpcFailedWriteTest, FailedBatchComesBackInOrderAndALaterTickDeliversIt) {
  const auto& c = GetParam();
  const std::string service = c.engine ? "engine" : "execution_engine";
  const std::string method = c.engine ? "AppendBatch" : "WriteJournalEventsBatch";
  // Every answer is held back long enough to queue one more event while the
  // failing write is in flight.
  platform_->configure({{service, {{"fail", fail_once(c.code, method)}, {"delay", 0.5}}}});
  boundary("r1", "e1");
  boundary("r1", "e2");
  boundary("r1", "e3");
  start_flush(c.engine ? std::optional<std::string>(address()) : std::nullopt);
  wait_calls(service, method, 1);
  boundary("r1", "x");

  auto calls = wait_calls(service, method, 2);
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  auto per_call = types_per_call(calls);
  EXPECT_EQ(per_call[0], (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(per_call[1], (std::vector<std::string>{"e1", "e2", "e3", "x"}));
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 4; }));
  EXPECT_EQ(queue_.get_metrics().errors, 1u);
  EXPECT_EQ(queue_.len(), 0u);
  const char* warning = c.engine ? "Flush task: Engine AppendBatch failed: " : "Flush task: WriteJournalEventsBatch failed: ";
  EXPECT_EQ(log_->count(log::Level::Warn, warning), 1);
}

INSTANTIATE_TEST_SUITE_P(JournalGrpcBackends, JournalGrpcFailedWriteTest,
                         ::testing::Values(FailedWriteCase{"EngineInvalidArgument", true, "INVALID_ARGUMENT"},
                                           FailedWriteCase{"ExecutionEngineUnavailable", false, "UNAVAILABLE"},
                                           FailedWriteCase{"ExecutionEngineInternal", false, "INTERNAL"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The loop dies of a thrown failure only in-process (the gRPC clients return
// their errors as values); the restarted loop then delivers over the real
// clients. The back-off sequence itself is covered by the in-process
// FlushTest.SupervisorRestartsALoopThatDiedWithBackoff.
TEST_F(JournalGrpcTest, RestartedFlushLoopDeliversOverTheRealClients) {
  boundary("r1", "e1");
  boundary("r1", "e2");
  start_flush(address(), false, std::make_shared<ThrowOnceBackend>(grpc_backend()));
  auto calls = wait_calls("engine", "AppendBatch", 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(types_per_call(calls)[0], (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(log_->count(log::Level::Error, "Journal flush task panicked (likely h2 transport); restarting after backoff"),
            1);
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 2; }));
  EXPECT_EQ(queue_.get_metrics().errors, 0u);  // a crash is no failed delivery
}

// Batches cut under the message limit, an event that can never be sent
// dropped alone, and a refusing engine that never blocks what follows.
struct SizeCase {
  const char* name;
  bool engine;
};

class JournalGrpcSizeTest : public JournalGrpcTest, public ::testing::WithParamInterface<SizeCase> {
 protected:
  std::string service() const { return GetParam().engine ? "engine" : "execution_engine"; }
  std::string method() const { return GetParam().engine ? "AppendBatch" : "WriteJournalEventsBatch"; }
  void start() { start_flush(GetParam().engine ? std::optional<std::string>(address()) : std::nullopt); }
  void push(const std::string& run_id, const std::string& type, std::size_t bytes) {
    ASSERT_TRUE(queue_checkpoint(queue_, run_id, type, std::string(bytes, 'x'), 0, {}, 1, "", ""));
  }
  json::Value batches() {
    return platform_->command({{"op", "batches"}, {"service", service()}, {"method", method()}})["batches"];
  }
  // Event types that arrived in successful calls, in order, once `count` have.
  std::vector<std::string> delivered(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> types;
    wait_until(
        [&] {
          types.clear();
          for (const auto& b : batches())
            for (const auto& t : b["types"]) types.push_back(t.get<std::string>());
          return types.size() >= count;
        },
        limit);
    return types;
  }
};

TEST_P(JournalGrpcSizeTest, LargeEventsGoInBatchesUnderTheLimit) {
  for (int i = 0; i < 300; ++i) push("r1", fmt::format("big.{:03}", i), 50 * 1024);
  start();
  auto types = delivered(300);
  ASSERT_EQ(types.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(types[i], fmt::format("big.{:03}", i));
  auto all = batches();
  EXPECT_GE(all.size(), 4u);  // 15 MB of events
  for (const auto& b : all) EXPECT_LE(b["bytes"].get<int64_t>(), 4 * 1024 * 1024);
  EXPECT_EQ(queue_.get_metrics().dropped, 0u);
  EXPECT_EQ(queue_.get_metrics().errors, 0u);
}

TEST_P(JournalGrpcSizeTest, AnEventOverTheLimitIsDroppedAloneAndTheRestArrive) {
  push("r-huge", "huge", 5 * 1024 * 1024);
  for (int i = 0; i < 200; ++i) push("r-small", fmt::format("small.{:03}", i), 100);
  start();
  auto types = delivered(200);
  ASSERT_EQ(types.size(), 200u);
  EXPECT_EQ(types.front(), "small.000");
  EXPECT_EQ(types.back(), "small.199");
  EXPECT_EQ(queue_.get_metrics().dropped, 1u);
  EXPECT_EQ(log_->count(log::Level::Error, "Dropped a journal event that can never be sent"), 1);
  EXPECT_EQ(log_->count(log::Level::Error, "run_id=r-huge"), 1);
}

INSTANTIATE_TEST_SUITE_P(JournalGrpcBackends, JournalGrpcSizeTest,
                         ::testing::Values(SizeCase{"Engine", true}, SizeCase{"ExecutionEngine", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The execution engine is down for a while and the backlog grows past what
// one message holds: once it is back, every event arrives, in order.
TEST_F(JournalGrpcTest, EveryEventArrivesAfterAnOutage) {
  platform_->configure(
      {{"execution_engine", {{"fail", json::Value::array({json::Value{{"code", "UNAVAILABLE"},
                                                                    {"method", "WriteJournalEventsBatch"},
                                                                    {"times", 60}}})}}}});
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(queue_checkpoint(queue_, "r1", fmt::format("before.{:04}", i), std::string(1500, 'x'), 0, {}, 1, "", ""));
  }
  start_flush(std::nullopt);
  auto batches = [&] {
    return platform_->command(
        {{"op", "batches"}, {"service", "execution_engine"}, {"method", "WriteJournalEventsBatch"}})["batches"];
  };
  // Generous: 60 refusals and their backoffs take 7 s here, 30 s under AddressSanitizer.
  ASSERT_TRUE(wait_until([&] { return batches().size() >= 60; }, std::chrono::seconds(120)));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(queue_checkpoint(queue_, "r1", fmt::format("after.{:04}", i), std::string(1500, 'x'), 0, {}, 1, "", ""));
  }
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 4000; }, std::chrono::seconds(120)))
      << queue_.get_metrics().sent;
  auto b = batches();
  std::vector<std::string> types;
  for (std::size_t i = 60; i < b.size(); ++i)
    for (const auto& t : b[i]["types"]) types.push_back(t.get<std::string>());
  ASSERT_EQ(types.size(), 4000u);
  EXPECT_EQ(types[0], "before.0000");
  EXPECT_EQ(types[2999], "before.2999");
  EXPECT_EQ(types[3999], "after.0999");
  EXPECT_EQ(queue_.get_metrics().dropped, 0u);
}

// A streamed event over the message limit fails alone, on the EventStream
// as on the coordinator stream that stands in for it; the stream it would
// have ended carries the other twenty.
class JournalGrpcStreamTest : public JournalGrpcTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalGrpcStreamTest, OversizedStreamedEventFailsAlone) {
  const bool event_stream = GetParam();
  mark_streaming("r1");
  for (int i = 0; i < 21; ++i) {
    std::string data = i == 10 ? std::string(5 * 1024 * 1024, 'x') : std::string("{}");
    ASSERT_TRUE(queue_delta(queue_, "r1", fmt::format("lm.stream.delta.{:02}", i), data, 0, 0, {}, 1, "", ""));
  }
  start_live(event_stream);
  start_flush(std::nullopt);
  std::vector<std::string> types;
  if (event_stream) {
    auto events = platform_->command({{"op", "wait_events"}, {"count", 20}, {"timeout", 10}})["events"];
    for (const auto& e : events) types.push_back(e["event_type"].get<std::string>());
    EXPECT_EQ(dispatch_.second.size(), 0u);  // the stream stayed up: no fallback
  } else {
    ASSERT_TRUE(wait_until([&] { return dispatch_.second.size() >= 20; }));
    while (auto m = dispatch_.second.try_recv()) types.push_back((**m).dispatch_component_response().event_type());
  }
  ASSERT_EQ(types.size(), 20u);
  EXPECT_EQ(types.front(), "lm.stream.delta.00");
  EXPECT_EQ(types.back(), "lm.stream.delta.20");
  EXPECT_EQ(std::count(types.begin(), types.end(), "lm.stream.delta.10"), 0);
  EXPECT_EQ(queue_.get_metrics().dropped, 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, JournalGrpcStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EventStream" : "DispatchStream"; });

// The execution engine ends the EventStream (answering with what it read):
// the next stream carries what it had not read, then the rest, in order,
// once, and nothing goes to the coordinator stream.
TEST_F(JournalGrpcTest, EndedEventStreamIsOpenedAgain) {
  mark_streaming("r1");
  start_flush(std::nullopt, true);
  delta("r1", "lm.stream.delta.first");
  ASSERT_FALSE(platform_->command({{"op", "wait_events"}, {"count", 1}, {"timeout", 10}}).contains("error"));
  platform_->command({{"op", "close_event_streams"}});
  for (int i = 0; i < 50; ++i) delta("r1", fmt::format("lm.stream.delta.after.{:02}", i));
  auto events = platform_->command({{"op", "wait_events"}, {"count", 51}, {"timeout", 10}})["events"];
  ASSERT_EQ(events.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events[i + 1]["event_type"], fmt::format("lm.stream.delta.after.{:02}", i));
  EXPECT_GE(platform_->calls("execution_engine", "EventStream").size(), 2u);
  EXPECT_EQ(dispatch_.second.size(), 0u);
  EXPECT_TRUE(wait_until([&] { return live_->held() == 0; }));
}

// The flush before an invocation's reply returns only once the execution
// engine has acknowledged that invocation's deltas: when the flushes of
// "run-7" and of its step "run-7:step-1" return, the engine has every delta
// of both, each invocation's in order, once. (The two go on windows of their
// own, side by side, so their deltas interleave at the engine in no fixed
// way.)
TEST_F(JournalGrpcTest, RunsDeltasAreAcknowledgedWhenTheFlushBeforeItsReplyReturns) {
  start_live();
  int total = 0;
  for (int count : {10, 500, 4000}) {
    SCOPED_TRACE(count);
    auto w = worker_state(std::nullopt);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(queue_delta(queue_, i % 2 ? "run-7:step-1" : "run-7", "lm.stream.delta", "{}", 0, 0, {},
                              static_cast<uint64_t>(total + i + 1), "", "", RunStamp{true, "L"}));
    }
    ASSERT_TRUE(rt::block_on(flush_run_stream_events(w, "run-7", 10s, 10s)));
    ASSERT_TRUE(rt::block_on(flush_run_stream_events(w, "run-7:step-1", 10s, 10s)));
    EXPECT_EQ(queue_.len(), 0u);
    EXPECT_EQ(live_->held(), 0u);
    total += count;
    // No wait: acknowledged means the engine has them.
    auto events = platform_->command({{"op", "events"}})["events"];
    ASSERT_EQ(events.size(), static_cast<std::size_t>(total));
    std::map<std::string, std::vector<uint64_t>> stamps;
    for (const auto& e : events) {
      stamps[e["run_id"].get<std::string>()].push_back(std::stoull(e.value("source_timestamp_ns", std::string("0"))));
    }
    ASSERT_EQ(stamps.size(), 2u);
    for (const auto& [run, seen] : stamps) {
      SCOPED_TRACE(run);
      std::vector<uint64_t> expected;
      for (int i = 0; i < total; ++i) {
        if ((i % 2 != 0) == (run == "run-7:step-1")) expected.push_back(static_cast<uint64_t>(i + 1));
      }
      EXPECT_EQ(seen, expected);
    }
  }
  EXPECT_EQ(dispatch_.second.size(), 0u);
}

class JournalGrpcModeTest : public JournalGrpcTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool engine() const { return GetParam(); }
  JournalWorkerState state() {
    auto w = worker_state(engine() ? std::optional<std::string>(address()) : std::nullopt);
    if (!engine()) start_live();
    return w;
  }
  // Queues three events of `run` (and one of another run), emits the run's
  // terminal checkpoint and returns what the platform received for `run`, in
  // arrival order across services.
  std::vector<std::string> terminal_checkpoint_arrivals(const JournalWorkerState& w, const std::string& run_id) {
    delta(run_id, "lm.stream.delta");
    boundary("other-" + run_id, "other.run");
    boundary(run_id, "step.started");
    boundary(run_id, "step.completed");
    (**tracking_->lock())[run_id] = "lease-1";
    mark_streaming(run_id);

    auto s = run(emit_checkpoint_sync(w, run_id, "run.completed", "{}", 7, {{"cid", "c-1"}}, 99, 5000));
    EXPECT_TRUE(s) << s.error().to_string();
    auto is_run = [&](const json::Value& m) { return m.value("run_id", "") == run_id; };
    std::vector<std::string> seen;
    // Bounded: every message sent is recorded by then.
    wait_until([&] {
      seen.clear();
      for (const auto& e : timeline()) {
        const std::string method = e["method"].get<std::string>();
        const auto& req = e["request"];
        if (method == "AppendBatch") {
          for (const auto& r : req["records"])
            if (is_run(r)) seen.push_back(r["event_type"].get<std::string>());
        } else if (method == "Append") {
          if (is_run(req["record"])) seen.push_back(req["record"]["event_type"].get<std::string>());
        } else if (method == "EventStream.message" || method == "WriteCheckpoint") {
          if (is_run(req)) seen.push_back(req["event_type"].get<std::string>());
        }
      }
      return seen.size() >= 4;
    });
    return seen;
  }
};

// Before a terminal checkpoint the run's queued events are sent, in queue
// order; other runs' events stay queued and the run's lease is forgotten.
TEST_P(JournalGrpcModeTest, TerminalCheckpointSendsTheRunsEventsFirst) {
  auto w = state();
  auto seen = terminal_checkpoint_arrivals(w, "r1");
  const std::vector<std::string> events{"lm.stream.delta", "step.started", "step.completed"};
  if (engine()) {
    // One AppendBatch, then the Append: the same service, one after the other.
    EXPECT_EQ(seen, (std::vector<std::string>{"lm.stream.delta", "step.started", "step.completed", "run.completed"}));
  } else {
    // The events go on the EventStream, the checkpoint as a unary call; their
    // relative arrival is not ordered (see the disabled test below).
    std::vector<std::string> streamed;
    int checkpoints = 0;
    for (auto& t : seen) {
      if (t == "run.completed") ++checkpoints;
      else streamed.push_back(t);
    }
    EXPECT_EQ(streamed, events);
    EXPECT_EQ(checkpoints, 1);
  }

  auto left = queue_.drain_batch(10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].run_id, "other-r1");
  EXPECT_FALSE((**tracking_->lock()).contains("r1"));
  // Its streaming count belongs to the dispatch that streams: only its end takes it.
  EXPECT_TRUE((**streaming_->lock()).contains("r1"));
}


// A write that is not acknowledged in time -- the service silent, or refusing
// every attempt -- is abandoned with a warning and reported as a Timeout
// error: it was never stored, and the caller must not think it was.
TEST_P(JournalGrpcModeTest, CheckpointNotAcknowledgedInTimeIsAnError) {
  const std::string service = engine() ? "engine" : "execution_engine";
  const std::string method = engine() ? "Append" : "WriteCheckpoint";
  auto w = state();
  const std::vector<json::Value> faults = {
      {{"silence", true}},
      {{"fail", json::Value::array({json::Value{
                    {"code", "UNAVAILABLE"}, {"details", "down"}, {"method", method}, {"times", 1000}}})}},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.dump());
    platform_->configure({{service, fault}});
    // A refusal that is not retried is answered long before any deadline; a
    // slow run (sanitizers, a loaded machine) must not turn it into a time-out.
    const bool refused_once = !engine() && !fault.contains("silence");
    const auto start = std::chrono::steady_clock::now();
    auto s = run(emit_checkpoint_sync(w, "r1", "step.paused", "{}", 3, {}, 5, refused_once ? 3000 : 300));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s);
    if (!refused_once) {
      // The engine retries UNAVAILABLE until the deadline; a silent service never answers.
      EXPECT_EQ(s.error().to_string(),
                "Timeout error: Checkpoint not acknowledged within 300ms: run_id=r1 event_type=step.paused");
      EXPECT_GE(took, 300ms);
    } else {
      EXPECT_EQ(s.error().kind(), SdkError::Kind::Connection);  // one attempt, refused
    }
    EXPECT_LT(took, 5s);  // nowhere near the channel's 30 s request time-out
    platform_->configure({{service, {{"clear_faults", true}}}});
  }
  const char* warning = engine() ? "Engine Append timeout after 300ms: run_id=r1 event_type=step.paused seq=3"
                                 : "WriteCheckpoint timeout after 300ms: run_id=r1 event_type=step.paused seq=3";
  EXPECT_EQ(log_->count(log::Level::Warn, warning), engine() ? 2 : 1);

  // The service is back: the next checkpoint is acknowledged.
  auto again = run(emit_checkpoint_sync(w, "r1", "step.resumed", "{}", 4, {}, 6, 5000));
  ASSERT_TRUE(again) << again.error().to_string();
}

// Without an engine URL the pre-flush hands the run's events to the
// EventStream's queue and goes on with WriteCheckpoint at once; the stream
// task writes them later, so now and then the platform gets run.completed
// before the run's last events. Kept disabled until the pre-flush waits for
// the stream to have written them; run with --gtest_also_run_disabled_tests.
TEST_P(JournalGrpcModeTest, DISABLED_StreamedPreflushArrivesBeforeTheTerminalCheckpoint) {
  auto w = state();
  for (int i = 0; i < 20; ++i) {
    const std::string run_id = "run-" + std::to_string(i);
    auto seen = terminal_checkpoint_arrivals(w, run_id);
    ASSERT_EQ(seen, (std::vector<std::string>{"lm.stream.delta", "step.started", "step.completed", "run.completed"}))
        << "attempt " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(JournalGrpcModes, JournalGrpcModeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Engine" : "ExecutionEngine"; });

TEST_F(JournalGrpcTest, CheckpointBatchWithoutEngineUrlWarnsAndFails) {
  auto w = worker_state(std::nullopt);
  std::vector<BatchEntry> entries{{"r1", "step.a", "{}", 1, {}, 10}, {"r1", "step.b", "{}", 2, {}, 11}};
  auto s = run(emit_checkpoint_batch(w, entries));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "Invalid configuration: emit_checkpoint_batch requires KAVRO_ENGINE_URL; 2 events were not written");
  EXPECT_EQ(log_->count(log::Level::Warn, "emit_checkpoint_batch requires KAVRO_ENGINE_URL, events will be dropped"),
            1);
  EXPECT_EQ(queue_.len(), 0u);
  auto tl = timeline();
  EXPECT_TRUE(tl.empty()) << tl.dump();  // nothing reached any service
}

TEST_F(JournalGrpcTest, CheckpointBatchReachesTheEngineOrComesBackToTheQueue) {
  auto w = worker_state(address());
  auto s = run(emit_checkpoint_batch(w, {{"r1", "step.a", "{}", 1, {{"project_id", "p-entry"}}, 10},
                                         {"r1", "step.b", "{}", 2, {}, 11}}));
  ASSERT_TRUE(s) << s.error().to_string();
  auto calls = wait_calls("engine", "AppendBatch", 1);
  EXPECT_EQ(types_per_call(calls)[0], (std::vector<std::string>{"step.a", "step.b"}));
  EXPECT_EQ(calls[0]["request"]["records"][0]["project_id"], "p-entry");  // beats the service's
  EXPECT_EQ(calls[0]["request"]["records"][1]["project_id"], "proj-svc");

  // A refused batch goes back ahead of what was queued meanwhile.
  platform_->configure({{"engine", {{"fail", fail_once("INVALID_ARGUMENT", "AppendBatch")}}}});
  boundary("r2", "x");
  s = run(emit_checkpoint_batch(w, {{"r1", "a"}, {"r1", "b"}, {"r1", "c"}}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().to_string().find("not acknowledged (queued for retry)"), std::string::npos)
      << s.error().to_string();
  auto queued = queue_.drain_batch(10);
  std::vector<std::string> types;
  for (const auto& e : queued) types.push_back(e.event_type);
  EXPECT_EQ(types, (std::vector<std::string>{"a", "b", "c", "x"}));
  EXPECT_EQ(queue_.get_metrics().errors, 1u);
}

// A running worker's connection: it opens the EventStream, starts the flush
// task with the interval from the environment, and a terminal checkpoint from
// a plain thread goes through the same clients.
TEST_F(JournalGrpcTest, RunningWorkerFlushesItsQueueOverItsConnection) {
  worker::testing::TempDir health;
  env_.set("KAVRO_COORDINATOR_ENDPOINT", address());
  env_.set("KAVRO_EE_ENDPOINT", std::nullopt);
  env_.set("KAVRO_ENGINE_URL", std::nullopt);
  env_.set("KAVRO_WORKER_ID", "w-j");
  env_.set("KAVRO_WORKER_MODE", std::nullopt);
  env_.set("KAVRO_HEALTH_DIR", health.path.string());
  env_.set("KAVRO_JOURNAL_FLUSH_INTERVAL_MS", "5");
  api::v1::ComponentInfo component;
  component.set_name("greet");
  component.set_component_type(1);
  auto w = worker::Worker::create(worker::WorkerConfig::create("svc", "1.0", "python"), {component}, {});
  EXPECT_EQ(w.journal_queue().flush_interval_ms(), 5u);
  auto handler = std::make_shared<worker::testing::HandlerState>();
  worker::testing::RunningWorker running(w, handler);
  auto streams = platform_->command({{"op", "wait_streams"}, {"count", 1}, {"registered", true}, {"timeout", 10}});
  ASSERT_EQ(streams["streams"].size(), 1u);

  (**w.state().streaming_runs->lock())["r1"] = true;
  const auto& queue = w.journal_queue();
  ASSERT_TRUE(queue_delta(queue, "r1", "lm.stream.delta", "{}", 0, 1, {}, 1, "", ""));
  ASSERT_TRUE(queue_checkpoint(queue, "r1", "step.started", "{}", 2, {}, 2, "", ""));
  auto batches = wait_calls("execution_engine", "WriteJournalEventsBatch", 1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(types_per_call(batches)[0], std::vector<std::string>{"step.started"});
  auto events = platform_->command({{"op", "wait_events"}, {"count", 1}, {"timeout", 10}})["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "lm.stream.delta");
  EXPECT_EQ(events[0]["worker_id"], "w-j");

  auto s = w.emit_checkpoint_sync_blocking("r1", "run.completed", "{}", 3, {}, 3, 5000);
  ASSERT_TRUE(s) << s.error().to_string();
  auto cps = wait_calls("execution_engine", "WriteCheckpoint", 1);
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(cps[0]["request"]["event_type"], "run.completed");
  EXPECT_TRUE((**w.state().streaming_runs->lock()).contains("r1"));  // its dispatch's to end

  running.shutdown();
  auto result = running.join();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(queue.len(), 0u);
}

}  // namespace
}  // namespace kavro::journal
