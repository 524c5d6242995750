// LiveEvents (live_events.h): what callers see: events put in, the waits
// for runs' events, the held bounds, the resending after a new coordinator
// connection and the naming of what is left at the end. The delivery
// itself is live_delivery.cc; the state they share, live_shared.h.
#include "journal/live_events.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "journal/live_shared.h"
#include "log/log.h"

namespace kavro::journal {

LiveEvents::LiveEvents(JournalEventQueue queue, LiveEventsLimits limits)
    : s_(std::make_shared<Shared>(std::move(queue), limits, rt::channel<rt::Unit>(1))), limits_(limits) {}

void LiveEvents::put(std::vector<JournalEventMessage> events) {
  if (events.empty()) return;
  {
    std::lock_guard lk(s_->m);
    for (auto& e : events) {
      s_->pend_locked(e);
      ++s_->held;
      s_->held_bytes += Shared::weight(e);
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
      if (k.marks == marks) ++per_run[std::string(Shared::waiter_of(k.event))];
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
    for (const Shared::Sent& k : s->sent) ++unconfirmed[std::string(Shared::waiter_of(k.event))];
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

}  // namespace kavro::journal
