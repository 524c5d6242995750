// LiveEvents (live_events.h): windows on EventStreams released by the
// engine's answers, the coordinator stream while the engine is away.
#include "journal/live_events.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>
#include <unordered_map>

#include "journal/live_budget.h"
#include "journal/records.h"
#include "log/log.h"

namespace kavro::journal {

namespace {
// The shortest wait for more events while a window gathers.
constexpr std::chrono::milliseconds kPoll{1};
// How long an idle delivery sleeps between looks at an open stream.
constexpr std::chrono::milliseconds kIdleLook{200};
// Held events beyond this many (per worker) drop the oldest.
constexpr uint64_t kMinHeldCap = 20000;
// Held events beyond this many bytes drop the oldest too: at least 64 MiB,
// else 16 KiB per place of the journal queue, four queues' worth.
constexpr uint64_t kMinHeldBytes = 64ull << 20;
constexpr uint64_t kHeldBytesPerPlace = 16ull << 10;
// What an event weighs while it is held: its payload and names, and what
// the structure around them takes.
uint64_t weight(const JournalEventMessage& e) {
  uint64_t w = 128 + e.event_data.size() + e.event_type.size() + e.run_id.size() + e.lease_id.size();
  for (const auto& [k, v] : e.metadata) w += k.size() + v.size() + 32;
  return w;
}
// How often a wait looks at the writes of a coordinator stream.
constexpr std::chrono::milliseconds kWrittenLook{10};
// How often the wait for an engine's answer looks whether its stream still
// makes progress.
constexpr std::chrono::milliseconds kProgressLook{100};
// How often a cancelled delivery's window looks for its answer, and how
// many answer bounds it waits at most while its stream still writes.
constexpr std::chrono::milliseconds kAnswerLook{5};
constexpr int kFinishLimit = 3;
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

// Runs named for dropped events remembered before the names of those with
// nothing held are forgotten.
constexpr std::size_t kDropNamesKept = 1024;

// Whose reply waits for the event: the invocation that queued it.
std::string_view waiter_of(const JournalEventMessage& e) { return e.queued_by.empty() ? e.run_id : e.queued_by; }
}  // namespace

struct LiveEvents::Shared {
  Shared(JournalEventQueue q, const LiveEventsLimits& limits,
         std::pair<rt::Sender<rt::Unit>, rt::Receiver<rt::Unit>> doorbell)
      : queue(std::move(q)),
        cap(limits.held_events > 0 ? limits.held_events : std::max<uint64_t>(kMinHeldCap, 4 * queue.max_size())),
        cap_bytes(limits.held_bytes > 0 ? limits.held_bytes
                                        : std::max<uint64_t>(kMinHeldBytes, 4 * queue.max_size() * kHeldBytesPerPlace)),
        bell(std::move(doorbell.first)),
        bell_rx(std::move(doorbell.second)) {}
  JournalEventQueue queue;
  uint64_t cap;
  uint64_t cap_bytes;
  rt::Sender<rt::Unit> bell;  // rung when events arrive or someone waits
  rt::Receiver<rt::Unit> bell_rx;
  mutable std::mutex m;
  std::deque<JournalEventMessage> outbox;     // not on any stream yet
  uint64_t added = 0;  // times events joined the outbox (a delivery's look needs repeating)
  // Queuing invocation -> its events not yet acknowledged by the engine nor
  // queued on the coordinator stream (whose order puts them before anything
  // queued after them, the invocation's reply included): what its reply's
  // wait waits for.
  std::map<std::string, uint64_t, std::less<>> pending;
  uint64_t held = 0;  // pending, and those on the coordinator stream not yet confirmed
  uint64_t held_bytes = 0;  // their weight
  // Queued on a coordinator stream, not confirmed yet, in the stream's order;
  // the first `sent_out` of them are written.
  struct Sent {
    JournalEventMessage event;
    uint64_t place;
    std::shared_ptr<CoordinatorMarks> marks;
  };
  std::deque<Sent> sent;
  std::size_t sent_out = 0;
  // Run id -> its events in `sent`: a run with events the coordinator has
  // not confirmed keeps to that route, so that each route sees its events in
  // order (those sent again after a reset go before its later ones).
  std::unordered_map<std::string, uint64_t> on_coordinator;
  // Written to a coordinator stream and let go past the held bounds before
  // it confirmed them: per stream, per queuing invocation, how many and the
  // place of the last. Confirmed, they are forgotten; a stream that ends
  // first lost them, and they are named then.
  struct LetGo {
    std::shared_ptr<CoordinatorMarks> marks;
    std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> runs;  // -> (last place, count)
  };
  std::vector<LetGo> let_go;
  // (run key, cause) of the runs named for a drop: their later drops are
  // counted, not named again. Pruned as it grows (forget_drop_names_locked).
  std::set<std::pair<std::string, std::string>> drops_logged;
  // Drops after a run's first, not named yet: (run key, cause) -> how many.
  std::map<std::pair<std::string, std::string>, uint64_t> drops_unsaid;
  rt::Clock::time_point drops_said{};
  std::atomic<int> waiters{0};
  // Woken when their run key (or, for "", everything) is released.
  std::multimap<std::string, rt::OneShotSender<rt::Unit>> wakers;
  std::vector<rt::OneShotSender<rt::Unit>> due;  // to wake once m is let go
  std::shared_ptr<rt::AsyncMutex> running = std::make_shared<rt::AsyncMutex>();

