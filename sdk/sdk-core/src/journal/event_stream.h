// EventStreamSender: the sending end of one EventStream to the execution
// engine, shared (by copies) between the flush task and the flushes before
// runs' replies.
//
// Messages go into the stream's bounded queue in the order of the sends,
// across every copy. When the stream reports its writes (EventStreamWrites),
// a sender can wait until what was handed over has been written, and the
// events handed over are kept until they are written: a stream that has
// messages to write and writes none for the stall limit is judged broken (an
// engine that stops reading stalls a stream's writes while the connection
// stays healthy). It is then ended, every copy finds it closed, and the
// events it never wrote come back to whoever judged it, in order, to go by
// another route. A plain queue without reports counts a message as written
// once queued and is never judged stalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/v1/execution_engine.pb.h"
#include "journal/journal_queue.h"
#include "runtime/runtime.h"

namespace kavro::journal {

inline constexpr std::chrono::milliseconds kEventStreamStallLimit{1000};

// What an EventStream call reports of its writes. Thread-safe.
class EventStreamWrites {
 public:
  virtual ~EventStreamWrites() = default;
  // Messages written so far, in queue order.
  virtual uint64_t written() const = 0;
  // Ends the call at once; its queue closes.
  virtual void end() = 0;
};

class EventStreamSender {
 public:
  using Message = api::v1::EventStreamMessage;

  EventStreamSender(rt::Sender<Message> queue, std::shared_ptr<EventStreamWrites> writes = nullptr,
                    std::chrono::milliseconds stall_limit = kEventStreamStallLimit);

  struct Refused {
    JournalEventMessage event;                   // not sent
    std::vector<JournalEventMessage> recovered;  // this send judged the stream broken: what it never wrote
  };
  // Hands `message` (built from `event`) to the stream, waiting while its
  // queue is full (not past the stall limit). Refused when the stream is
  // closed or judged broken; the first to find that out gets back what the
  // stream took and never wrote.
  rt::Task<std::optional<Refused>> send(JournalEventMessage event, Message message);

  // How many messages all copies have handed to this stream so far.
  uint64_t handed() const;
  struct Waited {
    bool written = false;
    std::vector<JournalEventMessage> recovered;  // judged broken by this wait
  };
  // Waits until the first `count` messages handed over are written, the
  // stream is closed or judged broken, or `deadline` passes.
  rt::Task<Waited> wait_written(uint64_t count, rt::Clock::time_point deadline);

  // Closed by the engine, failed, or judged broken.
  bool is_closed() const;
  bool same_channel(const EventStreamSender& o) const { return queue_.same_channel(o.queue_); }

 private:
  struct Shared {
    std::shared_ptr<EventStreamWrites> writes;
    std::chrono::milliseconds stall_limit;
    std::mutex m;
    uint64_t handed = 0;
    // Handed over and maybe not written yet; the front one is number `base`.
    std::deque<JournalEventMessage> kept;
    uint64_t base = 0;
    uint64_t seen_written = 0;
    rt::Clock::time_point progress_at{};  // the last write seen, or the start of a wait for one
    bool broken = false;
  };
  // With sh.m held.
  static uint64_t written_locked(Shared& sh);
  static bool stalled_locked(Shared& sh, rt::Clock::time_point now);
  // The stream is done with: what it never wrote, in order. `stalled`: ends the call.
  static std::vector<JournalEventMessage> break_locked(Shared& sh, bool stalled);

  rt::Sender<Message> queue_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavro::journal
