// ECMA-262 pattern -> RE2 translation and the compiled wrapper (ecma_regex.h).
//
// The translator is one left-to-right pass with no recursion (a pattern of
// 40,000 nested groups costs a counter, not stack). Character classes are
// built as sets of code-point ranges and written out explicitly, so RE2's own
// idea of \s, \w or [:alpha:] never enters.
#include "eval/json_schema/ecma_regex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "json/json.h"
#include "util/utf8.h"

namespace kavro::eval::json_schema {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
// A larger count is refused in braced_quantifier(), so the user gets a message with this limit and
// an offset instead of RE2's own error.
constexpr int kMaxRepeat = 1000;  // RE2's bound on a counted repetition

struct Range {
  char32_t lo;
  char32_t hi;
};

// A set of code points as sorted, disjoint, non-adjacent ranges once normalized.
class CharSet {
 public:
  void add(char32_t lo, char32_t hi) { ranges_.push_back({lo, hi}); }
  void add(char32_t cp) { add(cp, cp); }
  void add(const CharSet& other) { ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end()); }

  CharSet& normalize() {
    // Sorting by lo alone is enough: overlapping ranges end up next to each other, and the merge
    // below takes the larger hi.
    std::sort(ranges_.begin(), ranges_.end(), [](Range a, Range b) { return a.lo < b.lo; });
    std::vector<Range> merged;
    for (Range r : ranges_) {
      // The + 1 also joins ranges that merely touch: 0x30-0x39 followed by 0x3A gives 0x30-0x3A.
      // It can't wrap, since hi is at most kMaxCodePoint.
      if (!merged.empty() && r.lo <= merged.back().hi + 1) {
        // The max matters when a range lies inside the previous one: after a-z, the range c-d must
        // not shrink the end back to d.
        merged.back().hi = std::max(merged.back().hi, r.hi);
      } else {
        merged.push_back(r);
      }
    }
    ranges_ = std::move(merged);
    return *this;
  }

  // Walks the sorted ranges and emits the gaps between them. For the digits 0x30-0x39 it adds
  // 0-0x2F, moves next to 0x3A, and the tail after the loop adds 0x3A-0x10FFFF. An empty set gives
  // the whole code space, which is how [^] comes to match every character.
  CharSet complement() const {
    CharSet sorted = *this;
    sorted.normalize();
    CharSet out;
    char32_t next = 0;
    for (Range r : sorted.ranges_) {
      if (r.lo > next) out.add(next, r.lo - 1);
      next = r.hi + 1;
    }
    // When the last range ends at kMaxCodePoint, next is 0x110000 and there is no tail to add.
    if (next <= kMaxCodePoint) out.add(next, kMaxCodePoint);
    return out;
  }

  // RE2 class items for the set, surrogates left out (UTF-8 text holds none).
  void write_items(std::string& out) const {
    CharSet sorted = *this;
    sorted.normalize();
    // Each range is cut into the part below the surrogates and the part above them. A range on one
    // side only gives lo > hi for the other part, which write_range() drops. A range from 0 to
    // 0x10FFFF is written as \x{0}-\x{D7FF}\x{E000}-\x{10FFFF}.
    for (Range r : sorted.ranges_) {
      write_range(out, r.lo, std::min<char32_t>(r.hi, 0xD7FF));
      write_range(out, std::max<char32_t>(r.lo, 0xE000), r.hi);
    }
  }

  // Judges by what would be written, so a set that holds nothing but surrogates counts as empty
  // too. write_set() relies on this, because brackets around no items are not a valid RE2 class.
  bool empty_of_scalars() const {
    std::string items;
    write_items(items);
    return items.empty();
  }

 private:
  static void write_range(std::string& out, char32_t lo, char32_t hi) {
    if (lo > hi) return;
    fmt::format_to(std::back_inserter(out), "\\x{{{:X}}}", static_cast<std::uint32_t>(lo));
    if (hi != lo) fmt::format_to(std::back_inserter(out), "-\\x{{{:X}}}", static_cast<std::uint32_t>(hi));
  }

  std::vector<Range> ranges_;
};

CharSet digits() {
  CharSet s;
  s.add('0', '9');
  return s;
}

CharSet word_chars() {
  CharSet s;
  s.add('0', '9');
  s.add('A', 'Z');
  s.add('_');
  s.add('a', 'z');
  return s;
}

CharSet white_space() {
  CharSet s;
  s.add('\t', '\r');  // \t \n \v \f \r
  for (char32_t cp : {0x20, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF}) s.add(cp);
  s.add(0x2000, 0x200A);
  return s;
}

