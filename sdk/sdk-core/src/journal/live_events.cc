// LiveEvents (live_events.h): windows on EventStreams released by the
// engine's answers, the coordinator stream while the engine is away.
#include "journal/live_events.h"

#include <algorithm>
#include <atomic>
#include <set>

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

// Whose reply waits for the event: the invocation that queued it.
std::string_view waiter_of(const JournalEventMessage& e) { return e.queued_by.empty() ? e.run_id : e.queued_by; }
}  // namespace

struct LiveEvents::Shared {
  explicit Shared(JournalEventQueue q, std::pair<rt::Sender<rt::Unit>, rt::Receiver<rt::Unit>> doorbell)
      : queue(std::move(q)),
        cap(std::max<uint64_t>(kMinHeldCap, 4 * queue.max_size())),
        bell(std::move(doorbell.first)),
        bell_rx(std::move(doorbell.second)) {}
  JournalEventQueue queue;
  uint64_t cap;
  rt::Sender<rt::Unit> bell;  // rung when events arrive or someone waits
  rt::Receiver<rt::Unit> bell_rx;
  mutable std::mutex m;
  std::deque<JournalEventMessage> outbox;     // not on any stream yet
  std::map<std::string, uint64_t, std::less<>> pending;  // queuing invocation -> events held
  uint64_t held = 0;
  std::set<std::pair<std::string, std::string>> drops_logged;  // (run key, cause)
  std::atomic<int> waiters{0};
  // Woken when their run key (or, for "", everything) is released.
  std::multimap<std::string, rt::OneShotSender<rt::Unit>> wakers;
  std::vector<rt::OneShotSender<rt::Unit>> due;  // to wake once m is let go
  std::shared_ptr<rt::AsyncMutex> running = std::make_shared<rt::AsyncMutex>();

  void ring() { (void)bell.try_send(rt::Unit{}); }

