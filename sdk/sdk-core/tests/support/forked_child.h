// Runs a check in a forked child of the test process and reports how the
// child ended: its exit code (the check's result), or nothing when it had not
// ended within the bound (it is then killed and reaped). For the fork tests:
// a part that hangs in a child fails the test instead of hanging it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace kavro::testing {

// ThreadSanitizer keeps the parent's threads in its registry after fork(),
// and a thread the child starts on a reused stack is a "dup thread" to it:
// the fork tests that start threads in the child skip under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadsInForkedChildUnsupported = true;
#else
inline constexpr bool kThreadsInForkedChildUnsupported = false;
#endif

// AddressSanitizer's runtime (as GCC 12 ships it) takes none of its own locks
// around fork(): a child forked while another thread is inside an allocation
// can inherit the allocator's size-class lock or its stack depot's lock held,
// and then hangs at its first allocation of that kind. The fork tests that
// fork while another thread allocates skip under it; they run in the plain
// build and under ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkWhileAllocatingUnsupported = true;
#else
inline constexpr bool kForkWhileAllocatingUnsupported = false;
#endif

// `check` runs in the child; true exits 0, false 1. The child leaves with
// _exit, so the parent's gtest state and exit hooks stay the parent's.
inline std::optional<int> run_in_forked_child(const std::function<bool()>& check,
                                              std::chrono::seconds bound = std::chrono::seconds(20)) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    bool ok = false;
    try {
      ok = check();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace kavro::testing
