// The model providers' retry routine: the settings (KAVRO_LM_* variables), the
// back-off with jitter, and the loop that resends a request while the answer
// or transport failure is retryable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "error.h"
#include "http/client.h"
#include "lm/core/errors.h"
#include "runtime/runtime.h"

namespace kavro::lm {

struct RetryConfig {
  uint32_t max_retries = 2;
  std::chrono::milliseconds initial_delay{500};
  std::chrono::milliseconds max_delay{8000};
  double jitter = 0.25;
  // How a send that got no answer at all (refused, reset, timed out) is
  // reported; unset, it is classified by kind as for every provider.
  SdkError (*transport_error)(const HttpError& error) = nullptr;

  static RetryConfig from_env();
};

// Test seams of the retry routine: the jitter draw (a value in [-1, 1] that
// is scaled by the configured jitter) and the sleep between attempts.
struct RetryHooks {
  std::function<double()> unit_draw;
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;
};

using RequestBuilder = std::function<HttpRequest()>;

// Retries a retryable answer or transport failure, except a time-out that
// struck after the whole request was sent (the service may be working on it).
// The arguments are referenced while the routine runs: pass named values that
// outlive the co_await.
rt::Task<Result<HttpResponse>> send_with_retry(const HttpClient& client, std::string_view provider,
                                               const RetryConfig& retry, const RequestBuilder& build,
                                               std::optional<std::chrono::milliseconds> per_request_timeout,
                                               const RetryHooks* hooks = nullptr);

// The longest server retry-after honoured; a longer one waits this long.
inline constexpr std::chrono::milliseconds kRetryAfterCeiling{60000};

// The wait before attempt `attempt` (>= 1): the back-off (bounded by the
// configured maximum delay) or the server's retry-after (bounded by
// kRetryAfterCeiling, not by the maximum delay), whichever is longer.
std::chrono::milliseconds calculate_retry_delay(const RetryConfig& config, uint32_t attempt,
                                                std::optional<std::chrono::milliseconds> retry_after);
// Same, with the jitter draw given: `unit` in [-1, 1].
std::chrono::milliseconds calculate_retry_delay_with(const RetryConfig& config, uint32_t attempt,
                                                     std::optional<std::chrono::milliseconds> retry_after,
                                                     double unit);

}  // namespace kavro::lm
