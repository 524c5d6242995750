/*
 * Feeds literal JSON bodies to parse_event and checks either the ParseError kind and detail or the
 * variant alternative that comes back. Case tables drive the error, message and platform-name
 * tests through a loop, while attachments, raw payload and reactions get events of their own. The
 * callback helper wraps an inner event in the event_callback envelope, so a row spells out just
 * the part it varies. Rows lacking more than one field also pin the order of validation, because
 * the error names a single field.
 */
#include "chat/adapter.h"

#include <gtest/gtest.h>

namespace kavro::chat {
namespace {

using Kind = ParseError::Kind;

// Splices the event in without quoting or escaping, so the argument must already be valid JSON.
// callback("[]") gives {"type":"event_callback","event":[]}, which is how the non-object event row
// is made.
std::string callback(const std::string& event) {
  return R"({"type":"event_callback","event":)" + event + "}";
}

TEST(ParseEvent, Errors) {
  struct Case {
    const char* name;
    Platform platform;
    std::string body;
    Kind kind;
    std::string detail;  // empty: not checked (reader wording)
  };
  // The platform is judged before the body, so Discord with "not json" reports the platform and
  // not bad JSON. JSON that parses but is no object, such as 42, counts as lacking "type". User is
  // checked before channel: {"type":"message"} lacks both and reports event.user. For messages the
  // mere presence of a subtype key causes the skip, even when its value is null.
  const Case cases[] = {
      {"discord, body unread", Platform::Discord, "not json", Kind::UnsupportedPlatform,
       "discord"},
      {"telegram", Platform::Telegram, "{}", Kind::UnsupportedPlatform, "telegram"},
      {"not json", Platform::Slack, "{", Kind::InvalidJson, ""},
      {"trailing garbage", Platform::Slack, R"({"type":"x"} x)", Kind::InvalidJson, ""},
      {"array", Platform::Slack, "[1]", Kind::MissingField, "type"},
      {"number", Platform::Slack, "42", Kind::MissingField, "type"},
      {"type not string", Platform::Slack, R"({"type":1})", Kind::MissingField, "type"},
      {"challenge missing", Platform::Slack, R"({"type":"url_verification"})",
       Kind::MissingField, "challenge"},
      {"challenge not string", Platform::Slack, R"({"type":"url_verification","challenge":5})",
       Kind::MissingField, "challenge"},
      {"no event", Platform::Slack, R"({"type":"event_callback"})", Kind::MissingField,
       "event.type"},
      {"event not object", Platform::Slack, callback("[]"), Kind::MissingField, "event.type"},
      {"empty type", Platform::Slack, R"({"type":""})", Kind::UnsupportedEventType, ""},
      {"unknown envelope", Platform::Slack, R"({"type":"app_rate_limited"})",
       Kind::UnsupportedEventType, "app_rate_limited"},
      {"unknown event", Platform::Slack, callback(R"({"type":"channel_created"})"),
       Kind::UnsupportedEventType, "channel_created"},
      {"bot message", Platform::Slack,
       callback(R"({"type":"message","bot_id":"B1","user":"U","channel":"C"})"),
       Kind::UnsupportedEventType, "bot message or subtype (skipped)"},
      {"null subtype still skips", Platform::Slack,
       callback(R"({"type":"message","subtype":null,"user":"U","channel":"C"})"),
       Kind::UnsupportedEventType, "bot message or subtype (skipped)"},
      {"no user, no channel", Platform::Slack, callback(R"({"type":"message"})"),
       Kind::MissingField, "event.user"},
      {"no channel", Platform::Slack, callback(R"({"type":"message","user":"U"})"),
       Kind::MissingField, "event.channel"},
      {"user not string", Platform::Slack,
       callback(R"({"type":"app_mention","user":1,"channel":"C"})"), Kind::MissingField,
       "event.user"},
      {"reaction no user", Platform::Slack, callback(R"({"type":"reaction_added"})"),
       Kind::MissingField, "event.user"},
      {"reaction no name", Platform::Slack,
       callback(R"({"type":"reaction_added","user":"U"})"), Kind::MissingField,
       "event.reaction"},
  };
  for (const auto& c : cases) {
    auto r = parse_event(c.platform, c.body);
    // Must be fatal: calling error() on an expected that holds a value is undefined behaviour.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // The kind decides whether detail is compared, not an empty string in the row. The "empty
    // type" row therefore does require a detail of exactly "".
    if (c.kind != Kind::InvalidJson) {
      EXPECT_EQ(r.error().detail, c.detail) << c.name;
    }
  }
}

TEST(ParseEvent, ErrorTexts) {
  EXPECT_EQ(parse_event(Platform::Discord, "").error().to_string(), "unsupported platform: discord");
  EXPECT_EQ(parse_event(Platform::Slack, "[]").error().to_string(), "missing field: type");
  // An empty detail still leaves the separator, so the text ends in a space after the colon.
  EXPECT_EQ(parse_event(Platform::Slack, R"({"type":""})").error().to_string(),
            "unsupported event type: ");
  EXPECT_TRUE(parse_event(Platform::Slack, "{").error().to_string().starts_with("invalid JSON: "));
}

TEST(ParseEvent, UrlVerification) {
  auto r = parse_event(Platform::Slack, R"({"type":"url_verification","challenge":"abc"})");
  ASSERT_TRUE(r.has_value());
  // Checked before std::get, which throws std::bad_variant_access when the variant holds another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<UrlVerificationEvent>(*r));
  EXPECT_EQ(std::get<UrlVerificationEvent>(*r).challenge, "abc");
  EXPECT_EQ(event_type(*r), "url_verification");
}

// Pins which alternative a Slack event becomes. A message whose channel_type is "im" turns into a
// MentionEvent with both flags set, while app_mention sets is_mention alone. The bot_id that gets
// a plain message skipped does not stop an app_mention.
TEST(ParseEvent, MessagesAndMentions) {
  struct Case {
    const char* name;
    std::string event;
    // The name event_type reports, which can differ from the one on the wire: app_mention comes
    // back as "mention".
    std::string_view type;
    bool is_mention, is_dm;
    // Absent and empty are distinct: a missing or non-string thread_ts gives nullopt, but "" is
    // kept as a present, empty value.
    std::optional<std::string> thread;
  };
  const Case cases[] = {
      {"channel message", R"({"type":"message","user":"U1","channel":"C1","ts":"1.2","channel_type":"channel","text":"hi"})",
       "message", false, false, std::nullopt},
      {"direct message", R"({"type":"message","user":"U1","channel":"D1","ts":"1.2","channel_type":"im","text":"hi"})",
       "mention", true, true, std::nullopt},
      {"mention", R"({"type":"app_mention","user":"U1","channel":"C1","ts":"1.2","text":"<@B> hi"})",
       "mention", true, false, std::nullopt},
      {"mention from a bot is parsed", R"({"type":"app_mention","bot_id":"B","user":"U1","channel":"C1"})",
       "mention", true, false, std::nullopt},
      {"threaded", R"({"type":"message","user":"U1","channel":"C1","ts":"1.2","thread_ts":"1.0"})",
       "message", false, false, "1.0"},
      {"empty thread_ts", R"({"type":"message","user":"U1","channel":"C1","thread_ts":""})",
       "message", false, false, ""},
      {"thread_ts not a string", R"({"type":"message","user":"U1","channel":"C1","thread_ts":1})",
       "message", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_event(Platform::Slack, callback(c.event));
    // The streamed operands are evaluated only when the assertion fails, so error() is not reached
    // on a successful result.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(event_type(*r), c.type) << c.name;
    // Anything but a MessageEvent goes to std::get<MentionEvent>, so a result of a third kind
    // throws here instead of being compared.
    const ChatMessage& m = std::holds_alternative<MessageEvent>(*r)
                               ? std::get<MessageEvent>(*r).message
                               : std::get<MentionEvent>(*r).message;
    EXPECT_EQ(m.is_mention, c.is_mention) << c.name;
    EXPECT_EQ(m.is_dm, c.is_dm) << c.name;
    EXPECT_EQ(m.thread_id, c.thread) << c.name;
    EXPECT_EQ(m.author.id, "U1");
    // The payload carries just a user id, so the id doubles as the display name.
    EXPECT_EQ(m.author.name, "U1");
    EXPECT_EQ(m.platform, Platform::Slack);
    EXPECT_TRUE(m.metadata.empty());
  }
}

// Only user and channel are required here. An absent ts and a text of the wrong type both fall
// back to an empty string instead of failing the parse.
TEST(ParseEvent, MessageFieldsAndDefaults) {
  auto r = parse_event(Platform::Slack, callback(R"({"type":"message","user":"U","channel":"C","text":5})"));
  ASSERT_TRUE(r.has_value());
  const auto& m = std::get<MessageEvent>(*r).message;
  EXPECT_EQ(m.id, "");       // no ts
  EXPECT_EQ(m.content, "");  // text not a string
  EXPECT_EQ(m.channel_id, "C");
  EXPECT_TRUE(m.attachments.empty());

  // Mention markup is kept as sent.
  auto mention = parse_event(Platform::Slack, callback(R"({"type":"app_mention","user":"U","channel":"C","text":"<@B1> hé"})"));
  EXPECT_EQ(std::get<MentionEvent>(*mention).message.content, "<@B1> hé");
}

// Five entries go in and four come out: the one without a name is dropped, so later entries move
// up and b.txt lands at index 1. A bad optional field costs only that field. Sizes 12.5 and -3
// become nullopt, and so does the numeric mimetype, while their entries stay.
TEST(ParseEvent, Attachments) {
  const std::string event = R"({"type":"message","user":"U","channel":"C","files":[
      {"name":"a.png","mimetype":"image/png","url_private":"https://files/a","size":1024},
      {"mimetype":"text/plain"},
      {"name":"b.txt","size":12.5},
      {"name":"c.txt","size":-3,"mimetype":7},
      {"name":"d.bin","size":18446744073709551615}]})";
  auto r = parse_event(Platform::Slack, callback(event));
  ASSERT_TRUE(r.has_value());
  const auto& files = std::get<MessageEvent>(*r).message.attachments;
  // Fatal, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].filename, "a.png");
  EXPECT_EQ(files[0].mime_type, "image/png");
  EXPECT_EQ(files[0].url, "https://files/a");
  EXPECT_EQ(files[0].size_bytes, 1024u);
  EXPECT_EQ(files[1].filename, "b.txt");
  EXPECT_FALSE(files[1].size_bytes.has_value());
  EXPECT_EQ(files[2].filename, "c.txt");
  EXPECT_FALSE(files[2].size_bytes.has_value());
  EXPECT_FALSE(files[2].mime_type.has_value());
  // The largest 64-bit value must survive exactly. Reading it through a double would round it up
  // to 2^64, which no longer fits.
  EXPECT_EQ(files[3].size_bytes, UINT64_MAX);

