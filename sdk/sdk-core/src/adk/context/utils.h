// DeterministicUtils (the wall clock and a random-number placeholder) and
// block_on_runtime, through which every control runs its request from
// synchronous code.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "error.h"
#include "runtime/runtime.h"

namespace kavro::adk::context {

class DeterministicUtils {
 public:
  // Wall-clock milliseconds since the Unix epoch; not recorded or replayed.
  static Result<int64_t> now();
  // Always fails: no deterministic random source is wired yet.
  static Result<double> rand();
};

namespace detail {
template <class T>
rt::Task<void> run_to(rt::Task<Result<T>> task, rt::OneShotSender<Result<T>> out) {
  std::string failure;
  try {
    out.send(co_await std::move(task));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  out.send(fail(SdkError::Internal(std::move(failure))));
}
}  // namespace detail

inline constexpr const char* kOnRuntimeThread = "durable controls cannot block a thread of the async runtime";
inline constexpr std::chrono::milliseconds kWaitSlice{10};

// Runs on the blocked thread about every kWaitSlice while block_on_runtime
// waits. The Python binding, which keeps the GIL through a control, uses it
// to let runtime threads that need Python through; without that they would
// stay blocked, and with them the runtime that delivers the answer.
using WaitHook = void (*)();
void set_wait_hook(WaitHook hook);
WaitHook wait_hook();

// Runs `task` on the shared runtime and blocks the calling thread until it
// completes. A runtime thread cannot block on its own runtime: there the call
// fails at once with SdkError::Internal and the task never runs.
template <class T>
Result<T> block_on_runtime(rt::Task<Result<T>> task) {
  if (rt::Runtime::on_runtime_thread()) return fail(SdkError::Internal(kOnRuntimeThread));
  auto [tx, rx] = rt::oneshot<Result<T>>();
  rt::spawn(detail::run_to(std::move(task), std::move(tx)));
  for (;;) {
    if (auto done = rx.blocking_wait_for(kWaitSlice)) {
      if (!*done) return fail(SdkError::Internal("runtime task was aborted"));
      return std::move(**done);
    }
    if (WaitHook hook = wait_hook()) hook();
  }
}

}  // namespace kavro::adk::context
