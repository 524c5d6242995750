// Webhook verification by platform (webhook.h): picks the verifier and
// folds its outcome into genuine, forged or an error.
#include "chat/webhook.h"

#include "webhook/slack.h"

namespace kavro::chat::webhook {

using ::kavro::webhook::WebhookError;

std::expected<bool, WebhookError> verify_webhook(Platform platform, std::string_view secret,
                                                 const ::kavro::webhook::HeaderMap& headers,
                                                 std::string_view body) {
  if (platform != Platform::Slack) {
    return std::unexpected(WebhookError{WebhookError::Kind::UnsupportedScheme,
                                        std::string(platform_name(platform)), {}});
  }
  auto verified = ::kavro::webhook::SlackVerifier().verify(secret, headers, body);
  if (verified) return true;
  if (verified.error().kind == WebhookError::Kind::InvalidSignature) return false;
  return std::unexpected(verified.error());
}

}  // namespace kavro::chat::webhook
