// UTF-8 helpers. Texts are std::string holding UTF-8; these helpers never split
// a character and never produce invalid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::utf8 {

bool is_valid(std::string_view bytes);
// Length of the longest prefix made of whole, well-formed characters: the
// index where the first malformed or unfinished character starts, or
// bytes.size() when the text is valid.
std::size_t valid_prefix_len(std::string_view bytes);
// Length of the leading run of ASCII bytes.
std::size_t ascii_prefix_len(std::string_view bytes);
// Length in bytes of the well-formed character `bytes` starts with (1 to 4),
// or 0 when it starts with a malformed or unfinished one, or is empty.
std::size_t first_char_len(std::string_view bytes);
// Invalid sequences replaced by U+FFFD, the same way Python's
// bytes.decode("utf-8", "replace") does.
std::string decode_lossy(std::string_view bytes);
// The text with each byte of an invalid sequence written as \xNN (two
// lower-case hex digits), as Python's "backslashreplace" shows it: for naming
// bytes that are not text (a file name) in a message.
std::string escape_invalid(std::string_view bytes);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate(std::string_view text, std::size_t max_bytes);
// Length of the longest prefix of `bytes` that is complete UTF-8 (for decoders
// fed in pieces: the rest is an incomplete character to keep for the next piece).
std::size_t complete_prefix_len(std::string_view bytes);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);

// Full Unicode lower-casing, no locale, e.g. "ÀB" -> "àb", "İ" -> "i̇", "ΣΑΣ" -> "σας".
std::string to_lower(std::string_view text);
// Full Unicode upper-casing, no locale, e.g. "straße" -> "STRASSE".
std::string to_upper(std::string_view text);
// Unicode White_Space property.
bool is_whitespace(char32_t cp);
// Text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// The text less one leading byte-order mark (U+FEFF as UTF-8), which some
// writers put before a document and which no reader counts as its content.
inline std::string_view skip_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}
// Empty or only Unicode white space (a model id or prompt of "  \u00a0" is blank).
inline bool is_blank(std::string_view text) { return trim(text).empty(); }
// Same as trim() on the chosen ends, with an ASCII fast path for texts that
// start and end in ASCII (stream frames almost always do).
std::string_view trim_ascii_first(std::string_view text, bool left, bool right);
// The same, inline where the chosen ends need no trimming (after at most one
// leading space, as in "data: {...}").
inline std::string_view trim_fast(std::string_view text, bool left, bool right) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (left && !text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (!text.empty() && (!left || plain(text.front())) && (!right || plain(text.back()))) return text;
  return trim_ascii_first(text, left, right);
}
// Decodes to code points (invalid bytes become U+FFFD).
std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);

// Appends the UTF-8 form of `cp`; a value that is not a Unicode scalar value
// (a surrogate, or beyond U+10FFFF) appends U+FFFD. Inline: the JSON reader
// calls it for every escaped character.
inline void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kavro::utf8
