// Timers and deadlines. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"

namespace kavro::rt {

// ---------------------------------------------------------------------------
// Timers.
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Runs `task` with a deadline; nullopt when the deadline passed first (the task
// is then cancelled). When the caller is cancelled, both sides end with
// operation_aborted; asio reports that pair as multiple_exceptions, which is
// turned back into the first of them so that a cancelled wait looks like any
// other cancelled one (spawned tasks treat operation_aborted as a quiet end).
template <class T>
Task<std::optional<ValueOf<T>>> timeout(Clock::duration d, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr both;
  try {
    auto r = co_await (std::move(task) || sleep_for(d));
    if (r.index() != 0) co_return std::nullopt;
    if constexpr (std::is_void_v<T>) {
      co_return Unit{};
    } else {
      co_return std::move(std::get<0>(r));
    }
  } catch (const asio::multiple_exceptions& e) {
    both = e.first_exception();
  }
  std::rethrow_exception(both);
}

}  // namespace kavro::rt
