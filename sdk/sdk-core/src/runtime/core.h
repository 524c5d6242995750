// The shared async runtime, its core: the Runtime, Task and the waiter
// machinery every primitive is built on. The primitives have a header each;
// runtime/runtime.h includes them all.
//
// The shared async runtime: one per process, created on first use (never at
// import), alive until the process exits. A fixed set of threads, each serving
// an Asio io_context of its own, C++20 coroutines (Task<T> = asio::awaitable<T>),
// and a separate pool for blocking work.
//
// Locality: a task runs on one thread for its whole life. A task spawned on a
// runtime thread stays on that thread, so a task and the tasks it spawns hand
// values to each other in that thread's own queue, without a lock hand-over,
// a futex wake-up or a context switch per message; a task spawned from any
// other thread goes to the next runtime thread in turn. A runtime thread
// that must block calls block_in_place, which lets a stand-in thread serve
// its queue meanwhile.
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
//   block_on               run a task to completion from a plain thread (and PendingReplies, Backoff: runtime.h)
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
// Trap (GCC 12): an aggregate built with braces inside a co_await expression
// and passed by value to a coroutine, as in `co_await open(Options{name})` or
// through a default argument `Options options = {}`, reaches the coroutine's
// frame as a bitwise copy: a std::string member then points into the
// caller's frame and is freed twice. Name the value first
// (`Options o{name}; co_await open(std::move(o));`), and give coroutine
// parameters of such types no default argument.
//
// Cancellation: JoinHandle::abort() emits a terminal cancellation on the
// task's thread. The await in progress (timer, channel, lock, one-shot, nested
// task) then throws asio::system_error(operation_aborted), and so does every
// later await, so the task unwinds through its destructors. Code must not
// swallow that exception.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace kavro::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

namespace detail {
// Set while the calling thread runs tasks on a virtual clock
// (runtime/virtual_time.h): the time that clock shows.
inline thread_local const std::chrono::steady_clock::time_point* t_virtual_now = nullptr;
}  // namespace detail

// The clock of every wait, deadline and measure of the core: the steady
// clock, except on a thread that runs a simulation on virtual time, where it
// is that simulation's clock. Its time points are the steady clock's.
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    if (const time_point* v = detail::t_virtual_now) [[unlikely]] return *v;
    return std::chrono::steady_clock::now();
  }
};

// Value type for results of possibly-void tasks.
struct Unit {};
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, Unit, T>;

// ---------------------------------------------------------------------------
// The runtime itself.
class Runtime {
 public:
  // The process-wide runtime, created (threads started) on the first call.
  static Runtime& get();
  // True once get() has been called; never creates the runtime.
  static bool started();
  // True on one of the runtime's own threads (io or blocking pool), and on a
  // thread serving a driven context lent to it: such a thread must not block
  // on the runtime.
  static bool on_runtime_thread();
  // True while a thread that is not one of the runtime's own serves a driven
  // thread's context for it (run_continuations_here, runtime/driven.h). It
  // then counts as a runtime thread, but its thread state is its owner's.
  static bool on_lent_thread();

  // The io_context of the calling runtime thread; from any other thread (the
  // blocking pool's included) the next runtime thread's, in turn.
  asio::io_context& io();
  Executor executor() { return io().get_executor(); }
  // The next ordinary runtime thread's, in turn, whichever thread asks: for
  // tasks that use Asio I/O objects, which a driven thread cannot wait on
  // (see runtime/driven.h).
  Executor shared_executor();
  asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t thread_count() const { return threads_; }

 private:
  Runtime();
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::atomic<std::size_t> next_{0};
  asio::thread_pool blocking_;
  std::size_t threads_;
};

inline Executor executor() { return Runtime::get().executor(); }

// Runs `fn` (which blocks) on the calling thread. On a runtime thread, a
// stand-in thread serves that thread's tasks until `fn` returns, so tasks that
// live on this thread, and those `fn` waits for, keep running. Continuations
// this thread had already deferred before the call wait until the current
// handler returns; tasks `fn` spawns go to the runtime threads in turn.
// Elsewhere it simply calls `fn`.
void block_in_place(const std::function<void()>& fn);

namespace detail {

// True when the calling thread is the one serving `context` (a thread
// blocked in place serves none until it is back).
bool serves(asio::execution_context& context);
// Queues `fn` on the ready list of the context the calling thread serves;
// only after serves() said yes.
void run_soon(std::move_only_function<void()> fn);

// Called after posting to `context` from a thread that does not serve it:
// wakes a driven thread (runtime/driven.h) that waits in its driver, which
// Asio's own wake-up does not reach. Nothing to do for the other threads.
void after_post(asio::execution_context& context);

// asio::post to a runtime thread from any thread, driven ones included.
template <class Fn>
void post_to(const Executor& ex, Fn&& fn) {
  asio::post(ex, std::forward<Fn>(fn));
  after_post(asio::query(ex, asio::execution::context));
}

// A suspended operation, completed exactly once from any thread. Completion
// posts the coroutine's continuation to its own executor.
template <class R>
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec, R value) = 0;
  int tag = 0;  // free for the primitive (e.g. reader or writer)
  // Names this wait for its cancellation, never reused: a completed
  // waiter's address soon holds another one's, while the first one's
  // cancellation may still be on its way.
  uint64_t serial = 0;
};

