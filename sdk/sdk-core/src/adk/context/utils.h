// DeterministicUtils (the wall clock and a random-number placeholder) and
// block_on_runtime, through which every control runs its request from
// synchronous code.
#pragma once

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
rt::Task<Result<T>> catching(rt::Task<Result<T>> task) {
  std::string failure;
  try {
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return fail(SdkError::Internal(std::move(failure)));
}
}  // namespace detail

inline constexpr const char* kOnRuntimeThread = "durable controls cannot block a thread of the async runtime";

// Runs `task` on the shared runtime and blocks the calling thread until it
// completes. A runtime thread cannot block on its own runtime: there the call
// fails at once with SdkError::Internal and the task never runs.
template <class T>
Result<T> block_on_runtime(rt::Task<Result<T>> task) {
  if (rt::Runtime::on_runtime_thread()) return fail(SdkError::Internal(kOnRuntimeThread));
  auto out = rt::block_on(detail::catching(std::move(task)));
  if (!out) return fail(SdkError::Internal("runtime task was aborted"));
  return std::move(*out);
}

}  // namespace kavro::adk::context
