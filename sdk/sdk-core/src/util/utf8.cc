// UTF-8 decoding follows the Unicode "maximal subpart" practice: a malformed
// sequence is replaced by one U+FFFD per maximal prefix of a well-formed
// sequence, which is exactly what Python's "replace" error handler produces.
#include "util/utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavro::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length a lead byte announces (0 when it can never start a sequence), and
// the allowed range of the byte right after it (which excludes overlong
// forms, surrogates and values above U+10FFFF).
struct Lead {
  int len;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes one character at `i`. Returns the number of bytes consumed; `ok`
// is false for a malformed maximal subpart (which then counts as one U+FFFD).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  const auto b = static_cast<unsigned char>(s[i]);
  const Lead lead = lead_of(b);
  if (lead.len == 1) {
    cp = b;
    ok = true;
    return 1;
  }
  ok = false;
  cp = kReplacement;
  if (lead.len == 0) return 1;
  std::size_t n = 1;
  char32_t value = b & (lead.len == 2 ? 0x1F : lead.len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < lead.len; ++k) {
    if (i + n >= s.size()) return n;
    const auto c = static_cast<unsigned char>(s[i + n]);
    const unsigned char lo = k == 1 ? lead.lo : 0x80;
    const unsigned char hi = k == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) return n;
    value = (value << 6) | (c & 0x3F);
    ++n;
  }
  cp = value;
  ok = true;
  return n;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Index of the first byte >= 0x80 at or after p[i] (up to n), or n: sixteen
// bytes a step where the target has SSE2, else eight.
std::size_t skip_ascii(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w &= 0x8080808080808080ull;
    if (w != 0) return i + static_cast<std::size_t>(__builtin_ctzll(w)) / 8;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t ascii_prefix_len(std::string_view bytes) { return skip_ascii(bytes.data(), 0, bytes.size()); }

std::size_t first_char_len(std::string_view bytes) {
  if (bytes.empty()) return 0;
  char32_t cp;
  bool ok;
  const std::size_t n = decode_one(bytes, 0, cp, ok);
  return ok ? n : 0;
}

#if defined(__SSE2__)
// Bytes whose unsigned value lies in [lo, hi].
inline __m128i in_range(__m128i v, char lo, char hi) {
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), d);
}
#endif

std::size_t valid_prefix_len(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
#if defined(__SSE2__)
    // Blocks of ASCII and two-byte characters (Latin, Greek, Cyrillic,
    // Hebrew, Arabic text), checked without a branch per character: every
    // lead C2..DF is followed by a continuation 80..BF and every continuation
    // follows a lead, also where a character spans two blocks.
    unsigned carry = 0;  // the last block ended in a lead byte
    while (i + 16 <= bytes.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high == 0 && carry == 0) {
        i += 16;
        continue;
      }
      const auto leads = static_cast<unsigned>(_mm_movemask_epi8(in_range(v, '\xC2', '\xDF')));
      const auto conts = static_cast<unsigned>(_mm_movemask_epi8(in_range(v, '\x80', '\xBF')));
      if ((leads | conts) != high || conts != (((leads << 1) | carry) & 0xFFFFu)) break;
      carry = leads >> 15;
      i += 16;
    }
    // Whatever stopped the blocks is read from the start of its character.
    i -= carry;
#endif
    i = skip_ascii(bytes.data(), i, bytes.size());
    if (i >= bytes.size()) break;
    const auto b = static_cast<unsigned char>(bytes[i]);
    // A multi-byte character: its lead byte and the allowed ranges, no decoding.
    const Lead lead = lead_of(b);
    if (lead.len == 0 || i + static_cast<std::size_t>(lead.len) > bytes.size()) return i;
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    if (b1 < lead.lo || b1 > lead.hi) return i;
    for (int k = 2; k < lead.len; ++k) {
      if (!is_continuation(static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]))) return i;
    }
    i += static_cast<std::size_t>(lead.len);
  }
  return bytes.size();
}

bool is_valid(std::string_view bytes) { return valid_prefix_len(bytes) == bytes.size(); }

namespace {
// The text with each invalid sequence written out by `invalid`.
template <typename Invalid>
std::string rewrite_invalid(std::string_view bytes, Invalid invalid) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_one(bytes, i, cp, ok);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      invalid(out, bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}
}  // namespace

std::string decode_lossy(std::string_view bytes) {
  return rewrite_invalid(bytes, [](std::string& out, std::string_view) { append(out, kReplacement); });
}

std::string escape_invalid(std::string_view bytes) {
  return rewrite_invalid(bytes, [](std::string& out, std::string_view seq) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : seq) {
      const auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  });
}

std::string_view truncate(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A character is at most four bytes, so at most three continuation bytes
  // precede the cut; stepping further would only happen on invalid text.
  for (int k = 0; k < 3 && end > 0 && is_continuation(static_cast<unsigned char>(text[end])); ++k) {
    --end;
  }
  return text.substr(0, end);
}

