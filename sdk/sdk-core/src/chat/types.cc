// Names and texts of the chat records (types.h): platform names both ways,
// event type names, and the error texts.
#include "chat/types.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace kavro::chat {

// Maps chat enums, events and errors to fixed texts, and platform names back to the enum. Parsing
// a name compares it with the output of platform_name, so both directions share one spelling. The
// final return serves only values outside the enumerators.
std::string_view platform_name(Platform p) {
  switch (p) {
    case Platform::Slack:
      return "slack";
    case Platform::Discord:
      return "discord";
    case Platform::Teams:
      return "teams";
    case Platform::Telegram:
      return "telegram";
  }
  return "slack";
}

std::expected<Platform, std::string> platform_from_str(std::string_view text) {
  const std::string lower = utf8::to_lower(text);
  // A new platform must be added to this list too, or its name will not parse. "SLACK" matches, "
  // slack" does not.
  for (Platform p : {Platform::Slack, Platform::Discord, Platform::Teams, Platform::Telegram}) {
    if (lower == platform_name(p)) return p;
  }
  // Quotes the input as given, not its lower-case form.
  return std::unexpected(fmt::format("unknown platform: {}", text));
}

std::string_view event_type(const ChatEvent& event) {
  static constexpr std::string_view kNames[] = {"message", "mention",       "reaction",
                                                "slash_command", "action", "url_verification"};
  // Indexed by the variant's position, so the names must follow the order of ChatEvent's
  // alternatives: a ReactionEvent has index 2 and gives "reaction".
  return kNames[event.index()];
}

std::string ParseError::to_string() const {
  switch (kind) {
    case Kind::InvalidJson:
      return fmt::format("invalid JSON: {}", detail);
    case Kind::MissingField:
      return fmt::format("missing field: {}", detail);
    case Kind::UnsupportedEventType:
      return fmt::format("unsupported event type: {}", detail);
    case Kind::UnsupportedPlatform:
      return fmt::format("unsupported platform: {}", detail);
  }
  return detail;
}

std::string RequestError::to_string() const {
  return fmt::format("invalid header value for {}: line breaks and NUL characters are not allowed", header);
}

}  // namespace kavro::chat
