// Shared pieces of the worker tests: scoped environment variables, a log
// recorder, and bounded waiting on a condition.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/log_recorder.h"

namespace kavro::worker::testing {

using test_support::LogRecorder;
using test_support::ScopedEnv;

using RecorderScope = test_support::LogScope;

// Polls `cond` every 5 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return test_support::wait_until(cond, limit, std::chrono::milliseconds(5));
}

}  // namespace kavro::worker::testing
