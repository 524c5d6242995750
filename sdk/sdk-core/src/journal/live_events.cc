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

// Whose reply waits for the event: the invocation that queued it.
std::string_view waiter_of(const JournalEventMessage& e) { return e.queued_by.empty() ? e.run_id : e.queued_by; }
}  // namespace

struct LiveEvents::Shared {
  explicit Shared(JournalEventQueue q, std::pair<rt::Sender<rt::Unit>, rt::Receiver<rt::Unit>> doorbell)
      : queue(std::move(q)),
        cap(std::max<uint64_t>(kMinHeldCap, 4 * queue.max_size())),
        cap_bytes(std::max<uint64_t>(kMinHeldBytes, 4 * queue.max_size() * kHeldBytesPerPlace)),
        bell(std::move(doorbell.first)),
        bell_rx(std::move(doorbell.second)) {}
  JournalEventQueue queue;
  uint64_t cap;
  uint64_t cap_bytes;
  rt::Sender<rt::Unit> bell;  // rung when events arrive or someone waits
  rt::Receiver<rt::Unit> bell_rx;
  mutable std::mutex m;
  std::deque<JournalEventMessage> outbox;     // not on any stream yet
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
  std::set<std::pair<std::string, std::string>> drops_logged;  // (run key, cause)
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
  // With m held: takes in what the coordinator streams wrote and confirmed.
  void settle_sent_locked() {
    while (sent_out < sent.size() && sent[sent_out].marks->written().value() >= sent[sent_out].place) ++sent_out;
    while (!sent.empty() && sent.front().marks->confirmed().value() >= sent.front().place) {
      if (sent_out > 0) --sent_out;
      forget_locked(sent.front().event);
      sent.pop_front();
    }
  }
  // With m held: the stream of the run's last event not confirmed yet.
  std::shared_ptr<CoordinatorMarks> unconfirmed_locked(std::string_view key) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (waiter_of(it->event) == key) return it->marks;
    }
    return nullptr;
  }
  // With m held: what a stream other than `current` never confirmed goes
  // again, ahead of everything else, in its order.
  void resend_unconfirmed_locked(const std::shared_ptr<CoordinatorMarks>& current) {
    settle_sent_locked();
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
        writing = confirming && !sent.empty();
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
                             rt::LockGuard running, std::chrono::milliseconds bound) {
  Taken<S> window{s, std::move(events)};
  call.half_close();
  std::optional<EventStreamEnd> end = co_await call.wait_end(bound);
  if (!end) {
    call.end();
    co_return;
  }
  if (end->received) take_answer(*s, window.events, std::min<std::size_t>(*end->received, window.events.size()));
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

void CoordinatorMarks::heartbeat_sent(uint64_t place) {
  std::lock_guard lk(m_);
  heartbeats_.push_back(place);
}

void CoordinatorMarks::heartbeat_answered() {
  uint64_t place;
  {
    std::lock_guard lk(m_);
    // An answer that came before its heartbeat was noted matches a later
    // one: that only ever confirms less, never more.
    if (heartbeats_.empty()) return;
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
    : s_(std::make_shared<Shared>(std::move(queue), rt::channel<rt::Unit>(1))), limits_(limits) {}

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
    s_->settle_sent_locked();
    // Written to the coordinator stream and only waiting for its confirmation:
    // taken as delivered before anything unsent is dropped.
    while (s_->over_cap_locked() && s_->sent_out > 0) {
      s_->forget_locked(s_->sent.front().event);
      s_->sent.pop_front();
      --s_->sent_out;
    }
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

uint64_t LiveEvents::held() const {
  std::lock_guard lk(s_->m);
  return s_->held;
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
  co_return co_await s->wait_for(key, done, deadline, until_confirmed);
}

rt::Task<std::vector<std::pair<std::string, uint64_t>>> LiveEvents::wait_all(rt::Clock::time_point deadline) {
  auto s = s_;
  s->waiters.fetch_add(1);
  struct Leave {
    Shared& s;
    ~Leave() { s.waiters.fetch_sub(1); }
  } leave{*s};
  s->ring();
  if (co_await s->wait_for("", [&] { return s->pending.empty(); }, deadline)) {
    co_return std::vector<std::pair<std::string, uint64_t>>();
  }
  std::lock_guard lk(s->m);
  co_return std::vector<std::pair<std::string, uint64_t>>(s->pending.begin(), s->pending.end());
}

rt::Task<void> LiveEvents::run(LiveRoutes routes) {
  auto s = s_;
  const LiveEventsLimits lim = limits_;
  auto running = co_await s->running->lock();  // one delivery at a time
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

  // The current outage: one warning when it begins, one line when it ends
  // with its whole length and the coordinator stream's share.
  uint64_t by_fallback = 0;
  std::optional<rt::Clock::time_point> outage_since;
  struct OutageNote {
    uint64_t& count;
    std::optional<rt::Clock::time_point>& since;
    void begin(std::string_view why, rt::Clock::time_point from) {
      if (since) return;
      since = from;
      log::warn(kWorkerLogTarget,
                "The execution engine's EventStream is unavailable ({}); streamed events go by the coordinator "
                "stream until it is back",
                why);
    }
    void say() {
      if (since) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - *since).count();
        log::info(kWorkerLogTarget,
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
  auto unreachable = [&](std::string_view why, rt::Clock::time_point since) {
    note.begin(why, since);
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
    {
      std::lock_guard lk(s->m);
      s->settle_sent_locked();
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
      // The engine is away: everything held takes the coordinator stream now.
      Taken<Shared> taken{s, {}};
      {
        std::lock_guard lk(s->m);
        taken.events.swap(s->outbox);
      }
      bool stuck = false;
      while (!taken.events.empty()) {
        const CoordinatorSend sent = co_await routes.fallback(taken.events.front());
        if (sent.kind == CoordinatorSend::Kind::Refused) {
          stuck = true;
          break;
        }
        {
          std::lock_guard lk(s->m);
          if (sent.kind == CoordinatorSend::Kind::TooLarge) {
            // One message over the limit would end the stream for every run on it.
            s->drop_locked(taken.events.front(), "an event larger than the message limit");
          } else if (routes.marks && sent.place > 0) {
            routes.marks->event_queued(sent.place);
            s->out_locked(taken.events.front());
            s->sent.push_back(Shared::Sent{std::move(taken.events.front()), sent.place, routes.marks});
          } else {
            s->release_locked(taken.events.front());
          }
        }
        s->wake_due();
        if (sent.kind == CoordinatorSend::Kind::Queued) ++by_fallback;
        taken.events.pop_front();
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
      unreachable("no stream", rt::Clock::now());
      continue;
    }

    // Gather one window on the stream.
    Taken<Shared> window{s, {}};
    // Cancelled while the window is on the stream: see finish_window.
    struct Unwind {
      std::optional<EventStreamSender>& call;
      Taken<Shared>& window;
      rt::LockGuard& running;
      std::chrono::milliseconds bound;
      bool armed = true;
      ~Unwind() {
        if (!armed || window.events.empty() || !call) return;
        rt::spawn(finish_window(window.s, std::move(*call), std::move(window.events), std::move(running), bound));
        window.events.clear();
      }
    } unwind{call, window, running, lim.ack_bound};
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
    const auto closed_at = rt::Clock::now();
    if (!window.events.empty()) next_call = (*open)();
    // The bound counts from the last message written: an engine that reads
    // slowly (or sits behind a slow link) makes progress and is waited for.
    std::optional<EventStreamEnd> end;
    uint64_t seen = call->written();
    auto quiet_since = closed_at;
    for (;;) {
      const auto left = lim.ack_bound - (rt::Clock::now() - quiet_since);
      if (left <= rt::Clock::duration::zero()) break;
      end = co_await call->wait_end(std::min<rt::Clock::duration>(left, kProgressLook));
      if (end) break;
      if (const uint64_t w = call->written(); w != seen) {
        seen = w;
        quiet_since = rt::Clock::now();
      }
    }
    unwind.armed = false;
    if (!end) {
      call->end();
      unreachable(fmt::format("no answer within {}ms", lim.ack_bound.count()), first_at.value_or(closed_at));
      continue;  // the window goes back ahead of the rest, then by the fallback
    }
    if (!end->received) {
      log::debug(kWorkerLogTarget, "EventStream ended without an answer; {} events go again", window.events.size());
      if (++unanswered >= 2) unreachable("streams ended without an answer", first_at.value_or(closed_at));
      continue;
    }
    const std::size_t n = std::min<std::size_t>(*end->received, window.events.size());
    take_answer(*s, window.events, n);
    if (n > 0) {
      unanswered = 0;
      backoff = lim.reconnect_min;
    } else if (!window.events.empty() && ++unanswered >= 2) {
      unreachable("streams answered with nothing received", first_at.value_or(closed_at));
    }
  }
}

}  // namespace kavro::journal
