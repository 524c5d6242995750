// UTF-8 helpers. Texts are std::string holding UTF-8; these helpers never split
// a character and never produce invalid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences replaced by U+FFFD, the same way Python's
// bytes.decode("utf-8", "replace") does.
std::string decode_lossy(std::string_view bytes);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate(std::string_view text, std::size_t max_bytes);
// Length of the longest prefix of `bytes` that is complete UTF-8 (for decoders
// fed in pieces: the rest is an incomplete character to keep for the next piece).
std::size_t complete_prefix_len(std::string_view bytes);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);

// Full Unicode lower-casing (ICU, root locale), e.g. "ÀB" -> "àb", "İ" -> "i̇".
std::string to_lower(std::string_view text);
// Unicode White_Space property.
bool is_whitespace(char32_t cp);
// Text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// Same as trim() on the chosen ends, with an ASCII fast path for texts that
// start and end in ASCII (stream frames almost always do).
std::string_view trim_fast(std::string_view text, bool left, bool right);
// Decodes to code points (invalid bytes become U+FFFD).
std::u32string to_u32(std::string_view text);
std::string from_u32(std::u32string_view text);

}  // namespace kavro::utf8
