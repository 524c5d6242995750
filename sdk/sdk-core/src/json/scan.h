// Internal to the JSON toolkit: the byte-level steps the fast readers share
// (json::Document's tokenizer and json::Scanner). Not for other subsystems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavro::json::scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// Bit 7 of each byte of `w` that ends a plain string run (quote, backslash,
// control character, or a byte >= 0x80). Only the lowest set bit is exact
// (borrows may mark bytes above it), which is all a scan uses.
inline uint64_t stops(uint64_t w) {
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t backslash = (b - kOnes) & ~b;
  const uint64_t control = (w - kOnes * 0x20) & ~w;
  return (quote | backslash | control | w) & kHighs;
}

#if defined(__SSE2__)
// Bit k set when p[k] (of sixteen) ends a plain string run: a quote, a
// backslash, a control character, and unless `utf8_checked` a byte >= 0x80.
inline unsigned stop_mask16(const char* p, bool utf8_checked) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Signed, control characters and bytes >= 0x80 (negative) are both below
  // 0x20; unsigned, only control characters are at most 0x1F.
  const __m128i low = utf8_checked ? _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)
                                   : _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(marks, low)));
}

// The same split in two: quotes, and the other bytes that end a run. A short
// string is then read without loading the byte that ended it.
inline void stop_masks16(const char* p, bool utf8_checked, unsigned& quotes, unsigned& others) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low = utf8_checked ? _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)
                                   : _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  others = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), low)));
}
#endif

// Index of the first byte at or after p[i] (up to n) that ends a plain string
// run: a quote, a backslash, a control character or a byte >= 0x80; n when
// there is none. Sixteen bytes a step where the target has SSE2 (a string
// that fits one step then costs one predictable branch), else eight.
inline std::size_t skip_plain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const unsigned mask = stop_mask16(p + i, false);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t s = stops(w);
    if (s != 0) return i + static_cast<std::size_t>(__builtin_ctzll(s)) / 8;
    i += 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

// The same for a text known to be valid UTF-8: only a quote, a backslash or a
// control character ends the run (characters outside ASCII need no check).
inline std::size_t skip_plain_checked(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const unsigned mask = stop_mask16(p + i, true);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 character at p[0] (a byte >= 0x80), or 0.
inline std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

inline uint32_t hex4_at(const char* p) {
  return static_cast<uint32_t>((hex_value(p[0]) << 12) | (hex_value(p[1]) << 8) | (hex_value(p[2]) << 4) |
                               hex_value(p[3]));
}

// The low surrogate (0xDC00 to 0xDFFF) of a \u escape at p[0] (`avail`
// bytes on), or 0 when there is none: what a high surrogate pairs with.
inline uint32_t low_surrogate_escape(const char* p, std::size_t avail) {
  if (avail < 6 || p[0] != '\\' || p[1] != 'u') return 0;
  for (std::size_t k = 2; k < 6; ++k) {
    if (hex_value(p[k]) < 0) return 0;
  }
  const uint32_t v = hex4_at(p + 2);
  return v >= 0xDC00 && v <= 0xDFFF ? v : 0;
}

// Decodes the escapes of a string span already checked by a reader (so it
// cannot fail), appending to `out`.
void unescape_into(std::string_view raw, std::string& out);

}  // namespace kavro::json::scan