CharSet line_terminators() {
  CharSet s;
  for (char32_t cp : {0x0A, 0x0D, 0x2028, 0x2029}) s.add(cp);
  return s;
}

// The negation of every code point, hence a class that matches nothing. It stands in wherever a
// set or literal has no character that UTF-8 text can contain, because RE2 does not read [] as an
// empty class.
const char* const kEmptyClass = "[^\\x{0}-\\x{10FFFF}]";

// General_Category values by every name ECMA-262 accepts, to RE2's short name.
// LC (cased letter) and Cn (unassigned) have no RE2 group.
constexpr std::array<std::pair<std::string_view, std::string_view>, 78> kCategories{{
    {"C", "C"},           {"Other", "C"},
    {"Cc", "Cc"},         {"Control", "Cc"},
    {"cntrl", "Cc"},      {"Cf", "Cf"},
    {"Format", "Cf"},     {"Co", "Co"},
    {"Private_Use", "Co"}, {"Cs", "Cs"},
    {"Surrogate", "Cs"},  {"L", "L"},
    {"Letter", "L"},      {"Ll", "Ll"},
    {"Lowercase_Letter", "Ll"}, {"Lm", "Lm"},
    {"Modifier_Letter", "Lm"}, {"Lo", "Lo"},
    {"Other_Letter", "Lo"}, {"Lt", "Lt"},
    {"Titlecase_Letter", "Lt"}, {"Lu", "Lu"},
    {"Uppercase_Letter", "Lu"}, {"M", "M"},
    {"Mark", "M"},        {"Combining_Mark", "M"},
    {"Mc", "Mc"},         {"Spacing_Mark", "Mc"},
    {"Me", "Me"},         {"Enclosing_Mark", "Me"},
    {"Mn", "Mn"},         {"Nonspacing_Mark", "Mn"},
    {"N", "N"},           {"Number", "N"},
    {"Nd", "Nd"},         {"Decimal_Number", "Nd"},
    {"digit", "Nd"},      {"Nl", "Nl"},
    {"Letter_Number", "Nl"}, {"No", "No"},
    {"Other_Number", "No"}, {"P", "P"},
    {"Punctuation", "P"}, {"punct", "P"},
    {"Pc", "Pc"},         {"Connector_Punctuation", "Pc"},
    {"Pd", "Pd"},         {"Dash_Punctuation", "Pd"},
    {"Pe", "Pe"},         {"Close_Punctuation", "Pe"},
    {"Pf", "Pf"},         {"Final_Punctuation", "Pf"},
    {"Pi", "Pi"},         {"Initial_Punctuation", "Pi"},
    {"Po", "Po"},         {"Other_Punctuation", "Po"},
    {"Ps", "Ps"},         {"Open_Punctuation", "Ps"},
    {"S", "S"},           {"Symbol", "S"},
    {"Sc", "Sc"},         {"Currency_Symbol", "Sc"},
    {"Sk", "Sk"},         {"Modifier_Symbol", "Sk"},
    {"Sm", "Sm"},         {"Math_Symbol", "Sm"},
    {"So", "So"},         {"Other_Symbol", "So"},
    {"Z", "Z"},           {"Separator", "Z"},
    {"Zl", "Zl"},         {"Line_Separator", "Zl"},
    {"Zp", "Zp"},         {"Paragraph_Separator", "Zp"},
    {"Zs", "Zs"},         {"Space_Separator", "Zs"},
}};

