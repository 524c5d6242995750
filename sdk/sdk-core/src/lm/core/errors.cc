// How an HTTP answer or transport failure becomes an SdkError for a model
// provider, and the response metadata read from answer headers.
#include "lm/core/errors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "http/status.h"
#include "json/json.h"
#include "util/ascii.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm {

using http::is_visible_ascii;
using http::trim_ascii;

namespace {

// Serves both retry headers: text that fails the visible-ASCII test yields nullopt just as a
// non-number does, so parse_retry_after moves on to its next form instead of failing.
std::optional<uint64_t> parse_u64_trimmed(std::string_view v) {
  if (!is_visible_ascii(v)) return std::nullopt;
  return env::parse_u64(trim_ascii(v));
}

}  // namespace

// Accepts two shapes, the nested {"error":{"message":"x"}} before the flat {"message":"x"}. A body
// that is not a JSON object, or has no string message in either place, yields nullopt, and
// classify_response then quotes the raw text.
std::optional<std::string> parse_error_message(std::string_view body) {
  auto v = json::parse(utf8::skip_bom(body));
  if (!v || !v->is_object()) return std::nullopt;
  auto err = v->find("error");
  // An "error" that is not an object, or has no string message, does not end the search:
  // {"error":"bad","message":"quota"} still gives "quota".
  if (err != v->end() && err->is_object()) {
    auto m = err->find("message");
    if (m != err->end() && m->is_string()) return m->get<std::string>();
  }
  auto m = v->find("message");
  if (m != v->end() && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Forms are tried from finest to coarsest, and an unreadable value falls through to the next one.
// nullopt means the peer named no usable wait, which differs from a wait of zero.
std::optional<std::chrono::milliseconds> parse_retry_after(const Headers& headers,
                                                           std::chrono::system_clock::time_point now) {
  if (auto v = find_header(headers, "retry-after-ms")) {
    if (auto n = parse_u64_trimmed(*v)) {
      return env::saturating_millis(*n);
    }
  }
  if (auto v = find_header(headers, "retry-after")) {
    if (auto n = parse_u64_trimmed(*v)) {
      return env::saturating_seconds(*n);
    }
    // The date form: the time left until then. The retry routine holds it
    // to the same ceiling as the seconds form.
    if (is_visible_ascii(*v)) {
      if (auto when = http::parse_http_date(*v, now)) {
        // In whole seconds, the date's own unit (a year 9999 date does not
        // fit a count of nanoseconds).
        const int64_t left = (*when - std::chrono::floor<std::chrono::seconds>(now)).count();
        // A past date gives a negative difference, which the unsigned cast would turn into an
        // enormous wait, so it becomes 0 first. Flooring the clock errs on the late side: at
        // 12:00:00.7 a date of 12:00:10 gives 10 seconds, ending just after that date.
        return env::saturating_seconds(left > 0 ? static_cast<uint64_t>(left) : 0);
      }
    }
  }
  return std::nullopt;
}

// The name list is the outer loop, so its order sets the priority, not the order of the headers:
// x-request-id wins even when request-id arrived first. An unprintable value is passed over and
// the search goes on.
std::optional<std::string> extract_request_id(const Headers& headers) {
  for (std::string_view name : {"x-request-id", "request-id", "x-amzn-requestid"}) {
    for (const auto& [k, v] : headers) {
      if (ascii::iequal(k, name) && is_visible_ascii(v)) return v;
    }
  }
  return std::nullopt;
}

ResponseMetadata extract_metadata(const HttpResponse& response) {
  ResponseMetadata m;
  const Headers& h = response.headers();
  m.request_id = extract_request_id(h);
  auto remaining = find_header(h, "x-ratelimit-remaining-requests");
  // The fallback depends on the first header being absent, not on its value being readable. The
  // reset pair below works the same way.
  if (!remaining) remaining = find_header(h, "x-ratelimit-remaining");
  if (remaining && is_visible_ascii(*remaining)) m.rate_limit_remaining = env::parse_u32(*remaining);
  auto reset = find_header(h, "x-ratelimit-reset-requests");
  if (!reset) reset = find_header(h, "x-ratelimit-reset");
  if (reset && is_visible_ascii(*reset)) {
    std::string s(trim_ascii(*reset));
    char* end = nullptr;
    double secs = s.empty() ? NAN : std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so the whole trimmed text must be
    // consumed: "1m30s" is rejected rather than read as 1 second. The emptiness test also covers
    // the case where strtod was not called and `end` is still null.
    bool parsed = !s.empty() && end == s.c_str() + s.size();
    // strtod also accepts "inf", "nan" and hex forms; keep plain decimals only.
    bool plain = s.find_first_not_of("0123456789.+-eE") == std::string::npos;
    // "1e3" passes as 1000 seconds, while "-1", "1e15" and an overflowing "1e999" leave the field
    // unset. The metadata is optional, so a bad header never fails the answer.
    if (parsed && plain && std::isfinite(secs) && secs >= 0 && secs < 1e15) {
      m.rate_limit_reset = std::chrono::duration<double>(secs);
    }
  }
  m.status = response.status();
  return m;
}

// retry_after has no place in the resulting error, so a caller that needs the wait must read it
// from `info`.
SdkError to_sdk_error(const ApiErrorInfo& info, std::string_view provider) {
  return SdkError::LmApi(std::string(provider), info.message, info.status, info.request_id);
}

SdkError classify_transport_error(const HttpError& error, std::string_view provider) {
  switch (error.kind) {
    case HttpError::Kind::Timeout:
      return SdkError::Timeout(fmt::format("{} API request timed out: {}", provider, error.text), "lm_request");
    case HttpError::Kind::Connect:
      return SdkError::Connection(fmt::format("{} API connection failed: {}", provider, error.text), 0, error.text);
    default:
      return SdkError::Other(fmt::format("{} API request failed: {}", provider, error.text));
  }
}

// Starts from the defaults, the event text and 500, and replaces each one separately, so an error
// object with a usable code but no message still keeps its code.
SdkError stream_error_event(std::string_view provider, const json::Value& error, std::string_view event,
                            std::optional<std::string> request_id) {
  std::string message(event);
  uint16_t status = 500;
  if (error.is_string()) message = error.get<std::string>();
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    // A code of 429 becomes the status; a text code, a negative number or 1000 leaves 500. The
    // range test runs on 64 bits, before the narrowing cast could wrap a large value into a
    // plausible status.
    if (auto c = error.find("code"); c != error.end() && c->is_number_unsigned()) {
      uint64_t code = c->get<uint64_t>();
      if (code >= 100 && code <= 599) status = static_cast<uint16_t>(code);
    }
  }
  return SdkError::LmApi(std::string(provider), std::move(message), status, std::move(request_id));
}

// The response is taken by value so that it lives in the coroutine frame while the body is read.
// `provider` is only a view: its text must outlive the task.
rt::Task<std::expected<HttpResponse, ApiErrorInfo>> classify_response(HttpResponse response, std::string_view provider) {
  const uint16_t status = response.status();
  // Success hands the response back with its body unread, for the provider to read or stream.
  // Everything else, redirects included, becomes an ApiErrorInfo.
  if (status >= 200 && status <= 299) co_return std::move(response);
  ApiErrorInfo info;
  info.status = status;
  info.retry_after = parse_retry_after(response.headers());
  info.request_id = extract_request_id(response.headers());
  // An error body is only read for its message; a peer sending more is cut.
  auto body = co_await response.text(1u << 20);
  // Failing to read the body does not hide the HTTP failure: status, request id and wait are
  // already stored, and the placeholder, not being JSON, ends up in the formatted message below.
  std::string text = body ? std::move(*body) : std::string("<unable to read body>");
  if (auto m = parse_error_message(text)) {
    info.message = std::move(*m);
  } else {
    info.message = fmt::format("{} API error ({}): {}", provider, status_with_reason(status), text);
  }
  co_return std::unexpected(std::move(info));
}

}  // namespace kavro::lm
