// The durable sleep (timers.h): seconds checked and turned into a duration,
// then one timer request; no local clock is waited on.
#include "adk/context/timers.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kavro::adk::context::timers {

// Turns float seconds into a duration and sends a durable sleep as one blocking request.
// duration_from_seconds reports bad input as plain text and touches no state; sleep takes a ready
// duration and cuts it to whole milliseconds.
std::expected<SleepDuration, std::string> duration_from_seconds(double seconds) {
  // Tested first, so negative infinity is reported as negative, not as non-finite.
  if (std::signbit(seconds)) return std::unexpected(std::string("sleep duration must be non-negative"));
  if (!std::isfinite(seconds)) return std::unexpected(std::string("sleep duration must be finite"));
  // This bound also keeps the left shift below at 11 bits or less, so the 128-bit count cannot
  // overflow.
  if (seconds >= 18446744073709551616.0) {
    return std::unexpected(std::string("timer duration exceeds maximum supported range"));
  }
  // Exact: seconds = mantissa * 2^exponent, so the nanosecond count is
  // mantissa * 10^9 * 2^exponent, computed in 128 bits and rounded once.
  int exponent = 0;
  double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent, fraction in [0.5, 1)
  auto mantissa = static_cast<unsigned __int128>(std::ldexp(fraction, 53));
  exponent -= 53;
  unsigned __int128 ns = mantissa * 1'000'000'000u;
  if (exponent >= 0) {
    ns <<= exponent;
  } else if (exponent <= -128) {
    // Handled apart because shifting a 128-bit value by 128 or more is undefined.
    ns = 0;  // far below half a nanosecond
  } else {
    int shift = -exponent;
    unsigned __int128 whole = ns >> shift;
    unsigned __int128 rest = ns - (whole << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // 2^-10 s is 976562.5 ns, a tie that stays at the even 976562; 3 * 2^-10 s is 2929687.5 ns and
    // goes up to 2929688.
    if (rest > half || (rest == half && (whole & 1u))) ++whole;
    ns = whole;
  }
  // Split only after rounding, so 0.9999999999 s carries into 1 s and 0 ns.
  unsigned __int128 secs = ns / 1'000'000'000u;
  if (secs > std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(std::string("timer duration exceeds maximum supported range"));
  }
  return SleepDuration{static_cast<uint64_t>(secs), static_cast<uint32_t>(ns % 1'000'000'000u)};
}

Status TimerControls::sleep(SleepDuration duration) const {
  // Comes before the state check, so a zero sleep succeeds even without runtime.
  if (duration.seconds == 0 && duration.nanos == 0) return {};
  if (!state_) return fail(SdkError::ServiceUnavailable("durable timer controls unavailable in this context"));
  // 128 bits, since seconds * 1000 can pass 64. Nanoseconds are cut: 1 s and 999,999 ns give 1000.
  unsigned __int128 millis =
      static_cast<unsigned __int128>(duration.seconds) * 1000u + duration.nanos / 1'000'000u;
  if (millis > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    return fail(SdkError::InvalidArgument("timer duration exceeds maximum supported range", "duration"));
  }
  auto ms = static_cast<int64_t>(millis);
  const ContextRuntimeState& s = *state_;

  api::v1::RuntimeServiceRequest request = detail::envelope(s);
  auto* op = request.mutable_timer_sleep();
  std::string timer_key = fmt::format("{}:sleep:{}", s.step_id, ms);
  op->set_run_id(s.run_id);
  op->set_step_id(s.step_id);
  op->set_duration_ms(ms);
  // Formatted before timer_key is moved from below.
  op->set_timer_id(fmt::format("{}:{}:{}", s.run_id, s.step_id, timer_key));
  op->set_timer_key(std::move(timer_key));

  auto reply = detail::send(state_, std::move(request));
  if (!reply) return fail(std::move(reply.error()));
  auto which = reply->result_case();
  if (which != api::v1::RuntimeServiceResponse::RESULT_NOT_SET &&
      which != api::v1::RuntimeServiceResponse::kTimerSleep) {
    return fail(SdkError::Internal("unexpected runtime response for timer sleep"));
  }
  return {};
}

}  // namespace kavro::adk::context::timers
