// Slack request signing, version "v0": HMAC-SHA256 over "v0:{timestamp}:{body}"
// keyed with the signing secret, sent hex-encoded in "x-slack-signature", with
// the timestamp in "x-slack-request-timestamp" required to be within 300 s of
// now (either direction) so captured requests cannot be replayed later.
#pragma once

#include <cstdint>
#include <functional>

#include "webhook/verifier.h"

namespace kavro::webhook {

inline constexpr std::string_view kSlackTimestampHeader = "x-slack-request-timestamp";
inline constexpr std::string_view kSlackSignatureHeader = "x-slack-signature";
inline constexpr int64_t kSlackToleranceSeconds = 300;

class SlackVerifier final : public Verifier {
 public:
  // Wall clock in whole seconds since the Unix epoch (0 before the epoch).
  using Clock = std::function<int64_t()>;

  SlackVerifier();  // system clock
  explicit SlackVerifier(Clock clock);

  // An empty or blank secret is refused (EmptySecret) whatever the request.
  // The signature covers the body bytes exactly as received, whatever their
  // encoding. On success the event type is read from the body when it is JSON:
  // "event"."type", else the top-level "type".
  std::expected<VerifiedWebhook, WebhookError> verify(std::string_view secret,
                                                      const HeaderMap& headers,
                                                      std::string_view body) const override;

 private:
  Clock clock_;
};

}  // namespace kavro::webhook
