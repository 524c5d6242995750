// TimerControls: a durable sleep. Nothing waits on a local clock: the call
// returns when the platform answers the timer request.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "adk/context/state.h"

namespace kavro::adk::context::timers {

// Whole seconds and nanoseconds (below 1,000,000,000).
struct SleepDuration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
};

// Seconds as a float to a duration, rounded to the nearest nanosecond (ties
// to even). Refuses a set sign bit (negative values and -0.0: "sleep duration
// must be non-negative"), NaN and infinity ("sleep duration must be finite")
// and 2^64 seconds or more ("timer duration exceeds maximum supported range").
std::expected<SleepDuration, std::string> duration_from_seconds(double seconds);

class TimerControls {
 public:
  TimerControls() = default;
  explicit TimerControls(StateRef state) : state_(std::move(state)) {}

  // A zero duration returns at once, sending nothing. Otherwise sends a
  // TimerSleep of the duration in whole milliseconds (under one millisecond
  // sends 0) with the timer key "{step_id}:sleep:{ms}" and the timer id
  // "{run_id}:{step_id}:{timer_key}".
  Status sleep(SleepDuration duration) const;

 private:
  StateRef state_;
};

}  // namespace kavro::adk::context::timers
