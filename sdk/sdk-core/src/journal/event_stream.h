// EventStreamSender: the sending end of one EventStream call to the
// execution engine, owned by the live-event delivery (live_events.h).
//
// Messages go into the call's bounded queue in order; half_close() ends the
// request side once they are written, and the engine then answers with how
// many it received (EventStreamAck.events_received). When a report of the
// call is attached (EventStreamWrites), ended() gives that answer, or says
// the call ended without one (failed, cancelled). A plain queue without a
// report counts what it took as received once it is half-closed, and as
// ended without an answer when its receiver went first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "api/v1/execution_engine.pb.h"
#include "runtime/runtime.h"

namespace kavro::journal {

// How an EventStream call ended.
struct EventStreamEnd {
  // The engine's count of the events it received; nothing when the call
  // ended without an answer.
  std::optional<uint64_t> received;
};

// What an EventStream call reports of itself. Thread-safe.
class EventStreamWrites {
 public:
  virtual ~EventStreamWrites() = default;
  // Nothing while the call runs.
  virtual std::optional<EventStreamEnd> ended() const = 0;
  // Ends the call at once, answered or not.
  virtual void end() = 0;
  // Waits for the call's end, at most `bound`; nothing when the bound passed
  // first. One waiter at a time.
  virtual rt::Task<std::optional<EventStreamEnd>> wait_end(rt::Clock::duration bound) = 0;
  // Messages the call has written so far (flow control took them); 0 when
  // it does not count.
  virtual uint64_t written() const { return 0; }
  // Waits (at most `bound`) until what the call's transport had received
  // when asked is handed over, so ended() shows an answer that came: a busy
  // process may take in late what its peer said in time.
  virtual rt::Task<void> catch_up(rt::Clock::duration bound) {
    (void)bound;
    co_return;
  }
};

class EventStreamSender {
 public:
  using Message = api::v1::EventStreamMessage;

  explicit EventStreamSender(rt::Sender<Message> queue, std::shared_ptr<EventStreamWrites> report = nullptr)
      : queue_(std::move(queue)), report_(std::move(report)) {}

  // Never waits: false when the call is over or its queue full (nothing taken).
  bool try_send(Message message);
  // No more messages: the engine answers once it has read those sent.
  void half_close();
  bool half_closed() const { return half_closed_; }
  std::optional<EventStreamEnd> ended() const;
  // Waits for ended(), at most `bound` (no wait without a report: a plain
  // queue has ended once half-closed).
  rt::Task<std::optional<EventStreamEnd>> wait_end(rt::Clock::duration bound);
  // Ends the call without waiting for an answer.
  void end();
  // See EventStreamWrites::catch_up (no wait without a report).
  rt::Task<void> catch_up(rt::Clock::duration bound);
  // Messages written to the engine so far (0 without a report).
  uint64_t written() const { return report_ ? report_->written() : 0; }
  // What the call reports of itself (nothing for a plain queue).
  const std::shared_ptr<EventStreamWrites>& report() const { return report_; }

 private:
  rt::Sender<Message> queue_;
  std::shared_ptr<EventStreamWrites> report_;
  uint64_t taken_ = 0;
  bool half_closed_ = false;
};

}  // namespace kavro::journal
