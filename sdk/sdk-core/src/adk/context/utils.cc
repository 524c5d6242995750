// DeterministicUtils: the wall clock and the random-number placeholder.
#include "adk/context/utils.h"

#include <chrono>

namespace kavro::adk::context {

// Gives the wall clock in milliseconds, refuses random numbers, and keeps a per-thread interrupt
// check that block_on_runtime reads on the calling thread before it waits.
Result<int64_t> DeterministicUtils::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail(SdkError::Internal("system clock before UNIX epoch"));
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

namespace {
thread_local InterruptCheck t_interrupt_check = nullptr;
}  // namespace

InterruptCheck thread_interrupt_check() { return t_interrupt_check; }

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check) : previous_(t_interrupt_check) {
  t_interrupt_check = check;
}

// Puts the outer check back, so nested scopes must end in reverse order on the thread that made
// them.
ScopedInterruptCheck::~ScopedInterruptCheck() { t_interrupt_check = previous_; }

Result<double> DeterministicUtils::rand() {
  return fail(SdkError::Internal("rand() not wired to deterministic runtime"));
}

}  // namespace kavro::adk::context
