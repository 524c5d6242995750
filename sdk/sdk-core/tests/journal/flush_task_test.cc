/*
 * Checks the background task that moves queued journal events to the backend, and the delivery
 * step it uses when there is no engine URL. With a URL, drained events go out as append batches;
 * without one, ExecutionEngineDelivery writes boundary events in batches and hands the events of
 * streaming runs to the live delivery. What could not be delivered returns to the front of the
 * queue for a later tick. FlushTest runs the real task and waits on the queue's metrics,
 * DeliveryTest pushes single batches through by hand, and RefusalTest covers batches that one
 * event makes unacceptable.
 */
#include "journal/flush_task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal/ee_delivery.h"
#include "journal/held_events.h"
#include "journal/test_support.h"

namespace kavro::journal {
namespace {

using namespace std::chrono_literals;
using testing::event;
using testing::FakeBackend;
using testing::RecorderGuard;
using testing::ScopedEnv;
using testing::types_of;
using testing::wait_until;

// Flattens the records of several calls into one list, so a test can check the overall order
// without depending on how the ticks split the events into batches.
std::vector<std::string> record_types(const std::vector<FakeBackend::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    for (const auto& r : c.records) out.push_back(r.event_type());
  return out;
}

std::vector<std::string> batch_types(const FakeBackend::Call& c) {
  std::vector<std::string> out;
  for (const auto& e : c.batch.events()) out.push_back(e.event_type());
  return out;
}

// Events pushed before start are already waiting when the loop first drains. Later steps
// synchronise by polling metrics, since the loop runs on its own.
class FlushTest : public ::testing::Test {
 protected:
  // Also runs when an assertion has ended the test early with the loop still going. The abort must
  // come before the join, because the loop does not end by itself.
  void TearDown() override {
    if (task_) {
      task_.abort();
      task_.blocking_join();
    }
  }

  // The 5ms is the first restart delay; the supervisor test sees it double to 10 and 20, so
  // changing it changes that expected list.
  FlushTaskInputs inputs(std::optional<std::string> engine_url) {
    return FlushTaskInputs{"worker-1", "ee:1", engine_url, queue_, streaming_, tracking_, live_, backend_, 5ms, 40ms};
  }
  void start(std::optional<std::string> engine_url) { task_ = spawn_journal_flush_task(inputs(engine_url)); }
  void push(std::initializer_list<const char*> types, const char* run = "r") {
    // A failed ASSERT leaves only this helper, not the test that called it.
    for (auto t : types) ASSERT_TRUE(queue_.push(event(run, t)));
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  JournalEventQueue queue_{JournalQueueConfig{1000, 100, 2}};  // 2 ms ticks
  std::shared_ptr<StreamingRuns> streaming_ = std::make_shared<StreamingRuns>();
  std::shared_ptr<RunTracking> tracking_ = std::make_shared<RunTracking>();
  std::pair<DispatchSender, rt::Receiver<api::v1::ServiceMessage>> dispatch_ =
      rt::channel<api::v1::ServiceMessage>(1000);
  DispatchSender& dispatch_tx_ = dispatch_.first;
  // Built from queue_, which must therefore be declared earlier, as members are initialised in
  // declaration order.
  std::shared_ptr<LiveEvents> live_ = std::make_shared<LiveEvents>(queue_);
  rt::JoinHandle<void> task_;
};

TEST_F(FlushTest, EnginePathDeliversBatchesInOrder) {
  // Set before the loop starts, so that events queued without a project go out under p9.
  ScopedEnv project("KAVRO_PROJECT_ID", "p9");
  push({"e0", "lm.stream.delta", "e2"});
  start("engine:9000");
  // Waiting here forces the next two events into a later batch, so the single connection counted
  // at the end has served more than one append.
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 3; }));
  push({"e3", "e4"});
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 5; }));
  auto calls = backend_->calls("append_batch");
  EXPECT_EQ(record_types(calls), (std::vector<std::string>{"e0", "lm.stream.delta", "e2", "e3", "e4"}));
  EXPECT_EQ(calls[0].records[0].project_id(), "p9");  // the loop's default project
  EXPECT_EQ(queue_.full_metrics().sse_only_sent, 0u);  // the engine path counts every event as boundary
  EXPECT_EQ(backend_->engine_connects, 1);
}

