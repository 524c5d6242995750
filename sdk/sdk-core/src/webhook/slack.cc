// SlackVerifier (slack.h): the timestamp window, signature decoding and the
// constant-time HMAC check.
#include "webhook/slack.h"

#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "json/json.h"
#include "util/utf8.h"

namespace kavro::webhook {
namespace {

constexpr std::size_t kTagLen = 32;

int64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

std::unexpected<WebhookError> error(WebhookError::Kind kind, std::string_view header = {},
                                    std::string_view value = {}) {
  return std::unexpected(WebhookError{kind, std::string(header), std::string(value)});
}

// Optional sign and one or more digits, nothing else.
std::optional<int64_t> parse_timestamp(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<unsigned char, kTagLen>> decode_signature(std::string_view text) {
  if (text.starts_with("v0=")) text.remove_prefix(3);
  if (text.size() != 2 * kTagLen) return std::nullopt;
  std::array<unsigned char, kTagLen> out{};
  for (std::size_t i = 0; i < kTagLen; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::string> body_event_type(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  if (auto ev = doc->find("event"); ev != doc->end() && ev->is_object()) {
    if (auto t = ev->find("type"); t != ev->end() && t->is_string()) return t->get<std::string>();
  }
  if (auto t = doc->find("type"); t != doc->end() && t->is_string()) return t->get<std::string>();
  return std::nullopt;
}

}  // namespace

SlackVerifier::SlackVerifier() : clock_(system_seconds) {}
SlackVerifier::SlackVerifier(Clock clock) : clock_(std::move(clock)) {}

std::expected<VerifiedWebhook, WebhookError> SlackVerifier::verify(std::string_view secret,
                                                                   const HeaderMap& headers,
                                                                   std::string_view body) const {
  // Checked before anything about the request: with an empty key anyone can
  // compute a valid signature, so no request may pass under it.
  if (utf8::is_blank(secret)) return error(WebhookError::Kind::EmptySecret);
  auto ts_header = headers.find(kSlackTimestampHeader);
  if (ts_header == headers.end()) {
    return error(WebhookError::Kind::MissingHeader, kSlackTimestampHeader);
  }
  auto sig_header = headers.find(kSlackSignatureHeader);
  if (sig_header == headers.end()) {
    return error(WebhookError::Kind::MissingHeader, kSlackSignatureHeader);
  }
  const std::optional<int64_t> timestamp = parse_timestamp(ts_header->second);
  if (!timestamp) {
    return error(WebhookError::Kind::MalformedHeader, kSlackTimestampHeader, ts_header->second);
  }

  // The time check precedes the signature check, so a stale but genuine
  // request is reported as stale. 128-bit arithmetic keeps extreme values from
  // wrapping into the window.
  const __int128 diff = static_cast<__int128>(clock_()) - static_cast<__int128>(*timestamp);
  if (diff > kSlackToleranceSeconds || diff < -kSlackToleranceSeconds) {
    return error(WebhookError::Kind::TimestampOutOfTolerance);
  }

  // The timestamp is written back in canonical decimal; the body is signed as
  // the exact bytes received (Slack signs bytes, not decoded text).
  std::string base = "v0:";
  base += std::to_string(*timestamp);
  base += ':';
  base.append(body);

  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int tag_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(base.data()), base.size(), tag,
           &tag_len) == nullptr ||
      tag_len != kTagLen) {
    return error(WebhookError::Kind::InvalidSignature);
  }

  const auto given = decode_signature(sig_header->second);
  if (!given || CRYPTO_memcmp(given->data(), tag, kTagLen) != 0) {
    return error(WebhookError::Kind::InvalidSignature);
  }
  return VerifiedWebhook{*timestamp, std::nullopt, body_event_type(body)};
}

}  // namespace kavro::webhook
