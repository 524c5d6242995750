// UTF-8 decoding follows the Unicode "maximal subpart" practice: a malformed
// sequence is replaced by one U+FFFD per maximal prefix of a well-formed
// sequence, which is exactly what Python's "replace" error handler produces.
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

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

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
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

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII fast path: eight bytes at a time while none has its high bit set.
    while (i + 8 <= bytes.size()) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // A multi-byte character: its lead byte and the allowed ranges, no decoding.
    const Lead lead = lead_of(b);
    if (lead.len == 0 || i + static_cast<std::size_t>(lead.len) > bytes.size()) return false;
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    if (b1 < lead.lo || b1 > lead.hi) return false;
    for (int k = 2; k < lead.len; ++k) {
      if (!is_continuation(static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]))) return false;
    }
    i += static_cast<std::size_t>(lead.len);
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_one(bytes, i, cp, ok);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      append(out, kReplacement);
    }
    i += n;
  }
  return out;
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

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_whitespace(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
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

}  // namespace kavro::utf8
