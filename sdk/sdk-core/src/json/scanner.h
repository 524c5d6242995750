// json::Scanner: a pull reader for the hottest record readers (the frames of
// a model stream), reading fields straight from the text: no tokens, no tree,
// no position tracking.
//
// It reads the common shape of a record and nothing else. It accepts a text
// only where json::Document accepts it (same grammar, UTF-8 rule, repeated-key
// refusal) and reads the same values; on anything it does not read cheaply it
// declines without saying why: escaped keys, floats, integers over 18 digits,
// objects over kMaxKeys members, nesting over kDepthLimit, texts over
// Document::kMaxText, and every value the record reader did not expect
// (decline()). The caller then reads the text with json::Document, which
// handles the rare shape or names the fault exactly.
//
// Every read is a no-op once the scanner has declined; finish() says whether
// the whole text was read. Example:
//
//   json::Scanner s(text);
//   s.object([&](std::string_view key) {
//     if (key == "id") s.null_or_string(id); else s.skip();
//   });
//   if (!s.finish()) return read_with_document(text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json/scan.h"

namespace kavro::json {

class Scanner {
 public:
  static constexpr std::size_t kDepthLimit = 32;  // deeper texts are declined (Document reads to kMaxDepth)
  static constexpr std::size_t kMaxKeys = 16;

  // `utf8_checked`: the text is known to be valid UTF-8 (as the SSE splitter
  // hands its data out), so strings are not checked for it again.
  explicit Scanner(std::string_view text, bool utf8_checked = false);

  bool ok() const { return ok_; }
  void decline() { ok_ = false; }
  // Nothing declined and only white space after the value read.
  bool finish();

  // The first byte of the next value, or 0 at the end of the text or once declined.
  [[gnu::always_inline]] char peek() {
    skip_ws();
    return ok_ && i_ < n_ ? p_[i_] : '\0';
  }

  // Whether a member key is `name` (a literal): a length test and a compare
  // of known size, which the compiler inlines.
  template <std::size_t N>
  static bool key_is(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
  }

  // An object: on_member(std::string_view key) is called for each member with
  // the scanner at its value, which it must read (or decline). A repeated key
  // declines.
  template <class F>
  void object(F&& on_member) {
    if (peek() != '{' || ++depth_ > kDepthLimit) return decline();
    ++i_;
    struct Key {
      const char* p;
      std::size_t n;
    };
    Key keys[kMaxKeys];  // left uninitialised: only the first `count` are read
    std::size_t count = 0;
    // One bit per key hash: a key whose bit is clear was not seen before, so
    // the common object is checked for repeated keys without comparing any.
    uint64_t seen = 0;
    if (peek() == '}') {
      ++i_;
      --depth_;
      return;
    }
    for (;;) {
      std::string_view key;
      if (!member_key(key)) return decline();
      const uint64_t bit = uint64_t{1} << key_hash(key);
      if ((seen & bit) != 0) {
        for (std::size_t k = 0; k < count; ++k) {
          if (keys[k].n == key.size() && std::memcmp(keys[k].p, key.data(), key.size()) == 0) return decline();
        }
      }
      seen |= bit;
      if (count == kMaxKeys) return decline();
      keys[count++] = {key.data(), key.size()};
      on_member(key);
      if (!ok_) return;
      const char c = peek();
      ++i_;
      if (c == '}') break;
      if (c != ',') return decline();
    }
    --depth_;
  }

  // An array: on_element() is called for each element with the scanner at it.
  template <class F>
  void array(F&& on_element) {
    if (peek() != '[' || ++depth_ > kDepthLimit) return decline();
    ++i_;
    if (peek() == ']') {
      ++i_;
      --depth_;
      return;
    }
    for (;;) {
      on_element();
      if (!ok_) return;
      const char c = peek();
      ++i_;
      if (c == ']') break;
      if (c != ',') return decline();
    }
    --depth_;
  }

  // null resets `out`; a string puts its decoded text in `out` (keeping the
  // buffer it has); anything else declines.
  void null_or_string(std::optional<std::string>& out);
  // null or a string, not kept.
  void null_or_string();
  // null resets `out`; a whole number in 0..max is put in `out`; anything
  // else declines.
  void null_or_uint(std::optional<uint64_t>& out, uint64_t max = std::numeric_limits<uint64_t>::max());
  // Any value, checked as json::Document checks it.
  void skip();

 private:
  // Six bits from a key's length and its first and last bytes.
  static unsigned key_hash(std::string_view key) {
    if (key.empty()) return 0;
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return (static_cast<unsigned>(key.size()) * 7u + first + last * 3u) & 63u;
  }
  [[gnu::always_inline]] void skip_ws() {
    if (i_ < n_ && static_cast<unsigned char>(p_[i_]) > ' ') return;
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\r' || p_[i_] == '\t')) ++i_;
  }
  // A member's key through its colon; false when declined. Called by
  // object() only, never once declined. The common key (short, plain, the
  // colon right after it) is read inline in one sixteen-byte step, the rest
  // by member_key_slow().
  [[gnu::always_inline]] bool member_key(std::string_view& key) {
#if defined(__SSE2__)
    if (i_ + 18 <= n_ && p_[i_] == '"') {
      unsigned quotes = 0;
      unsigned others = 0;
      scan::stop_masks16(p_ + i_ + 1, utf8_checked_, quotes, others);
      const auto k = static_cast<unsigned>(__builtin_ctz(quotes | 0x10000u));
      // k < 16 and i_ + 18 <= n_: the byte after the closing quote is in the text.
      if (k < 16 && (others & ((1u << k) - 1)) == 0 && p_[i_ + k + 2] == ':') {
        key = std::string_view(p_ + i_ + 1, k);
        i_ += k + 3;
        return true;
      }
    }
#endif
    return member_key_slow(key);
  }
  bool member_key_slow(std::string_view& key);
  // At the opening quote: the text between the quotes, checked; through the
  // closing quote. False when declined.
  bool string_span(std::string_view& raw, bool& escaped);
  bool escape();
  template <std::size_t N>
  bool literal(const char (&word)[N]);
  // Whole numbers only: their value when they have at most 18 digits.
  bool whole_number(uint64_t& value, bool& negative);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool ok_ = true;
  bool utf8_checked_;
};

}  // namespace kavro::json