// The comparison is exact and case-sensitive. An empty result means the name is unknown, and
// property() turns that into an error.
std::string_view category(std::string_view name) {
  for (const auto& [alias, re2_name] : kCategories) {
    if (alias == name) return re2_name;
  }
  return {};
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Returns -1 for a character that is not a hex digit; callers test for a negative value before
// using the result as a number.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// What one escape or class atom stands for: a single character, a set (\d,
// \s, ...), or a property item that only RE2 can expand (\p{Greek}).
struct Atom {
  enum Kind { kChar, kSet, kProperty } kind = kChar;
  char32_t cp = 0;
  CharSet set;
  std::string property;  // RE2 class item, e.g. \p{Greek} or \P{Lu}
};

// Consumes p_ from pos_ and appends RE2 text to out_, one construct per step(). The methods share
// three pieces of state that must stay in step: pos_, the first error in error_, and
// quantifiable_, which each construct sets for the quantifier that may follow. Helpers report
// failure through fail() and an empty result, and their callers then return without writing more.
// An instance serves one run(), because the result is moved out of it.
class Translator {
 public:
  explicit Translator(std::u32string pattern) : p_(std::move(pattern)) {}

  std::expected<std::string, std::string> run() {
    while (pos_ < p_.size() && error_.empty()) step();
    // An unmatched ) is caught in step(), so the only imbalance left at the end is a group still
    // open.
    if (error_.empty() && depth_ > 0) fail("missing )");
    if (!error_.empty()) return std::unexpected(error_);
    return std::move(out_);
  }

 private:
  // Keeps the first error only, since later ones would be consequences of it. The offset is pos_
  // at the time of the call, counted in code points of the decoded pattern rather than in bytes,
  // and it may lie just past the offending text. The reason is passed as an argument, not as the
  // format string, so braces in it are harmless.
  void fail(std::string reason) {
    if (error_.empty()) error_ = fmt::format("{} at offset {}", reason, pos_);
  }
  // False past the end of the pattern, so callers can look ahead without checking the length
  // first.
  bool at(char32_t c, std::size_t ahead = 0) const { return pos_ + ahead < p_.size() && p_[pos_ + ahead] == c; }
  bool more() const { return pos_ < p_.size(); }

  // Each call either advances pos_ or sets error_, which is what makes the loop in run() end.
  void step() {
    char32_t c = p_[pos_];
    switch (c) {
      case '\\':
        escape();
        return;
      case '[':
        char_class();
        return;
      case '(':
        open_group();
        return;
      case ')':
        if (depth_ == 0) return fail("unmatched )");
        --depth_;
        ++pos_;
        out_ += ')';
        quantifiable_ = true;
        return;
      case '|':
        ++pos_;
        out_ += '|';
        // A new alternative starts empty, so a|* is refused just as a leading * is.
        quantifiable_ = false;
        return;
      case '^':
      case '$':
        ++pos_;
        out_ += static_cast<char>(c);
        // Anchors can't be repeated: ^* and $+ end in "nothing to repeat". The characters
        // themselves pass through unchanged because RE2 without multi-line mode ties them to the
        // whole text.
        quantifiable_ = false;
        return;
      case '.': {
        ++pos_;
        // Written as an explicit class because RE2's own dot leaves out only \n, whereas here \r,
        // U+2028 and U+2029 are left out as well.
        write_set(line_terminators().complement());
        return;
      }
      case '*':
      case '+':
      case '?':
        ++pos_;
        return quantifier(std::string(1, static_cast<char>(c)));
      case '{':
        // There are three outcomes: a quantifier was read, the braces were a quantifier with bad
        // numbers (error_ is set), or they were no quantifier at all. In the last case pos_ has
        // not moved, so the { falls through to write_literal().
        if (auto q = braced_quantifier()) return quantifier(*q);
        if (!error_.empty()) return;
        break;  // a { that starts no quantifier is itself
      default:
        break;
    }
    ++pos_;
    write_literal(c);
  }

  // {n}, {n,} or {n,m} at pos_ (consumed when it is one), as RE2 text.
  std::optional<std::string> braced_quantifier() {
    std::size_t i = pos_ + 1;
    auto number = [&](long long& value) {
      std::size_t start = i;
      value = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        // The value is held at 1,000,000,000, so a long run of digits can't overflow and is still
        // far above kMaxRepeat when that is checked.
        value = std::min<long long>(value * 10 + (p_[i] - '0'), 1'000'000'000LL);
        ++i;
      }
      return i > start;
    };
    long long lo = 0;
    long long hi = -1;
    // A missing lower bound means this is no quantifier, so a{,2} is read as literal text.
    if (!number(lo)) return std::nullopt;
    bool open_ended = false;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (!number(hi)) open_ended = true;
    } else {
      hi = lo;
    }
    if (i >= p_.size() || p_[i] != '}') return std::nullopt;
    // From here the text is known to be a quantifier, so it is consumed even when its numbers turn
    // out to be wrong.
    pos_ = i + 1;
    // For {3,} the failed read of the upper number has left hi at 0, so without the open_ended
    // test the pattern would be refused as out of order.
    if (!open_ended && hi < lo) {
      fail("numbers out of order in {} quantifier");
      return std::nullopt;
    }
    if (lo > kMaxRepeat || hi > kMaxRepeat) {
      fail(fmt::format("repetition count above {}", kMaxRepeat));
      return std::nullopt;
    }
    if (open_ended) return fmt::format("{{{},}}", lo);
    if (hi == lo) return fmt::format("{{{}}}", lo);
    return fmt::format("{{{},{}}}", lo, hi);
  }

  void quantifier(const std::string& text) {
    if (!quantifiable_) return fail("nothing to repeat");
    out_ += text;
    if (at('?')) {
      ++pos_;
      out_ += '?';
    }
    quantifiable_ = false;
  }

  // Every accepted group, whether plain, (?:...) or named, is written as (?:, since only the
  // grouping matters. The look-behind test must come before the name test, because both begin with
  // (?<.
  void open_group() {
    ++pos_;
    if (at('?')) {
      if (at(':', 1)) {
        pos_ += 2;
      } else if (at('=', 1) || at('!', 1)) {
        return fail("look-ahead has no linear-time form and is not supported");
      } else if (at('<', 1) && (at('=', 2) || at('!', 2))) {
        return fail("look-behind has no linear-time form and is not supported");
      } else if (at('<', 1)) {
        pos_ += 2;
        if (!group_name()) return;
      } else {
        return fail("invalid group");
      }
    }
    out_ += "(?:";
    ++depth_;
    // Nothing in the new group can be repeated yet, so (*a) is an error.
    quantifiable_ = false;
  }

  // A group name up to and including '>': ECMA identifier characters
  // (approximated: ASCII letters, digits, $ and _, and any non-ASCII
  // character), not starting with a digit, not used twice.
  bool group_name() {
    // pos_ is at the first character of the name. Stopping at the end of the pattern or finding an
    // empty name, as in (?<>a), is an error.
    std::size_t start = pos_;
    while (more() && p_[pos_] != '>') {
      char32_t c = p_[pos_];
      bool ok = c == '$' || c == '_' || c >= 0x80 || is_ascii_alnum(c);
      if (!ok || (pos_ == start && c >= '0' && c <= '9')) {
        fail("invalid capture group name");
        return false;
      }
      ++pos_;
    }
    if (!more() || pos_ == start) {
      fail("invalid capture group name");
      return false;
    }
    std::u32string name = p_.substr(start, pos_ - start);
    ++pos_;
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
      fail("duplicate capture group name");
      return false;
    }
    // Names are kept only to detect a second use; they do not reach the RE2 text.
    names_.push_back(std::move(name));
    return true;
  }

  void escape() {
    ++pos_;
    if (!more()) return fail("\\ at end of pattern");
    char32_t c = p_[pos_];
    // The word boundaries are handled before escape_atom() because outside a class they match a
    // position, not a character, and so can't be repeated.
    if (c == 'b' || c == 'B') {
      ++pos_;
      out_ += c == 'b' ? "\\b" : "\\B";  // RE2's word boundary is ASCII, as ECMA's is
      quantifiable_ = false;
      return;
    }
    auto atom = escape_atom(false);
    if (!atom) return;
    switch (atom->kind) {
      case Atom::kChar:
        write_literal(atom->cp);
        return;
      case Atom::kSet:
        write_set(atom->set);
        return;
      case Atom::kProperty:
        // The property is stored as a class item, so it gets its own brackets here: \p{Greek} is
        // written as [\p{Greek}].
        out_ += '[';
        out_ += atom->property;
        out_ += ']';
        quantifiable_ = true;
        return;
    }
  }

  // The escape after a backslash (pos_ at the character after it), outside
  // or inside a class.
  std::optional<Atom> escape_atom(bool in_class) {
    // Both callers have checked that a character follows the backslash. Once it is consumed, pos_
    // is at whatever belongs to the escape, such as the digits of \x.
    char32_t c = p_[pos_++];
    Atom a;
    auto set = [&](CharSet s) {
      a.kind = Atom::kSet;
      a.set = std::move(s);
      return a;
    };
    auto chr = [&](char32_t cp) {
      a.cp = cp;
      return a;
    };
    switch (c) {
      case 'd': return set(digits());
      case 'D': return set(digits().complement());
      case 'w': return set(word_chars());
      case 'W': return set(word_chars().complement());
      case 's': return set(white_space());
      case 'S': return set(white_space().complement());
      case 't': return chr('\t');
      case 'n': return chr('\n');
      case 'v': return chr('\v');
      case 'f': return chr('\f');
      case 'r': return chr('\r');
      case 'b':
        if (in_class) return chr('\b');
        break;
      case '-':
        return chr('-');
      case 'c':
        if (more() && ((p_[pos_] >= 'A' && p_[pos_] <= 'Z') || (p_[pos_] >= 'a' && p_[pos_] <= 'z'))) {
          // The remainder modulo 32 gives the control character for either case: J is 74 and j is
          // 106, and both give 10, the newline.
          return chr(p_[pos_++] % 32);
        }
        fail("\\c must be followed by an ASCII letter");
        return std::nullopt;
      case '0':
        // \0 stands for the NUL character only when no digit follows; \01 would be an octal
        // escape.
        if (more() && p_[pos_] >= '0' && p_[pos_] <= '9') {
          fail("octal escapes are not supported");
          return std::nullopt;
        }
        return chr(0);
      case 'x': {
        int h1 = more() ? hex_value(p_[pos_]) : -1;
        int h2 = pos_ + 1 < p_.size() ? hex_value(p_[pos_ + 1]) : -1;
        if (h1 < 0 || h2 < 0) {
          fail("\\x must be followed by two hex digits");
          return std::nullopt;
        }
        pos_ += 2;
        // For \x41 this is 4 * 16 + 1 = 65, the letter A.
        return chr(static_cast<char32_t>(h1 * 16 + h2));
      }
      case 'u': {
        auto cp = unicode_escape();
        if (!cp) return std::nullopt;
        return chr(*cp);  // a lone surrogate is written as nothing: no UTF-8 text holds one
      }
      case 'p':
      case 'P':
        return property(c == 'P');
      case 'k':
        fail(in_class ? "invalid escape \\k" : "back-references have no linear-time form and are not supported");
        return std::nullopt;
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      fail(in_class ? "octal escapes are not supported"
                    : "back-references have no linear-time form and are not supported");
      return std::nullopt;
    }
    // Every letter with a meaning has returned by now, so a letter that reaches this point has
    // none and is refused rather than taken as itself.
    if (is_ascii_alnum(c)) {
      fail(fmt::format("invalid escape \\{}", static_cast<char>(c)));
      return std::nullopt;
    }
    return chr(c);  // identity escape: \/ \. \\ \[ ...
  }

  // After "\u": XXXX (a high surrogate followed by \uXXXX of a low one is the
  // pair's character) or {X...}.
  std::optional<char32_t> unicode_escape() {
    if (at('{')) {
      std::size_t i = pos_ + 1;
      char32_t cp = 0;
      while (i < p_.size() && hex_value(p_[i]) >= 0) {
        cp = cp * 16 + static_cast<char32_t>(hex_value(p_[i]));
        // Stopping as soon as the value passes the maximum keeps cp from overflowing, however many
        // digits follow; leading zeros remain allowed.
        if (cp > kMaxCodePoint) break;
        ++i;
      }
      if (i == pos_ + 1 || i >= p_.size() || p_[i] != '}' || cp > kMaxCodePoint) {
        fail("invalid \\u{...} escape");
        return std::nullopt;
      }
      pos_ = i + 1;
      return cp;
    }
    // Reads four hex digits at the given index without moving pos_, so the second half of a
    // possible pair can be examined before it is consumed.
    auto four = [&](std::size_t at) -> std::optional<char32_t> {
      if (at + 4 > p_.size()) return std::nullopt;
      char32_t v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        int h = hex_value(p_[at + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(h);
      }
      return v;
    };
    auto cp = four(pos_);
    if (!cp) {
      fail("\\u must be followed by four hex digits or {...}");
      return std::nullopt;
    }
    pos_ += 4;
    if (*cp >= 0xD800 && *cp <= 0xDBFF && at('\\') && at('u', 1)) {
      if (auto low = four(pos_ + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        pos_ += 6;
        return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
      }
    }
    return cp;
  }

  // After "\p" or "\P": {Name}, {Name=Value}.
  std::optional<Atom> property(bool negated) {
    if (!at('{')) {
      fail("\\p and \\P must be followed by {property}");
      return std::nullopt;
    }
    std::size_t close = p_.find('}', pos_);
    if (close == std::u32string::npos) {
      fail("unterminated \\p{...}");
      return std::nullopt;
    }
    std::string body;
    for (std::size_t i = pos_ + 1; i < close; ++i) {
      char32_t c = p_[i];
      // Restricting the body to these ASCII characters makes the narrowing to char exact and keeps
      // braces and backslashes out of the text handed to RE2.
      if (!(is_ascii_alnum(c) || c == '_' || c == '=')) {
        fail("invalid Unicode property name");
        return std::nullopt;
      }
      body += static_cast<char>(c);
    }
    pos_ = close + 1;
    std::string_view name = body;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Atom a;
    std::string re2_name;
    // These two are plain ranges, so they become sets that can be merged and complemented here
    // without RE2's help.
    if (value.empty() && (name == "Any" || name == "ASCII")) {
      a.kind = Atom::kSet;
      if (name == "Any") a.set.add(0, kMaxCodePoint);
      else a.set.add(0, 0x7F);
      if (negated) a.set = a.set.complement();
      return a;
    }
    // The test on the last character tells \p{Lu} from \p{Lu=}, which has an empty value as well
    // but must not be looked up as a lone name.
    if (value.empty() && !body.ends_with('=')) {
      re2_name = category(name);
    } else if (name == "General_Category" || name == "gc") {
      re2_name = category(value);
    } else if ((name == "Script" || name == "sc") && !value.empty()) {
      re2_name = value;  // RE2 knows scripts by their long names; compile reports others
    } else {
      fail(fmt::format("unsupported Unicode property {}", body));
      return std::nullopt;
    }
    if (re2_name.empty()) {
      fail(fmt::format("unsupported Unicode property {}", body));
      return std::nullopt;
    }
    a.kind = Atom::kProperty;
    a.property = fmt::format("\\{}{{{}}}", negated ? 'P' : 'p', re2_name);
    return a;
  }

  // A class from '[' to its ']'.
  void char_class() {
    ++pos_;
    bool negated = false;
    if (at('^')) {
      negated = true;
      ++pos_;
    }
    CharSet set;
    std::string properties;
    auto add = [&](const Atom& a) {
      if (a.kind == Atom::kChar) set.add(a.cp);
      else if (a.kind == Atom::kSet) set.add(a.set);
      else properties += a.property;
    };
    for (;;) {
      if (!more()) return fail("missing ]");
      if (at(']')) {
        ++pos_;
        break;
      }
      auto first = class_atom();
      if (!first) return;
      // A '-' between two atoms makes a range, unless it ends the class or an
      // end is a class escape (then the three are each themselves).
      if (at('-') && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        auto last = class_atom();
        if (!last) return;
        // Only two single characters form a range. In [a-\d] the members are a, the dash and the
        // digits.
        if (first->kind == Atom::kChar && last->kind == Atom::kChar) {
          if (first->cp > last->cp) return fail("range out of order in character class");
          set.add(first->cp, last->cp);
        } else {
          add(*first);
          set.add('-');
          add(*last);
        }
        continue;
      }
      add(*first);
    }
    // Without properties the negation is worked out on the set, so the class is written in
    // positive form. With them, RE2 has to negate the whole union, so [^ is written and the set is
    // left as it is.
    if (properties.empty()) {
      write_set(negated ? set.complement() : set);
      return;
    }
    out_ += negated ? "[^" : "[";
    set.write_items(out_);
    out_ += properties;
    out_ += ']';
    quantifiable_ = true;
  }

  // The caller has checked that a character is available. Outside an escape each character is
  // itself, including [, ( and a - in first position.
  std::optional<Atom> class_atom() {
    char32_t c = p_[pos_];
    if (c != '\\') {
      ++pos_;
      Atom a;
      a.cp = c;
      return a;
    }
    ++pos_;
    if (!more()) {
      fail("\\ at end of pattern");
      return std::nullopt;
    }
    if (p_[pos_] == 'B') {
      fail("\\B in a character class");
      return std::nullopt;
    }
    return escape_atom(true);
  }

  void write_set(const CharSet& set) {
    // An empty class is still an atom and may be repeated: []* is valid and matches the empty
    // string.
    if (set.empty_of_scalars()) {
      out_ += kEmptyClass;
    } else {
      out_ += '[';
      set.write_items(out_);
      out_ += ']';
    }
    quantifiable_ = true;
  }

  // Letters and digits go out bare, since a backslash would give some of them a meaning. Space,
  // control characters and non-ASCII characters are written as hex escapes, for example \x{20} for
  // a space.
  void write_literal(char32_t cp) {
    if (is_ascii_alnum(cp)) {
      out_ += static_cast<char>(cp);
    } else if (cp > 0x20 && cp < 0x7F) {
      out_ += '\\';  // RE2 reads a backslash before punctuation as the punctuation
      out_ += static_cast<char>(cp);
    } else if (is_surrogate(cp)) {
      out_ += kEmptyClass;
    } else {
      fmt::format_to(std::back_inserter(out_), "\\x{{{:X}}}", static_cast<std::uint32_t>(cp));
    }
    quantifiable_ = true;
  }

  std::u32string p_;
  std::size_t pos_ = 0;
  std::string out_;
  std::string error_;
  std::size_t depth_ = 0;      // open groups
  bool quantifiable_ = false;  // the last thing written was an atom
  std::vector<std::u32string> names_;
};

// The cut goes through the UTF-8 helper rather than a plain substr, and the dots are added only
// when something was cut off.
std::string named(std::string_view pattern, std::string_view reason) {
  constexpr std::size_t kShown = 200;
  std::string_view cut = utf8::truncate(pattern, kShown);
  return fmt::format("pattern {}{}: {}", json::quote(cut), cut.size() < pattern.size() ? "..." : "", reason);
}

}  // namespace

