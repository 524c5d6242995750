// Header lists and the checks every HTTP peer shares: case-insensitive
// lookup, the token and value rules a request's headers must pass, and the
// ASCII helpers used to read a peer's header values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::http {

// Names as sent or as received (received names are lower-cased), in order;
// a repeated name appears twice.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of `name` (ASCII case-insensitive), or nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// True when `value` may be sent as a header value (no CR, LF or NUL).
bool is_valid_header_value(std::string_view value);

// ASCII case-insensitive equality (header names).
bool ascii_iequal(std::string_view a, std::string_view b);
// A character allowed in a header name (an HTTP token).
bool is_token_char(char c);
// Visible ASCII and tab only: a peer's header value that is safe to read.
bool is_visible_ascii(std::string_view v);
// `v` without leading blanks and trailing blanks or line ends.
std::string_view trim_ascii(std::string_view v);

}  // namespace kavro::http
