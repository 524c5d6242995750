// The HTTP layer every HTTP model provider shares: the retry settings, the
// provider client, the retry routine with its back-off, and the classification
// of answers and transport failures into SdkError values.
//
// Transfers run on libcurl's multi interface, driven by one process-wide
// driver thread (curl_multi_poll) that completes runtime one-shots and
// channels; there is never a thread per request. A response's body is handed
// out after its headers as a stream of pieces with back-pressure: when the
// consumer falls behind, the transfer is paused, and dropping the response
// aborts the transfer. TLS verification is always on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "lm/interface.h"
#include "runtime/runtime.h"

namespace kavro::lm {

struct RetryConfig {
  uint32_t max_retries = 2;
  std::chrono::milliseconds initial_delay{500};
  std::chrono::milliseconds max_delay{8000};
  double jitter = 0.25;

  static RetryConfig from_env();
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of `name` (ASCII case-insensitive), or nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpError {
  enum class Kind : uint8_t { Timeout, Connect, Decode, Other };
  Kind kind = Kind::Other;
  std::string text;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;  // sent in this order; a repeated name is sent twice
  std::string body;
  // Whole-request time-out of this attempt in place of the client's.
  std::optional<std::chrono::milliseconds> timeout;
};

// Where a response's body comes from (a live transfer, or pieces in memory).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece; nullopt at the end of the body.
  virtual rt::Task<std::expected<std::optional<std::string>, HttpError>> next_piece() = 0;
};

class HttpResponse {
 public:
  HttpResponse() = default;
  HttpResponse(uint16_t status, Headers headers, std::unique_ptr<BodySource> body)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;

  // A response whose body is the given pieces, then `error` if set. For
  // decoders fed explicit network pieces.
  static HttpResponse from_pieces(uint16_t status, Headers headers, std::vector<std::string> pieces,
                                  std::optional<HttpError> error = std::nullopt);

  uint16_t status() const { return status_; }
  // Names lower-cased, in arrival order.
  const Headers& headers() const { return headers_; }

  rt::Task<std::expected<std::optional<std::string>, HttpError>> next_piece();
  // The whole remaining body. Bodies beyond `limit` bytes fail (Other).
  rt::Task<std::expected<std::string, HttpError>> text(std::size_t limit = kMaxBodyBytes);

  static constexpr std::size_t kMaxBodyBytes = 256u << 20;

 private:
  uint16_t status_ = 0;
  Headers headers_;
  std::unique_ptr<BodySource> body_;
};

// One provider's client: its settings over the process-wide connection pool.
// Copies share the settings. Thread-safe.
class HttpClient {
 public:
  HttpClient() = default;
  std::chrono::milliseconds timeout() const;
  // Sends one request and waits for the response headers.
  rt::Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

 private:
  friend Result<HttpClient> build_http_client(std::chrono::milliseconds timeout);
  struct Settings;
  std::shared_ptr<const Settings> settings_;
};

// Whole-request time-out `timeout`; connect 10 s; idle connections closed
// after 90 s; TCP keep-alive 60 s. Fails with "failed to construct HTTP client: {e}".
Result<HttpClient> build_http_client(std::chrono::milliseconds timeout);

struct ApiErrorInfo {
  uint16_t status = 0;
  std::string message;
  std::optional<std::string> request_id;
  std::optional<std::chrono::milliseconds> retry_after;
};

// Test seams of the retry routine: the jitter draw (a value in [-1, 1] that
// is scaled by the configured jitter) and the sleep between attempts.
struct RetryHooks {
  std::function<double()> unit_draw;
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;
};

using RequestBuilder = std::function<HttpRequest()>;

// The arguments are referenced while the routine runs: pass named values that
// outlive the co_await.

rt::Task<Result<HttpResponse>> send_with_retry(const HttpClient& client, std::string_view provider,
                                               const RetryConfig& retry, const RequestBuilder& build,
                                               std::optional<std::chrono::milliseconds> per_request_timeout,
                                               const RetryHooks* hooks = nullptr);

// The wait before attempt `attempt` (>= 1). A server's retry-after is honoured
// up to the configured maximum delay.
std::chrono::milliseconds calculate_retry_delay(const RetryConfig& config, uint32_t attempt,
                                                std::optional<std::chrono::milliseconds> retry_after);
// Same, with the jitter draw given: `unit` in [-1, 1].
std::chrono::milliseconds calculate_retry_delay_with(const RetryConfig& config, uint32_t attempt,
                                                     std::optional<std::chrono::milliseconds> retry_after,
                                                     double unit);

rt::Task<std::expected<HttpResponse, ApiErrorInfo>> classify_response(HttpResponse response,
                                                                      std::string_view provider);
SdkError to_sdk_error(const ApiErrorInfo& info, std::string_view provider);
SdkError classify_transport_error(const HttpError& error, std::string_view provider);
std::optional<std::string> parse_error_message(std::string_view body);
std::optional<std::chrono::milliseconds> parse_retry_after(const Headers& headers);
std::optional<std::string> extract_request_id(const Headers& headers);
ResponseMetadata extract_metadata(const HttpResponse& response);

// "Too Many Requests" for 429; nullopt for codes without a standard phrase.
std::optional<std::string_view> reason_phrase(uint16_t status);
// "429 Too Many Requests", or "599 <unknown status code>".
std::string status_with_reason(uint16_t status);

// True when `value` may be sent as a header value (no CR, LF or NUL).
bool is_valid_header_value(std::string_view value);

}  // namespace kavro::lm
