// Percent-encoded text as it appears in "key=value,key=value" lists
// (resource attributes, baggage, exporter headers) and in URI fragments and
// path segments: encoding caller data for a URL, decoding it strictly or
// leniently (list members are trimmed with ascii::trim_blanks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::percent {

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as "%XX"
// (upper-case hex); "/" kept as it stands when `keep_slash`.
std::string encode(std::string_view text, bool keep_slash = false);
// Every byte for which `keep` is false as "%XX" (upper-case hex): the other
// sets (baggage values, form fields) with their own rule.
std::string encode_except(std::string_view text, bool (*keep)(unsigned char));
// The value of one hexadecimal digit, or -1.
int hex_digit(char c);
// Decodes "%XX" escapes; nullopt on a "%" without two hex digits after it.
std::optional<std::string> decode(std::string_view text);
// Decodes the valid "%XX" escapes and keeps any other "%" as it stands.
std::string decode_lossy(std::string_view text);

}  // namespace kavro::percent
