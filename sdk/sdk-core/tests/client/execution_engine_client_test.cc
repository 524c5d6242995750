// The execution-engine client against the development platform: the event
// stream's life (open while any sender lives, ended by the last one, or by
// the engine), checkpoints under the caller's deadline, journal batches.
#include "client/execution_engine_client.h"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/devplatform_process.h"

namespace kavro::client {
namespace {

using testing::ClientLogScope;
using testing::DevPlatformProcess;
using testing::run;
using ::testing::HasSubstr;

// Each test judges the client from two sides: what the platform recorded, fetched with command()
// and calls(), and what the client logged, captured by a ClientLogScope. The scope is created
// before the stream so that the stream's first messages are captured too. Events go in through the
// sender that create_ee_event_stream() returns and travel in the background, so tests wait for a
// log line or for wait_events before they compare totals. Calls with a single answer are driven to
// their result by run().
api::v1::EventStreamMessage event(const std::string& run_id) {
  api::v1::EventStreamMessage m;
  m.set_run_id(run_id);
  m.set_event_type("message.delta");
  m.set_event_data("{}");
  m.set_worker_id("w1");
  return m;
}

// Bounded wait for a sender to see its queue closed.
bool sends_fail(rt::Sender<api::v1::EventStreamMessage>& tx) {
  // At most 500 tries with 10 ms between them, so about 5 s of sleeping. A try that succeeds
  // really queues an event with run id "late", so callers check their received counts before
  // calling this.
  for (int i = 0; i < 500; ++i) {
    if (!tx.blocking_send(event("late"))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so each has its own platform object and can
// expect exact totals, such as one EventStream call.
class ExecutionEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = run(ExecutionEngineServiceClient::connect(platform.address()));
    // A fatal failure here returns before the dereference below and keeps the test body from
    // running with an unconnected client.
    ASSERT_TRUE(c.has_value()) << c.error().text;
    client = std::move(*c);
  }
  DevPlatformProcess platform;
  // Declared after the platform, so it is destroyed first, while the platform object still exists.
  ExecutionEngineServiceClient client;
};

TEST_F(ExecutionEngineTest, EventStreamEndsWhenTheLastSenderGoes) {
  ClientLogScope log;
  // Held in an optional so that reset() can destroy each sender at a chosen point instead of at
  // the end of the scope.
  std::optional<rt::Sender<api::v1::EventStreamMessage>> first(create_ee_event_stream(client, "w1"));
  EXPECT_EQ(log->find(log::Level::Debug, "EE EventStream opened for worker w1").size(), 1u);
  // Copying adds a second sender to the same stream; it does not open another, as the single
  // recorded call at the end confirms.
  std::optional<rt::Sender<api::v1::EventStreamMessage>> second(*first);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first->blocking_send(event("r" + std::to_string(i))));
  first.reset();
  // One sender is left: the stream stays open and still carries messages, in order.
  ASSERT_TRUE(second->blocking_send(event("r3")));
  auto events = platform.command({{"op", "wait_events"}, {"count", 4}})["events"];
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(events[i]["run_id"], "r" + std::to_string(i));
  // Checked only after all four events arrived, so a close caused by dropping the first sender
  // would have had time to show.
  EXPECT_TRUE(log->find(log::Level::Debug, "EE EventStream closed").empty());
  second.reset();
  // The 4 is r0 to r2 from the first sender plus r3 from the second.
  ASSERT_TRUE(log->wait_for(log::Level::Debug, "EE EventStream closed: success=true events_received=4"));
  auto calls = platform.calls("execution_engine", "EventStream");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]["metadata"].contains("x-kavro-worker-id"));
}

TEST_F(ExecutionEngineTest, EveryQueuedEventIsWrittenBeforeTheStreamEnds) {
  // More events than the call queues at once, and the last sender dropped
  // at once: the request side ends only after all of them were written.
  ClientLogScope log;
  constexpr int kEvents = 200;
  {
    auto tx = create_ee_event_stream(client, "w1");
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(tx.blocking_send(event("r" + std::to_string(i))));
  }
  ASSERT_TRUE(log->wait_for(log::Level::Debug,
                            fmt::format("EE EventStream closed: success=true events_received={}", kEvents)));
  auto events = platform.command({{"op", "wait_events"}, {"count", kEvents}})["events"];
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(events[i]["run_id"], "r" + std::to_string(i));
}

