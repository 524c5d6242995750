// Blocking work off the runtime threads. Part of the shared async runtime (runtime/core.h).
#pragma once

#include <stop_token>

#include "runtime/core.h"
#include "runtime/oneshot.h"
#include "runtime/pool.h"
#include "runtime/spawn.h"

namespace kavro::rt {

namespace detail {

// Runs `fn(args...)` and sends its value, or the exception it threw, to `tx`.
template <class R, class Out, class F, class... Args>
void run_blocking_job(F& fn, OneShotSender<Out>& tx, Args&&... args) {
  std::exception_ptr failed;
  try {
    if constexpr (std::is_void_v<R>) {
      fn(std::forward<Args>(args)...);
      tx.send(Out(Unit{}));
    } else {
      tx.send(Out(fn(std::forward<Args>(args)...)));
    }
    return;
  } catch (...) {
    failed = std::current_exception();
  }
  // Sent once the handler has ended: this thread then holds no reference to
  // the exception, so the awaiting side frees it.
  tx.send(Out(std::move(failed)));
}

template <class R, class Out>
Task<R> take_blocking_result(OneShotReceiver<Out>& rx) {
  auto out = co_await rx.wait();
  if (!out) throw std::runtime_error("blocking task lost");
  if (out->index() == 1) std::rethrow_exception(std::get<1>(*out));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*out));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Blocking work: runs `fn` on the blocking pool and resumes with its result.
// An exception thrown by `fn` is rethrown in the awaiting coroutine.
// In a virtual run (runtime/virtual_time.h) there is no other thread to
// give it to: `fn` runs at once on the run's thread, the clock standing still.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Out = std::variant<ValueOf<R>, std::exception_ptr>;
  auto [tx, rx] = oneshot<Out>();
  if (detail::t_virtual_now) [[unlikely]] {
    detail::run_blocking_job<R>(fn, tx);
  } else {
    asio::post(Runtime::get().blocking_pool(),
               [fn = std::move(fn), tx = std::make_shared<OneShotSender<Out>>(std::move(tx))]() mutable {
                 detail::mark_runtime_thread();
                 detail::run_blocking_job<R>(fn, *tx);
               });
  }
  if constexpr (std::is_void_v<R>) {
    co_await detail::take_blocking_result<R>(rx);
  } else {
    co_return co_await detail::take_blocking_result<R>(rx);
  }
}

// Long blocking work on a pool of its own (runtime/pool.h): runs
// `fn(std::stop_token)` on `pool` and resumes with its result. When the
// awaiting task goes away first (aborted, or its frame destroyed), stop is
// requested: a job still queued is skipped, a running one sees
// stop_requested() and may register a std::stop_callback to interrupt
// whatever it waits in. Its result is dropped.
template <class F>
auto spawn_blocking(BoundedPool& pool, F fn) -> Task<std::invoke_result_t<F, std::stop_token>> {
  using R = std::invoke_result_t<F, std::stop_token>;
  using Out = std::variant<ValueOf<R>, std::exception_ptr>;
  auto [tx, rx] = oneshot<Out>();
  std::stop_source stop;
  pool.post([fn = std::move(fn), tx = std::move(tx), token = stop.get_token()]() mutable {
    if (token.stop_requested()) return;  // dropping `tx` tells nobody: the awaiting side is gone
    detail::run_blocking_job<R>(fn, tx, token);
  });
  // Requested also after the answer came: the job has ended by then and
  // nothing listens any more.
  struct StopOnExit {
    std::stop_source stop;
    ~StopOnExit() { stop.request_stop(); }
  } guard{std::move(stop)};
  if constexpr (std::is_void_v<R>) {
    co_await detail::take_blocking_result<R>(rx);
  } else {
    co_return co_await detail::take_blocking_result<R>(rx);
  }
}

}  // namespace kavro::rt
