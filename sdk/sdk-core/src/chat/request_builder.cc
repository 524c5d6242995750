// Slack Web API request records (request_builder.h): URL, headers and JSON
// body; owns the token check that keeps CR, LF and NUL out of the header.
#include "chat/request_builder.h"

#include <fmt/format.h>

namespace kavro::chat {
namespace {

// Builds Slack Web API calls as plain records. Each public builder fills a JSON object with the
// fields of its call and passes it, with the method name, to slack_request, which checks the token
// and adds URL, headers and serialised body. A refused token therefore surfaces as the error of
// whichever builder was called. This helper copies a view into an owned JSON string.
json::Value str(std::string_view s) { return json::Value(std::string(s)); }

}  // namespace

std::expected<PlatformRequest, RequestError> slack_request(std::string_view token,
                                                           std::string_view method,
                                                           const json::Value& body) {
  // CR or LF would split the header; NUL would cut it short in any C API
  // that takes the line as a C string (libcurl's header lists do).
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    // The error names the header and leaves out the token, so logging it does not reveal the
    // secret.
    return std::unexpected(RequestError{"Authorization"});
  }
  PlatformRequest req;
  // The base has no trailing slash and the method is inserted unescaped, so it must be a bare name
  // such as chat.postMessage.
  req.url = fmt::format("{}/{}", kSlackApiBase, method);
  req.method = "POST";
  req.headers.emplace("Authorization", fmt::format("Bearer {}", token));
  req.headers.emplace("Content-Type", "application/json");
  req.body = json::write(body);
  return req;
}

std::expected<PlatformRequest, RequestError> slack_post_message(
    std::string_view token, std::string_view channel, std::string_view text,
    std::optional<std::string_view> thread_ts) {
  json::Value body = json::Value::object();
  body["channel"] = str(channel);
  body["text"] = str(text);
  // Without a thread the key is left out altogether rather than written as null; an engaged but
  // empty value is still sent as an empty string.
  if (thread_ts) body["thread_ts"] = str(*thread_ts);
  return slack_request(token, "chat.postMessage", body);
}

std::expected<PlatformRequest, RequestError> slack_post_ephemeral(
    std::string_view token, std::string_view channel, std::string_view user, std::string_view text,
    std::optional<std::string_view> thread_ts) {
  json::Value body = json::Value::object();
  body["channel"] = str(channel);
  body["text"] = str(text);
  // The user who is to see the message; the channel is still required beside it.
  body["user"] = str(user);
  if (thread_ts) body["thread_ts"] = str(*thread_ts);
  return slack_request(token, "chat.postEphemeral", body);
}

std::expected<PlatformRequest, RequestError> slack_update_message(std::string_view token,
                                                                  std::string_view channel,
                                                                  std::string_view message_ts,
                                                                  std::string_view text) {
  json::Value body = json::Value::object();
  body["channel"] = str(channel);
  body["text"] = str(text);
  // Here the timestamp selects the existing message to change, and the text replaces what it held.
  body["ts"] = str(message_ts);
  return slack_request(token, "chat.update", body);
}

std::expected<PlatformRequest, RequestError> slack_add_reaction(std::string_view token,
                                                                std::string_view channel,
                                                                std::string_view message_ts,
                                                                std::string_view emoji) {
  json::Value body = json::Value::object();
  body["channel"] = str(channel);
  // The emoji goes out as given, so surrounding colons are not stripped.
  body["name"] = str(emoji);
  // This call names the message's key "timestamp", where chat.update uses "ts"; the two are not
  // interchangeable.
  body["timestamp"] = str(message_ts);
  return slack_request(token, "reactions.add", body);
}

}  // namespace kavro::chat
