// A bounded pool of threads for one kind of long blocking work. Part of the
// shared async runtime (runtime/core.h).
//
// Work that may run for seconds at a caller's will (a guest script, say) must
// not sit on the runtime's blocking pool, where it would hold the threads that
// file, database and every other blocking call need. A BoundedPool keeps such
// work apart: at most `max_threads` jobs of the pool run at once, the rest
// wait in FIFO order behind their own kind only.
//
// Threads start on demand (never more than one per queued job) and leave
// after `idle` without work, so an unused pool costs nothing. A thread holds
// the pool's state, never the BoundedPool object: destroying the object lets
// queued jobs still run and the threads leave afterwards. Process-wide pools
// are made once and never destroyed, like the runtime.
//
// Await a job with spawn_blocking(pool, fn) (runtime/blocking.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kavro::rt {

class BoundedPool {
 public:
  // `name` is given to the threads (at most 15 characters show in `top -H`).
  // `stack_bytes` (0: the system's default) sizes each thread's stack.
  BoundedPool(std::string name, std::size_t max_threads,
              std::chrono::milliseconds idle = std::chrono::seconds(10), std::size_t stack_bytes = 0);
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues `job`; it runs on a thread of the pool once one is free. Never blocks.
  void post(std::move_only_function<void()> job);

  std::size_t max_threads() const;
  // Jobs running now, and jobs waiting for a thread (a snapshot, for tests and logs).
  std::size_t running() const;
  std::size_t queued() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Starts `job` on a detached thread named `name` with a stack of
// `stack_bytes` (0: the system's default). False when no thread could be
// started; `job` is then dropped unrun.
bool start_detached(const std::string& name, std::size_t stack_bytes, std::move_only_function<void()> job);

}  // namespace kavro::rt
