// ECMA-262 regular expressions ("pattern", "patternProperties" and the format
// checks of JSON Schema) run on RE2, so every search is linear in the text
// (the simplest patterns, anchored runs of ASCII sets, take one pass of their
// own; see Sequence below).
//
// A pattern is translated token by token into RE2 syntax that means what the
// ECMA-262 pattern means, then compiled once. Where the dialects differ the
// translation writes the ECMA-262 meaning out explicitly:
//   \s  ECMA white space and line terminators: \t \n \v \f \r, space, U+00A0,
//       U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF;
//       \S is its complement (also inside a class: [^\S] is \s).
//   .   anything but \n, \r, U+2028 and U+2029.
//   \d \w \b and their negations: ASCII only.
//   ^ $ the start and end of the whole text (no multi-line mode; $ never
//       matches before a final \n).
//   escapes \t \n \v \f \r \0 \cX \xHH \uXXXX (a surrogate pair is one
//       character, a lone surrogate matches nothing) \u{X...}; a backslash
//       before any character other than an ASCII letter or digit is that
//       character itself (\/ \. \- ...).
//   (?<name>...) is a plain group: captures are never read.
//   [] matches nothing, [^] matches any character.
//   { } and ] stand for themselves where they cannot start a quantifier or
//       end a class (a{ a{1 a{,2} x} ]).
//   \p{...} \P{...}: a General_Category value by any of its names (L, Letter,
//       Lu, Nd, digit, punct, ...; also General_Category=V and gc=V, except
//       LC and Cn; C counts no unassigned code points), Script=Name and
//       sc=Name with the script's long name (Greek, Latin, Han, ...), Any and
//       ASCII. Any other property is an error, as is a lone script name.
// What has no linear-time form is an error naming the pattern: look-ahead,
// look-behind, back-references (\1, \k<name>), as is an ASCII letter or digit
// escape with no meaning (\a, \z, \Z, \A, \Q, \8...), a repetition count above
// 1000, and a program over the memory bound below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace kavro::eval::json_schema {

class EcmaRegex {
 public:
  // Memory one compiled pattern may hold: its program and the DFA state it
  // grows lazily while searching (RE2 flushes that state when it reaches the
  // budget). A pattern gets the smallest of these budgets its program fits
  // in with room to search; one that fits in none is refused. The smallest
  // holds the programs of the short patterns schemas use with room for
  // hundreds of DFA states, so a schema of hundreds of them is charged (and
  // holds) megabytes, not a quarter of a megabyte for each.
  static constexpr std::size_t kMemBudgets[] = {std::size_t{64} << 10, std::size_t{256} << 10,
                                                std::size_t{1} << 20, std::size_t{8} << 20};
  static constexpr std::size_t kMaxMemBytes = kMemBudgets[3];

  // The compiled pattern, or a message that names the pattern (quoted, cut
  // at 200 bytes) and says what is wrong with it.
  static std::expected<EcmaRegex, std::string> compile(std::string_view ecma_pattern);

  // True when the pattern matches anywhere in the text (unanchored, as JSON
  // Schema's "pattern" is). The text is UTF-8. Thread-safe.
  bool search(std::string_view utf8_text) const {
    return sequence_ != nullptr ? sequence_->matches(utf8_text) : search_re2(utf8_text);
  }

  // Whether search() settles this pattern in one pass of its own, without
  // RE2 (see Sequence below); for tests.
  bool one_pass() const { return sequence_ != nullptr; }

  // An upper bound of the bytes this pattern holds, its budget included
  // (256 KiB for most); for a cache's byte bound. Copies share one program:
  // count it once.
  std::size_t memory_bytes() const { return memory_bytes_; }

 private:
  // A pattern that is a run of ASCII sets anchored at both ends, each set
  // repeated a number of times ("^[A-Z]{3}-[0-9]{4}$", "^\\+?[0-9 ]{7,15}$"),
  // where a set repeated a varying number of times shares no character
  // with a set that can come right after it. Such a pattern matches a text
  // in one way at most, which one greedy pass over the text finds: the
  // formats of identifiers, codes and phone numbers that schemas check most
  // are settled without a regex search.
  struct Sequence {
    struct Atom {
      uint64_t low = 0, high = 0;  // the set: characters 0-63, 64-127
      uint32_t min = 1, max = 1;
      bool has(unsigned char c) const { return c < 64 ? (low >> c) & 1 : c < 128 && (high >> (c - 64)) & 1; }
    };
    std::vector<Atom> atoms;
    bool matches(std::string_view text) const {
      std::size_t i = 0;
      for (const Atom& a : atoms) {
        uint32_t count = 0;
        while (count < a.max && i < text.size() && a.has(static_cast<unsigned char>(text[i]))) {
          ++i;
          ++count;
        }
        if (count < a.min) return false;
      }
      return i == text.size();
    }
    static std::optional<Sequence> parse(std::string_view ecma_pattern);
  };

  EcmaRegex(std::shared_ptr<const re2::RE2> re, std::shared_ptr<const Sequence> sequence, std::size_t memory_bytes)
      : re_(std::move(re)), sequence_(std::move(sequence)), memory_bytes_(memory_bytes) {}
  bool search_re2(std::string_view utf8_text) const;

  std::shared_ptr<const re2::RE2> re_;  // never null, always ok()
  std::shared_ptr<const Sequence> sequence_;  // set when the pattern is one
  std::size_t memory_bytes_;
};

// The RE2 form of an ECMA-262 pattern (what compile() compiles), or the error
// reason without the pattern's name.
std::expected<std::string, std::string> ecma_to_re2(std::string_view ecma_pattern);

}  // namespace kavro::eval::json_schema