std::expected<std::string, std::string> ecma_to_re2(std::string_view ecma_pattern) {
  // Checked before decoding, so the translator works on well-formed input.
  if (!utf8::is_valid(ecma_pattern)) return std::unexpected(std::string("pattern is not valid UTF-8"));
  return Translator(utf8::to_u32(ecma_pattern)).run();
}

std::expected<EcmaRegex, std::string> EcmaRegex::compile(std::string_view ecma_pattern) {
  auto translated = ecma_to_re2(ecma_pattern);
  if (!translated) return std::unexpected(named(ecma_pattern, translated.error()));
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_never_capture(true);
  options.set_log_errors(false);
  // The budgets are tried from smallest to largest, and each attempt compiles the same translated
  // text again with a new limit.
  for (std::size_t budget : kMemBudgets) {
    options.set_max_mem(static_cast<std::int64_t>(budget));
    auto re = std::make_shared<const RE2>(*translated, options);
    if (re->ok()) {
      // The program and its DFA state live within the budget; the texts beside it.
      std::size_t bytes = sizeof(RE2) + budget + ecma_pattern.size() + 2 * translated->size();
      // Parsed only after RE2 has accepted the translation, so the shortcut can't let through a
      // pattern that is otherwise refused. For instance, ^a{2000}$ would parse as a Sequence but
      // has already failed on its count.
      std::shared_ptr<const Sequence> sequence;
      if (auto parsed = Sequence::parse(ecma_pattern)) {
        bytes += sizeof(Sequence) + parsed->atoms.size() * sizeof(Sequence::Atom);
        sequence = std::make_shared<const Sequence>(std::move(*parsed));
      }
      return EcmaRegex(std::move(re), std::move(sequence), bytes);
    }
    // Only a program that is too large can succeed with a bigger budget; other errors would just
    // repeat.
    if (re->error_code() != RE2::ErrorPatternTooLarge) return std::unexpected(named(ecma_pattern, re->error()));
  }
  return std::unexpected(named(ecma_pattern, "pattern too large for the memory bound"));
}

