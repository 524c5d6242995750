// ForkMutex: a std::mutex that a process forked while another thread holds
// it can still take (runtime/fork.h tells what a child inherits).
#pragma once

#include <cstdint>
#include <mutex>
#include <new>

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

}  // namespace kavro::rt
