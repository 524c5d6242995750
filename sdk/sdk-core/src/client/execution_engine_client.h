// ExecutionEngineServiceClient: the worker's client of the execution engine,
// over one platform channel shared by its copies. Three calls: the live
// EventStream of streaming-only journal events, WriteCheckpoint and
// WriteJournalEventsBatch. Results are the response or the call's gRPC status.
//
// create_ee_event_stream turns one EventStream call into a bounded queue
// (1000 messages) that any task may feed through copies of its sender. A
// detached stream task writes the queue's messages in order; the request side
// ends when the last sender is gone and the queue is drained. When the call
// ends (the engine answers or fails it) the task drops the queue: queued
// messages are discarded and every later send fails at once. Nothing retries
// or reopens the stream. open_ee_event_stream also reports how many of the
// queue's messages the call has written, and can end the call (an engine that
// stopped reading holds its writes for ever while the connection stays up).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <grpcpp/channel.h>

#include "api/v1/execution_engine.pb.h"
#include "client/call_status.h"
#include "client/channel.h"
#include "runtime/runtime.h"

namespace kavro::client {

// Messages an EventStream call holds unwritten: the most one window of the
// live delivery carries (LiveEventsLimits::window_events), so that its
// queue never cuts a window short. A window cut at a thousand events, one
// per engine round trip a lane, held a far engine to a thousand events a
// second a lane.
inline constexpr std::size_t kEventStreamQueueCapacity = 4096;

// The outcome of a checkpoint written under the caller's deadline.
struct CheckpointElapsed {};
using CheckpointWithin = std::variant<api::v1::WriteCheckpointResponse, grpc::Status, CheckpointElapsed>;

class ExecutionEngineServiceClient {
 public:
  // A client without a channel; connect() or the channel constructor make usable ones.
  ExecutionEngineServiceClient() = default;
  explicit ExecutionEngineServiceClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  // Connects one platform channel to `endpoint`, used as given (no scheme is added).
  static rt::Task<std::expected<ExecutionEngineServiceClient, ChannelError>> connect(std::string endpoint);

  // One EventStream call fed by `messages` until it closes.
  rt::Task<CallResult<api::v1::EventStreamAck>> event_stream(rt::Receiver<api::v1::EventStreamMessage> messages) const;

  rt::Task<CallResult<api::v1::WriteCheckpointResponse>> write_checkpoint(api::v1::WriteCheckpointRequest request) const;

  // write_checkpoint with a deadline of now + timeout_ms: when it passes first
  // the call is cancelled and the result is CheckpointElapsed. A deadline that
  // cannot be represented means none.
  rt::Task<CheckpointWithin> write_checkpoint_within(api::v1::WriteCheckpointRequest request,
                                                     uint64_t timeout_ms) const;

  rt::Task<CallResult<api::v1::WriteJournalEventsBatchResponse>> write_journal_events_batch(
      api::v1::WriteJournalEventsBatchRequest request) const;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

class StreamCall;

// How far one EventStream call has got with its queue; shared by the stream
// task and whoever opened it. Thread-safe.
class EventStreamProgress {
 public:
  // Messages written to the call (taken by flow control), in queue order.
  uint64_t written() const { return written_.load(std::memory_order_acquire); }
  // Ends the call at once, or as soon as it starts; its queue then closes.
  void end();
  // The call this reports on: its writes are counted from now on, and end()
  // cancels it (at once when end() came first).
  void attach(const std::shared_ptr<StreamCall>& call);
  // How the call ended: nothing while it runs; then the engine's count of the
  // events it received, or nothing inside when it ended without an answer.
  std::optional<std::optional<uint64_t>> outcome() const;
  // Waits for the outcome, at most `bound` (then nothing). One waiter at a time.
  rt::Task<std::optional<std::optional<uint64_t>>> wait_outcome(rt::Clock::duration bound);
  // When the engine's answer is read, or the call is over; the first one holds.
  void finish(std::optional<uint64_t> received);

 private:
  std::atomic<uint64_t> written_{0};
  mutable std::mutex m_;
  std::weak_ptr<StreamCall> call_;
  bool ended_ = false;
  std::optional<std::optional<uint64_t>> outcome_;
  std::pair<rt::OneShotSender<rt::Unit>, rt::OneShotReceiver<rt::Unit>> finished_ = rt::oneshot<rt::Unit>();
};

// How many events the engine's answer says it received: its count, which is
// its word on what it kept whatever `success` says (a negative one: none).
uint64_t received_of(const api::v1::EventStreamAck& ack);

struct EventStreamHandle {
  rt::Sender<api::v1::EventStreamMessage> sender;
  std::shared_ptr<EventStreamProgress> progress;
};

// Starts the stream task and returns the queue's sender at once; a failure of
// the call shows only in the task's log. `worker_id` is used in the log only.
EventStreamHandle open_ee_event_stream(const ExecutionEngineServiceClient& client, const std::string& worker_id);
rt::Sender<api::v1::EventStreamMessage> create_ee_event_stream(const ExecutionEngineServiceClient& client,
                                                               const std::string& worker_id);

}  // namespace kavro::client
