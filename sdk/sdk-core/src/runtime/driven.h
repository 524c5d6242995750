// Driven runtime threads. Part of the shared async runtime (runtime/core.h).
//
// A driven thread is a runtime thread like the others (an io_context of its
// own, the ready list, tasks that stay where they were spawned) whose idle
// wait is another library's event loop instead of Asio's reactor: the gRPC
// client's completion queue. Completions of that loop run on the thread that
// also runs the tasks waiting for them, so handing a result over costs no
// wake-up of a second thread.
//
// What a driven thread gives up: it waits only in its driver, so it keeps
// its own timers (sleep_for, sleep_until and timeout work as anywhere) and
// is woken by every post that goes through the runtime (spawn, abort, a
// waiter completed from another thread), but Asio I/O objects (sockets,
// descriptors, Asio timers) made on it are served only when something else
// wakes it. Tasks that need them run on `Runtime::shared_executor()`.
// Driven threads are never chosen for a spawn from outside the runtime.
#pragma once

#include <memory>
#include <utility>

#include "runtime/core.h"

namespace kavro::rt {

class Driver {
 public:
  virtual ~Driver() = default;
  // Waits until `deadline` (Clock::time_point::max(): no deadline) or a
  // wake(), handling the loop's own events that arrive meanwhile, and
  // returns after the first batch of them. A deadline already passed polls
  // without waiting. Only the driven thread calls it.
  virtual void wait_until(Clock::time_point deadline) = 0;
  // Makes a wait in progress, or the next one, return soon. Any thread.
  virtual void wake() = 0;
};

// Starts a driven thread named `name` waiting in `driver` and returns its
// executor (spawn_on / run_on place tasks there). The thread lives until the
// process exits, as the runtime's others do.
Executor start_driven_thread(std::shared_ptr<Driver> driver, const char* name);

// Runs `fn` on the thread that serves `ex`, after the handler running there
// now; a driven thread waiting in its driver is woken. Any thread. For state
// that only a driven thread touches (its driver's handles).
template <class Fn>
void post(const Executor& ex, Fn&& fn) {
  detail::post_to(ex, std::forward<Fn>(fn));
}

}  // namespace kavro::rt
