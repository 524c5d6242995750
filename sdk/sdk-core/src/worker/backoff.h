// Reconnect back-off of the run loop: 1 s doubling to 32 s, each delay varied
// by a uniform jitter within +-25 % (an rt::Backoff, defined in run.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kavro::worker {

// 1 s x 2^min(failures - 1, 5); failures >= 1.
std::chrono::milliseconds reconnect_base_delay(uint32_t failures);
// The base delay plus (r x 0.5 - 0.25) x base, truncated to whole
// milliseconds; r in [0, 1). At least 750 ms.
std::chrono::milliseconds reconnect_delay(uint32_t failures, double r);
// A uniform draw from [0, 1) with 53 random bits (rt::random_unit).
double jitter_draw();
// The standard-error line before a visible retry (failures >= 3).
std::string reconnect_warning(std::chrono::milliseconds delay, uint32_t failures, uint32_t max_retries);

}  // namespace kavro::worker
