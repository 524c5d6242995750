// Percent-encoded text as it appears in "key=value,key=value" lists
// (resource attributes, baggage, exporter headers) and in URI fragments:
// decoding it strictly or leniently, and trimming the blanks (spaces and tabs)
// around list members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::percent {

// The value of one hexadecimal digit, or -1.
int hex_digit(char c);
// Decodes "%XX" escapes; nullopt on a "%" without two hex digits after it.
std::optional<std::string> decode(std::string_view text);
// Decodes the valid "%XX" escapes and keeps any other "%" as it stands.
std::string decode_lossy(std::string_view text);
// Removes leading and trailing spaces and tabs.
std::string_view trim_blanks(std::string_view text);

}  // namespace kavro::percent
