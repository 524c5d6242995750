// ASCII-only text helpers: case folding and comparison for protocol tokens
// (header names, schemes, enum spellings, "inf"/"nan"). Bytes outside A-Z are
// left alone, so UTF-8 text passes through unchanged; for Unicode-aware case
// folding use utf8::to_lower instead.
#pragma once

#include <string>
#include <string_view>

namespace kavro::ascii {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z lower-cased, every other byte as it was.
std::string to_lower(std::string_view text);
void lower_in_place(std::string& text);

// Equal when both are the same after lower-casing A-Z ("Content-Type" ==
// "content-type"; "\xC3\x84" never equals "\xC3\xA4").
bool iequal(std::string_view a, std::string_view b);

// `text` without leading and trailing spaces and tabs (list members such as
// "k = v, k2=v2", logging directives).
std::string_view trim_blanks(std::string_view text);

}  // namespace kavro::ascii
