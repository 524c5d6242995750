// The model providers' retry loop: settings from the environment, the wait before each attempt (back-off, jitter, the
// server's retry-after) and resending while the failure is retryable.
#include "lm/core/retry.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "util/env.h"

namespace kavro::lm {

namespace {

constexpr std::string_view kTarget = "kavro_sdk_core::lm::http";

// The configured back-off: doubling from the initial delay (at most ten
// times) up to the maximum, scaled by 1 +- jitter.
rt::Backoff backoff_of(const RetryConfig& config) {
  return rt::Backoff{.base = config.initial_delay,
                     .max = config.max_delay,
                     .growth = rt::Backoff::Growth::Doubling,
                     .max_doublings = 10,
                     .jitter = config.jitter,
                     .jitter_mode = rt::Backoff::Jitter::Scale};
}

// A time-out after the whole request went out is not resent: the service may
// still be working on it (and billing it), and a second copy would do the
// work again and multiply the wait. One that never reached it is.
bool may_resend(const HttpError& error) {
  return !(error.kind == HttpError::Kind::Timeout && error.request_sent);
}

}  // namespace

RetryConfig RetryConfig::from_env() {
  RetryConfig c;
  c.max_retries = env::u32_or("KAVRO_LM_MAX_RETRIES", c.max_retries);
  c.initial_delay = std::chrono::milliseconds(
      static_cast<int64_t>(std::min<uint64_t>(env::u64_or("KAVRO_LM_INITIAL_DELAY_MS", 500), INT64_MAX / 2)));
  c.max_delay = std::chrono::milliseconds(
      static_cast<int64_t>(std::min<uint64_t>(env::u64_or("KAVRO_LM_MAX_DELAY_MS", 8000), INT64_MAX / 2)));
  return c;
}

std::chrono::milliseconds calculate_retry_delay_with(const RetryConfig& config, uint32_t attempt,
                                                     std::optional<std::chrono::milliseconds> retry_after,
                                                     double unit) {
  auto delay = backoff_of(config).delay(attempt, unit);
  if (retry_after) {
    // The server knows when it will take us again, so its wait is honoured
    // even past our own maximum (retrying earlier only earns another 429);
    // but a hostile or broken peer must not park a call indefinitely.
    delay = std::max(delay, std::min(*retry_after, kRetryAfterCeiling));
  }
  return delay;
}

std::chrono::milliseconds calculate_retry_delay(const RetryConfig& config, uint32_t attempt,
                                                std::optional<std::chrono::milliseconds> retry_after) {
  return calculate_retry_delay_with(config, attempt, retry_after, rt::jitter_unit());
}

rt::Task<Result<HttpResponse>> send_with_retry(const HttpClient& client, std::string_view provider,
                                               const RetryConfig& retry, const RequestBuilder& build,
                                               std::optional<std::chrono::milliseconds> per_request_timeout,
                                               const RetryHooks* hooks) {
  std::optional<SdkError> last_error;
  std::optional<std::chrono::milliseconds> retry_after;
  for (uint32_t attempt = 0; attempt <= retry.max_retries; ++attempt) {
    if (attempt >= 1) {
      double unit = hooks && hooks->unit_draw ? hooks->unit_draw() : rt::jitter_unit();
      auto delay = calculate_retry_delay_with(retry, attempt, retry_after, unit);
      retry_after.reset();
      log::emit(log::Level::Warn, kTarget, "Retrying LM API request",
                {{"provider", std::string(provider)},
                 {"attempt", fmt::format("{}", attempt)},
                 {"max_retries", fmt::format("{}", retry.max_retries)},
                 {"delay_ms", fmt::format("{}", delay.count())}});
      if (hooks && hooks->sleep) {
        co_await hooks->sleep(delay);
      } else {
        co_await rt::sleep_for(delay);
      }
    }
    HttpRequest request = build();
    if (per_request_timeout) request.timeout = per_request_timeout;
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      SdkError err = retry.transport_error ? retry.transport_error(sent.error())
                                           : classify_transport_error(sent.error(), provider);
      if (err.is_retryable() && attempt < retry.max_retries && may_resend(sent.error())) {
        last_error = std::move(err);
        continue;
      }
      co_return fail(std::move(err));
    }
    auto classified = co_await classify_response(std::move(*sent), provider);
    if (classified) co_return std::move(*classified);
    SdkError err = to_sdk_error(classified.error(), provider);
    if (err.is_retryable() && attempt < retry.max_retries) {
      retry_after = classified.error().retry_after;
      last_error = std::move(err);
      continue;
    }
    co_return fail(std::move(err));
  }
  if (last_error) co_return fail(std::move(*last_error));
  co_return fail(SdkError::Internal("retry loop exhausted"));
}

}  // namespace kavro::lm
