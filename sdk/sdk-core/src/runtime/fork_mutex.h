// ForkMutex, ChildRenewedMutex and ProcessOnce: locks and once-made values
// that a process forked while another thread holds or makes them can still
// take (runtime/fork.h tells what a child inherits).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "runtime/fork.h"

namespace kavro::rt {

// A std::mutex (Lockable) held around every fork() through the fork hooks,
// so that no critical section is copied half done, and made anew in the
// child, where only the forking thread, which took it, is left. For short
// critical sections: a fork waits for the one in progress. The hooks take
// these locks in the order they were made, so a thread holding one must not
// wait for one made before it.
class ForkMutex {
 public:
  ForkMutex()
      : key_(register_fork_hooks({[this] { m_.lock(); }, [this] { m_.unlock(); }, [this] { new (&m_) std::mutex(); }})) {}
  ~ForkMutex() { unregister_fork_hooks(key_); }
  ForkMutex(const ForkMutex&) = delete;
  ForkMutex& operator=(const ForkMutex&) = delete;
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::mutex m_;
  const uint64_t key_;
};

// A std::mutex made anew in a forked child, free, but not held around
// fork(): for critical sections that may take long or run code that waits
// for a fork in progress (dlopen runs a library's constructors, and some call
// pthread_atfork, which waits while another thread forks: a ForkMutex held
// there would deadlock the parent). A section the parent was inside at the
// fork is left half done in the child, so what it guards must be published
// only once whole. Like a ForkMutex, construct it once,
// at load time or before any thread can fork.
class ChildRenewedMutex {
 public:
  ChildRenewedMutex() : key_(register_fork_hooks({[] {}, [] {}, [this] { new (&m_) std::mutex(); }})) {}
  ~ChildRenewedMutex() { unregister_fork_hooks(key_); }
  ChildRenewedMutex(const ChildRenewedMutex&) = delete;
  ChildRenewedMutex& operator=(const ChildRenewedMutex&) = delete;
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
  const uint64_t key_;
};

// A process-wide value made on first use by work that may take long (loading
// a library), kept for the process's life. A function-local static would
// leave a child forked while another thread makes the value waiting for ever
// on the static's guard. Here a fork waits a bounded time for a making in
// progress, so the child normally inherits the value whole; a making that
// outlasts the wait (or waits for the fork itself: a library constructor
// registering fork handlers) is made again by the child's first use. Make the
// ProcessOnce itself a namespace-scope object (constructed at load time).
template <class T>
class ProcessOnce {
 public:
  ProcessOnce()
      : key_(register_fork_hooks({[this] { held_at_fork_ = lock_within(kForkWait); },
                                  [this] {
                                    if (held_at_fork_) m_.unlock();
                                  },
                                  [this] { new (&m_) std::mutex(); }})) {}
  ~ProcessOnce() { unregister_fork_hooks(key_); }
  ProcessOnce(const ProcessOnce&) = delete;
  ProcessOnce& operator=(const ProcessOnce&) = delete;

  template <class F>
  const T& get(F&& make) {
    if (const T* v = value_.load(std::memory_order_acquire)) [[likely]] return *v;
    std::lock_guard lk(m_);
    if (const T* v = value_.load(std::memory_order_relaxed)) return *v;
    const T* made = new T(std::forward<F>(make)());  // never freed: used until the process ends
    value_.store(made, std::memory_order_release);
    return *made;
  }

 private:
  // Polls rather than a timed lock: a fork happens seldom, a making in
  // progress at that moment more seldom still, and a plain mutex is what
  // every thread checker understands.
  bool lock_within(std::chrono::steady_clock::duration bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!m_.try_lock()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static constexpr std::chrono::seconds kForkWait{2};
  std::mutex m_;
  bool held_at_fork_ = false;  // touched only by the forking thread
  std::atomic<const T*> value_{nullptr};
  const uint64_t key_;
};

}  // namespace kavro::rt
