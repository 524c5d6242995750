// Percent-encoding and decoding (strict and lenient) for URLs and key=value lists.
#include "util/percent.h"

namespace kavro::percent {

// Encoding asks a predicate which bytes stay literal; encode only picks that predicate. Both
// decoders build on hex_digit and differ on a malformed escape: decode gives up on the whole text,
// decode_lossy copies the '%' and goes on. Neither turns '+' into a blank.
std::string encode_except(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c is unsigned, so the shift stays within 0 to 15 even for bytes from 0x80 up; '/' (0x2F)
      // gives "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool unreserved_or_slash(unsigned char c) { return unreserved(c) || c == '/'; }
}  // namespace

std::string encode(std::string_view text, bool keep_slash) {
  return encode_except(text, keep_slash ? unreserved_or_slash : unreserved);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Keeps s[i + 2] in range: "%41" passes (2 < 3), "%4" fails here.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Decoded output is never scanned again, so "%2541" yields "%41".
    i += 2;
  }
  return out;
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2])));
      i += 2;
    } else {
      // Only the '%' is consumed, so "%%41" gives "%A".
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace kavro::percent