  // A files value that is an object is treated as no attachments, and the message itself still
  // parses.
  auto not_array = parse_event(Platform::Slack, callback(R"({"type":"message","user":"U","channel":"C","files":{"name":"x"}})"));
  EXPECT_TRUE(std::get<MessageEvent>(*not_array).message.attachments.empty());
}

// raw_payload is the inner event written out again, not a slice of the input. The envelope's
// team_id is gone, keys are in alphabetical order and 1.50 has become 1.5, so it cannot stand in
// for the original bytes.
TEST(ParseEvent, RawPayloadIsTheEventWithSortedKeys) {
  auto r = parse_event(Platform::Slack, R"({"type":"event_callback","team_id":"T",
      "event":{"user":"U","type":"message","text":"hi","channel":"C","n":1.50}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<MessageEvent>(*r).message.raw_payload,
            R"({"channel":"C","n":1.5,"text":"hi","type":"message","user":"U"})");
}

// The message a reaction belongs to is read from the nested item object, not from the event's top
// level.
TEST(ParseEvent, Reactions) {
  auto r = parse_event(Platform::Slack, callback(R"({"type":"reaction_added","user":"U2","reaction":"thumbsup",
      "item":{"type":"message","channel":"C9","ts":"9.9"}})"));
  ASSERT_TRUE(r.has_value());
  const auto& e = std::get<ReactionEvent>(*r);
  EXPECT_EQ(e.user.id, "U2");
  EXPECT_EQ(e.user.name, "U2");
  EXPECT_EQ(e.emoji, "thumbsup");
  EXPECT_EQ(e.message_ts, "9.9");
  EXPECT_EQ(e.channel_id, "C9");

  // Without an item the reaction is still accepted, with an empty timestamp and channel. Callers
  // have to allow for both being "".
  auto bare = parse_event(Platform::Slack, callback(R"({"type":"reaction_added","user":"U","reaction":"x"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(std::get<ReactionEvent>(*bare).message_ts, "");
  EXPECT_EQ(std::get<ReactionEvent>(*bare).channel_id, "");
}

// Names match as a whole and without regard to case. Surrounding spaces are not trimmed, so "
// slack" is refused.
TEST(Platform, FromStrAndNames) {
  struct Case {
    const char* text;
    std::optional<Platform> platform;
  };
  const Case cases[] = {
      {"slack", Platform::Slack},     {"SLACK", Platform::Slack},
      {"Telegram", Platform::Telegram}, {"tEaMs", Platform::Teams},
      {"discord", Platform::Discord}, {" slack", std::nullopt},
      {"slack ", std::nullopt},       {"", std::nullopt},
      {"slck", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = platform_from_str(c.text);
    // Tests whether the optional is filled, not the enumerator's numeric value. An empty optional
    // marks text that must be refused.
    if (c.platform) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.platform);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // The error quotes the input as given, including its spaces.
      EXPECT_EQ(r.error(), std::string("unknown platform: ") + c.text);
    }
  }
  EXPECT_EQ(platform_name(Platform::Teams), "teams");
}

}  // namespace
}  // namespace kavro::chat
