// Virtual time: tasks run on the calling thread on a clock that moves only
// when every task waits. Part of the shared async runtime (runtime/core.h).
//
// The seam through which a deterministic simulation runs the real code (the
// worker's connection and its delivery of streamed events, say) against
// simulated peers: one thread, one queue of ready tasks, one list of timers.
// While `run_virtual` runs, Clock::now() on this thread reads the virtual
// clock, sleeps and time-outs are entries in the run's own timer list, and
// every task spawned from it stays on it. When nothing is ready, the clock
// jumps to the earliest timer. Whatever else a run decides (which of the
// tasks readied together runs first) comes from the caller's ReadyOrder, so
// the same choices make the same run, bit for bit.
//
// Production never enters it: the rest of the runtime pays one thread-local
// look per Clock::now() and per burst of hand-offs.
//
// What a virtual run cannot host: blocking on the runtime (block_on,
// block_in_place) and tasks placed on other executors (a BoundedPool's
// spawn_blocking among them): they would leave the run's thread and its
// clock. The plain spawn_blocking runs its function at once, on the run's
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core.h"

namespace kavro::rt {

// Chooses the order of the tasks made ready together (one burst of hand-offs).
class ReadyOrder {
 public:
  virtual ~ReadyOrder() = default;
  // Which of the `n` (>= 2) continuations still to run in a burst goes next.
  virtual std::size_t pick(std::size_t n) = 0;
};

struct VirtualRunLimits {
  // Virtual time from the start; the run stops there.
  Clock::duration time = std::chrono::hours(24);
  // Handlers run; the run stops there (a task that never waits).
  uint64_t steps = 500'000'000;
  // After `main` ended: virtual time left for the tasks it left behind to end.
  Clock::duration settle = std::chrono::minutes(10);
};

struct VirtualRunOutcome {
  enum class End {
    Finished,  // `main` ended
    Stuck,     // `main` waits, and no task is ready and no timer set: nothing can wake it
    OutOfTime,
    OutOfSteps,
  };
  End end = End::Finished;
  Clock::time_point now{};  // the virtual clock at the end
  uint64_t steps = 0;
  // Timers still set once `main` ended and the settling time passed: tasks
  // left waiting (they are destroyed with the run).
  std::size_t left_waiting = 0;
};

// Runs `main` on the calling thread, which must not be a runtime thread, from
// virtual time `start`. A task still waiting on a timer when the run returns
// is destroyed unfinished; one waiting on a primitive that only it (or
// someone outside the run) holds cannot be reached, and is left as it is.
VirtualRunOutcome run_virtual(Task<void> main, Clock::time_point start, VirtualRunLimits limits = {},
                              ReadyOrder* order = nullptr);

// Within a virtual run: its clock moves on by `d` at once, as for a process
// that was paused (stopped, swapped out, a long collection): every timer that
// fell due meanwhile fires together once the caller waits, in the run's
// order. Elsewhere it does nothing.
void virtual_pause(Clock::duration d);

}  // namespace kavro::rt
