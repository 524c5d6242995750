// Standard reason phrases of HTTP status codes, for messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::http {

// "Too Many Requests" for 429; nullopt for codes without a standard phrase.
std::optional<std::string_view> reason_phrase(uint16_t status);
// "429 Too Many Requests", or "599 <unknown status code>".
std::string status_with_reason(uint16_t status);

}  // namespace kavro::http