std::size_t complete_prefix_len(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Only the last (up to three) bytes can be the unfinished start of a
  // character; everything before is either complete or already malformed.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t i = n - back;
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (is_continuation(b)) continue;
    const Lead lead = lead_of(b);
    if (lead.len <= 1 || static_cast<std::size_t>(lead.len) <= back) return n;
    for (std::size_t k = 1; k < back; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char lo = k == 1 ? lead.lo : 0x80;
      const unsigned char hi = k == 1 ? lead.hi : 0xBF;
      if (c < lo || c > hi) return n;
    }
    return i;
  }
  return n;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t cp;
    bool ok;
    i += decode_one(text, i, cp, ok);
  }
  return count;
}

namespace {

// Characters whose full upper-case form is more than one character (the
// unconditional entries of the Unicode special casing data; utf8proc maps one
// character to one character). Sorted by code point.
struct MultiUpper {
  char32_t cp;
  std::array<char32_t, 3> to;
};
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, {0x0053, 0x0053}}, {0x0149, {0x02BC, 0x004E}}, {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}}, {0x1E97, {0x0054, 0x0308}}, {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}}, {0x1E9A, {0x0041, 0x02BE}}, {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}}, {0x1F81, {0x1F09, 0x0399}}, {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}}, {0x1F84, {0x1F0C, 0x0399}}, {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}}, {0x1F87, {0x1F0F, 0x0399}}, {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}}, {0x1F8A, {0x1F0A, 0x0399}}, {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}}, {0x1F8D, {0x1F0D, 0x0399}}, {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}}, {0x1F90, {0x1F28, 0x0399}}, {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}}, {0x1F93, {0x1F2B, 0x0399}}, {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}}, {0x1F96, {0x1F2E, 0x0399}}, {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}}, {0x1F99, {0x1F29, 0x0399}}, {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}}, {0x1F9C, {0x1F2C, 0x0399}}, {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}}, {0x1F9F, {0x1F2F, 0x0399}}, {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}}, {0x1FA2, {0x1F6A, 0x0399}}, {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}}, {0x1FA5, {0x1F6D, 0x0399}}, {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}}, {0x1FA8, {0x1F68, 0x0399}}, {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}}, {0x1FAB, {0x1F6B, 0x0399}}, {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}}, {0x1FAE, {0x1F6E, 0x0399}}, {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}}, {0x1FB3, {0x0391, 0x0399}}, {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}}, {0x1FC3, {0x0397, 0x0399}}, {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}}, {0x1FE6, {0x03A5, 0x0342}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}}, {0x1FF3, {0x03A9, 0x0399}}, {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}}, {0xFB01, {0x0046, 0x0049}}, {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}}, {0xFB13, {0x0544, 0x0546}}, {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}}, {0xFB16, {0x054E, 0x0546}}, {0xFB17, {0x0544, 0x053D}},
};

// Cased and Case_Ignorable, the two properties the Final_Sigma context asks
// about, from the general category (plus the word-internal punctuation the
// Unicode definition of Case_Ignorable adds).
bool is_cased(char32_t cp) {
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp) ||
         utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp);
}

bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x387: case 0x55F: case 0x5F4: case 0x2018: case 0x2019:
    case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// A capital sigma is final when a cased letter precedes it and none follows
// it, case-ignorable characters skipped on both sides.
bool is_final_sigma(const std::u32string& s, std::size_t i) {
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    const char32_t c = s[--j];
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (is_case_ignorable(s[k])) continue;
    return !is_cased(s[k]);
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
  const std::u32string cps = to_u32(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x130) {  // the one character whose lower-case form is two
      out += "i\xCC\x87";
    } else if (cp == 0x3A3) {
      append(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : to_u32(text)) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
      continue;
    }
    const auto* hit = std::lower_bound(std::begin(kMultiUpper), std::end(kMultiUpper), cp,
                                       [](const MultiUpper& m, char32_t c) { return m.cp < c; });
    if (hit != std::end(kMultiUpper) && hit->cp == cp) {
      for (char32_t c : hit->to)
        if (c) append(out, c);
    } else {
      append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

bool is_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_one(text, begin, cp, ok);
    if (!ok || !is_whitespace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    char32_t cp;
    bool ok;
    const std::size_t n = decode_one(text, start, cp, ok);
    if (!ok || start + n != end || !is_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    bool ok;
    i += decode_one(text, i, cp, ok);
    out.push_back(cp);
  }
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append(out, cp);
  return out;
}

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// The full decoder is only needed when an end is not ASCII.

std::string_view trim_ascii_first(std::string_view v, bool left, bool right) {
  std::string_view out = v;
  if (left) {
    while (!out.empty() && ascii_space(out.front())) out.remove_prefix(1);
    if (!out.empty() && static_cast<unsigned char>(out.front()) >= 0x80) {
      std::string_view t = trim(out);
      out = out.substr(t.empty() ? out.size() : static_cast<std::size_t>(t.data() - out.data()));
    }
  }
  if (right) {
    while (!out.empty() && ascii_space(out.back())) out.remove_suffix(1);
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0x80) {
      std::string_view t = trim(out);
      out = t.empty() ? out.substr(0, 0) : out.substr(0, static_cast<std::size_t>(t.data() - out.data()) + t.size());
    }
  }
  return out;
}

}  // namespace kavro::utf8
