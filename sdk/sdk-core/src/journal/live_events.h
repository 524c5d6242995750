// LiveEvents: a worker's streamed (streaming-only) events from the moment
// they leave the journal queue until the execution engine acknowledges them
// or the coordinator stream takes them. Shared by the flush task, the flushes
// before runs' replies and a graceful stop; one delivery task per coordinator
// connection sends them.
//
// Delivery by acknowledgement: an EventStream carries one bounded window of
// events (`window_events`, `window_bytes`, or what came within `window_age`,
// whichever is reached first; sooner when someone waits for a run), is then
// half-closed, and the engine's answer (`events_received`) releases exactly
// that many from the front of the window; the rest are sent again, in order,
// by the next stream. A stream that ends without an answer sends its whole
// window again (events keep their `source_timestamp_ns`, so a duplicate can
// only come from such a stream and can be recognised).
//
// Several windows wait for their answers at once (`streams_in_flight`
// lanes), so throughput follows bandwidth rather than the engine's round
// trip. A run (an invocation: a step's events are its own) stays with the
// lane that holds its events until that lane's window is answered, and a
// lane has one window at a time, so a run's events are never on two streams
// in flight and reach the engine in order; other runs', a sibling step's
// included, go beside them on the other lanes. What the windows in flight
// carry together, and one window, is a budget learnt from the answers
// (LiveBudget): it starts modestly (256 events, 256 KiB) and follows what the
// engine reads per second, all lanes together, apart from its latency, so a
// window's tail never waits unread in the transport's buffers for as long as
// the bound (a slow reader or link would otherwise look like a dead one) and
// a far engine's windows cover its round trip.
//
// Progress is answers: a slow engine that answers is never given up. While a
// window waits past half of `ack_bound`, an empty stream (half-closed at
// once) asks whether the engine answers at all; one that does, or that
// answers other windows, has slowed and its windows are waited for longer
// (as long as a slow engine takes to read all it may read before them,
// within a limit). One that answers nothing within `ack_bound` of the
// half-close or of the last message its stream wrote after it, or ends
// streams twice running without an answer, is taken as unreachable. Then every window in flight and everything after
// them take the coordinator stream at once, while the connection to the
// engine is made again beside the delivery (with back-off); once it is, the
// EventStream carries the events again. One warning marks an outage; its end
// says how long it lasted and how many events went by the coordinator stream.
// An event on the coordinator stream is kept until the coordinator confirmed
// it (see CoordinatorMarks); one the stream never confirmed goes again by
// the next delivery's routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal/backend.h"
#include "journal/batch_cut.h"
#include "journal/event_stream.h"
#include "journal/journal_queue.h"
#include "runtime/runtime.h"

namespace kavro::journal {

struct LiveEventsLimits {
  std::size_t window_events = 4096;
  std::size_t window_bytes = 4 * 1024 * 1024;
  std::chrono::milliseconds window_age{100};
  // Windows on streams at once (each for its own runs).
  std::size_t streams_in_flight = 4;
  // The longest wait for the engine's answer after a half-close, or after
  // the last message written since.
  std::chrono::milliseconds ack_bound{1500};
  // How long events wait for the first connection before they take the
  // coordinator stream.
  std::chrono::milliseconds connect_grace{500};
  std::chrono::milliseconds reconnect_min{250};
  std::chrono::milliseconds reconnect_max{5000};
  // The largest message sent on either route; a larger event is dropped.
  std::size_t max_message_bytes = kPlatformMessageLimit;
  // What the worker holds at most (see LiveEvents::held); 0: the defaults
  // that follow from the journal queue's size.
  uint64_t held_events = 0;
  uint64_t held_bytes = 0;
};

// Opens EventStream calls over one connection to the engine.
using EventStreamOpen = std::function<std::optional<EventStreamSender>()>;

// The coordinator stream of one connection as a route for streamed events.
// The stream is ordered: the message queued n-th on it is written once
// `written` reaches n, and the coordinator has read it once it answered a
// message queued after it (a heartbeat: `confirmed`). Until then the event
// stays with the worker; a stream that ends before confirming it has it sent
// again (same timestamp) by the next route. Thread-safe.
class CoordinatorMarks {
 public:
  explicit CoordinatorMarks(std::shared_ptr<rt::Progress> written)
      : written_(std::move(written)), asks_(rt::channel<rt::Unit>(1)) {}
  const rt::Progress& written() const { return *written_; }
  // Until the stream has written `n` messages (false: it ended first, or the deadline).
  rt::Task<bool> wait_written(uint64_t n, rt::Clock::time_point deadline) { return written_->wait_for(n, deadline); }
  const rt::Progress& confirmed() const { return confirmed_; }
  // Until the coordinator has confirmed `n` messages (false: the call ended first, or the deadline).
  rt::Task<bool> wait_confirmed(uint64_t n, rt::Clock::time_point deadline) { return confirmed_.wait_for(n, deadline); }
  // A heartbeat is about to be queued (so an answer that comes before its
  // place is known still matches it), then was queued n-th; the next answer
  // not yet matched confirms it.
  void heartbeat_sending();
  void heartbeat_sent(uint64_t place);
  void heartbeat_answered();
  // The coordinator ended the call after the worker's half-close: it read
  // everything written.
  void ended_cleanly();
  // The call ended otherwise: nothing more is confirmed.
  void ended() { confirmed_.close(); }
  // Someone waits for a confirmation: the heartbeat goes now rather than at
  // its time (at most one ask is kept).
  void ask_confirmation() { (void)asks_.first.try_send(rt::Unit{}); }
  rt::Receiver<rt::Unit>& asks() { return asks_.second; }
  // A streamed event was queued n-th (in rising order); its message is the
  // delivery's to send again, not the connection's.
  void event_queued(uint64_t place);
  bool is_event(uint64_t place) const;

