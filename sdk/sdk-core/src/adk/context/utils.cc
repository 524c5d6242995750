// DeterministicUtils and the process-wide wait hook the controls call while
// they block (the binding installs it to hand the GIL over).
#include "adk/context/utils.h"

#include <atomic>
#include <chrono>

namespace kavro::adk::context {

namespace {
std::atomic<WaitHook> g_wait_hook{nullptr};
}

void set_wait_hook(WaitHook hook) { g_wait_hook.store(hook); }
WaitHook wait_hook() { return g_wait_hook.load(); }

Result<int64_t> DeterministicUtils::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail(SdkError::Internal("system clock before UNIX epoch"));
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

Result<double> DeterministicUtils::rand() {
  return fail(SdkError::Internal("rand() not wired to deterministic runtime"));
}

}  // namespace kavro::adk::context
