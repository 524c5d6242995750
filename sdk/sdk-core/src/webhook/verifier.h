// A webhook Verifier proves that a request came from the chat platform and is
// fresh, from the signing secret, the request headers and the raw body the
// caller hands in. Verifiers keep no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::webhook {

// Header names are matched exactly as written (no case folding).
using HeaderMap = std::map<std::string, std::string, std::less<>>;

struct VerifiedWebhook {
  std::optional<int64_t> timestamp;
  std::optional<std::string> aux_text;
  std::optional<std::string> event_type;
};

struct WebhookError {
  enum class Kind : uint8_t {
    MissingHeader,
    MalformedHeader,
    InvalidSignature,
    TimestampOutOfTolerance,
    UnsupportedScheme,
    // The signing secret is empty or only white space: an unset setting read
    // as "" would otherwise verify requests anyone can sign.
    EmptySecret,
  };
  Kind kind;
  std::string header;  // MissingHeader, MalformedHeader; the platform for UnsupportedScheme
  std::string value;   // MalformedHeader

  // "missing required header: {}", "malformed header {}: {}", "invalid signature",
  // "timestamp out of tolerance", "unsupported scheme: {}",
  // "signing secret must not be empty or blank".
  std::string to_string() const;
  friend bool operator==(const WebhookError&, const WebhookError&) = default;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // `secret`'s bytes are the HMAC key; `body` is the raw request body.
  virtual std::expected<VerifiedWebhook, WebhookError> verify(std::string_view secret,
                                                              const HeaderMap& headers,
                                                              std::string_view body) const = 0;
};

}  // namespace kavro::webhook
