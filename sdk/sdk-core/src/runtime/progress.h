// Progress: a count that only grows (messages a stream has written, answers
// it has had) and tasks waiting for it to reach a mark. Part of the shared
// async runtime (runtime/core.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/timer.h"

namespace kavro::rt {

// Thread-safe. Advancing without waiters costs one atomic add: it may run on
// a completion thread for every message of a stream.
class Progress {
 public:
  uint64_t value() const { return v_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  void add(uint64_t n = 1) {
    v_.fetch_add(n, std::memory_order_acq_rel);
    if (waiting_.load(std::memory_order_acquire)) wake(false);
  }
  // Raises the count to `n` (never lowers it).
  void advance_to(uint64_t n) {
    uint64_t cur = v_.load(std::memory_order_acquire);
    while (cur < n && !v_.compare_exchange_weak(cur, n, std::memory_order_acq_rel)) {
    }
    if (waiting_.load(std::memory_order_acquire)) wake(false);
  }
  // No more progress comes: every waiter returns.
  void close() {
    closed_.store(true, std::memory_order_release);
    wake(true);
  }

  // True once the count reached `mark`; false when it closed below it or the
  // deadline passed first.
  Task<bool> wait_for(uint64_t mark, Clock::time_point deadline) {
    for (;;) {
      auto [tx, rx] = oneshot<Unit>();
      {
        std::lock_guard lk(m_);
        if (value() >= mark) co_return true;
        if (closed()) co_return false;
        waiters_.emplace_back(mark, std::move(tx));
        waiting_.store(true, std::memory_order_release);
      }
      // The count may have moved between the look and the registration.
      if (value() >= mark) co_return true;
      const auto now = Clock::now();
      if (now >= deadline) co_return false;
      (void)co_await timeout(deadline - now, rx.wait());
      if (Clock::now() >= deadline) co_return value() >= mark;
    }
  }
  // Until closed (or the deadline); true when it closed.
  Task<bool> wait_closed(Clock::time_point deadline) {
    co_await wait_for(UINT64_MAX, deadline);
    co_return closed();
  }

 private:
  void wake(bool all) {
    std::vector<OneShotSender<Unit>> due;
    {
      std::lock_guard lk(m_);
      const uint64_t v = value();
      auto keep = std::partition(waiters_.begin(), waiters_.end(),
                                 [&](const auto& w) { return !all && w.first > v; });
      for (auto it = keep; it != waiters_.end(); ++it) due.push_back(std::move(it->second));
      waiters_.erase(keep, waiters_.end());
      waiting_.store(!waiters_.empty(), std::memory_order_release);
    }
    for (auto& w : due) w.send(Unit{});
  }

  std::atomic<uint64_t> v_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> waiting_{false};
  std::mutex m_;
  std::vector<std::pair<uint64_t, OneShotSender<Unit>>> waiters_;
};

}  // namespace kavro::rt
