// Webhook verification by chat platform: picks the platform's verifier and
// reduces its outcome to genuine (true), wrong signature (false) or an error
// (missing or malformed header, stale timestamp, unsupported platform).
#pragma once

#include <expected>
#include <string_view>

#include "chat/types.h"
#include "webhook/verifier.h"

namespace kavro::chat::webhook {

std::expected<bool, ::kavro::webhook::WebhookError> verify_webhook(
    Platform platform, std::string_view secret, const ::kavro::webhook::HeaderMap& headers,
    std::string_view body);

}  // namespace kavro::chat::webhook
