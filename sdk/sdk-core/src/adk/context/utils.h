// DeterministicUtils (the wall clock and a random-number placeholder) and
// block_on_runtime, through which every control runs its request from
// synchronous code.
#pragma once

#include <cstdint>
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

inline constexpr const char* kOnRuntimeThread = "durable controls cannot block a thread of the async runtime";

// Runs `task` on the shared runtime and blocks the calling thread until it
// completes. The caller must hold no lock the runtime's threads may need
// (the Python binding lets go of the GIL first). A runtime thread cannot block on its own runtime: there the call
// fails at once with SdkError::Internal and the task never runs.
template <class T>
Result<T> block_on_runtime(rt::Task<Result<T>> task) {
  auto done = rt::block_on_checked(std::move(task));
  if (done) return std::move(*done);
  switch (done.error().kind) {
    case rt::BlockOnError::Kind::OnRuntimeThread:
      return fail(SdkError::Internal(kOnRuntimeThread));
    case rt::BlockOnError::Kind::Aborted:
      return fail(SdkError::Internal("runtime task was aborted"));
    case rt::BlockOnError::Kind::Failed:
      break;
  }
  return fail(SdkError::Internal(done.error().text("unknown failure")));
}

}  // namespace kavro::adk::context
