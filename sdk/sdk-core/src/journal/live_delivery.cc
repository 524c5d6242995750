// LiveEvents::run (live_events.h): the delivery of one coordinator
// connection: windows on EventStreams released by the engine's answers
// (live_lanes.h), the probes that tell a slow engine from a silent one, the
// give-up, and the coordinator stream while the engine is away.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "journal/live_budget.h"
#include "journal/live_events.h"
#include "journal/live_lanes.h"
#include "journal/live_shared.h"
#include "log/log.h"

namespace kavro::journal {

namespace {
// The shortest wait for more events while a window gathers.
constexpr std::chrono::milliseconds kPoll{1};
// How long an idle delivery sleeps between looks at an open stream.
constexpr std::chrono::milliseconds kIdleLook{200};
// How often the wait for an engine's answer looks whether its stream still
// makes progress.
constexpr std::chrono::milliseconds kProgressLook{100};
// While a window waits for its answer past half the bound, an empty stream
// (half-closed at once) asks whether the engine still answers at all. One
// that does (or answers other windows) has only slowed: its windows are
// waited for beyond the bound, as long as an engine reading this many events
// a second would take to read everything it may read before their ends (at
// most kLongestWait bounds).
constexpr double kSlowestRead = 200;
constexpr int kLongestWait = 20;
// What a probe's answer may take beyond the engine's round trip.
constexpr std::chrono::milliseconds kProbeMargin{100};
// Streamed events that may wait unwritten in the coordinator stream's queue.
constexpr uint64_t kAheadOfWrites = 64;
// Messages of the coordinator stream (events, replies, heartbeats) that may
// lie between the last one a coordinator that confirms has confirmed and the
// newest streamed event: what the transport takes (megabytes) is no measure
// of what the coordinator reads, and a reply queued behind a flood of events
// (an engine outage moves them all at once) waits until it has read them.
constexpr uint64_t kAheadOfConfirmed = 1000;
// The longest wait for those confirmations: a coordinator whose answers are
// not being read (a stop's clean-up) or come late has the next thousand paced
// on what is written only.
constexpr std::chrono::milliseconds kConfirmedWait{250};
// ... unless it confirmed something this recently: it reads, only slowly, and
// a reply queued now would wait behind all the transport took (megabytes,
// seconds of its reading) were the next thousand let through.
constexpr std::chrono::seconds kConfirmingRecently{2};
// While events flood the stream a confirmation is asked for every this many,
// so that a slow reader's confirmations come in steps well within that time.
constexpr uint64_t kAskEvery = kAheadOfConfirmed / 4;


struct Connector {
  std::mutex m;
  std::optional<EventStreamOpen> ready;
  std::atomic<bool> failed{false};  // an attempt failed since the last success
};

rt::Task<void> connect_loop(std::shared_ptr<Connector> c,
                            std::function<rt::Task<std::optional<EventStreamOpen>>()> connect,
                            std::chrono::milliseconds delay, std::chrono::milliseconds max_delay) {
  for (;;) {
    if (delay.count() > 0) co_await rt::sleep_for(delay);
    auto opened = co_await connect();
    if (opened) {
      std::lock_guard lk(c->m);
      c->ready = std::move(*opened);
      c->failed.store(false);
      co_return;
    }
    c->failed.store(true);
    delay = std::min(std::max(delay * 2, std::chrono::milliseconds(100)), max_delay);
  }
}

}  // namespace

rt::Task<void> LiveEvents::run(LiveRoutes routes) {
  auto s = s_;
  const LiveEventsLimits lim = limits_;
  // One delivery at a time; the windows of a cancelled one hold it until answered.
  auto running = std::make_shared<rt::LockGuard>(co_await s->running->lock());
  {
    std::lock_guard lk(s->m);
    s->resend_unconfirmed_locked(routes.marks);
  }

  auto connector = std::make_shared<Connector>();
  rt::JoinHandle<void> connecting = rt::spawn(connect_loop(connector, routes.connect, {}, lim.reconnect_max));
  rt::AbortOnUnwind stop_connecting(connecting);
  std::optional<EventStreamOpen> open;
  std::chrono::milliseconds backoff = lim.reconnect_min;
  // The engine counts as away once a connection attempt failed, a stream went
  // unanswered, or the first connection takes longer than the grace.
  bool away = false;
  const auto grace_ends = rt::Clock::now() + lim.connect_grace;

  // The current outage (it may span deliveries: a coordinator reconnect
  // while the engine is away): one warning when it begins, one line when the
  // engine is back with its whole length and the coordinator stream's share.
  struct OutageNote {
    Shared& s;
    void begin(std::string_view why, rt::Clock::time_point from) {
      {
        std::lock_guard lk(s.m);
        if (s.outage_since) return;
        s.outage_since = from;
      }
      log::warn(kWorkerLogTarget,
                "The execution engine's EventStream is unavailable ({}); streamed events go by the coordinator "
                "stream until it is back",
                why);
    }
    void say() { s.say_outage("was unavailable for {}ms"); }
  } note{*s};

  int unanswered = 0;  // streams in a row that ended without an answer, or with 0 of a window
  const std::size_t depth = std::clamp<std::size_t>(lim.streams_in_flight, 1, 64);
  LiveBudget budget(lim.window_events, lim.window_bytes, depth, lim.ack_bound);
  // A stream opened ahead (nothing is written on it until a window needs
  // one), so a window's set-up is off its path.
  std::optional<EventStreamSender> spare;
  Lanes<Shared> lanes{s, depth, running, lim.ack_bound};
  std::tuple<uint64_t, uint64_t, bool> fruitless{};  // the last look at the outbox that took nothing
  // Each pass's gathering, kept between passes (empty then) for their storage.
  std::vector<std::deque<JournalEventMessage>> next(depth);
  std::vector<char> left(depth, 0);  // a lane's events stay in the outbox
  std::deque<JournalEventMessage> back;
  // The probe in flight (an empty stream), its half-close, and the last
  // answer one had: the engine answering at all.
  std::optional<EventStreamSender> probe;
  rt::JoinHandle<void> probe_watch;
  rt::Clock::time_point probe_at{}, alive_at{};
  // A probe went a whole bound without its answer since the engine last
  // answered: the next ones no longer hold off the give-up.
  bool probe_unanswered = false;
  rt::AbortOnUnwind stop_probe_watch(probe_watch);
  struct EndProbe {
    std::optional<EventStreamSender>& probe;
    ~EndProbe() {
      if (probe) probe->end();
    }
  } end_probe_on_unwind{probe};
  auto end_probe = [&] {
    if (probe) probe->end();
    probe.reset();
    if (probe_watch) probe_watch.abort();
  };
  // How long past its last progress a window may wait for its answer: the
  // bound, or, while the engine answers (probes, other windows), what a slow
  // engine takes to read everything it may read before the window's end:
  // all in flight at its half-close and all written on other lanes since.
  // A window overtaken (a later, larger one answered) waits only a bound
  // past that answer: a slow engine would have read it first, so its stream
  // is not being read at all.
  auto answer_wait = [&](const Lane& lane, rt::Clock::time_point now) -> rt::Clock::duration {
    const rt::Clock::duration bound = lim.ack_bound;
    if (alive_at == rt::Clock::time_point{} || now - alive_at >= bound) return bound;
    const double ahead = static_cast<double>(lane.in_flight) + static_cast<double>(lanes.laned - lane.laned_then);
    const auto slow = std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(ahead / kSlowestRead));
    rt::Clock::duration wait = std::clamp<rt::Clock::duration>(slow, bound, bound * kLongestWait);
    if (lane.overtaken_at) wait = std::min(wait, std::max(bound, *lane.overtaken_at + bound - lane.quiet_since));
    return wait;
  };
  // The engine's round trip as the budget learnt it (at most the bound).
  auto round_trip = [&] { return std::min<rt::Clock::duration>(budget.latency(), lim.ack_bound); };
  // How long a window waits quiet before a probe asks: half the bound, or,
  // for a far engine, what its answer's round trip leaves of the bound.
  auto ask_after = [&]() -> rt::Clock::duration {
    return std::min<rt::Clock::duration>(
        lim.ack_bound / 2, std::max<rt::Clock::duration>(lim.ack_bound - round_trip() - kProbeMargin, {}));
  };
  auto take_call = [&]() -> std::optional<EventStreamSender> {
    if (spare && !spare->ended()) return std::exchange(spare, std::nullopt);
    if (spare) spare->end();
    spare.reset();
    return (*open)();
  };
  auto unreachable = [&](std::string_view why, rt::Clock::time_point since) {
    note.begin(why, since);
    // Every window in flight goes again, ahead of the rest (their runs are
    // apart, so each run keeps its order), by the coordinator stream now;
    // but for those that wait for an answer within the bound.
    lanes.give_up(rt::Clock::now());
    if (spare) spare->end();
    spare.reset();
    end_probe();
    alive_at = {};
    probe_unanswered = false;
    open.reset();
    away = true;
    unanswered = 0;
    if (connecting.is_finished()) {
      connecting = rt::spawn(connect_loop(connector, routes.connect, backoff, lim.reconnect_max));
    }
    backoff = std::min(backoff * 2, lim.reconnect_max);
  };
  // An ended stream's answer releases what the engine received of its
  // window; the rest goes again, ahead of its run's later events.
  auto answered = [&](Lane& lane, const EventStreamEnd& end) -> bool {
    const auto since = lane.first_at.value_or(rt::Clock::now());
    if (!end.received) {
      log::debug(kWorkerLogTarget, "EventStream ended without an answer; {} events go again", lane.events.size());
      lanes.reset(lane);
      if (++unanswered >= 2) {
        unreachable("streams ended without an answer", since);
        return false;
      }
      return true;
    }
    const std::size_t n = std::min<std::size_t>(*end.received, lane.events.size());
    const bool had = !lane.events.empty();
    if (had) budget.answered(answered_window(lane, n), rt::Clock::now());
    if (n > 0) {
      const std::size_t bytes = answered_window(lane, n).bytes;
      for (Lane& other : lanes.all) {
        if (&other == &lane || !other.closed || other.overtaken_at || other.closed_at > lane.closed_at ||
            other.events.size() > n || other.bytes > bytes) {
          continue;
        }
        other.overtaken_at = rt::Clock::now();
      }
    }
    take_answer(*s, lane.events, n);
    lanes.reset(lane);
    if (n > 0) {
      unanswered = 0;
      backoff = lim.reconnect_min;
      alive_at = rt::Clock::now();  // the engine reads and answers
      probe_unanswered = false;
    } else if (had && ++unanswered >= 2) {
      unreachable("streams answered with nothing received", since);
      return false;
    }
    return true;
  };

