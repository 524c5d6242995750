// Header lists and the checks every HTTP peer shares: case-insensitive
// lookup, the token and value rules a request's headers must pass, and the
// helpers used to read a peer's header values (ASCII, HTTP dates).
#pragma once

#include <chrono>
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
// Replaces the value of the first header named `name` (ASCII
// case-insensitive; the stored name keeps its spelling), or appends one.
void set_header(Headers& headers, std::string name, std::string value);

// Two value rules, on purpose:
//  - is_valid_header_value: what the client refuses to send (CR, LF or NUL
//    would split the request or cut the value short). Checked on every
//    request the client builds.
//  - is_field_value: the field-value grammar (visible ASCII, space, tab and
//    bytes 0x80-0xFF; no other control character, no DEL). Checked where a
//    user configures a header, so a bad value fails when configured rather
//    than at a peer.
bool is_valid_header_value(std::string_view value);
bool is_field_value(std::string_view value);
// A header name: a non-empty HTTP token.
bool is_valid_header_name(std::string_view name);

// A character allowed in a header name (an HTTP token).
bool is_token_char(char c);
// Visible ASCII and tab only: a peer's header value that is safe to read.
bool is_visible_ascii(std::string_view v);
// `v` without leading blanks and trailing blanks or line ends.
std::string_view trim_ascii(std::string_view v);

// An HTTP date as a header carries it (Retry-After, Date): the IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete forms a recipient
// must still read, "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year is the
// latest one not more than 50 years after `now`) and asctime's
// "Sun Nov  6 08:49:37 1994". nullopt for anything else.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

}  // namespace kavro::http