// Works on the raw pattern bytes, apart from the translator. An empty result is not an error: it
// means the pattern lies outside this simple form and search() must use RE2. When in doubt the
// parser therefore gives up. ^$ yields no atoms and so matches only the empty text.
std::optional<EcmaRegex::Sequence> EcmaRegex::Sequence::parse(std::string_view p) {
  // Anchored at both ends: "^" first, an unescaped "$" last.
  if (p.size() < 2 || p.front() != '^' || p.back() != '$') return std::nullopt;
  // Counts the backslashes right before the final $. An odd number, as in ^a\$, means the $ is a
  // literal; an even number means the backslashes escape each other and the $ is the anchor.
  std::size_t escapes = 0;
  while (escapes + 2 <= p.size() - 1 && p[p.size() - 2 - escapes] == '\\') ++escapes;
  if (escapes % 2 != 0) return std::nullopt;
  const std::size_t end = p.size() - 1;
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  Sequence seq;
  std::size_t i = 1;
  while (i < end) {
    Atom a;
    // One bit per ASCII character across two words: 0 (48) sets bit 48 of low, and A (65) sets bit
    // 1 of high. Atom::has() reads them the same way.
    auto add = [&a](unsigned char c) { (c < 64 ? a.low : a.high) |= uint64_t{1} << (c % 64); };
    const char c = p[i];
    if (c == '[') {
      // A class of ASCII characters and ranges; no negation, no escapes.
      const std::size_t start = ++i;
      while (i < end && p[i] != ']') {
        const char x = p[i];
        if (x == '\\' || x == '[' || !ascii(x)) return std::nullopt;
        // A dash forms a range only with a character after it that is not the closing bracket, so
        // in [0-9-] the last dash is itself.
        if (i + 2 < end && p[i + 1] == '-' && p[i + 2] != ']') {
          const char y = p[i + 2];
          if (y == '\\' || y == '[' || !ascii(y) || y < x) return std::nullopt;
          for (int k = x; k <= y; ++k) add(static_cast<unsigned char>(k));
          i += 3;
        } else {
          add(static_cast<unsigned char>(x));
          ++i;
        }
      }
      // Gives up on an unclosed, empty or negated class. A negated one would include non-ASCII
      // characters, which the two words can't represent.
      if (i >= end || i == start || p[start] == '^') return std::nullopt;
      ++i;
    } else if (c == '\\') {
      // \d, or an escaped ASCII character that is not a letter or digit (itself).
      if (i + 1 >= end) return std::nullopt;
      const char d = p[i + 1];
      if (d == 'd') {
        for (int k = '0'; k <= '9'; ++k) add(static_cast<unsigned char>(k));
      } else if (ascii(d) && !is_ascii_alnum(static_cast<unsigned char>(d))) {
        add(static_cast<unsigned char>(d));
      } else {
        return std::nullopt;
      }
      // Each unescaped character with a special meaning ends the attempt, including | since a
      // Sequence has no alternatives, and a stray } or ], which RE2 then handles as a literal.
      i += 2;
    } else if (!ascii(c) || std::string_view("^$.|?*+(){}[]").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      add(static_cast<unsigned char>(c));
      ++i;
    }
    // Its count: ? * + {n} {n,} {n,m}, greedy.
    if (i < end) {
      const char q = p[i];
      if (q == '?' || q == '*' || q == '+') {
        // The largest uint32_t stands for "no upper limit", here and for {n,} below.
        a.min = q == '+' ? 1 : 0;
        a.max = q == '?' ? 1 : UINT32_MAX;
        ++i;
      } else if (q == '{') {
        auto number = [&](uint32_t& out) {
          const std::size_t from = i;
          uint64_t v = 0;
          while (i < end && p[i] >= '0' && p[i] <= '9' && v <= 100000) v = v * 10 + static_cast<uint64_t>(p[i++] - '0');
          out = static_cast<uint32_t>(v);
          return i > from && v <= 100000;
        };
        ++i;
        if (!number(a.min)) return std::nullopt;
        a.max = a.min;
        if (i < end && p[i] == ',') {
          ++i;
          a.max = UINT32_MAX;
          if (i < end && p[i] != '}' && !number(a.max)) return std::nullopt;
        }
        if (i >= end || p[i] != '}' || a.max < a.min) return std::nullopt;
        ++i;
      }
      // A second quantifier sign is left to RE2, because it makes the count lazy, as in a+?, or
      // stacks quantifiers.
      if (i < end && std::string_view("?*+{").find(p[i]) != std::string_view::npos) return std::nullopt;
    }
    seq.atoms.push_back(a);
  }
  // One way to match at most: a set repeated a varying number of times
  // shares nothing with the sets that may follow it directly (up to the
  // first that must match at least once).
  for (std::size_t k = 0; k < seq.atoms.size(); ++k) {
    const Atom& a = seq.atoms[k];
    // A fixed count leaves no choice of where the set stops, so it can't make the greedy pass go
    // wrong.
    if (a.min == a.max) continue;
    for (std::size_t j = k + 1; j < seq.atoms.size(); ++j) {
      const Atom& b = seq.atoms[j];
      // In ^[0-9]*5$ the digits would swallow the final 5 and the greedy pass would miss a match,
      // so such overlap is refused. In ^\+?[0-9 ]{7,15}$ the plus is not in the second set, and
      // the pattern qualifies.
      if ((a.low & b.low) != 0 || (a.high & b.high) != 0) return std::nullopt;
      // An atom that must match at least once separates a from all that follows, so later sets may
      // overlap with it: ^a*ba$ is accepted.
      if (b.min > 0) break;
    }
  }
  return seq;
}

// Asking for no submatches (nullptr, 0) makes RE2 report only whether there is a match, without
// working out where it lies.
bool EcmaRegex::search_re2(std::string_view utf8_text) const {
  // Match() itself: PartialMatch's argument plumbing costs as much as a short search.
  return re_->Match(re2::StringPiece(utf8_text.data(), utf8_text.size()), 0, utf8_text.size(), RE2::UNANCHORED,
                    nullptr, 0);
}

}  // namespace kavro::eval::json_schema