  struct SayDrops {
    Shared& s;
    ~SayDrops() {
      std::lock_guard lk(s.m);
      s.say_drops_locked(true);
    }
  } say_drops{*s};

  // Sends `events` by the coordinator stream, in order; false when it takes
  // no more (what is left stays in `events`). At most kAheadOfWrites of them
  // wait in the stream's queue unwritten, so that a reply queued meanwhile
  // waits behind those few rather than behind a flood (its own run's events
  // go before it all the same: it waits until they are queued).
  uint64_t last_place = 0;
  uint64_t confirmed_due = 0;  // the place from which a wait for confirmations is due again
  uint64_t asked_at = 0;       // the place at which a confirmation was last asked for
  uint64_t confirmed_seen = 0;  // the coordinator's confirmations as last seen, and when they last moved
  rt::Clock::time_point confirmed_moved{};
  bool coordinator_gone = false;
  // `until`: it stops there, what is left going back ahead of the outbox
  // (a window waiting for its answer must be looked at within its bound).
  auto by_coordinator = [&](std::deque<JournalEventMessage>& events, bool outage,
                            rt::Clock::time_point until = rt::Clock::time_point::max()) -> rt::Task<bool> {
    while (!events.empty()) {
      if (rt::Clock::now() >= until) co_return true;
      if (routes.marks && last_place > kAheadOfWrites) {
        const auto deadline = std::min(until, rt::Clock::now() + std::chrono::hours(1));
        if (!co_await routes.marks->wait_written(last_place - kAheadOfWrites, deadline) &&
            rt::Clock::now() >= until) {
          co_return true;
        }
      }
      // Paced on what the coordinator read, once it has shown it confirms;
      // waited for while its confirmations still move.
      if (routes.marks && last_place >= confirmed_due && last_place > kAheadOfConfirmed &&
          routes.marks->confirmed().value() > 0 && routes.marks->confirmed().value() < last_place - kAheadOfConfirmed) {
        for (;;) {
          if (const uint64_t c = routes.marks->confirmed().value(); c != confirmed_seen) {
            confirmed_seen = c;
            confirmed_moved = rt::Clock::now();
          }
          routes.marks->ask_confirmation();
          asked_at = last_place;
          if (co_await routes.marks->wait_confirmed(last_place - kAheadOfConfirmed,
                                                    std::min(until, rt::Clock::now() + kConfirmedWait))) {
            break;
          }
          if (rt::Clock::now() >= until) co_return true;
          if (routes.marks->confirmed().closed() ||
              (routes.marks->confirmed().value() == confirmed_seen &&
               rt::Clock::now() - confirmed_moved >= kConfirmingRecently)) {
            confirmed_due = last_place + kAheadOfConfirmed;
            break;
          }
        }
      }
      const CoordinatorSend sent = co_await routes.fallback(events.front());
      if (sent.kind == CoordinatorSend::Kind::Refused) {
        coordinator_gone = true;
        co_return false;
      }
      {
        std::lock_guard lk(s->m);
        if (sent.kind == CoordinatorSend::Kind::TooLarge) {
          // One message over the limit would end the stream for every run on it.
          s->drop_locked(events.front(), "an event larger than the message limit");
        } else if (routes.marks && sent.place > 0) {
          if (outage) ++s->outage_count;
          last_place = sent.place;
          routes.marks->event_queued(sent.place);
          if (last_place >= asked_at + kAskEvery && routes.marks->confirmed().value() > 0) {
            routes.marks->ask_confirmation();
            asked_at = last_place;
          }
          s->out_locked(events.front());
          s->sent_push_locked(Shared::Sent{std::move(events.front()), sent.place, routes.marks});
        } else {
          if (outage) ++s->outage_count;
          s->release_locked(events.front());
        }
      }
      s->wake_due();
      events.pop_front();
    }
    co_return true;
  };
  for (;;) {
    {
      std::lock_guard lk(s->m);
      s->settle_sent_locked();
      s->say_drops_locked(false);
    }
    s->wake_due();
    if (!open) {
      std::lock_guard lk(connector->m);
      if (connector->ready) {
        open = std::move(connector->ready);
        connector->ready.reset();
      }
    }
    if (open) {
      away = false;
      note.say();
    } else if (!away && (connector->failed.load() || rt::Clock::now() >= grace_ends)) {
      away = true;
      note.begin(connector->failed.load() ? "no connection" : "not connected yet", rt::Clock::now());
    }

    if (!open && !away) {
      // The first connection is being made: events wait for it a moment.
      co_await rt::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!open) {
      // Windows that were waiting for their answers when the engine went
      // away on another lane are released by them, or given up past the bound
      // once what the transport received is taken in (as for a window in
      // flight: only the engine's own silence gives it up).
      for (Lane& lane : lanes.all) {
        if (!lane.call || !lane.closed || lane.call->ended() || lane.caught_up_for == lane.quiet_since ||
            rt::Clock::now() - lane.quiet_since < lim.ack_bound || lane.call->written() != lane.seen) {
          continue;
        }
        lane.caught_up_for = lane.quiet_since;
        co_await lane.call->catch_up(lim.ack_bound);
      }
      lanes.settle_waiting(rt::Clock::now(), [&](Lane& lane, std::size_t n) {
        if (n > 0) budget.answered(answered_window(lane, n), rt::Clock::now());
      });
      // The engine is away: everything held takes the coordinator stream now,
      // but for the runs of windows still waiting (their order).
      Taken<Shared> taken{s, {}};
      {
        std::lock_guard lk(s->m);
        if (lanes.owner.empty()) {
          taken.events.swap(s->outbox);
        } else {
          std::deque<JournalEventMessage> wait;
          for (JournalEventMessage& e : s->outbox) {
            (lanes.lane_of(e.run_id) ? wait : taken.events).push_back(std::move(e));
          }
          s->outbox.swap(wait);
        }
      }
      const bool stuck = !co_await by_coordinator(taken.events, true, lanes.next_due());
      if (stuck) {
        s->put_back(taken.events);
        co_await rt::sleep_for(std::chrono::milliseconds(100));
      } else {
        co_await rt::timeout(std::chrono::milliseconds(50), s->bell_rx.recv());
      }
      continue;
    }

    // The windows in flight: answered ones release what the engine received;
    // one left unanswered past the bound means the engine is away. The bound
    // counts from the half-close or the last message its stream wrote after
    // it: an engine that reads slowly (or sits behind a slow link) makes
    // progress and is waited for.
    bool gone = false;
    const auto now = rt::Clock::now();
    if (probe) {
      if (std::optional<EventStreamEnd> end = probe->ended()) {
        if (end->received) {
          alive_at = now;
          probe_unanswered = false;
        }
        end_probe();
      } else if (now - probe_at >= lim.ack_bound) {
        probe_unanswered = true;
        end_probe();
      }
    }
    // A window waits quiet past ask_after(): is the engine still answering?
    // Asked before any window is given up, so that a late look still asks.
    const rt::Clock::duration ask = ask_after();
    if (!probe && now - probe_at >= lim.ack_bound / 2 &&
        (alive_at == rt::Clock::time_point{} || now - alive_at >= lim.ack_bound / 2)) {
      bool overdue = false;
      for (const Lane& lane : lanes.all) {
        overdue = overdue || (lane.closed && now - lane.quiet_since >= ask && !lane.call->ended() &&
                              lane.call->written() == lane.seen);
      }
      if (overdue) {
        if (std::optional<EventStreamSender> p = (*open)()) {
          p->half_close();
          probe_at = now;
          probe_watch = rt::spawn(ring_at_end(s, p->report()));
          probe = std::move(p);
        }
      }
    }
    // A probe is waited for while younger than half the bound, or than a far
    // engine's round trip; but not once one went unanswered (a far engine's
    // probes, asked one after the other, would hold a silent one for good).
    const bool asking = probe && !probe_unanswered &&
                        now - probe_at < std::max<rt::Clock::duration>(lim.ack_bound / 2, round_trip() + kProbeMargin);
    for (Lane& lane : lanes.all) {
      if (!lane.closed) continue;
      if (std::optional<EventStreamEnd> end = lane.call->ended()) {
        if (!answered(lane, *end)) {
          gone = true;
          break;
        }
        continue;
      }
      if (const uint64_t w = lane.call->written(); w != lane.seen) {
        lane.seen = w;
        lane.quiet_since = now;
      }
      if (lane.kept_from_outage && now - lane.quiet_since >= lim.ack_bound) {
        // From the connection given up: its bound passed, it ends alone (the
        // engine the delivery reaches now is not the one that went silent).
        if (lane.caught_up_for != lane.quiet_since) {
          lane.caught_up_for = lane.quiet_since;
          co_await lane.call->catch_up(lim.ack_bound);
          gone = true;  // look again
          break;
        }
        lane.call->end();
        lanes.reset(lane);
        continue;
      }
      if (now - lane.quiet_since >= answer_wait(lane, now) && !asking) {
        // The bound passed by the worker's clock. What the transport received
        // before is taken in first (a loaded worker hands an answer over
        // late), so that only the engine's own silence gives it up.
        if (lane.caught_up_for != lane.quiet_since) {
          lane.caught_up_for = lane.quiet_since;
          // Every window's: giving the engine up ends the other streams too,
          // and an answer one of them holds would be lost with it.
          for (Lane& other : lanes.all) {
            if (other.closed && !other.call->ended()) co_await other.call->catch_up(lim.ack_bound);
          }
          gone = true;  // look again
          break;
        }
        unreachable(fmt::format("no answer within {}ms", lim.ack_bound.count()),
                    lane.first_at.value_or(lane.quiet_since));
        gone = true;
        break;
      }
    }
    if (gone) continue;
    // A run with events the coordinator stream took and has not confirmed
    // keeps to that route until it has (asked for at once): were they sent
    // again after a reset, they would otherwise reach the engine after the
    // run's later events.
    std::deque<JournalEventMessage> stay;
    {
      std::lock_guard lk(s->m);
      if (!s->on_coordinator.empty()) {
        if (routes.marks) routes.marks->ask_confirmation();
        if (!coordinator_gone) {
          std::deque<JournalEventMessage> rest;
          for (JournalEventMessage& e : s->outbox) {
            (s->on_coordinator_locked(e.run_id) && !lanes.lane_of(e.run_id) ? stay : rest).push_back(std::move(e));
          }
          s->outbox.swap(rest);
        }
      }
    }

    // Gather: each lane not waiting for an answer takes its runs' events, in
    // order, within its window's bounds and what the budget leaves.
    std::fill(left.begin(), left.end(), 0);
    std::size_t room = budget.events() - std::min(budget.events(), lanes.events());
    const std::size_t window_events = std::min(lim.window_events, budget.window_events());
    const std::size_t window_bytes = std::min(lim.window_bytes, budget.window_bytes());
    {
      std::lock_guard lk(s->m);
      std::size_t free = 0;  // lanes that may still take events in this pass
      uint64_t free_lanes = 0;
      for (std::size_t l = 0; l < depth; ++l) {
        if (lanes.all[l].closed) continue;
        ++free;
        free_lanes |= uint64_t{1} << l;
      }
      // A look that found nothing to take finds nothing again until events
      // join the outbox or a lane is freed: a run whose window waits for its
      // answer keeps its events here without their being looked at again.
      const std::tuple<uint64_t, uint64_t, bool> look{s->added, free_lanes, room > 0};
      if (free > 0 && room > 0 && !s->outbox.empty() && look != fruitless) {
        // Taken events leave the outbox; the rest close up in their order.
        std::size_t kept = 0, i = 0, taken = 0;
        for (; i < s->outbox.size(); ++i) {
          JournalEventMessage& e = s->outbox[i];
          if (s->on_coordinator_locked(e.run_id) && !lanes.lane_of(e.run_id)) {
            // Waits for its events on a coordinator stream that took no more.
            if (kept != i) s->outbox[kept] = std::move(e);
            ++kept;
            continue;
          }
          std::size_t l = 0;
          if (std::optional<std::size_t> b = lanes.lane_of(e.run_id)) {
            l = *b;
          } else {
            // The open lane with the least to carry.
            std::size_t best = depth;
            for (std::size_t k = 0; k < depth; ++k) {
              if (left[k] || lanes.all[k].closed) continue;
              if (best == depth || lanes.all[k].events.size() + next[k].size() <
                                       lanes.all[best].events.size() + next[best].size()) {
                best = k;
              }
            }
            l = lanes.bind(e.run_id, best == depth ? 0 : best);  // `free` counts the open ones
          }
          const Lane& lane = lanes.all[l];
          if (!left[l] && !lane.closed && room > 0 && lane.events.size() + next[l].size() < window_events) {
            next[l].push_back(std::move(e));
            --room;
            ++taken;
            continue;
          }
          if (!left[l]) {
            left[l] = 1;
            if (!lane.closed) --free;
          }
          if (kept != i) s->outbox[kept] = std::move(e);
          ++kept;
          if (free == 0 || room == 0) {
            ++i;
            break;
          }
        }
        if (room == 0 && i < s->outbox.size()) std::fill(left.begin(), left.end(), 1);
        s->outbox.erase(s->outbox.begin() + static_cast<std::ptrdiff_t>(kept),
                        s->outbox.begin() + static_cast<std::ptrdiff_t>(i));
        fruitless = taken == 0 ? look : std::tuple<uint64_t, uint64_t, bool>{};
      }
    }
    // Sent in lane order; what a window cannot take goes back ahead of the
    // outbox (a lane's own later events are behind it there).
    std::size_t bytes_room = budget.bytes() - std::min(budget.bytes(), lanes.bytes());
    bool failed_open = false;
    for (std::size_t l = 0; l < depth; ++l) {
      Lane& lane = lanes.all[l];
      if (next[l].empty()) continue;
      if (!lane.call && !failed_open) {
        lane.call = take_call();
        failed_open = !lane.call;
      }
      if (!lane.call) {
        back.insert(back.end(), std::make_move_iterator(next[l].begin()), std::make_move_iterator(next[l].end()));
        next[l].clear();
        continue;
      }
      while (!next[l].empty()) {
        JournalEventMessage& e = next[l].front();
        api::v1::EventStreamMessage msg = routes.message(e);
        const std::size_t size = msg.ByteSizeLong();
        if (size > lim.max_message_bytes) {
          // One message over the limit would end the stream for every event on it.
          {
            std::lock_guard lk(s->m);
            s->drop_locked(e, "an event larger than the message limit");
          }
          s->wake_due();
          next[l].pop_front();
          continue;
        }
        if (!lane.events.empty() && (lane.bytes + size > window_bytes || size > bytes_room)) {
          lane.limited = true;
          break;
        }
        if (!lane.call->try_send(std::move(msg))) {
          lane.dead = true;
          // A full queue cuts the window like any other bound: the producer
          // did not leave it short.
          if (!lane.call->ended()) lane.limited = true;
          break;
        }
        lane.bytes += size;
        bytes_room -= std::min(bytes_room, size);
        lane.events.push_back(std::move(e));
        ++lanes.laned;
        next[l].pop_front();
        if (!lane.first_at) lane.first_at = rt::Clock::now();
      }
      if (!next[l].empty()) left[l] = 1;
      back.insert(back.end(), std::make_move_iterator(next[l].begin()), std::make_move_iterator(next[l].end()));
      next[l].clear();
      if (lane.events.size() >= window_events || room == 0) lane.limited = true;
    }
    s->put_back(back);
    if (!stay.empty()) {
      Taken<Shared> staying{s, std::move(stay)};
      // Not past the next look at the windows waiting for their answers.
      rt::Clock::time_point look = rt::Clock::time_point::max();
      const auto at = rt::Clock::now();
      for (const Lane& lane : lanes.all) {
        if (!lane.call || !lane.closed) continue;
        look = std::min(look, lane.quiet_since + (lane.kept_from_outage ? lim.ack_bound : answer_wait(lane, at)));
      }
      (void)co_await by_coordinator(staying.events, false, look);
    }
    if (failed_open) {
      unreachable("no stream", rt::Clock::now());
      continue;
    }

    // A window is half-closed once it is full, its time is up, or someone
    // waits for a run and the lane has nothing more.
    const bool waited = s->waiters.load() > 0;
    std::optional<rt::Clock::duration> wait;
    auto sooner = [&](rt::Clock::duration d) { wait = wait ? std::min(*wait, d) : d; };
    const auto at = rt::Clock::now();
    const rt::Clock::duration ask_quiet = ask_after();
    for (std::size_t l = 0; l < depth; ++l) {
      Lane& lane = lanes.all[l];
      if (lane.closed) {
        // Look again by its bound, and by the time a probe asks.
        const rt::Clock::duration quiet = at - lane.quiet_since;
        const rt::Clock::duration left = answer_wait(lane, at) - quiet, ask = ask_quiet - quiet;
        sooner(std::min<rt::Clock::duration>(kProgressLook, ask > rt::Clock::duration{} ? std::min(left, ask) : left));
        continue;
      }
      if (lane.events.empty()) {
        if (lane.call && lane.dead) {
          // A stream that took nothing at all counts as one ended without an answer.
          lane.call->end();
          lanes.reset(lane);
          if (++unanswered >= 2) {
            gone = true;
            break;
          }
        }
        continue;
      }
      const bool due = lane.limited || lane.dead || lane.call->ended() || at - *lane.first_at >= lim.window_age ||
                       (waited && !left[l]);
      if (!due) {
        sooner(lim.window_age - (at - *lane.first_at));
        continue;
      }
      lanes.close(lane, at);
      sooner(kPoll);  // an ended stream's answer is taken in at once
    }
    if (gone) {
      unreachable("streams ended without an answer", rt::Clock::now());
      continue;
    }
    if (!spare) {
      spare = (*open)();
      if (!spare) {
        unreachable("no stream", rt::Clock::now());
        continue;
      }
    }
    co_await rt::timeout(std::max<rt::Clock::duration>(wait.value_or(kIdleLook), kPoll), s->bell_rx.recv());
  }
}

}  // namespace kavro::journal