TEST_F(FlushTest, FailedAppendGoesBackInOrderAndALaterTickDeliversIt) {
  RecorderGuard rec;
  backend_->fail_append_batch = 1;
  // A producer pushes while the failing append is in flight.
  backend_->on_failed_append_batch = [this] { (void)queue_.push(event("r", "x")); };
  push({"e1", "e2", "e3"});
  start("engine:9000");
  // Four are the three original events and the x pushed during the failure.
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 4; }));
  auto failed = backend_->calls("append_batch", true);
  ASSERT_GE(failed.size(), 2u);
  EXPECT_TRUE(failed[0].failed);
  EXPECT_EQ(record_types({backend_->calls("append_batch")}),
            (std::vector<std::string>{"e1", "e2", "e3", "x"}));  // re-queued ahead of x
  EXPECT_EQ(queue_.get_metrics().errors, 1u);
  EXPECT_EQ(backend_->engine_connects, 2);  // the failed pool was dropped
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "Flush task: Engine AppendBatch failed: "), 1);
}

// A refused connection is met while the loop already holds drained events, so they have to go back
// in order before the next tick tries again.
TEST_F(FlushTest, FailedEngineConnectRequeuesAndRetries) {
  backend_->fail_engine_connect = 2;
  push({"e1", "e2"});
  start("engine:9000");
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 2; }));
  EXPECT_EQ(record_types(backend_->calls("append_batch")), (std::vector<std::string>{"e1", "e2"}));
  // One error for each failed attempt, although each attempt held two events.
  EXPECT_EQ(queue_.get_metrics().errors, 2u);
}

TEST_F(FlushTest, SupervisorRestartsALoopThatDiedWithBackoff) {
  RecorderGuard rec;
  // Throws instead of returning an error, which ends the loop itself; only the supervisor can
  // bring it back. Three throws mean three restarts before the events get through.
  backend_->throw_on_engine_connect = 3;
  push({"e1", "e2"});
  start("engine:9000");
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 2; }));
  // The events the dying loops held went back to the queue each time: sent once, in order.
  EXPECT_EQ(record_types(backend_->calls("append_batch")), (std::vector<std::string>{"e1", "e2"}));
  std::vector<std::string> backoffs;
  for (const auto& e : rec->events()) {
    if (e.message != "Journal flush task panicked (likely h2 transport); restarting after backoff") continue;
    EXPECT_EQ(e.level, log::Level::Error);
    EXPECT_EQ(e.target, "kavro_sdk_core::worker");
    for (const auto& f : e.fields) {
      if (f.key == "backoff_ms") backoffs.push_back(f.value);
      if (f.key == "worker_id") {
        EXPECT_EQ(f.value, "worker-1");
      }
      if (f.key == "error") {
        EXPECT_EQ(f.value, "h2 stream reset");
      }
    }
  }
  // The delay starts at 5 ms and doubles with each death in a row: 5, 10, 20. The fourth loop
  // connects, so no further delay is logged.
  EXPECT_EQ(backoffs, (std::vector<std::string>{"5", "10", "20"}));
}

