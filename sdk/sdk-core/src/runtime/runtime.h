// The shared async runtime: one per process, created on first use (never at
// import), alive until the process exits. A fixed set of threads, each serving
// an Asio io_context of its own (a task stays on the thread it was spawned on),
// C++20 coroutines (Task<T> = asio::awaitable<T>), and a separate pool for
// blocking work.
//
// These are the only concurrency primitives the core uses:
//   spawn / JoinHandle     detached tasks with abort (cancellation reaches every await)
//   sleep_for / timeout    timers
//   channel / unbounded_channel   multi-producer queues; a queue closes when its
//                          last Sender is gone (receivers drain what is left first)
//   oneshot                one value from any thread to one waiter
//   broadcast              every receiver sees every value (bounded, lag reported)
//   AsyncMutex / AsyncRwLock  FIFO async locks
//   spawn_blocking         run a blocking function off the runtime threads
//                          (on the blocking pool, or on a BoundedPool of its own)
//   block_on / block_on_checked  run a task to completion from a plain thread
//   PendingReplies         request id -> one-shot reply, all failed together at the end of a stream
//   Backoff                the wait between attempts, with jitter from one generator
//
// Trap: a coroutine lambda keeps its captures in the lambda object, not in the
// coroutine frame. Never spawn `[x]() -> Task<T> {...}()`: the temporary lambda
// dies while the task runs. Pass state as parameters instead (they are copied
// into the frame): `spawn([](X x) -> Task<T> {...}(x))`.
//
// Trap (GCC 12): a lambda written inside a co_await expression, as in
// `co_await spawn_blocking([x] {...})`, has its captures destroyed twice.
// Name the lambda first: `auto f = [x] {...}; co_await spawn_blocking(std::move(f));`.
//
// Cancellation: JoinHandle::abort() emits a terminal cancellation on the
// task's thread. The await in progress (timer, channel, lock, one-shot, nested
// task) then throws asio::system_error(operation_aborted), and so does every
// later await, so the task unwinds through its destructors. Code must not
// swallow that exception.
//
// One header per primitive; this header includes them all:
//   runtime/core.h       Runtime, Task, Executor, block_in_place, the waiter machinery
//   runtime/driven.h     driven threads (a runtime thread that waits in another event loop)
//   runtime/oneshot.h    oneshot
//   runtime/spawn.h      spawn, spawn_on, run_on, JoinHandle, AbortOnUnwind, block_on
//   runtime/pending.h    PendingReplies
//   runtime/backoff.h    Backoff, random_unit, jitter_unit
//   runtime/timer.h      sleep_for, sleep_until, timeout
//   runtime/blocking.h   spawn_blocking
//   runtime/pool.h       BoundedPool (threads of their own for long blocking work)
//   runtime/progress.h   Progress (a growing count that tasks wait on)
//   runtime/channel.h    channel, unbounded_channel
//   runtime/broadcast.h  broadcast
//   runtime/lock.h       AsyncMutex, AsyncRwLock, AsyncCell
//   runtime/guarded.h    Guarded (a blocking mutex that remembers a failed holder)
//   runtime/virtual_time.h  run_virtual (tasks on a virtual clock, for simulations)
#pragma once

#include "runtime/backoff.h"
#include "runtime/blocking.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/core.h"
#include "runtime/driven.h"
#include "runtime/guarded.h"
#include "runtime/lock.h"
#include "runtime/oneshot.h"
#include "runtime/pending.h"
#include "runtime/pool.h"
#include "runtime/progress.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "runtime/virtual_time.h"