  void ring() { (void)bell.try_send(rt::Unit{}); }

  // With m held: the event leaves the worker's keeping.
  void release_locked(const JournalEventMessage& e) {
    out_locked(e);
    forget_locked(e);
  }
  // With m held: the event is on its way (acknowledged, or queued in order).
  void out_locked(const JournalEventMessage& e) {
    auto it = pending.find(waiter_of(e));
    if (it != pending.end() && --it->second == 0) {
      wake_locked(it->first);
      pending.erase(it);
      if (pending.empty()) wake_locked("");
    }
  }
  void pend_locked(const JournalEventMessage& e) {
    const std::string_view key = waiter_of(e);
    auto it = pending.find(key);
    if (it == pending.end()) it = pending.emplace(std::string(key), 0).first;
    ++it->second;
  }
  void forget_locked(const JournalEventMessage& e) {
    if (held > 0) --held;
    held_bytes -= std::min(held_bytes, weight(e));
  }
  bool over_cap_locked() const { return held > cap || held_bytes > cap_bytes; }
  // With m held: `sent` gains one at its end, or loses its first.
  void sent_push_locked(Sent k) {
    ++on_coordinator[k.event.run_id];
    sent.push_back(std::move(k));
  }
  void sent_pop_front_locked() {
    if (auto it = on_coordinator.find(sent.front().event.run_id); it != on_coordinator.end() && --it->second == 0) {
      on_coordinator.erase(it);
    }
    if (sent_out > 0) --sent_out;
    sent.pop_front();
  }
  bool on_coordinator_locked(const std::string& run_id) const { return on_coordinator.contains(run_id); }
  // With m held: takes in what the coordinator streams wrote and confirmed.
  void settle_sent_locked() {
    while (sent_out < sent.size() && sent[sent_out].marks->written().value() >= sent[sent_out].place) ++sent_out;
    while (!sent.empty() && sent.front().marks->confirmed().value() >= sent.front().place) {
      forget_locked(sent.front().event);
      sent_pop_front_locked();
    }
    bool over = false;
    for (LetGo& g : let_go) {
      const uint64_t confirmed = g.marks->confirmed().value();
      std::erase_if(g.runs, [&](const auto& r) { return r.second.first <= confirmed; });
      over = over || g.marks->confirmed().closed();
    }
    std::erase_if(let_go, [](const LetGo& g) { return g.runs.empty(); });
    // A stream whose confirmations are over lost what it did not confirm of
    // these: named now rather than when a next connection comes (a stop has
    // none), their payloads being gone already.
    if (over) name_let_go_if_locked([](const LetGo& g) { return g.marks->confirmed().closed(); });
  }
  // With m held, past the held bounds: the oldest written to the coordinator
  // stream and not confirmed yet is let go (its payload no longer kept), and
  // remembered by count, to be named should its stream end unconfirmed.
  void let_go_front_locked() {
    Sent& k = sent.front();
    auto g = std::find_if(let_go.begin(), let_go.end(), [&](const LetGo& x) { return x.marks == k.marks; });
    if (g == let_go.end()) g = let_go.insert(let_go.end(), LetGo{k.marks, {}});
    auto r = g->runs.find(waiter_of(k.event));
    if (r == g->runs.end()) r = g->runs.emplace(std::string(waiter_of(k.event)), std::pair<uint64_t, uint64_t>{}).first;
    r->second.first = std::max(r->second.first, k.place);
    ++r->second.second;
    forget_locked(k.event);
    sent_pop_front_locked();
  }
  // With m held: names what streams other than `current` (every stream, with
  // none) lost of the events let go before they confirmed them.
  void name_let_go_locked(const std::shared_ptr<CoordinatorMarks>& current) {
    name_let_go_if_locked([&](const LetGo& g) { return !current || g.marks != current; });
  }
  // With m held: names what the streams `pick` chooses lost of the events
  // let go before they confirmed them.
  template <class Pick>
  void name_let_go_if_locked(Pick pick) {
    std::map<std::string, uint64_t, std::less<>> lost;
    for (LetGo& g : let_go) {
      if (!pick(g)) continue;
      const uint64_t confirmed = g.marks->confirmed().value();
      for (const auto& [run, at] : g.runs) {
        if (at.first > confirmed) lost[run] += at.second;
      }
      g.runs.clear();
    }
    std::erase_if(let_go, [](const LetGo& g) { return g.runs.empty(); });
    if (lost.empty()) return;
    uint64_t total = 0;
    std::string runs;
    for (const auto& [run, n] : lost) {
      total += n;
      runs += fmt::format("{}{}={}", runs.empty() ? "" : ", ", run, n);
    }
    log::warn(kWorkerLogTarget,
              "Lost {} streamed events the coordinator stream never confirmed: over the held bounds they were not kept "
              "to be sent again ({})",
              total, runs);
  }
  // With m held: the stream of the run's last event not confirmed yet. One
  // let go past the held bounds is written, not read: it counts until its
  // stream confirms it (settle_sent_locked forgets it then).
  std::shared_ptr<CoordinatorMarks> unconfirmed_locked(std::string_view key) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (waiter_of(it->event) == key) return it->marks;
    }
    for (auto it = let_go.rbegin(); it != let_go.rend(); ++it) {
      if (it->runs.contains(key)) return it->marks;
    }
    return nullptr;
  }
  // With m held: what a stream other than `current` never confirmed goes
  // again, ahead of everything else, in its order.
  void resend_unconfirmed_locked(const std::shared_ptr<CoordinatorMarks>& current) {
    settle_sent_locked();
    name_let_go_locked(current);
    std::deque<JournalEventMessage> again;
    std::deque<Sent> keep;
    std::size_t kept_out = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      Sent& k = sent[i];
      if (k.marks == current) {
        if (i < sent_out) ++kept_out;
        keep.push_back(std::move(k));
        continue;
      }
      if (auto it = on_coordinator.find(k.event.run_id); it != on_coordinator.end() && --it->second == 0) {
        on_coordinator.erase(it);
      }
      pend_locked(k.event);
      again.push_back(std::move(k.event));
    }
    sent.swap(keep);
    sent_out = kept_out;
    if (again.empty()) return;
    log::info(kWorkerLogTarget,
              "{} streamed events the coordinator stream never confirmed go again (with their original timestamps)",
              again.size());
    outbox.insert(outbox.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
    ++added;
  }
  void wake_locked(const std::string& key) {
    auto [from, to] = wakers.equal_range(key);
    for (auto it = from; it != to; ++it) due.push_back(std::move(it->second));
    wakers.erase(from, to);
  }
  // Wakes the waiters released meanwhile; call without m held.
  void wake_due() {
    std::vector<rt::OneShotSender<rt::Unit>> now;
    {
      std::lock_guard lk(m);
      now.swap(due);
    }
    for (auto& w : now) w.send(rt::Unit{});
  }
  // Waits until `done` holds (checked under m) or `deadline`; `key` names
  // the release that wakes it ("" for every event). `confirming`: `done`
  // waits for confirmations too, which are looked at, not announced.
  rt::Task<bool> wait_for(const std::string& key, std::function<bool()> done, rt::Clock::time_point deadline,
                          bool confirming = false) {
    for (;;) {
      auto [tx, rx] = rt::oneshot<rt::Unit>();
      bool writing;
      {
        std::lock_guard lk(m);
        settle_sent_locked();
        if (done()) co_return true;
        writing = confirming && (!sent.empty() || !let_go.empty());
        if (!writing) wakers.emplace(key, std::move(tx));
      }
      const auto now = rt::Clock::now();
      if (now >= deadline) co_return false;
      if (writing) {
        co_await rt::sleep_for(std::min<rt::Clock::duration>(deadline - now, kWrittenLook));
      } else {
        (void)co_await rt::timeout(deadline - now, rx.wait());
      }
    }
  }
  // With m held: counted, and logged once per run and cause.
  void drop_locked(const JournalEventMessage& e, std::string_view cause) {
    release_locked(e);
    queue.record_dropped(1);
    auto key = std::make_pair(std::string(run_key(e.run_id)), std::string(cause));
    if (drops_logged.insert(key).second) {
      log::warn(kWorkerLogTarget,
                "Dropped streamed events of run {}: {} (further drops of it are counted and named each second)",
                key.first, cause);
      if (drops_logged.size() > kDropNamesKept) forget_drop_names_locked(key);
    } else {
      ++drops_unsaid[key];
    }
  }
  // With m held: the runs named for drops outlive their events (a worker
  // that runs for weeks meets many), so past kDropNamesKept those that hold
  // nothing now are forgotten; if that is not enough to halve the set, all
  // but `keep` are. A forgotten run's next drop is named again: told twice,
  // never lost. Halving spaces the prunes kDropNamesKept / 2 names apart.
  void forget_drop_names_locked(const std::pair<std::string, std::string>& keep) {
    std::set<std::string_view, std::less<>> holding;  // views into pending's keys, which outlive this
    for (const auto& entry : pending) holding.insert(run_key(entry.first));
    std::erase_if(drops_logged, [&](const auto& k) { return k != keep && !holding.contains(k.first); });
    if (drops_logged.size() > kDropNamesKept / 2) {
      std::erase_if(drops_logged, [&](const auto& k) { return k != keep; });
    }
  }
  // With m held: names the drops not named yet, at most once a second
  // unless `now_all`, so every dropped event is told, by run and count.
  void say_drops_locked(bool now_all) {
    if (drops_unsaid.empty()) return;
    const auto now = rt::Clock::now();
    if (!now_all && now - drops_said < std::chrono::seconds(1)) return;
    drops_said = now;
    for (const auto& [key, n] : drops_unsaid) {
      log::warn(kWorkerLogTarget, "Dropped {} more streamed events of run {}: {}", n, key.first, key.second);
    }
    drops_unsaid.clear();
  }
  // The current outage, across deliveries.
  std::optional<rt::Clock::time_point> outage_since;  // under m
  uint64_t outage_count = 0;  // events it sent by the coordinator stream (the delivery's, or after it)
  // Ends the outage with one line: its length (`how`, with {} for the
  // milliseconds), what went by the coordinator stream and what of that the
  // stream has not confirmed yet.
  void say_outage(std::string_view how) {
    uint64_t count, open = 0;
    int64_t ms;
    {
      std::lock_guard lk(m);
      if (!outage_since) return;
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - *outage_since).count();
      outage_since.reset();
      count = std::exchange(outage_count, 0);
      settle_sent_locked();
      open = std::min<uint64_t>(count, sent.size());
    }
    log::info(kWorkerLogTarget, "The execution engine's EventStream {}: {} streamed events went by the coordinator stream{}",
              fmt::format(fmt::runtime(how), ms), count,
              open > 0 ? fmt::format(" ({} of them not confirmed by it yet)", open) : std::string());
  }
  // Puts `events` back ahead of the outbox, in their order.
  void put_back(std::deque<JournalEventMessage>& events) {
    if (events.empty()) return;
    std::lock_guard lk(m);
    outbox.insert(outbox.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    ++added;
    events.clear();
  }
};