TEST_F(FlushTest, StoppingTheSupervisorStopsTheLoopAndReturnsHeldEvents) {
  // The append never completes, which keeps both events in the loop's hands when the task is
  // stopped.
  backend_->hang_append_batch = true;
  push({"e1", "e2"});
  start("engine:9000");
  // An empty queue together with a made connection means that the events were drained and the loop
  // has got past connecting.
  ASSERT_TRUE(wait_until([&] { return queue_.len() == 0 && backend_->engine_connects == 1; }));
  task_.abort();
  task_.blocking_join();
  // The return of the events is polled for instead of being assumed complete as soon as the
  // supervisor has been joined.
  ASSERT_TRUE(wait_until([&] { return queue_.len() == 2; }));
  EXPECT_EQ(types_of(queue_.drain_batch(10)), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(backend_->count("append_batch", true), 0u);
}

TEST_F(FlushTest, ExecutionEnginePathWritesBoundaryEventsAndRetriesAFailedWrite) {
  backend_->fail_write_batch = 1;
  push({"b1", "lm.stream.delta", "b2"});  // run r is not streaming: the delta is not sent
  start(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 2; }));
  auto writes = backend_->calls("write_batch", true);
  // Both attempts carry the same two events in the same order: the first failed as a whole and was
  // repeated as a whole, over a new connection.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(batch_types(writes[0]), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(batch_types(writes[1]), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(queue_.get_metrics().errors, 1u);
  EXPECT_EQ(backend_->ee_connects, 2);
  EXPECT_EQ(queue_.len(), 0u);
}

// The execution-engine delivery, one batch at a time.
class DeliveryTest : public FlushTest {
 protected:
  // The values p1 and d1 reappear on the written events as tenant_id and as the deployment_id
  // metadata.
  ExecutionEngineDelivery delivery() {
    return ExecutionEngineDelivery(
        EeDeliverySettings{"p1", "d1", "worker-1", "ee:1", queue_, streaming_, tracking_, live_, backend_});
  }
  void deliver(ExecutionEngineDelivery& d, std::vector<JournalEventMessage> events) {
    // The lambda captures nothing and takes its inputs as parameters, so the queue handle and the
    // events live in the coroutine's own frame across suspensions. Only the delivery is a
    // reference, and it outlives block_on.
    auto done = rt::block_on([](ExecutionEngineDelivery& d, JournalEventQueue q,
                                std::vector<JournalEventMessage> events) -> rt::Task<void> {
      // Lives inside the coroutine, so it is gone when block_on returns, and the tests can then
      // look at the queue in its settled state.
      HeldEvents held(q, std::move(events));
      co_await d.deliver(held);
    }(d, queue_, std::move(events)));
    ASSERT_TRUE(done.has_value());
  }
  // Marks a run as streaming, which decides whether its deltas are handed to the live delivery or
  // dropped.
  void streaming(const std::string& run) { (**streaming_->lock())[run] = 1; }
};