 private:
  std::shared_ptr<rt::Progress> written_;
  rt::Progress confirmed_;
  mutable std::mutex m_;
  std::deque<uint64_t> heartbeats_;
  bool answered_early_ = false;  // the heartbeat being sent (place 0 yet) was answered
  std::deque<uint64_t> events_;  // not confirmed yet (those written may be forgotten)
  std::pair<rt::Sender<rt::Unit>, rt::Receiver<rt::Unit>> asks_;
};

// What the coordinator stream did with an event.
struct CoordinatorSend {
  enum class Kind { Refused, Queued, TooLarge };
  Kind kind = Kind::Refused;
  // Its place in the stream's order (see CoordinatorMarks); 0: not tracked.
  uint64_t place = 0;
};

// The routes of one coordinator connection.
struct LiveRoutes {
  // Connects to the engine (may take long; runs beside the delivery).
  std::function<rt::Task<std::optional<EventStreamOpen>>()> connect;
  // The coordinator stream.
  std::function<rt::Task<CoordinatorSend>(const JournalEventMessage&)> fallback;
  // Builds an event's EventStream message.
  std::function<api::v1::EventStreamMessage(const JournalEventMessage&)> message;
  // The coordinator stream's progress; without it an event queued on the
  // stream counts as delivered.
  std::shared_ptr<CoordinatorMarks> marks;
};

// The coordinator stream as the fallback route: an event goes under the
// lease it was queued with (else its run's current one), and one over the
// message limit is refused (TooLarge) rather than end the stream.
std::function<rt::Task<CoordinatorSend>(const JournalEventMessage&)> dispatch_route(
    DispatchSender dispatch, std::shared_ptr<RunTracking> tracking, std::string worker_id, std::string project_id,
    std::string deployment_id);

class LiveEvents {
 public:
  explicit LiveEvents(JournalEventQueue queue, LiveEventsLimits limits = {});

  // Takes the events, in order, after those already held. Never waits.
  void put(std::vector<JournalEventMessage> events);
  void put(JournalEventMessage event);

  // Waits until every event held that the invocation `key` queued (its
  // `queued_by`, else its run id) is acknowledged by the engine or queued on
  // the coordinator stream (with `until_confirmed`: and confirmed by the
  // coordinator, for a completion that goes by another call), or `deadline`
  // passes; true when none is left.
  rt::Task<bool> wait_run(std::string key, rt::Clock::time_point deadline, bool until_confirmed = false);
  // The same for every event; returns what is left, per queuing invocation.
  rt::Task<std::vector<std::pair<std::string, uint64_t>>> wait_all(rt::Clock::time_point deadline);

  // A new coordinator connection: what earlier streams took and never
  // confirmed goes again first, ahead of everything else, in its order, and
  // counts again for its runs' replies (see wait_run). The delivery does
  // this as it starts; the connection does it before it sends the replies an
  // earlier one left, so that each waits for its run's events.
  void resend_unconfirmed(const std::shared_ptr<CoordinatorMarks>& current);
  // Events held that the invocation `key` queued and that are neither
  // acknowledged nor queued on the coordinator stream.
  uint64_t pending(std::string_view key) const;

  // The events queued on the coordinator stream of `marks` that it did not
  // confirm, per queuing invocation.
  std::vector<std::pair<std::string, uint64_t>> unconfirmed(const std::shared_ptr<CoordinatorMarks>& marks) const;

  // At a stop, an outage of the engine that goes on is ended with its line
  // (a delivery's end alone does not end it: the next one goes on with it).
  void end_outage_note();

  // At the worker's end: every event still held is named per queuing
  // invocation, in one warning for those neither acknowledged by the engine
  // nor queued on the coordinator stream and one for those queued there and
  // never confirmed, and let go. A cancelled delivery's windows still
  // waiting for their answers are waited for first, until `deadline`.
  rt::Task<void> name_left(rt::Clock::time_point deadline);

  // Events held now: not acknowledged by the engine, nor confirmed by the
  // coordinator. They are bounded by count (four journal queues, at least
  // 20,000) and by weight (payloads and names: 16 KiB per place of four
  // journal queues, at least 64 MiB); past either the oldest not yet on a
  // stream are dropped, named once per run.
  uint64_t held() const;
  // Their weight, and the two bounds.
  uint64_t held_bytes() const;
  uint64_t held_cap() const;
  uint64_t held_bytes_cap() const;

  // Runs (with the cause) whose drops were named and are remembered, so that
  // their next drops are counted rather than named again.
  std::size_t drop_names_for_testing() const;

  // Delivers until cancelled; what it holds then stays for the next run().
  rt::Task<void> run(LiveRoutes routes);

  const LiveEventsLimits& limits() const { return limits_; }

 private:
  struct Shared;
  class Delivery;
  std::shared_ptr<Shared> s_;
  LiveEventsLimits limits_;
};

}  // namespace kavro::journal
