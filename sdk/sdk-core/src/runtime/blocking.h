// Blocking work off the runtime threads. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"
#include "runtime/oneshot.h"
#include "runtime/spawn.h"

namespace kavro::rt {

// ---------------------------------------------------------------------------
// Blocking work: runs `fn` on the blocking pool and resumes with its result.
// An exception thrown by `fn` is rethrown in the awaiting coroutine.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Out = std::variant<ValueOf<R>, std::exception_ptr>;
  auto [tx, rx] = oneshot<Out>();
  asio::post(Runtime::get().blocking_pool(),
             [fn = std::move(fn), tx = std::make_shared<OneShotSender<Out>>(std::move(tx))]() mutable {
               detail::mark_runtime_thread();
               std::exception_ptr failed;
               try {
                 if constexpr (std::is_void_v<R>) {
                   fn();
                   tx->send(Out(Unit{}));
                 } else {
                   tx->send(Out(fn()));
                 }
                 return;
               } catch (...) {
                 failed = std::current_exception();
               }
               // Sent once the handler has ended: this thread then holds no
               // reference to the exception, so the awaiting side frees it.
               tx->send(Out(std::move(failed)));
             });
  auto out = co_await rx.wait();
  if (!out) throw std::runtime_error("blocking task lost");
  if (out->index() == 1) std::rethrow_exception(std::get<1>(*out));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*out));
}

}  // namespace kavro::rt