TEST_F(ExecutionEngineTest, EngineThatRejectsTheStreamMakesLaterSendsFail) {
  ClientLogScope log;
  // Must be configured before the stream is created, since the failure applies to the EventStream
  // call itself.
  platform.configure({{"execution_engine", {{"fail", {{{"code", "UNAVAILABLE"}, {"details", "no streams today"}, {"method", "EventStream"}}}}}}});
  auto tx = create_ee_event_stream(client, "w1");
  ASSERT_TRUE(log->wait_for(log::Level::Debug, "EE EventStream error: "));
  EXPECT_THAT(log->find(log::Level::Debug, "EE EventStream error: ")[0].message, HasSubstr("no streams today"));
  // Polled rather than tried once, so the test does not depend on the queue closing before the
  // error is logged.
  EXPECT_TRUE(sends_fail(tx));
  EXPECT_EQ(platform.calls("execution_engine", "EventStream").size(), 1u) << "the stream is never reopened";
}

TEST_F(ExecutionEngineTest, EngineThatEndsTheStreamEarlyIsAcknowledgedAndLaterSendsFail) {
  ClientLogScope log;
  auto tx = create_ee_event_stream(client, "w1");
  ASSERT_TRUE(tx.blocking_send(event("a")));
  // Waits until "a" has reached the platform; closing the streams sooner could race with it and
  // spoil the count of 1 below.
  platform.command({{"op", "wait_events"}, {"count", 1}});
  platform.command({{"op", "close_event_streams"}});
  ASSERT_TRUE(log->wait_for(log::Level::Debug, "EE EventStream closed: success=true events_received=1"));
  EXPECT_TRUE(sends_fail(tx));
}

TEST_F(ExecutionEngineTest, WriteCheckpointUnderTheCallersDeadline) {
  api::v1::WriteCheckpointRequest req;
  req.set_run_id("run-1");
  req.set_event_type("run.completed");

  // The result is a variant with three outcomes checked here: the response, CheckpointElapsed when
  // the deadline passes, or the grpc::Status of a refusal.
  auto ok = run(client.write_checkpoint_within(req, 5000));
  ASSERT_TRUE(std::holds_alternative<api::v1::WriteCheckpointResponse>(ok));
  EXPECT_TRUE(std::get<api::v1::WriteCheckpointResponse>(ok).success());
  EXPECT_EQ(std::get<api::v1::WriteCheckpointResponse>(ok).sequence_number(), 1);

  // A deadline too far to represent means none.
  auto unbounded = run(client.write_checkpoint_within(req, UINT64_MAX));
  EXPECT_TRUE(std::holds_alternative<api::v1::WriteCheckpointResponse>(unbounded));

  platform.configure({{"execution_engine", {{"delay", 3.0}}}});
  auto start = std::chrono::steady_clock::now();
  auto late = run(client.write_checkpoint_within(req, 200));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(std::holds_alternative<CheckpointElapsed>(late));
  // The bound leaves slack for a slow machine while staying well under the configured delay, so
  // the call must have returned without waiting for the late answer.
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // The delay is put back to 0 together with the failure, so that the refusal is not held up and
  // mistaken for an elapsed deadline.
  platform.configure({{"execution_engine", {{"delay", 0}, {"fail", {{{"code", "FAILED_PRECONDITION"}, {"details", "stale"}, {"method", "WriteCheckpoint"}}}}}}});
  auto refused = run(client.write_checkpoint_within(req, 5000));
  ASSERT_TRUE(std::holds_alternative<grpc::Status>(refused));
  EXPECT_EQ(std::get<grpc::Status>(refused).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(std::get<grpc::Status>(refused).error_message(), "stale");
}

TEST_F(ExecutionEngineTest, JournalBatch) {
  api::v1::WriteJournalEventsBatchRequest req;
  req.add_events()->set_run_id("a");
  req.add_events()->set_run_id("b");
  auto r = run(client.write_journal_events_batch(req));
  ASSERT_TRUE(r.has_value()) << status_text(r.error());
  EXPECT_EQ(r->written_count(), 2);
  EXPECT_EQ(r->errors_size(), 0);
  auto calls = platform.calls("execution_engine", "WriteJournalEventsBatch");
  ASSERT_EQ(calls.size(), 1u);
  // Index 1 must be the second event added, which shows that the batch keeps its order.
  EXPECT_EQ(calls[0]["request"]["events"][1]["run_id"], "b");
}

}  // namespace
}  // namespace kavro::client
