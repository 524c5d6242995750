// FIFO async locks (AsyncMutex, AsyncRwLock) and AsyncCell. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"

namespace kavro::rt {

// ---------------------------------------------------------------------------
// Async locks, FIFO. Guards unlock when destroyed; they may move between
// threads and tasks.
namespace detail {
struct LockState {
  std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  WaiterList<bool> waiters;  // FIFO; tag 1 = writer, 0 = reader
  // With the lock held: grants the lock to the waiters at the front that can have it.
  void grant();
  void after_cancel() { grant(); }
};
}  // namespace detail

class AsyncMutex;
class AsyncRwLock;

class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(std::shared_ptr<detail::LockState> s, bool write) : s_(std::move(s)), write_(write) {}
  LockGuard(LockGuard&& o) noexcept : s_(std::move(o.s_)), write_(o.write_) {}
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      s_ = std::move(o.s_);
      write_ = o.write_;
    }
    return *this;
  }
  ~LockGuard() { unlock(); }
  void unlock();
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::LockState> s_;
  bool write_ = false;
};

// Read-write lock: many readers or one writer, granted in arrival order.
class AsyncRwLock {
 public:
  AsyncRwLock() : s_(std::make_shared<detail::LockState>()) {}
  Task<LockGuard> read();
  Task<LockGuard> write();
  std::optional<LockGuard> try_read();
  std::optional<LockGuard> try_write();

 private:
  std::shared_ptr<detail::LockState> s_;
};

// Mutual exclusion, granted in arrival order.
class AsyncMutex {
 public:
  Task<LockGuard> lock() { return rw_.write(); }
  std::optional<LockGuard> try_lock() { return rw_.try_write(); }

 private:
  AsyncRwLock rw_;
};

// A value guarded by an AsyncMutex.
template <class T>
class AsyncCell {
 public:
  AsyncCell() = default;
  explicit AsyncCell(T v) : value_(std::move(v)) {}
  AsyncMutex& mutex() { return mutex_; }
  // Access only while holding a guard from mutex().
  T& get() { return value_; }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace kavro::rt
