// Turns the raw body of a chat platform's webhook request into one
// platform-neutral ChatEvent. Only Slack Events API bodies are understood;
// parsing is a pure function of the platform and the bytes.
#pragma once

#include <expected>
#include <string_view>

#include "chat/types.h"

namespace kavro::chat {

// Text carried by the UnsupportedEventType error of a skipped bot message or
// message with a subtype; callers that ignore such events match on it.
inline constexpr std::string_view kSkippedMessage = "bot message or subtype (skipped)";

// `body` is the request body exactly as received.
std::expected<ChatEvent, ParseError> parse_event(Platform platform, std::string_view body);

}  // namespace kavro::chat
