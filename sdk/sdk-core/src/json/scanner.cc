// The pull reader of json/scanner.h: field-by-field reads straight from the text, with the slow paths (escapes, non-
// ASCII keys) kept out of line.
#include "json/scanner.h"

#include <bit>
#include <cstring>

#include "json/document.h"
#include "json/scan.h"

namespace kavro::json {

Scanner::Scanner(std::string_view text, bool utf8_checked)
    : p_(text.data()), n_(text.size()), utf8_checked_(utf8_checked) {
  // Document refuses longer texts however they read.
  if (text.size() > Document::kMaxText) ok_ = false;
}

bool Scanner::finish() {
  skip_ws();
  return ok_ && depth_ == 0 && i_ == n_;
}

bool Scanner::member_key_slow(std::string_view& key) {
  if (peek() != '"') return false;
  bool escaped = false;
  if (!string_span(key, escaped) || escaped) return false;
  if (peek() != ':') return false;
  ++i_;
  return true;
}

bool Scanner::string_span(std::string_view& raw, bool& escaped) {
  const std::size_t start = ++i_;
  std::size_t i = i_;
  escaped = false;
#if defined(__SSE2__)
  // Most strings of a frame are short: two sixteen-byte steps find the
  // closing quote with nothing else that ends a run before it.
  if (i + 32 <= n_) {
    unsigned q0 = 0, o0 = 0, q1 = 0, o1 = 0;
    scan::stop_masks16(p_ + i, utf8_checked_, q0, o0);
    scan::stop_masks16(p_ + i + 16, utf8_checked_, q1, o1);
    const uint64_t quotes = q0 | (uint64_t{q1} << 16) | (uint64_t{1} << 32);
    const uint64_t others = o0 | (uint64_t{o1} << 16);
    const auto k = static_cast<unsigned>(__builtin_ctzll(quotes));
    if (k < 32 && (others & ((uint64_t{1} << k) - 1)) == 0) {
      raw = std::string_view(p_ + start, k);
      i_ = start + k + 1;
      return true;
    }
  }
#endif
  for (;;) {
    i = utf8_checked_ ? scan::skip_plain_checked(p_, i, n_) : scan::skip_plain(p_, i, n_);
    if (i >= n_) return false;
    const auto c = static_cast<unsigned char>(p_[i]);
    if (c == '"') {
      raw = std::string_view(p_ + start, i - start);
      i_ = i + 1;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      i_ = i;
      if (!escape()) return false;
      i = i_;
    } else if (c < 0x20) {
      return false;
    } else {
      // Characters outside ASCII, checked one after another while they last.
      do {
        const std::size_t len = scan::utf8_len(reinterpret_cast<const unsigned char*>(p_ + i), n_ - i);
        if (len == 0) return false;
        i += len;
      } while (i < n_ && static_cast<unsigned char>(p_[i]) >= 0x80);
    }
  }
}

// At the backslash: one escape as Document reads it (a surrogate only as a
// high-low pair).
bool Scanner::escape() {
  if (n_ - i_ < 2) return false;
  const char c = p_[i_ + 1];
  i_ += 2;
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': break;
    default: return false;
  }
  auto hex4 = [&](uint32_t& v) {
    if (n_ - i_ < 4) return false;
    for (std::size_t k = 0; k < 4; ++k) {
      if (scan::hex_value(p_[i_ + k]) < 0) return false;
    }
    v = scan::hex4_at(p_ + i_);
    i_ += 4;
    return true;
  };
  uint32_t cp = 0;
  if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (n_ - i_ < 2 || p_[i_] != '\\' || p_[i_ + 1] != 'u') return false;
    i_ += 2;
    uint32_t low = 0;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
  }
  return true;
}

template <std::size_t N>
bool Scanner::literal(const char (&word)[N]) {
  if (n_ - i_ < N - 1 || std::memcmp(p_ + i_, word, N - 1) != 0) return false;
  i_ += N - 1;
  return true;
}

namespace {

// Whether the eight bytes of `w` (in memory order) are all ASCII digits.
bool eight_digits(uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0ull) | (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}

// The value of eight ASCII digits, the first in the lowest byte (little
// endian): pairs, then fours, then all eight, each step one multiply.
uint64_t eight_digit_value(uint64_t w) {
  w = ((w & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  w = ((w & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((w & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

}  // namespace

bool Scanner::whole_number(uint64_t& value, bool& negative) {
  // The position in a register while reading digits.
  const char* const p = p_;
  const std::size_t n = n_;
  std::size_t i = i_;
  negative = i < n && p[i] == '-';
  if (negative) ++i;
  const std::size_t from = i;
  auto digit = [&] { return i < n && static_cast<unsigned>(p[i] - '0') <= 9; };
  if (!digit()) return false;
  uint64_t v = 0;
  if (p[i] == '0') {
    ++i;
  } else {
    // Eight digits a step (timestamps, counts), then one at a time. Past 18
    // digits the value is not used, so wrapping there does no harm.
    uint64_t w;
    while (std::endian::native == std::endian::little && i + 8 <= n &&
           (std::memcpy(&w, p + i, 8), eight_digits(w))) {
      v = v * 100000000 + eight_digit_value(w);
      i += 8;
    }
    while (digit()) v = v * 10 + static_cast<uint64_t>(p[i++] - '0');
  }
  i_ = i;
  value = v;
  // "01" is refused by Document; fractions, exponents and long integers
  // (read as floats past 64 bits) are left to it.
  if (digit() || i - from > 18) return false;
  return !(i < n && (p[i] == '.' || p[i] == 'e' || p[i] == 'E'));
}

void Scanner::null_or_string(std::optional<std::string>& out) {
  const char c = peek();
  if (c == 'n') {
    if (!literal("null")) return decline();
    out.reset();
    return;
  }
  std::string_view raw;
  bool escaped = false;
  if (c != '"' || !string_span(raw, escaped)) return decline();
  if (out) {
    out->clear();
  } else {
    out.emplace();
  }
  if (escaped) {
    scan::unescape_into(raw, *out);
  } else {
    out->append(raw);
  }
}

void Scanner::null_or_string() {
  const char c = peek();
  if (c == 'n') {
    if (!literal("null")) decline();
    return;
  }
  std::string_view raw;
  bool escaped = false;
  if (c != '"' || !string_span(raw, escaped)) decline();
}

void Scanner::null_or_uint(std::optional<uint64_t>& out, uint64_t max) {
  const char c = peek();
  if (c == '\0') return decline();  // the end, or declined before
  if (c == 'n') {
    if (!literal("null")) return decline();
    out.reset();
    return;
  }
  uint64_t v = 0;
  bool negative = false;
  if (!whole_number(v, negative) || negative || v > max) return decline();
  out = v;
}

void Scanner::skip() {
  switch (peek()) {
    case '{': return object([&](std::string_view) { skip(); });
    case '[': return array([&] { skip(); });
    case '"': {
      std::string_view raw;
      bool escaped = false;
      if (!string_span(raw, escaped)) decline();
      return;
    }
    case 't': if (!literal("true")) decline(); return;
    case 'f': if (!literal("false")) decline(); return;
    case 'n': if (!literal("null")) decline(); return;
    case '\0': return decline();  // the end, or declined before
    default: {
      uint64_t v = 0;
      bool negative = false;
      if (!whole_number(v, negative)) decline();
      return;
    }
  }
}

}  // namespace kavro::json