  // With m held: the event leaves the worker's keeping.
  void release_locked(const JournalEventMessage& e) {
    auto it = pending.find(waiter_of(e));
    if (it != pending.end() && --it->second == 0) {
      wake_locked(it->first);
      pending.erase(it);
    }
    if (held > 0 && --held == 0) wake_locked("");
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
  // the release that wakes it ("" for every event).
  rt::Task<bool> wait_for(const std::string& key, std::function<bool()> done, rt::Clock::time_point deadline) {
    for (;;) {
      auto [tx, rx] = rt::oneshot<rt::Unit>();
      {
        std::lock_guard lk(m);
        if (done()) co_return true;
        wakers.emplace(key, std::move(tx));
      }
      const auto now = rt::Clock::now();
      if (now >= deadline) co_return false;
      (void)co_await rt::timeout(deadline - now, rx.wait());
    }
  }
  // With m held: counted, and logged once per run and cause.
  void drop_locked(const JournalEventMessage& e, std::string_view cause) {
    release_locked(e);
    queue.record_dropped(1);
    auto key = std::make_pair(std::string(run_key(e.run_id)), std::string(cause));
    if (drops_logged.insert(key).second) {
      log::warn(kWorkerLogTarget, "Dropped streamed events of run {}: {} (further drops of it are counted only)",
                key.first, cause);
    }
  }
  // Puts `events` back ahead of the outbox, in their order.
  void put_back(std::deque<JournalEventMessage>& events) {
    if (events.empty()) return;
    std::lock_guard lk(m);
    outbox.insert(outbox.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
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

std::function<rt::Task<bool>(const JournalEventMessage&)> dispatch_route(DispatchSender dispatch,
                                                                        std::shared_ptr<RunTracking> tracking,
                                                                        std::string worker_id, std::string project_id,
                                                                        std::string deployment_id,
                                                                        JournalEventQueue queue) {
  return [dispatch = std::move(dispatch), tracking = std::move(tracking), id = std::move(worker_id),
          project = std::move(project_id), deployment = std::move(deployment_id),
          queue = std::move(queue)](const JournalEventMessage& e) -> rt::Task<bool> {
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
    if (std::size_t size = msg.ByteSizeLong(); size > kPlatformMessageLimit) {
      drop_unsendable(queue, e, size, kPlatformMessageLimit, "dispatch stream");
      co_return true;
    }
    DispatchSender out = dispatch;
    co_return co_await out.send(std::move(msg));
  };
}

LiveEvents::LiveEvents(JournalEventQueue queue, LiveEventsLimits limits)
    : s_(std::make_shared<Shared>(std::move(queue), rt::channel<rt::Unit>(1))), limits_(limits) {}

void LiveEvents::put(std::vector<JournalEventMessage> events) {
  if (events.empty()) return;
  {
    std::lock_guard lk(s_->m);
    for (auto& e : events) {
      const std::string_view key = waiter_of(e);
      auto it = s_->pending.find(key);
      if (it == s_->pending.end()) it = s_->pending.emplace(std::string(key), 0).first;
      ++it->second;
      ++s_->held;
      s_->outbox.push_back(std::move(e));
    }
    while (s_->held > s_->cap && !s_->outbox.empty()) {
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

uint64_t LiveEvents::held() const {
  std::lock_guard lk(s_->m);
  return s_->held;
}

rt::Task<bool> LiveEvents::wait_run(std::string key, rt::Clock::time_point deadline) {
  auto s = s_;
  s->waiters.fetch_add(1);
  struct Leave {
    Shared& s;
    ~Leave() { s.waiters.fetch_sub(1); }
  } leave{*s};
  s->ring();  // a window being gathered goes now
  co_return co_await s->wait_for(key, [&] { return !s->pending.contains(key); }, deadline);
}

rt::Task<std::vector<std::pair<std::string, uint64_t>>> LiveEvents::wait_all(rt::Clock::time_point deadline) {
  auto s = s_;
  s->waiters.fetch_add(1);
  struct Leave {
    Shared& s;
    ~Leave() { s.waiters.fetch_sub(1); }
  } leave{*s};
  s->ring();
  if (co_await s->wait_for("", [&] { return s->held == 0; }, deadline)) {
    co_return std::vector<std::pair<std::string, uint64_t>>();
  }
  std::lock_guard lk(s->m);
  co_return std::vector<std::pair<std::string, uint64_t>>(s->pending.begin(), s->pending.end());
}

rt::Task<void> LiveEvents::run(LiveRoutes routes) {
  auto s = s_;
  const LiveEventsLimits lim = limits_;
  auto running = co_await s->running->lock();  // one delivery at a time

  auto connector = std::make_shared<Connector>();
  rt::JoinHandle<void> connecting = rt::spawn(connect_loop(connector, routes.connect, {}, lim.reconnect_max));
  rt::AbortOnUnwind stop_connecting(connecting);
  std::optional<EventStreamOpen> open;
  std::chrono::milliseconds backoff = lim.reconnect_min;
  // The engine counts as away once a connection attempt failed, a stream went
  // unanswered, or the first connection takes longer than the grace.
  bool away = false;
  const auto grace_ends = rt::Clock::now() + lim.connect_grace;

  // The coordinator stream's share of the current outage.
  uint64_t by_fallback = 0;
  std::optional<rt::Clock::time_point> outage_since;
  struct OutageNote {
    uint64_t& count;
    std::optional<rt::Clock::time_point>& since;
    void say() {
      if (count > 0 && since) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - *since).count();
        log::warn(kWorkerLogTarget,
                  "The execution engine's EventStream was unavailable for {}ms: {} streamed events went by the "
                  "coordinator stream",
                  ms, count);
      }
      count = 0;
      since.reset();
    }
    ~OutageNote() { say(); }
  } note{by_fallback, outage_since};

  int unanswered = 0;  // streams in a row that ended without an answer, or with 0 of a window
  // The stream after the one awaiting its answer, opened meanwhile (nothing
  // is written on it before that answer), so its set-up is off the path.
  std::optional<EventStreamSender> next_call;
  auto unreachable = [&] {
    if (next_call) next_call->end();
    next_call.reset();
    open.reset();
    away = true;
    unanswered = 0;
    if (connecting.is_finished()) {
      connecting = rt::spawn(connect_loop(connector, routes.connect, backoff, lim.reconnect_max));
    }
    backoff = std::min(backoff * 2, lim.reconnect_max);
  };

  for (;;) {
    if (!open) {
      std::lock_guard lk(connector->m);
      if (connector->ready) {
        open = std::move(connector->ready);
        connector->ready.reset();
      }
    }
    if (open) {
      away = false;
      if (by_fallback > 0) note.say();
    } else if (!away && (connector->failed.load() || rt::Clock::now() >= grace_ends)) {
      away = true;
    }

    if (!open && !away) {
      // The first connection is being made: events wait for it a moment.
      co_await rt::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!open) {
      // The engine is away: everything held takes the coordinator stream now.
      if (!outage_since) outage_since = rt::Clock::now();
      Taken<Shared> taken{s, {}};
      {
        std::lock_guard lk(s->m);
        taken.events.swap(s->outbox);
      }
      bool stuck = false;
      while (!taken.events.empty()) {
        if (!co_await routes.fallback(taken.events.front())) {
          stuck = true;
          break;
        }
        {
          std::lock_guard lk(s->m);
          s->release_locked(taken.events.front());
        }
        s->wake_due();
        taken.events.pop_front();
        ++by_fallback;
      }
      if (stuck) {
        s->put_back(taken.events);
        co_await rt::sleep_for(std::chrono::milliseconds(100));
      } else {
        co_await rt::timeout(std::chrono::milliseconds(50), s->bell_rx.recv());
      }
      continue;
    }

    std::optional<EventStreamSender> call = next_call ? std::move(next_call) : (*open)();
    next_call.reset();
    if (!call) {
      unreachable();
      continue;
    }

    // Gather one window on the stream.
    Taken<Shared> window{s, {}};
    std::size_t bytes = 0;
    std::optional<rt::Clock::time_point> first_at;
    bool dead = false;
    for (;;) {
      std::deque<JournalEventMessage> next;
      {
        std::lock_guard lk(s->m);
        while (!s->outbox.empty() && window.events.size() + next.size() < lim.window_events) {
          next.push_back(std::move(s->outbox.front()));
          s->outbox.pop_front();
        }
      }
      while (!next.empty()) {
        JournalEventMessage& e = next.front();
        api::v1::EventStreamMessage msg = routes.message(e);
        const std::size_t size = msg.ByteSizeLong();
        if (size > lim.max_message_bytes) {
          // One message over the limit would end the stream for every event on it.
          {
            std::lock_guard lk(s->m);
            s->drop_locked(e, "an event larger than the message limit");
          }
          s->wake_due();
          next.pop_front();
          continue;
        }
        if (!window.events.empty() && bytes + size > lim.window_bytes) break;
        if (!call->try_send(std::move(msg))) {
          dead = true;
          break;
        }
        bytes += size;
        window.events.push_back(std::move(e));
        next.pop_front();
        if (!first_at) first_at = rt::Clock::now();
      }
      const bool full = !next.empty() || window.events.size() >= lim.window_events || bytes >= lim.window_bytes;
      s->put_back(next);
      if (dead || full || call->ended()) break;
      const auto now = rt::Clock::now();
      if (!window.events.empty()) {
        bool drained;
        {
          std::lock_guard lk(s->m);
          drained = s->outbox.empty();
        }
        if (now - *first_at >= lim.window_age || (drained && s->waiters.load() > 0)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lim.window_age - (now - *first_at));
        co_await rt::timeout(std::max(left, kPoll), s->bell_rx.recv());
      } else {
        co_await rt::timeout(kIdleLook, s->bell_rx.recv());
      }
    }

    // Half-close, then the answer releases what the engine received.
    call->half_close();
    if (!window.events.empty()) next_call = (*open)();
    std::optional<EventStreamEnd> end = co_await call->wait_end(lim.ack_bound);
    if (!end) {
      call->end();
      log::warn(kWorkerLogTarget,
                "The execution engine did not acknowledge an EventStream within {}ms; its {} events go by the "
                "coordinator stream until the engine answers again",
                lim.ack_bound.count(), window.events.size());
      unreachable();
      continue;  // the window goes back ahead of the rest, then by the fallback
    }
    if (!end->received) {
      log::debug(kWorkerLogTarget, "EventStream ended without an answer; {} events go again", window.events.size());
      if (++unanswered >= 2) unreachable();
      continue;
    }
    const std::size_t n = std::min<std::size_t>(*end->received, window.events.size());
    if (n > 0) {
      std::lock_guard lk(s->m);
      for (std::size_t i = 0; i < n; ++i) {
        s->release_locked(window.events.front());
        window.events.pop_front();
      }
    }
    // Counted before the waiters wake: one that returns sees its events sent.
    if (n > 0) s->queue.record_sent_batch(n, n);
    s->wake_due();
    if (n > 0) {
      unanswered = 0;
      backoff = lim.reconnect_min;
    } else if (!window.events.empty() && ++unanswered >= 2) {
      unreachable();
    }
  }
}

}  // namespace kavro::journal
