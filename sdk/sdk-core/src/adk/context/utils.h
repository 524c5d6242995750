// DeterministicUtils (the wall clock and a random-number placeholder) and
// block_on_runtime, through which every control runs its request from
// synchronous code.
#pragma once

#include <chrono>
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

// A check the wait of a control runs on the waiting thread about every
// kInterruptCheckEvery; true ends the wait at once (the request is abandoned:
// its answer, should one come, is dropped). The Python binding sets one on
// the main thread so that Ctrl+C ends a durable wait as it ends time.sleep.
using InterruptCheck = bool (*)();
inline constexpr std::chrono::milliseconds kInterruptCheckEvery{100};
inline constexpr const char* kWaitInterrupted = "the wait was interrupted";

// The check of this thread's waits; nothing by default.
InterruptCheck thread_interrupt_check();
// Sets this thread's check for the life of the object.
class ScopedInterruptCheck {
 public:
  explicit ScopedInterruptCheck(InterruptCheck check);
  ~ScopedInterruptCheck();
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

 private:
  InterruptCheck previous_;
};

namespace detail {
template <class T>
rt::Task<Result<T>> join_or_interrupted(rt::JoinHandle<Result<T>> handle) {
  auto r = co_await handle.join();
  if (!r) co_return fail(SdkError::Internal(kWaitInterrupted));
  co_return std::move(*r);
}
}  // namespace detail

// Runs `task` on the shared runtime and blocks the calling thread until it
// completes, or until this thread's interrupt check says to stop. The caller
// must hold no lock the runtime's threads may need (the Python binding lets
// go of the GIL first). A runtime thread cannot block on its own runtime:
// there the call fails at once with SdkError::Internal and the task never runs.
template <class T>
Result<T> block_on_runtime(rt::Task<Result<T>> task) {
  auto finish = [](std::expected<Result<T>, rt::BlockOnError> done) -> Result<T> {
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
  };
  InterruptCheck check = thread_interrupt_check();
  if (!check || rt::Runtime::on_runtime_thread()) return finish(rt::block_on_checked(std::move(task)));
  rt::JoinHandle<Result<T>> handle = rt::spawn(std::move(task));
  auto next_check = std::chrono::steady_clock::now() + kInterruptCheckEvery;
  bool stopped = false;
  return finish(rt::block_on_checked(detail::join_or_interrupted(handle), [&] {
    const auto now = std::chrono::steady_clock::now();
    if (stopped || now < next_check) return;
    next_check = now + kInterruptCheckEvery;
    if (check()) {
      stopped = true;
      handle.abort();
    }
  }));
}

}  // namespace kavro::adk::context
