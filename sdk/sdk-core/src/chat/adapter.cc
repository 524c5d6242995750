// The Slack Events API reader (adapter.h): envelope, message, mention and
// reaction events into ChatEvent; owns the field readers and refusal texts.
#include "chat/adapter.h"

#include <limits>
#include <utility>

#include "json/json.h"

namespace kavro::chat {
namespace {

using json::Value;

// Member lookup that yields nothing for non-objects and absent members.
const Value* member(const Value* v, std::string_view key) {
  // Accepting null lets lookups chain without checks in between: an absent "event" gives null, and
  // reading "type" from that gives null again. The result points into the parsed document, so it
  // must not outlive it.
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// Absent, null and wrongly typed members all come back as nullopt, so a numeric "user" is later
// reported as a missing field. The string is a copy, independent of the document.
std::optional<std::string> string_member(const Value* v, std::string_view key) {
  const Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The bare std::unexpected converts to whichever std::expected the caller returns, so a parser can
// return this call directly.
std::unexpected<ParseError> missing(std::string_view field) {
  return std::unexpected(ParseError{ParseError::Kind::MissingField, std::string(field)});
}

std::unexpected<ParseError> unsupported(std::string text) {
  return std::unexpected(ParseError{ParseError::Kind::UnsupportedEventType, std::move(text)});
}

ChatUser slack_user(std::string id) { return ChatUser{id, id, Platform::Slack}; }

// Never fails the event: a missing or non-array "files" gives an empty list, and an entry without
// a string "name" is skipped while the rest are kept.
std::vector<Attachment> slack_attachments(const Value* event) {
  std::vector<Attachment> out;
  const Value* files = member(event, "files");
  if (files == nullptr || !files->is_array()) return out;
  for (const Value& f : *files) {
    auto name = string_member(&f, "name");
    if (!name) continue;
    Attachment a;
    a.filename = std::move(*name);
    a.mime_type = string_member(&f, "mimetype");
    a.url = string_member(&f, "url_private");
    // Negative integers are stored as signed and floats as floats, so only the
    // unsigned kind is a usable size.
    if (const Value* size = member(&f, "size"); size != nullptr && size->is_number_unsigned()) {
      a.size_bytes = size->get<uint64_t>();
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Only user and channel are required, checked in that order, so an event lacking both reports
// event.user. Other absent fields become empty or unset.
std::expected<ChatEvent, ParseError> parse_slack_message(const Value* event, bool mention) {
  auto user = string_member(event, "user");
  if (!user) return missing("event.user");
  std::string text = string_member(event, "text").value_or("");
  auto channel = string_member(event, "channel");
  if (!channel) return missing("event.channel");

  ChatMessage msg;
  msg.id = string_member(event, "ts").value_or("");
  msg.platform = Platform::Slack;
  msg.channel_id = std::move(*channel);
  msg.thread_id = string_member(event, "thread_ts");
  msg.author = slack_user(std::move(*user));
  msg.content = std::move(text);
  msg.attachments = slack_attachments(event);
  // An absent channel_type is nullopt, which compares unequal to "im", so it counts as not direct.
  msg.is_dm = string_member(event, "channel_type") == std::optional<std::string>("im");
  // A direct message counts as a mention even when it arrives as a plain "message" event, so it
  // leaves as MentionEvent.
  msg.is_mention = msg.is_dm || mention;
  // Holds the inner event written back as JSON, without the envelope around it.
  msg.raw_payload = json::write(event != nullptr ? *event : Value());
  if (msg.is_mention) return MentionEvent{std::move(msg)};
  return MessageEvent{std::move(msg)};
}

std::expected<ChatEvent, ParseError> parse_slack_reaction(const Value* event) {
  auto user = string_member(event, "user");
  if (!user) return missing("event.user");
  auto reaction = string_member(event, "reaction");
  if (!reaction) return missing("event.reaction");
  // May be null: the two reads from it below then fall back to empty strings instead of refusing
  // the reaction.
  const Value* item = member(event, "item");
  ReactionEvent r;
  r.user = slack_user(std::move(*user));
  r.emoji = std::move(*reaction);
  r.message_ts = string_member(item, "ts").value_or("");
  r.channel_id = string_member(item, "channel").value_or("");
  return r;
}

// The pointers used here and in the parsers point into doc, which lives until this function
// returns; the events carry only copied strings.
std::expected<ChatEvent, ParseError> parse_slack_event(std::string_view body) {
  auto doc = json::parse_last_wins(body);
  if (!doc) {
    return std::unexpected(ParseError{ParseError::Kind::InvalidJson, doc.error().message()});
  }
  const Value* root = &*doc;
  auto type = string_member(root, "type");
  if (!type) return missing("type");

  if (*type == "url_verification") {
    auto challenge = string_member(root, "challenge");
    if (!challenge) return missing("challenge");
    return UrlVerificationEvent{std::move(*challenge)};
  }
  if (*type != "event_callback") return unsupported(std::move(*type));

  const Value* event = member(root, "event");
  auto event_type = string_member(event, "type");
  // Getting past this check proves that event is a non-null object, which the direct
  // event->contains calls below rely on.
  if (!event_type) return missing("event.type");
  if (*event_type == "message") {
    // Presence alone skips: Slack marks edits, joins and bot posts this way,
    // and a null value still means the field was sent.
    if (event->contains("bot_id") || event->contains("subtype")) {
      // Decided before the fields are read, so a bot post without a user is reported as skipped,
      // not as missing event.user.
      return unsupported(std::string(kSkippedMessage));
    }
    return parse_slack_message(event, false);
  }
  if (*event_type == "app_mention") return parse_slack_message(event, true);
  if (*event_type == "reaction_added") return parse_slack_reaction(event);
  return unsupported(std::move(*event_type));
}

}  // namespace

std::expected<ChatEvent, ParseError> parse_event(Platform platform, std::string_view body) {
  // Checked first, so for another platform the body is never parsed and even invalid JSON yields
  // UnsupportedPlatform.
  if (platform != Platform::Slack) {
    return std::unexpected(
        ParseError{ParseError::Kind::UnsupportedPlatform, std::string(platform_name(platform))});
  }
  return parse_slack_event(body);
}

}  // namespace kavro::chat