namespace {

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
  // still gathering is half-closed now, and like those half-closed within
  // the bound `bound` at `now` it is waited for (its answer may release it;
  // its runs' later events wait behind it): one lane's failure does not end
  // the streams the engine still reads, so what it acknowledges is never
  // sent again. The rest end, their windows going back.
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
        if (now - lane.quiet_since < bound) {  // may be answered
          lane.kept_from_outage = true;
          continue;
        }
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

void CoordinatorMarks::heartbeat_sending() {
  std::lock_guard lk(m_);
  heartbeats_.push_back(0);
}

void CoordinatorMarks::heartbeat_sent(uint64_t place) {
  {
    std::lock_guard lk(m_);
    if (heartbeats_.empty() || heartbeats_.back() != 0) {
      heartbeats_.push_back(place);
      return;
    }
    heartbeats_.back() = place;
    // Its answer came before its place was known (a near coordinator).
    if (!std::exchange(answered_early_, false)) return;
    heartbeats_.pop_front();
    while (!events_.empty() && events_.front() <= place) events_.pop_front();
  }
  confirmed_.advance_to(place);
}

void CoordinatorMarks::heartbeat_answered() {
  uint64_t place;
  {
    std::lock_guard lk(m_);
    // An answer no heartbeat waits for (an unasked one) confirms nothing;
    // were one heartbeat left unanswered, an answer would be matched with an
    // earlier one: that only ever confirms less, never more.
    if (heartbeats_.empty()) return;
    if (heartbeats_.front() == 0) {
      answered_early_ = true;
      return;
    }
    place = heartbeats_.front();
    heartbeats_.pop_front();
    while (!events_.empty() && events_.front() <= place) events_.pop_front();
  }
  confirmed_.advance_to(place);
}

void CoordinatorMarks::event_queued(uint64_t place) {
  // Only what the stream has not written yet can be left in its queue: the
  // rest need not be remembered (a coordinator that never answers a
  // heartbeat would make them pile up).
  const uint64_t written = written_->value();
  std::lock_guard lk(m_);
  while (!events_.empty() && events_.front() <= written) events_.pop_front();
  events_.push_back(place);
}

bool CoordinatorMarks::is_event(uint64_t place) const {
  std::lock_guard lk(m_);
  return std::binary_search(events_.begin(), events_.end(), place);
}

void CoordinatorMarks::ended_cleanly() {
  confirmed_.advance_to(written_->value());
  confirmed_.close();
}

std::function<rt::Task<CoordinatorSend>(const JournalEventMessage&)> dispatch_route(
    DispatchSender dispatch, std::shared_ptr<RunTracking> tracking, std::string worker_id, std::string project_id,
    std::string deployment_id) {
  return [dispatch = std::move(dispatch), tracking = std::move(tracking), id = std::move(worker_id),
          project = std::move(project_id),
          deployment = std::move(deployment_id)](const JournalEventMessage& e) -> rt::Task<CoordinatorSend> {
    std::string lease = e.lease_id;
    if (lease.empty()) {
      // A broken lock is read all the same: the lease only labels the message.
      auto t = tracking->lock_anyway();
      auto it = t->find(e.run_id);
      // A step's events ("run-7:step-1") take the lease of the run's dispatch.
      if (it == t->end()) it = t->find(std::string(run_key(e.run_id)));
      if (it != t->end()) lease = it->second;
    }
    auto msg = dispatch_event_message(e, id, dispatch_fallback_metadata(e, project, deployment), std::move(lease));
    // The coordinator stream carries every run's replies: one message over its
    // limit would end it for all of them.
    if (msg.ByteSizeLong() > kPlatformMessageLimit) co_return CoordinatorSend{CoordinatorSend::Kind::TooLarge};
    DispatchSender out = dispatch;
    std::optional<uint64_t> place = co_await out.send_counted(std::move(msg));
    if (!place) co_return CoordinatorSend{};
    co_return CoordinatorSend{CoordinatorSend::Kind::Queued, *place};
  };
}

LiveEvents::LiveEvents(JournalEventQueue queue, LiveEventsLimits limits)
    : s_(std::make_shared<Shared>(std::move(queue), limits, rt::channel<rt::Unit>(1))), limits_(limits) {}

void LiveEvents::put(std::vector<JournalEventMessage> events) {
  if (events.empty()) return;
  {
    std::lock_guard lk(s_->m);
    for (auto& e : events) {
      s_->pend_locked(e);
      ++s_->held;
      s_->held_bytes += weight(e);
      s_->outbox.push_back(std::move(e));
    }
    ++s_->added;
    s_->settle_sent_locked();
    // Written to the coordinator stream and only waiting for its confirmation:
    // let go (remembered, to be named should the stream lose them) before
    // anything unsent is dropped.
    while (s_->over_cap_locked() && s_->sent_out > 0) s_->let_go_front_locked();
    while (s_->over_cap_locked() && !s_->outbox.empty()) {
      s_->drop_locked(s_->outbox.front(), "too many streamed events waiting for the execution engine");
      s_->outbox.pop_front();
    }
  }
  s_->wake_due();
  s_->ring();
}

void LiveEvents::put(JournalEventMessage event) {
  std::vector<JournalEventMessage> one;
  one.push_back(std::move(event));
  put(std::move(one));
}

std::vector<std::pair<std::string, uint64_t>> LiveEvents::unconfirmed(
    const std::shared_ptr<CoordinatorMarks>& marks) const {
  std::map<std::string, uint64_t, std::less<>> per_run;
  {
    std::lock_guard lk(s_->m);
    s_->settle_sent_locked();
    for (const Shared::Sent& k : s_->sent) {
      if (k.marks == marks) ++per_run[std::string(waiter_of(k.event))];
    }
  }
  return {per_run.begin(), per_run.end()};
}

void LiveEvents::end_outage_note() { s_->say_outage("was still unavailable after {}ms when the worker stopped"); }

rt::Task<void> LiveEvents::name_left(rt::Clock::time_point deadline) {
  auto s = s_;
  // Whoever delivers (a cancelled delivery's windows awaiting their answers)
  // lets go first; past the deadline what it holds is named all the same.
  std::optional<rt::LockGuard> running;
  if (const auto now = rt::Clock::now(); now < deadline) {
    running = co_await rt::timeout(deadline - now, s->running->lock());
  }
  std::map<std::string, uint64_t, std::less<>> unacknowledged, unconfirmed;
  {
    std::lock_guard lk(s->m);
    s->settle_sent_locked();
    s->say_drops_locked(true);
    s->name_let_go_locked(nullptr);
    unacknowledged = s->pending;
    for (const Shared::Sent& k : s->sent) ++unconfirmed[std::string(waiter_of(k.event))];
    // Let go: the worker ends, and nothing waits for them any more.
    s->outbox.clear();
    s->sent.clear();
    s->sent_out = 0;
    s->on_coordinator.clear();
    s->pending.clear();
    s->held = 0;
    s->held_bytes = 0;
    ++s->added;
    s->wake_locked("");
    for (auto& [key, waker] : s->wakers) s->due.push_back(std::move(waker));
    s->wakers.clear();
  }
  s->wake_due();
  auto say = [](const std::map<std::string, uint64_t, std::less<>>& per_run, std::string_view what) {
    uint64_t total = 0;
    std::string runs;
    for (const auto& [run, n] : per_run) {
      if (n == 0) continue;
      total += n;
      runs += fmt::format("{}{}={}", runs.empty() ? "" : ", ", run, n);
    }
    if (total > 0) log::warn(kWorkerLogTarget, "Stopping with {} streamed events {} ({})", total, what, runs);
  };
  say(unacknowledged, "not acknowledged by the execution engine");
  say(unconfirmed, "the coordinator stream never confirmed");
}

void LiveEvents::resend_unconfirmed(const std::shared_ptr<CoordinatorMarks>& current) {
  {
    std::lock_guard lk(s_->m);
    s_->resend_unconfirmed_locked(current);
  }
  s_->ring();
}

uint64_t LiveEvents::pending(std::string_view key) const {
  std::lock_guard lk(s_->m);
  auto it = s_->pending.find(key);
  return it == s_->pending.end() ? 0 : it->second;
}

uint64_t LiveEvents::held() const {
  std::lock_guard lk(s_->m);
  return s_->held;
}

uint64_t LiveEvents::held_bytes() const {
  std::lock_guard lk(s_->m);
  return s_->held_bytes;
}

uint64_t LiveEvents::held_cap() const { return s_->cap; }

uint64_t LiveEvents::held_bytes_cap() const { return s_->cap_bytes; }

std::size_t LiveEvents::drop_names_for_testing() const {
  std::lock_guard lk(s_->m);
  return s_->drops_logged.size();
}

rt::Task<bool> LiveEvents::wait_run(std::string key, rt::Clock::time_point deadline, bool until_confirmed) {
  auto s = s_;
  s->waiters.fetch_add(1);
  struct Leave {
    Shared& s;
    ~Leave() { s.waiters.fetch_sub(1); }
  } leave{*s};
  s->ring();  // a window being gathered goes now
  bool asked = false;
  auto done = [&] {
    if (s->pending.contains(key)) return false;
    if (!until_confirmed) return true;
    std::shared_ptr<CoordinatorMarks> marks = s->unconfirmed_locked(key);
    if (!marks) return true;
    // Every event of the run is queued: a heartbeat queued now follows them.
    if (!std::exchange(asked, true)) marks->ask_confirmation();
    return false;
  };
  const bool ok = co_await s->wait_for(key, done, deadline, until_confirmed);
  std::lock_guard lk(s->m);
  s->say_drops_locked(true);
  co_return ok;
}

rt::Task<std::vector<std::pair<std::string, uint64_t>>> LiveEvents::wait_all(rt::Clock::time_point deadline) {
  auto s = s_;
  s->waiters.fetch_add(1);
  struct Leave {
    Shared& s;
    ~Leave() { s.waiters.fetch_sub(1); }
  } leave{*s};
  s->ring();
  const bool done = co_await s->wait_for("", [&] { return s->pending.empty(); }, deadline);
  std::lock_guard lk(s->m);
  s->say_drops_locked(true);
  if (done) co_return std::vector<std::pair<std::string, uint64_t>>();
  co_return std::vector<std::pair<std::string, uint64_t>>(s->pending.begin(), s->pending.end());
}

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
  auto answer_wait = [&](const Lane& lane, rt::Clock::time_point now) -> rt::Clock::duration {
    const rt::Clock::duration bound = lim.ack_bound;
    if (alive_at == rt::Clock::time_point{} || now - alive_at >= bound) return bound;
    const double ahead = static_cast<double>(lane.in_flight) + static_cast<double>(lanes.laned - lane.laned_then);
    const auto slow = std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(ahead / kSlowestRead));
    return std::clamp<rt::Clock::duration>(slow, bound, bound * kLongestWait);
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
    take_answer(*s, lane.events, n);
    lanes.reset(lane);
    if (n > 0) {
      unanswered = 0;
      backoff = lim.reconnect_min;
      alive_at = rt::Clock::now();  // the engine reads and answers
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
      // Paced on what the coordinator read, once it has shown it confirms.
      if (routes.marks && last_place >= confirmed_due && last_place > kAheadOfConfirmed &&
          routes.marks->confirmed().value() > 0 && routes.marks->confirmed().value() < last_place - kAheadOfConfirmed) {
        routes.marks->ask_confirmation();
        if (!co_await routes.marks->wait_confirmed(last_place - kAheadOfConfirmed,
                                                   rt::Clock::now() + kConfirmedWait)) {
          confirmed_due = last_place + kAheadOfConfirmed;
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
        if (end->received) alive_at = now;
        end_probe();
      } else if (now - probe_at >= lim.ack_bound) {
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
    // engine's round trip.
    const bool asking =
        probe && now - probe_at < std::max<rt::Clock::duration>(lim.ack_bound / 2, round_trip() + kProbeMargin);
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
