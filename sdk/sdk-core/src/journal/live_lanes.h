// The windows of one delivery (live_delivery.cc), one per lane: gathered on
// an EventStream, half-closed, released by the engine's answer; what a
// delivery took and did not finish goes back ahead of the outbox. Included by
// the delivery alone (its helpers stay local to it, as they were inline).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "journal/live_budget.h"
#include "journal/live_shared.h"

namespace kavro::journal {

namespace {
// How often a cancelled delivery's window looks for its answer, and how
// many answer bounds it waits at most while its stream still writes.
constexpr std::chrono::milliseconds kAnswerLook{5};
constexpr int kFinishLimit = 3;

// Events a delivery took out of the outbox; whatever it still holds when it
// goes away (cancelled, an exception) goes back ahead of the rest.
template <class S>
struct Taken {
  std::shared_ptr<S> s;
  std::deque<JournalEventMessage> events;
  ~Taken() { s->put_back(events); }
};

// What the engine received of a window leaves the worker's keeping.
template <class S>
void take_answer(S& s, std::deque<JournalEventMessage>& window, std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(s.m);
    for (std::size_t i = 0; i < n; ++i) {
      s.release_locked(window.front());
      window.pop_front();
    }
  }
  // Counted before the waiters wake: one that returns sees its events sent.
  s.queue.record_sent_batch(n, n);
  s.wake_due();
}

// A window whose delivery was cancelled: its stream is half-closed and its
// answer awaited (bounded), holding the delivery meanwhile, so the next one
// sends again only what the engine did not receive, in order.
template <class S>
rt::Task<void> finish_window(std::shared_ptr<S> s, EventStreamSender call, std::deque<JournalEventMessage> events,
                             std::shared_ptr<rt::LockGuard> running, std::chrono::milliseconds bound) {
  Taken<S> window{s, std::move(events)};
  call.half_close();
  // Looked at rather than awaited: the delivery's watch on the call may
  // still be waiting for it. As for a window in flight, the bound counts
  // from the last message the stream wrote (an engine that reads slowly
  // makes progress), within kFinishLimit of the bound in all.
  const auto started = rt::Clock::now();
  auto quiet_since = started;
  uint64_t seen = call.written();
  std::optional<EventStreamEnd> end;
  while (!(end = call.ended())) {
    const auto now = rt::Clock::now();
    if (const uint64_t w = call.written(); w != seen) {
      seen = w;
      quiet_since = now;
    }
    if (now - quiet_since >= bound || now - started >= kFinishLimit * bound) break;
    co_await rt::sleep_for(kAnswerLook);
  }
  if (!end) {
    // What the transport received before the bound passed is taken in first
    // (a loaded worker hands an answer over late): ending the call would
    // lose an answer that came, and what the engine has would go again.
    co_await call.catch_up(bound);
    end = call.ended();
  }
  if (!end) {
    call.end();
    co_return;
  }
  if (end->received) take_answer(*s, window.events, std::min<std::size_t>(*end->received, window.events.size()));
}

// Rings the delivery once the call ended (its answer came, or it failed).
template <class S>
rt::Task<void> ring_at_end(std::shared_ptr<S> s, std::shared_ptr<EventStreamWrites> report) {
  if (report) (void)co_await report->wait_end(std::chrono::hours(1));
  s->ring();
}

// One EventStream window: gathered, then half-closed and awaiting its answer.
struct Lane {
  std::optional<EventStreamSender> call;
  std::deque<JournalEventMessage> events;  // on the stream, in order
  std::size_t bytes = 0;
  std::optional<rt::Clock::time_point> first_at;  // its first event written
  bool limited = false;  // cut by a bound (the window's, the budget's, the call's queue), not by time
  bool dead = false;     // the call took no more
  bool closed = false;   // half-closed: waiting for the answer
  rt::Clock::time_point closed_at{};    // the half-close
  std::size_t in_flight = 0;            // events on every lane then, its own included
  std::size_t in_flight_bytes = 0;      // their size
  uint64_t laned_then = 0;              // events put on lanes until then (Lanes::laned)
  rt::Clock::time_point quiet_since{};  // the half-close, or the last write seen after it
  rt::Clock::time_point caught_up_for{};  // the quiet_since whose passed bound had the transport caught up
  uint64_t seen = 0;                    // writes seen then
  rt::JoinHandle<void> watch;           // rings the delivery when the call ends
  std::vector<std::string> runs;        // whose events it holds (bound to it until it is freed)
  // Kept for its answer when the engine was given up: its stream is on the
  // connection given up, so what a later connection's engine answers says
  // nothing of it, and it waits only its bound.
  bool kept_from_outage = false;
  // The first answer to a window half-closed after this one and at least as
  // large: an engine that reads and answers it has had this one as long.
  std::optional<rt::Clock::time_point> overtaken_at;
};

// The lanes of a delivery. What a lane holds when the delivery goes away
// (cancelled, an exception) has its stream half-closed and its answer
// awaited (finish_window), else goes back ahead of the outbox.
template <class S>
struct Lanes {
  Lanes(std::shared_ptr<S> shared, std::size_t depth, std::shared_ptr<rt::LockGuard> hold,
        std::chrono::milliseconds answer_bound)
      : s(std::move(shared)), all(depth), running(std::move(hold)), bound(answer_bound) {}
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  ~Lanes() {
    for (Lane& lane : all) {
      if (lane.watch) lane.watch.abort();
      if (lane.call && !lane.events.empty()) {
        rt::spawn(finish_window(s, std::move(*lane.call), std::move(lane.events), running, bound));
      } else {
        if (lane.call) lane.call->end();
        s->put_back(lane.events);
      }
    }
  }
  void close(Lane& lane, rt::Clock::time_point at) {
    lane.call->half_close();
    lane.closed = true;
    lane.closed_at = at;
    lane.in_flight = events();
    lane.in_flight_bytes = bytes();
    lane.laned_then = laned;
    lane.quiet_since = at;
    lane.seen = lane.call->written();
    lane.watch = rt::spawn(ring_at_end(s, lane.call->report()));
  }
  // The lane is free again; what its window still holds goes back ahead of
  // the outbox, before its runs' later events.
  void reset(Lane& lane) {
    if (lane.watch) lane.watch.abort();
    s->put_back(lane.events);
    for (const std::string& run : lane.runs) owner.erase(run);
    lane = Lane{};
  }
  // A run's events are never on two streams in flight, so they reach the
  // engine in order while other runs' go beside them: a run stays with the
  // lane that holds its events until that lane is freed; a run that has none
  // takes the open lane `l` given.
  std::size_t bind(const std::string& run, std::size_t l) {
    auto [it, fresh] = owner.try_emplace(run, l);
    if (fresh) all[l].runs.push_back(run);
    return it->second;
  }
  std::optional<std::size_t> lane_of(const std::string& run) const {
    auto it = owner.find(run);
    if (it == owner.end()) return std::nullopt;
    return it->second;
  }
  // The engine is away (one lane says so): a window the engine answered (one
  // it answered before its half-close included) is kept for its answer; one
  // still gathering is half-closed now, and it and every window waiting for
  // its answer are kept (its answer may release it; its runs' later events
  // wait behind it): one lane's failure does not end the streams the engine
  // still reads, so what it acknowledges is never sent again. One whose
  // bound `bound` passed is kept too: the transport may hold its answer
  // still to be handed over (a paused or loaded worker finds every bound
  // passed at once), and ending its call here would lose that answer, so it
  // is given up only once the transport caught up (settle_waiting, or the
  // kept windows' look). The rest end, their windows going back.
  void give_up(rt::Clock::time_point now) {
    for (Lane& lane : all) {
      const std::optional<EventStreamEnd> end = lane.call ? lane.call->ended() : std::nullopt;
      if (end && end->received) continue;  // answered
      if (lane.call && !end && !lane.events.empty()) {
        if (!lane.closed) {
          close(lane, now);
        } else if (const uint64_t w = lane.call->written(); w != lane.seen) {
          lane.seen = w;  // still writing: the engine reads it
          lane.quiet_since = now;
        }
        lane.kept_from_outage = true;
        continue;
      }
      if (lane.call) lane.call->end();
      reset(lane);
    }
  }
  // While the engine is away: the windows still waiting are answered (what
  // the engine received leaves, the rest goes back ahead of their runs'
  // later events) or, past the bound, given up.
  template <class OnAnswer>
  void settle_waiting(rt::Clock::time_point now, OnAnswer on_answer) {
    for (Lane& lane : all) {
      if (!lane.call) continue;
      if (std::optional<EventStreamEnd> end = lane.call->ended()) {
        const std::size_t n = end->received ? std::min<std::size_t>(*end->received, lane.events.size()) : 0;
        if (lane.closed) on_answer(lane, n);
        take_answer(*s, lane.events, n);
        reset(lane);
        continue;
      }
      if (!lane.closed) continue;
      if (const uint64_t w = lane.call->written(); w != lane.seen) {
        lane.seen = w;
        lane.quiet_since = now;
      }
      if (now - lane.quiet_since >= bound) {
        lane.call->end();
        reset(lane);
      }
    }
  }
  // When the first window waiting for its answer passes its bound, unless
  // its stream writes meanwhile (max(): none waits).
  rt::Clock::time_point next_due() const {
    rt::Clock::time_point due = rt::Clock::time_point::max();
    for (const Lane& lane : all) {
      if (lane.call && lane.closed) due = std::min(due, lane.quiet_since + bound);
    }
    return due;
  }
  std::size_t events() const {
    std::size_t n = 0;
    for (const Lane& lane : all) n += lane.events.size();
    return n;
  }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const Lane& lane : all) n += lane.bytes;
    return n;
  }

  std::shared_ptr<S> s;
  std::vector<Lane> all;
  std::unordered_map<std::string, std::size_t> owner;  // run -> the lane its events are bound to
  uint64_t laned = 0;  // events put on lanes, ever
  std::shared_ptr<rt::LockGuard> running;
  std::chrono::milliseconds bound;
};

// What the lane's answered window tells the budget: `n` of it received.
LiveBudget::Window answered_window(const Lane& lane, std::size_t n) {
  const std::size_t size = std::max<std::size_t>(lane.events.size(), 1);
  return LiveBudget::Window{.first_at = lane.first_at.value_or(lane.closed_at),
                            .closed_at = lane.closed_at,
                            .events = n,
                            .bytes = n >= size ? lane.bytes : lane.bytes / size * n,
                            .in_flight = lane.in_flight,
                            .in_flight_bytes = lane.in_flight_bytes,
                            .cut = lane.limited};
}

}  // namespace

}  // namespace kavro::journal
