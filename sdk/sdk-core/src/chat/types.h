// Platform-neutral chat records: what a parsed webhook event carries and what
// an outgoing Web API request looks like. All records are plain values that
// own their texts; nothing refers to anything else, so they copy freely and
// may cross threads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::chat {

enum class Platform : uint8_t { Slack, Discord, Teams, Telegram };

// "slack", "discord", "teams", "telegram".
std::string_view platform_name(Platform p);
// Full Unicode lower-casing of the whole input (no trimming), then an exact
// comparison with the four names. Error text: "unknown platform: {input}".
std::expected<Platform, std::string> platform_from_str(std::string_view text);

struct ChatUser {
  std::string id;
  std::string name;  // Slack gives no display name; the parser repeats the id.
  Platform platform = Platform::Slack;
};

struct Attachment {
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> url;
  std::optional<uint64_t> size_bytes;
};

struct ChatMessage {
  std::string id;
  Platform platform = Platform::Slack;
  std::string channel_id;
  std::optional<std::string> thread_id;
  ChatUser author;
  std::string content;
  std::vector<Attachment> attachments;
  bool is_mention = false;
  bool is_dm = false;
  // The platform's event object re-serialised as compact JSON with sorted keys.
  std::string raw_payload;
  std::map<std::string, std::string> metadata;
};

// ChatEvent alternatives, in the order of their kinds.
struct MessageEvent {
  ChatMessage message;
};
struct MentionEvent {
  ChatMessage message;
};
struct ReactionEvent {
  ChatUser user;
  std::string emoji;
  std::string message_ts;
  std::string channel_id;
};
struct SlashCommandEvent {
  std::string command;
  std::string args;
  std::string channel_id;
  ChatUser user;
};
struct ActionEvent {
  std::string action_id;
  std::optional<std::string> thread_id;
  std::string channel_id;
  ChatUser user;
};
struct UrlVerificationEvent {
  std::string challenge;
};

using ChatEvent = std::variant<MessageEvent, MentionEvent, ReactionEvent, SlashCommandEvent,
                               ActionEvent, UrlVerificationEvent>;

// "message", "mention", "reaction", "slash_command", "action", "url_verification".
std::string_view event_type(const ChatEvent& event);

struct ParseError {
  enum class Kind : uint8_t { InvalidJson, MissingField, UnsupportedEventType, UnsupportedPlatform };
  Kind kind;
  std::string detail;  // reader error, field path, event type or platform name

  // "invalid JSON: {}", "missing field: {}", "unsupported event type: {}",
  // "unsupported platform: {}".
  std::string to_string() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// An outgoing HTTP request, sent by the caller's own HTTP client.
struct PlatformRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string body;  // UTF-8 JSON text
};

// Refusal to build a request whose header value would break the header block.
struct RequestError {
  std::string header;

  // "invalid header value for {header}: line breaks and NUL characters are not allowed"
  std::string to_string() const;
  friend bool operator==(const RequestError&, const RequestError&) = default;
};

}  // namespace kavro::chat