TEST_F(DeliveryTest, MixedBatchRoutesEachKind) {
  RecorderGuard rec;
  streaming("A");
  auto d = delivery();
  // The kinds are interleaved on purpose: b1 and b2 must end up in one write, in order, although
  // C's delta stands between them.
  deliver(d, {event("A", "lm.stream.delta", "a"), event("B", "b1"), event("C", "lm.stream.delta", "c"),
              event("B", "b2")});
  EXPECT_EQ(live_->held(), 1u);  // A's delta is held until acknowledged; C's dropped (not streaming)
  auto writes = backend_->calls("write_batch");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(batch_types(writes[0]), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(writes[0].batch.events(0).tenant_id(), "p1");
  EXPECT_EQ(writes[0].batch.events(0).metadata().at("deployment_id"), "d1");
  auto m = queue_.full_metrics();
  // Only the two written events count as sent; A's delta has merely been handed over and still
  // awaits its acknowledgement.
  EXPECT_EQ(m.sent, 2u);
  EXPECT_EQ(m.boundary_sent, 2u);
  // The total of 3 is 2 boundary events plus 1 handed over. C's dropped delta appears in none of
  // the figures.
  EXPECT_EQ(rec->count_prefix(log::Level::Debug,
                              "Flushed 3 journal events (boundary=2, sse_only=1 handed over, queue_size=0)"),
            1);
  EXPECT_EQ(queue_.len(), 0u);
}

TEST_F(DeliveryTest, NonStreamingStreamingOnlyEventsAreNotSent) {
  RecorderGuard rec;
  auto d = delivery();
  // The type log is treated like a delta here: with run C not streaming, neither event is written
  // or held.
  deliver(d, {event("C", "lm.stream.delta"), event("C", "log")});
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_EQ(live_->held(), 0u);
  EXPECT_EQ(queue_.full_metrics().sent, 0u);
  EXPECT_EQ(rec->count_prefix(log::Level::Debug, "Flushed"), 0);
}

TEST_F(DeliveryTest, FailedWriteRequeuesBoundaryEventsAndCountsStreamedOnes) {
  streaming("A");
  backend_->fail_write_batch = 1;
  auto d = delivery();
  deliver(d, {event("A", "output.1"), event("B", "b1"), event("A", "output.2"), event("B", "b2")});
  // Only the boundary events return. The output events of A already belong to the live delivery,
  // and queueing them again would deliver them twice.
  EXPECT_EQ(types_of(queue_.drain_batch(10)), (std::vector<std::string>{"b1", "b2"}));
  auto m = queue_.full_metrics();
  EXPECT_EQ(m.errors, 1u);
  EXPECT_EQ(m.sent, 0u);
  EXPECT_EQ(live_->held(), 2u);
  // The client that failed is let go, so the next batch connects afresh.
  EXPECT_FALSE(d.has_client());
}

TEST_F(DeliveryTest, InvalidEndpointRequeuesOnEveryBatch) {
  RecorderGuard rec;
  backend_->ee_endpoint_invalid = true;
  auto d = delivery();
  // The same delivery object is used twice, to show that a bad endpoint is reported and its events
  // put back each time, not just the first. Draining in between leaves the queue empty for the
  // second round.
  for (int i = 0; i < 2; ++i) {
    deliver(d, {event("B", "b1"), event("B", "b2")});
    EXPECT_EQ(types_of(queue_.drain_batch(10)), (std::vector<std::string>{"b1", "b2"}));
  }
  EXPECT_EQ(rec->count_prefix(log::Level::Error, "Flush task: invalid EE endpoint ee:1: invalid uri character"), 2);
  EXPECT_EQ(queue_.get_metrics().errors, 2u);
}

TEST_F(DeliveryTest, PerEventErrorsAreLoggedNotRequeued) {
  // A response listing per-event errors: only written_count counts.
  class PartialEe : public ExecutionEngineJournal {
   public:
    rt::Task<Result<api::v1::WriteJournalEventsBatchResponse>> write_journal_events_batch(
        api::v1::WriteJournalEventsBatchRequest) override {
      api::v1::WriteJournalEventsBatchResponse r;
      // Four events go in, three are reported as written, and index 1, the second event, is listed
      // with an error.
      r.set_written_count(3);
      auto* e = r.add_errors();
      e->set_index(1);
      e->set_error_message("bad");
      co_return r;
    }
    // Needed only to complete the interface; the delivery under test makes batch writes.
    rt::Task<Result<api::v1::WriteCheckpointResponse>> write_checkpoint(api::v1::WriteCheckpointRequest) override {
      co_return api::v1::WriteCheckpointResponse{};
    }
  };
  class PartialBackend : public JournalBackend {
   public:
    rt::Task<Result<std::shared_ptr<EngineJournal>>> connect_engine(std::string) override {
      co_return fail(SdkError::Internal("unused"));
    }
    rt::Task<std::expected<std::shared_ptr<ExecutionEngineJournal>, EeConnectError>> connect_execution_engine(
        std::string) override {
      co_return std::make_shared<PartialEe>();
    }
  };
  RecorderGuard rec;
  ExecutionEngineDelivery d(
      EeDeliverySettings{"", "", "w", "ee:1", queue_, streaming_, tracking_, live_, std::make_shared<PartialBackend>()});
  deliver(d, {event("B", "1"), event("B", "2"), event("B", "3"), event("B", "4")});
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "Flush task: 1 boundary events had errors (written=3)"), 1);
  EXPECT_EQ(rec->count_prefix(log::Level::Warn, "  event[1]: bad"), 1);
  // The backend has given its verdict on each event, so the one in error is logged and not tried
  // again.
  EXPECT_EQ(queue_.len(), 0u);
  // Taken from written_count, not from the size of the batch, which was 4.
  EXPECT_EQ(queue_.get_metrics().sent, 3u);
  EXPECT_EQ(queue_.get_metrics().errors, 0u);
}


