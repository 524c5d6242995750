/*
 * Checks the builders that turn Slack arguments into a PlatformRequest or a RequestError; nothing
 * is sent. The token goes into a header and the other arguments into the JSON body, which is why
 * line breaks are refused in one and escaped in the other. Bodies are compared as strings, so key
 * order and spacing are part of what is pinned.
 */
#include "chat/request_builder.h"

#include <gtest/gtest.h>

namespace kavro::chat {
namespace {

TEST(SlackRequests, ExactBodiesAndUrls) {
  struct Case {
    const char* name;
    // Holds a finished result: the builders run while the table is initialised, before the loop
    // starts.
    std::expected<PlatformRequest, RequestError> request;
    std::string url;
    std::string body;
  };
  const Case cases[] = {
      {"post", slack_post_message("xoxb", "C1", "hi", "1.5"),
       "https://slack.com/api/chat.postMessage", R"({"channel":"C1","text":"hi","thread_ts":"1.5"})"},
      {"post, no thread", slack_post_message("xoxb", "C1", "hi"),
       "https://slack.com/api/chat.postMessage", R"({"channel":"C1","text":"hi"})"},
      {"post, empty thread", slack_post_message("xoxb", "C1", "hi", ""),
       "https://slack.com/api/chat.postMessage", R"({"channel":"C1","text":"hi","thread_ts":""})"},
      {"ephemeral", slack_post_ephemeral("xoxb", "C1", "U1", "hi", "1.5"),
       "https://slack.com/api/chat.postEphemeral",
       R"({"channel":"C1","text":"hi","thread_ts":"1.5","user":"U1"})"},
      {"ephemeral, no thread", slack_post_ephemeral("xoxb", "C1", "U1", "hi"),
       "https://slack.com/api/chat.postEphemeral", R"({"channel":"C1","text":"hi","user":"U1"})"},
      {"update", slack_update_message("xoxb", "C1", "2.5", "edited"),
       "https://slack.com/api/chat.update", R"({"channel":"C1","text":"edited","ts":"2.5"})"},
      {"reaction keeps colons", slack_add_reaction("xoxb", "C1", "2.5", ":tada:"),
       "https://slack.com/api/reactions.add", R"({"channel":"C1","name":":tada:","timestamp":"2.5"})"},
      {"escaping", slack_post_message("t", " C ", "a\"b\\c\nd\x01 é"),
       "https://slack.com/api/chat.postMessage",
       "{\"channel\":\" C \",\"text\":\"a\\\"b\\\\c\\nd\\u0001 \xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.request.has_value()) << c.name;
    EXPECT_EQ(c.request->url, c.url) << c.name;
    EXPECT_EQ(c.request->method, "POST") << c.name;
    EXPECT_EQ(c.request->body, c.body) << c.name;
  }
}

TEST(SlackRequests, HeadersAreExactlyAuthAndContentType) {
  auto r = slack_post_message("xoxb-1", "C", "t");
  ASSERT_TRUE(r.has_value());
  const std::map<std::string, std::string> want = {{"Authorization", "Bearer xoxb-1"},
                                                   {"Content-Type", "application/json"}};
  // Comparing whole maps also catches an extra header, which separate lookups would miss.
  EXPECT_EQ(r->headers, want);
  // An empty token is not refused; the value is then just "Bearer " with its trailing space.
  EXPECT_EQ(slack_post_message("", "C", "t")->headers.at("Authorization"), "Bearer ");
}

// A line break inside a header value would end that header and let the rest be read as another
// one, as the X-Injected token shows.
TEST(SlackRequests, TokenWithLineBreakOrNulIsRefused) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length. Through a plain char pointer "xoxb\0tail" would shrink to
  // "xoxb" and "\0" to an empty token, and both of those are accepted.
  for (std::string_view token : {"xoxb\r\nX-Injected: 1"sv, "a\nb"sv, "a\rb"sv, "xoxb\0tail"sv, "\0"sv}) {
    auto r = slack_update_message(token, "C", "1", "t");
    ASSERT_FALSE(r.has_value()) << token;
    EXPECT_FALSE(slack_post_message(token, "C", "t").has_value());
    EXPECT_FALSE(slack_post_ephemeral(token, "C", "U", "t").has_value());
    EXPECT_FALSE(slack_add_reaction(token, "C", "1", "e").has_value());
    EXPECT_EQ(r.error().header, "Authorization");
    // The message names the header but does not repeat the token.
    EXPECT_EQ(r.error().to_string(),
              "invalid header value for Authorization: line breaks and NUL characters are not allowed");
  }
  // Line breaks and NUL elsewhere belong in the JSON body and are fine.
  EXPECT_TRUE(slack_post_message("t", "C\n", "a\r\nb\0"sv, "1\n").has_value());
}

}  // namespace
}  // namespace kavro::chat
