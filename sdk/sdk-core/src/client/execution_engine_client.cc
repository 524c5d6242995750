// ExecutionEngineServiceClient's calls (execution_engine_client.h) and the
// EventStream task that writes a bounded queue's messages in order.
#include "client/execution_engine_client.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "client/byte_buffer.h"
#include "client/on_exit.h"
#include "client/request_writer.h"
#include "client/stream_call.h"
#include "client/unary_call.h"
#include "log/log.h"

namespace kavro::client {

uint64_t received_of(const api::v1::EventStreamAck& ack) {
  // Clamped before the cast, because a count of -1 cast straight to uint64_t would become the
  // largest 64-bit value.
  return static_cast<uint64_t>(std::max<int64_t>(ack.events_received(), 0));
}

namespace {

constexpr const char* kEventStreamMethod = "/api.v1.ExecutionEngineService/EventStream";
constexpr const char* kWriteCheckpointMethod = "/api.v1.ExecutionEngineService/WriteCheckpoint";
constexpr const char* kWriteJournalEventsBatchMethod = "/api.v1.ExecutionEngineService/WriteJournalEventsBatch";

// Runs one call from start to status while a second task writes the queue. `progress` may be null,
// as it is for event_stream(), so each use of it is guarded.
rt::Task<CallResult<api::v1::EventStreamAck>> run_event_stream(std::shared_ptr<grpc::Channel> channel,
                                                               rt::Receiver<api::v1::EventStreamMessage> messages,
                                                               std::shared_ptr<EventStreamProgress> progress) {
  // Returning here destroys `messages` with the frame, so senders see a closed queue and don't
  // fill one that nobody reads.
  if (auto why = channel_unusable(*channel)) co_return std::unexpected(not_ready_status(*why));
  // EventStream carries no request metadata of ours, and no time-out: it is
  // meant to stay open for as long as the worker's connection.
  auto call = StreamCall::start(channel, kEventStreamMethod, {});
  // Must come before the writer is spawned, so that the first write is already counted and an
  // end() that came earlier cancels the call.
  if (progress) progress->attach(call);
  ReaderLease reader(call);
  rt::JoinHandle<void> writer =
      rt::spawn(run_request_writer(WriterLease(call), std::nullopt, std::move(messages)));
  // Not disarmed on any path, so it runs on a normal return as well as when the task is aborted in
  // an await. The lambda holds its own copies of the call and the writer handle.
  OnExit stop([call, writer] {
    call->cancel();  // no-op once the call is over
    writer.abort();
  });

  // The engine answers once, when the stream ends (or earlier, ending it).
  std::optional<grpc::ByteBuffer> answer = co_await call->read();
  if (answer && progress) {
    // Its count is told as it is read, not two completions later with the
    // call's status: on a busy queue each completion waits its turn, and the
    // delivery judges the engine by when its answer is known.
    if (auto ack = decode_response<api::v1::EventStreamAck>(from_byte_buffer(*answer))) {
      progress->finish(static_cast<uint64_t>(std::max<int64_t>(ack->events_received(), 0)));
    }
  }
  if (answer) {
    // A second message or the trailers follow; this read only waits for the end.
    std::optional<grpc::ByteBuffer> extra = co_await call->read();
    (void)extra;
  }
  reader.reset();
  // Once reading is over there is no use for further requests, so the writer is stopped before the
  // status is awaited, even if senders still exist.
  writer.abort();
  grpc::Status status = co_await call->finished();
  // The status outranks an answer already read: the result is then the error, although `progress`
  // may already hold the engine's count from that answer.
  if (!status.ok()) co_return std::unexpected(std::move(status));
  if (!answer) co_return std::unexpected(missing_response_status());
  co_return decode_response<api::v1::EventStreamAck>(from_byte_buffer(*answer));
}

// The client is taken by value so that the detached task keeps the channel alive after the opener
// has dropped its own copy.
rt::Task<void> event_stream_task(ExecutionEngineServiceClient client,
                                 rt::Receiver<api::v1::EventStreamMessage> messages,
                                 std::shared_ptr<EventStreamProgress> progress) {
  auto result = co_await run_event_stream(client.channel(), std::move(messages), progress);
  if (progress) {
    // Covers the calls that ended without a readable answer, so that a waiter is released. If the
    // count was told while reading, finish() ignores this second one.
    progress->finish(result ? std::optional<uint64_t>(received_of(*result)) : std::nullopt);
  }
  if (result) {
    log::debug(kLogTarget, "EE EventStream closed: success={} events_received={}", result->success(),
               result->events_received());
  } else {
    log::debug(kLogTarget, "EE EventStream error: {}", status_text(result.error()));
  }
}

rt::Task<CheckpointWithin> checkpoint_within(std::shared_ptr<grpc::Channel> channel,
                                             api::v1::WriteCheckpointRequest request, uint64_t timeout_ms) {
  using namespace std::chrono;
  // Beyond this the deadline cannot be represented (on either clock).
  constexpr uint64_t kUnrepresentableMs = static_cast<uint64_t>(duration_cast<milliseconds>(hours(24 * 365 * 100)).count());
  auto call = unary_call<api::v1::WriteCheckpointResponse>(channel, kWriteCheckpointMethod, std::move(request));
  // The limit is 100 years of 365 days, 3153600000000 ms. The test comes before the conversion to
  // milliseconds and the deadline sum, which a value near the uint64_t maximum would overflow.
  if (timeout_ms >= kUnrepresentableMs) {
    auto r = co_await std::move(call);
    if (r) co_return CheckpointWithin(std::move(*r));
    co_return CheckpointWithin(std::move(r.error()));
  }
  auto r = co_await rt::timeout(milliseconds(timeout_ms), std::move(call));
  // Two layers are unpacked: an empty outer result means the time ran out, and a present one holds
  // either the response or the call's gRPC status.
  if (!r) co_return CheckpointWithin(CheckpointElapsed{});
  if (*r) co_return CheckpointWithin(std::move(**r));
  co_return CheckpointWithin(std::move(r->error()));
}

}  // namespace

rt::Task<std::expected<ExecutionEngineServiceClient, ChannelError>> ExecutionEngineServiceClient::connect(
    std::string endpoint) {
  auto channel = co_await connect_platform_channel(std::move(endpoint));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return ExecutionEngineServiceClient(std::move(*channel));
}

rt::Task<CallResult<api::v1::EventStreamAck>> ExecutionEngineServiceClient::event_stream(
    rt::Receiver<api::v1::EventStreamMessage> messages) const {
  return run_event_stream(channel_, std::move(messages), nullptr);
}

rt::Task<CallResult<api::v1::WriteCheckpointResponse>> ExecutionEngineServiceClient::write_checkpoint(
    api::v1::WriteCheckpointRequest request) const {
  return unary_call<api::v1::WriteCheckpointResponse>(channel_, kWriteCheckpointMethod, std::move(request));
}

rt::Task<CheckpointWithin> ExecutionEngineServiceClient::write_checkpoint_within(
    api::v1::WriteCheckpointRequest request, uint64_t timeout_ms) const {
  return checkpoint_within(channel_, std::move(request), timeout_ms);
}

rt::Task<CallResult<api::v1::WriteJournalEventsBatchResponse>> ExecutionEngineServiceClient::write_journal_events_batch(
    api::v1::WriteJournalEventsBatchRequest request) const {
  return unary_call<api::v1::WriteJournalEventsBatchResponse>(channel_, kWriteJournalEventsBatchMethod,
                                                              std::move(request));
}

// end() and attach() may run in either order. Both work on ended_ and call_ under the same mutex,
// so whichever comes second sees what the first one left and cancels the call.
void EventStreamProgress::end() {
  std::shared_ptr<StreamCall> call;
  {
    std::lock_guard lk(m_);
    ended_ = true;
    // A weak reference, so progress doesn't keep a finished call alive. It is null before attach()
    // and after the call is gone, and then there is nothing to cancel.
    call = call_.lock();
  }
  // Done after the lock is released, so that no code of the call runs while m_ is held.
  if (call) call->cancel();
}

std::optional<std::optional<uint64_t>> EventStreamProgress::outcome() const {
  std::lock_guard lk(m_);
  return outcome_;
}

rt::Task<std::optional<std::optional<uint64_t>>> EventStreamProgress::wait_outcome(rt::Clock::duration bound) {
  if (auto o = outcome()) co_return o;
  (void)co_await rt::timeout(bound, finished_.second.wait());
  // Reads the stored outcome instead of trusting the wait's result, so an outcome that arrives
  // just as the bound passes is still returned.
  co_return outcome();
}

void EventStreamProgress::finish(std::optional<uint64_t> received) {
  {
    std::lock_guard lk(m_);
    // Besides keeping the first outcome, this return stops the one-shot signal from being sent
    // twice.
    if (outcome_) return;  // the answer, told as it was read
    // Fills the outer optional even when `received` is empty, which is how "ended without an
    // answer" differs from "still running".
    outcome_ = received;
  }
  // Sent after the outcome is stored, so a waiter woken by it finds the outcome in place.
  finished_.first.send(rt::Unit{});
}

void EventStreamProgress::attach(const std::shared_ptr<StreamCall>& call) {
  // The callback holds a bare `this`, so the object must outlive the writes it observes;
  // run_event_stream keeps a shared_ptr to it while it drives the call. The add pairs with the
  // acquire load in written().
  call->observe_writes([this] { written_.fetch_add(1, std::memory_order_acq_rel); });
  bool ended;
  {
    std::lock_guard lk(m_);
    ended = ended_;
    call_ = call;
  }
  if (ended) call->cancel();
}

// The stream task and the returned handle share one progress object, so either may go first. The
// sender can be used at once, as messages wait in the queue until the call takes them.
EventStreamHandle open_ee_event_stream(const ExecutionEngineServiceClient& client, const std::string& worker_id) {
  auto queue = rt::channel<api::v1::EventStreamMessage>(kEventStreamQueueCapacity);
  auto progress = std::make_shared<EventStreamProgress>();
  rt::spawn(event_stream_task(client, std::move(queue.second), progress));
  log::debug(kLogTarget, "EE EventStream opened for worker {}", worker_id);
  return {std::move(queue.first), std::move(progress)};
}

rt::Sender<api::v1::EventStreamMessage> create_ee_event_stream(const ExecutionEngineServiceClient& client,
                                                               const std::string& worker_id) {
  // Drops the handle's progress, so this caller can't end the call or read its count; the task
  // keeps its own reference and runs on.
  return open_ee_event_stream(client, worker_id).sender;
}

}  // namespace kavro::client