// A batch the backend refuses for good because of one event: it is tried
// again, then halved until that event stands alone, and only that event is
// dropped; everything around it is delivered in order. A transient failure
// never drops anything.
class RefusalTest : public FlushTest {
 protected:
  void refused_event_is_dropped_alone(bool engine);
};

void RefusalTest::refused_event_is_dropped_alone(bool engine) {
  // The backend refuses whatever batch contains this type, however small, so only dropping the
  // event can clear the way.
  backend_->refuse_type = "poison";
  std::vector<std::string> want;
  for (int i = 0; i < 90; ++i) {
    std::string t = fmt::format("e.{:02}", i);
    push({t.c_str()});
    want.push_back(t);
    // Places the refused event 43rd of 91, right after e.41, with good events on both sides that
    // the halving has to preserve.
    if (i == 41) push({"poison"});
  }
  start(engine ? std::optional<std::string>("engine:1") : std::nullopt);
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 90; }, 10s)) << queue_.get_metrics().sent;
  std::vector<std::string> got;
  // Only successful calls are listed, so refused attempts add no duplicates and the comparison
  // below also proves that each event was delivered once.
  for (const auto& c : backend_->calls(engine ? "append_batch" : "write_batch")) {
    if (engine) {
      for (const auto& r : c.records) got.push_back(r.event_type());
    } else {
      for (const auto& e : c.batch.events()) got.push_back(e.event_type());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(queue_.get_metrics().dropped, 1u);
  EXPECT_EQ(queue_.len(), 0u);

  // Later events flow at once.
  push({"later.1", "later.2"});
  // The metric runs on from the 90 above, so 92 means that both new events got through.
  ASSERT_TRUE(wait_until([&] { return queue_.get_metrics().sent == 92; }, 10s));
}

TEST_F(RefusalTest, EnginePathDropsOnlyTheRefusedEvent) { refused_event_is_dropped_alone(true); }
TEST_F(RefusalTest, ExecutionEnginePathDropsOnlyTheRefusedEvent) { refused_event_is_dropped_alone(false); }

// Codes 8 and 3, ResourceExhausted and InvalidArgument, blame the content, so repeating the batch
// cannot help. Codes 14 and 4, Unavailable and DeadlineExceeded, may pass. The same verdict has to
// be read from a status name inside a Connection message, and a message without a status counts as
// transient.
TEST(BatchCutTest, RefusedForGoodReadsBothErrorForms) {
  EXPECT_TRUE(refused_for_good(SdkError::GrpcStatus(8, "too large")));
  EXPECT_TRUE(refused_for_good(SdkError::GrpcStatus(3, "bad")));
  EXPECT_FALSE(refused_for_good(SdkError::GrpcStatus(14, "down")));
  EXPECT_FALSE(refused_for_good(SdkError::GrpcStatus(4, "deadline")));
  EXPECT_TRUE(refused_for_good(
      SdkError::Connection("Engine AppendBatch failed: status: ResourceExhausted, message: \"Received message larger\"")));
  EXPECT_FALSE(refused_for_good(SdkError::Connection("Engine AppendBatch failed: status: Unavailable, message: \"\"")));
  EXPECT_FALSE(refused_for_good(SdkError::Connection("Engine connection failed: refused")));
  // An entry costs one tag byte, a varint length and the payload. For 127 that is 1 + 1 + 127 =
  // 129; at 128 the length needs a second byte, giving 1 + 2 + 128 = 131.
  EXPECT_EQ(repeated_entry_size(0), 2u);
  EXPECT_EQ(repeated_entry_size(127), 129u);
  EXPECT_EQ(repeated_entry_size(128), 131u);
}

}  // namespace
}  // namespace kavro::journal
