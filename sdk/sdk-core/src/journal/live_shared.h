// What LiveEvents keeps, shared by its public face (live_events.cc) and its
// delivery (live_delivery.cc): the outbox, what each run's reply waits for,
// the held bounds and their drops, the events on coordinator streams until
// they confirm them, and the current outage. Its members are defined here,
// in the class, so that both keep them inline. Internal to the journal.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "journal/live_events.h"
#include "journal/records.h"
#include "log/log.h"

namespace kavro::journal {

struct LiveEvents::Shared {
  // Held events beyond this many (per worker) drop the oldest.
  static constexpr uint64_t kMinHeldCap = 20000;
  // Held events beyond this many bytes drop the oldest too: at least 64 MiB,
  // else 16 KiB per place of the journal queue, four queues' worth.
  static constexpr uint64_t kMinHeldBytes = 64ull << 20;
  static constexpr uint64_t kHeldBytesPerPlace = 16ull << 10;
  // What an event weighs while it is held: its payload and names, and what
  // the structure around them takes.
  static uint64_t weight(const JournalEventMessage& e) {
    uint64_t w = 128 + e.event_data.size() + e.event_type.size() + e.run_id.size() + e.lease_id.size();
    for (const auto& [k, v] : e.metadata) w += k.size() + v.size() + 32;
    return w;
  }
  // How often a wait looks at the writes of a coordinator stream.
  static constexpr std::chrono::milliseconds kWrittenLook{10};
  // Runs named for dropped events remembered before the names of those with
  // nothing held are forgotten.
  static constexpr std::size_t kDropNamesKept = 1024;

  // Whose reply waits for the event: the invocation that queued it.
  static std::string_view waiter_of(const JournalEventMessage& e) {
    return e.queued_by.empty() ? e.run_id : e.queued_by;
  }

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

}  // namespace kavro::journal
