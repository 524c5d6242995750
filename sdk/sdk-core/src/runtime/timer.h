// Timers and deadlines. Part of the shared async runtime (runtime/core.h).
#pragma once

#include "runtime/core.h"

namespace kavro::rt {

// ---------------------------------------------------------------------------
// Timers.
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Runs `task` with a deadline; nullopt when the deadline passed first (the task
// is then cancelled).
template <class T>
Task<std::optional<ValueOf<T>>> timeout(Clock::duration d, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  if constexpr (std::is_void_v<T>) {
    auto r = co_await (std::move(task) || sleep_for(d));
    if (r.index() == 0) co_return Unit{};
    co_return std::nullopt;
  } else {
    auto r = co_await (std::move(task) || sleep_for(d));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }
}

}  // namespace kavro::rt
