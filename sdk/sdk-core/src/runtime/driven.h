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
//
// A driven thread whose driver lends (Driver::lends) lets another thread
// serve its context while it waits idle: run_continuations_here below. Its
// tasks then run, one thread at a time as always, on whichever thread holds
// the context; the driver's own events are handled by the driven thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "runtime/core.h"

namespace kavro::rt {

class Driver {
 public:
  virtual ~Driver() = default;
  // Waits until `deadline` (Clock::time_point::max(): no deadline), a wake()
  // or the loop's own events, handling none of them (handle() does). A
  // deadline already passed looks without waiting. Only the driven thread
  // calls it (or its stand-in, see block_in_place).
  virtual void wait_until(Clock::time_point deadline) = 0;
  // Handles a bounded batch of the loop's events that are ready now (or that
  // the last wait brought), without waiting; true when there were any. Called
  // by the thread serving the context, like the context's handlers.
  virtual bool handle() = 0;
  // Makes a wait in progress, or the next one, return soon. Any thread.
  virtual void wake() = 0;
  // True when the thread may lend its context while it waits: another thread
  // may then run the context's handlers (see run_continuations_here), so
  // whatever they touch of the driver must be safe beside a wait in progress.
  virtual bool lends() const { return false; }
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

// Runs `fn` on the calling thread, which is no runtime thread (elsewhere it
// just calls `fn`). A continuation that `fn` hands to a task of a lending
// driven thread (Driver::lends) that waits idle in its driver does not wake
// that thread: once `fn` returns, this thread serves the context itself and
// runs what is ready there, the task and whatever it readies in turn, up to a
// bounded burst (the rest is left to the thread, which is then woken). So a
// thread that finishes a piece of work (a Python loop answering a handler)
// carries its result on as far as it goes without a second thread's wake-up.
// The driven thread's own events (its loop's completions) still run there.
void run_continuations_here(const std::function<void()>& fn);

// A callback kept among the timers of the driven context the calling thread
// serves (a driven thread, its stand-in, or a thread it is lent to), run by
// that context's thread once `deadline` has passed, unless cancelled first:
// for a driver's own bookkeeping, which must not wake anything when the
// deadline is called off. An empty key (and `fn` dropped) on any other thread.
struct DrivenCallKey {
  Clock::time_point at{};
  uint64_t serial = 0;
  explicit operator bool() const { return serial != 0; }
};
DrivenCallKey call_on_driven_at(Clock::time_point deadline, std::move_only_function<void()> fn);
// On a thread serving the same driven context: takes the call back before it
// ran; false when it ran already, or on any other thread (it then runs as
// set, and must find nothing left to do).
bool cancel_driven_call(DrivenCallKey key);

// One piece of work under way whose outcome comes back through
// run_continuations_here (a worker's dispatch, from its start to its reply),
// counted process-wide while the object lives. While more than one is under
// way, and for kQuiet after, run_continuations_here takes no context and
// hands over the ordinary way: overlapping work comes in bursts, the owner
// wakes for the work arriving anyway, and one context's work split between
// two threads costs more than the wake-up a lending saves. Work that never
// overlaps (one piece at a time) is carried on as above.
class CarriedWork {
 public:
  static constexpr Clock::duration kQuiet = std::chrono::milliseconds(10);
  // True while two or more pieces overlap, and for kQuiet after: what makes
  // run_continuations_here hand over the ordinary way. Any thread.
  static bool overlapping();
  CarriedWork();
  ~CarriedWork();
  CarriedWork(const CarriedWork&) = delete;
  CarriedWork& operator=(const CarriedWork&) = delete;
};

}  // namespace kavro::rt
