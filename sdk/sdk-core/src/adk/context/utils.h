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

// Runs on the blocked thread about every rt::kBlockOnSlice while block_on_runtime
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
  auto done = rt::block_on_checked(std::move(task), [] {
    if (WaitHook hook = wait_hook()) hook();
  });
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