// The next waiter serial of the process.
uint64_t next_waiter_serial() noexcept;

template <class R, class Handler>
class HandlerWaiter final : public Waiter<R> {
 public:
  explicit HandlerWaiter(Handler h)
      : handler_(std::move(h)), slot_(asio::get_associated_cancellation_slot(handler_)) {}
  void complete(std::error_code ec, R value) override {
    auto ex = asio::get_associated_executor(handler_, Runtime::get().executor());
    auto run = [h = std::move(handler_), slot = slot_, ec, v = std::move(value)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(v));
    };
    // Completed on the thread that serves the waiting task (a hand-off
    // between two tasks of one thread), the continuation joins that thread's
    // ready list and runs once the current handler returns, with the other
    // hand-offs of the same burst, without a round through the io_context
    // (a lock and a reactor poll per hop). Completed on any other thread, it
    // is posted.
    if (serves(asio::query(ex, asio::execution::context))) {
      run_soon(std::move(run));
    } else {
      post_to(ex, std::move(run));
    }
  }

 private:
  Handler handler_;
  asio::cancellation_slot slot_;
};

template <class R>
using WaiterList = std::list<std::unique_ptr<Waiter<R>>>;

// Suspends the calling coroutine on a primitive `prim` (which has a member
// `std::mutex m`). Under the lock, `try_now()` may return a value to complete
// at once; otherwise the waiter is appended to `prim->*list` until someone
// completes it. A cancellation removes the waiter and throws operation_aborted
// in the coroutine. R must be default-constructible.
template <class R, class Prim, class TryNow>
auto suspend_init(std::shared_ptr<Prim> prim, WaiterList<R> Prim::*list, TryNow try_now, int tag) {
  // The initiation runs lazily, when the awaitable is awaited: everything it
  // uses must be owned by it.
  return [prim = std::move(prim), list, try_now = std::move(try_now), tag](auto handler) mutable {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(prim->m);
    if (std::optional<R> now = try_now()) {
      lk.unlock();
      HandlerWaiter<R, H>(std::move(handler)).complete({}, std::move(*now));
      return;
    }
    auto w = std::make_unique<HandlerWaiter<R, H>>(std::move(handler));
    w->tag = tag;
    const uint64_t serial = w->serial = next_waiter_serial();
    ((*prim).*list).push_back(std::move(w));
    lk.unlock();
    if (slot.is_connected()) {
      // By serial, not address: a cancellation emitted after the waiter was
      // completed (its resumption still queued) must not take a newer
      // waiter that the allocator placed at the same address.
      slot.assign([weak = std::weak_ptr<Prim>(prim), list, serial](asio::cancellation_type) {
        auto p = weak.lock();
        if (!p) return;
        std::unique_lock lk2(p->m);
        auto& waiters = (*p).*list;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if ((*it)->serial == serial) {
            auto mine = std::move(*it);
            waiters.erase(it);
            // A removed waiter may have been what held others back.
            if constexpr (requires { p->after_cancel(); }) p->after_cancel();
            lk2.unlock();
            mine->complete(asio::error::operation_aborted, R{});
            return;
          }
        }
      });
    }
  };
}

template <class R, class Prim, class TryNow>
Task<R> suspend_on(std::shared_ptr<Prim> prim, WaiterList<R> Prim::*list, TryNow try_now, int tag = 0) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
      suspend_init<R>(std::move(prim), list, std::move(try_now), tag), asio::use_awaitable);
}

// As suspend_on, but a cancellation while suspended ends the wait with
// nullopt rather than an exception: for the losing side of a race (a || b),
// which is cancelled every time the other side wins and would pay an
// exception's unwinding (some 40,000 instructions) for it.
template <class R, class Prim, class TryNow>
Task<std::optional<R>> suspend_on_or_cancelled(std::shared_ptr<Prim> prim, WaiterList<R> Prim::*list,
                                               TryNow try_now, int tag = 0) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);  // an lvalue: asio takes the token by reference
  R value = co_await asio::async_initiate<decltype(token), void(std::error_code, R)>(
      suspend_init<R>(std::move(prim), list, std::move(try_now), tag), token);
  if (ec) co_return std::nullopt;
  co_return std::optional<R>(std::move(value));
}

}  // namespace detail

}  // namespace kavro::rt
