// Builders of Slack Web API requests. They only build records; the caller's
// HTTP client sends them. Arguments go into the JSON body unchanged (checking
// channels and timestamps is the Web API's job). The one refusal: the token
// lands in the Authorization header, so a token holding CR or LF, which would
// let caller input add header lines, or NUL, which would cut the header short,
// is rejected.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "chat/types.h"
#include "json/json.h"

namespace kavro::chat {

inline constexpr std::string_view kSlackApiBase = "https://slack.com/api";

// The common step: POST {base}/{method} with a bearer token and `body`
// written as compact JSON with sorted keys.
std::expected<PlatformRequest, RequestError> slack_request(std::string_view token,
                                                           std::string_view method,
                                                           const json::Value& body);

std::expected<PlatformRequest, RequestError> slack_post_message(
    std::string_view token, std::string_view channel, std::string_view text,
    std::optional<std::string_view> thread_ts = std::nullopt);

std::expected<PlatformRequest, RequestError> slack_post_ephemeral(
    std::string_view token, std::string_view channel, std::string_view user, std::string_view text,
    std::optional<std::string_view> thread_ts = std::nullopt);

std::expected<PlatformRequest, RequestError> slack_update_message(std::string_view token,
                                                                  std::string_view channel,
                                                                  std::string_view message_ts,
                                                                  std::string_view text);

std::expected<PlatformRequest, RequestError> slack_add_reaction(std::string_view token,
                                                                std::string_view channel,
                                                                std::string_view message_ts,
                                                                std::string_view emoji);

}  // namespace kavro::chat
