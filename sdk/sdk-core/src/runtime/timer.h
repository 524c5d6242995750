// Timers and deadlines. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"

namespace kavro::rt {

// ---------------------------------------------------------------------------
// Timers.
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

namespace detail {
// `task`, unless `bound` ends first: nullopt, and the task is cancelled.
// `bound` says whether it ended by itself (true) or was cancelled (false;
// then the caller was, and this ends with operation_aborted). When the
// caller is cancelled, both sides may end with operation_aborted; asio
// reports that pair as multiple_exceptions, which is turned back into the
// first of them so that a cancelled wait looks like any other cancelled one
// (spawned tasks treat operation_aborted as a quiet end).
template <class T>
Task<std::optional<ValueOf<T>>> unless_first(Task<T> task, Task<bool> bound) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr both;
  try {
    auto r = co_await (std::move(task) || std::move(bound));
    if (r.index() == 1) {
      if (!std::get<1>(r)) throw asio::system_error(asio::error::operation_aborted);
      co_return std::nullopt;
    }
    if constexpr (std::is_void_v<T>) {
      co_return Unit{};
    } else {
      co_return std::move(std::get<0>(r));
    }
  } catch (const asio::multiple_exceptions& e) {
    both = e.first_exception();
  }
  std::rethrow_exception(both);
}

// True once `d` has passed; false, without a throw, when cancelled first.
Task<bool> slept(Clock::duration d);
}  // namespace detail

// Runs `task` with a deadline; nullopt when the deadline passed first (the task
// is then cancelled).
template <class T>
Task<std::optional<ValueOf<T>>> timeout(Clock::duration d, Task<T> task) {
  return detail::unless_first(std::move(task), detail::slept(d));
}

// A deadline that only ever moves later: an idle bound, which each sign of
// life of the peer restarts (restart(), from any thread: now plus the span,
// unless it already lies further out). Whoever waits with within() and
// whoever restarts it share it; it must outlive both.
class Deadline {
 public:
  explicit Deadline(Clock::duration span)
      : span_(span), at_((Clock::now() + span).time_since_epoch().count()) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  Clock::duration span() const { return span_; }
  Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }
  bool passed() const { return Clock::now() >= at(); }
  void restart() {
    const Clock::rep next = (Clock::now() + span_).time_since_epoch().count();
    Clock::rep seen = at_.load(std::memory_order_relaxed);
    while (seen < next && !at_.compare_exchange_weak(seen, next, std::memory_order_relaxed)) {
    }
  }

 private:
  const Clock::duration span_;
  std::atomic<Clock::rep> at_;
};

// Returns true once `deadline` has passed, restarts included: it sleeps
// until the deadline's time and, when that moved meanwhile, on to the new
// one. Cancelled, it returns false instead of throwing (a request's wait is
// cancelled each time its answer comes first, and a throw per answer costs
// more than the rest of the wait); the caller tells the two apart.
Task<bool> until_passed(const Deadline& deadline);

// `task`, unless `deadline` passes first: nullopt, and the task is cancelled.
// A cancelled caller ends with operation_aborted, as with timeout().
template <class T>
Task<std::optional<ValueOf<T>>> within(const Deadline& deadline, Task<T> task) {
  return detail::unless_first(std::move(task), until_passed(deadline));
}

}  // namespace kavro::rt
