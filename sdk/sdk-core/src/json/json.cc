// The strict reader and the writer.
//
// Texts are read by json::Document (document.cc), the fast pass. The exact
// reader here is a small recursive-descent parser that runs only on texts the
// fast pass refused, to name the fault, because the system's error texts are fixed: each names the fault
// ("expected value", "duplicate field `id`", "recursion limit exceeded" ...)
// and its position as "at line L column C". Positions count bytes: a fault at
// a character reports that character's 1-based column; running out of input
// reports the column of the last byte read (0 on an empty line).
//
// The writer produces the same text as Python's
// json.dumps(v, separators=(",", ":"), ensure_ascii=False) for free values
// (whose keys the map keeps sorted), with non-finite floats as null.
#include "json/json.h"

#include "json/document.h"
#include "json/exact_reader.h"
#include "json/scan.h"

#include <charconv>
#include <iterator>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/numfmt.h"
#include "util/utf8.h"

namespace kavro::json {
namespace {

// Thrown only inside this file; parse() turns it into an SdkError.
struct ParseFault {
  // Becomes the first half of the reported message; positioned() appends the line and column.
  std::string what;
  std::size_t consumed;  // bytes read up to and including the offending one
};

// One cursor over one text, meant for a single run(). J is Value or Record, and the grammar is the
// same for both; kOrdered changes just how object() stores members and whether it may accept a
// repeated key. The first fault is thrown as ParseFault, which abandons the parser midway, so no
// method restores depth_ or i_ on that path.
template <class J>
class Parser {
  static constexpr bool kOrdered = std::is_same_v<J, Record>;

 public:
  // Strict apart from last_wins: the other three switches keep their false defaults.
  Parser(std::string_view text, std::size_t max_depth, bool last_wins = false)
      : s_(text), max_depth_(max_depth), last_wins_(last_wins) {}
  // python_leniency switches on the surrogate replacement too, so surrogates_ is the one flag
  // escape() has to test. For infinities number() tests lenient_ and wide_ separately.
  Parser(std::string_view text, const ReadOptions& options)
      : s_(text), max_depth_(options.max_depth), last_wins_(options.last_wins), lenient_(options.python_leniency),
        surrogates_(options.python_leniency || options.lone_surrogates), wide_(options.wide_numbers) {}

  // Only white space may follow the value. For "1 2" the cursor stops on the 2 at index 2, and the
  // fault is reported at column 3.
  J run() {
    J v = value();
    skip_ws();
    if (i_ < s_.size()) fault_here("trailing characters");
    return v;
  }

 private:
  // Counts the byte under the cursor as consumed, so callers must leave i_ on the offending byte,
  // not past it. Some callers move the cursor just before the call for this reason.
  [[noreturn]] void fault_here(std::string what) { throw ParseFault{std::move(what), i_ + 1}; }
  // For input that ran out: the whole text counts as consumed, wherever the cursor stands.
  [[noreturn]] void fault_eof(std::string what) { throw ParseFault{std::move(what), s_.size()}; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  // Has no bounds check; each caller tests at_end() or compares i_ with the size first.
  char peek() const { return s_[i_]; }

  // Dispatches on the first byte after white space. It recurses through array() and object(),
  // whose enter() call bounds the stack depth. On return the cursor is just past the value, and
  // white space after it is left to the caller.
  J value() {
    skip_ws();
    if (at_end()) fault_eof("EOF while parsing a value");
    switch (peek()) {
      case '{': return object();
      case '[': return array();
      case '"': {
        // string() expects the opening quote to be consumed already, as object() also does for
        // keys.
        ++i_;
        return J(string());
      }
      case 't': literal("true"); return J(true);
      case 'f': literal("false"); return J(false);
      case 'n': literal("null"); return J(nullptr);
      case 'N':
        if (!lenient_) fault_here("expected value");
        literal("NaN");
        return J(std::numeric_limits<double>::quiet_NaN());
      case 'I':
        if (!lenient_) fault_here("expected value");
        literal("Infinity");
        return J(std::numeric_limits<double>::infinity());
      default:
        // The look-ahead for 'I' separates -Infinity from ordinary negative numbers. In strict
        // mode the same text goes on to number(), which refuses it at the 'I' with "invalid
        // number".
        if (peek() == '-' && lenient_ && i_ + 1 < s_.size() && s_[i_ + 1] == 'I') {
          ++i_;
          literal("Infinity");
          return J(-std::numeric_limits<double>::infinity());
        }
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        fault_here("expected value");
    }
  }

  // The caller's switch has already matched the first byte, so comparison starts at index 1. "tru"
  // runs out of input, while "trux" fails at column 4. What follows the word is not examined here:
  // in "truex" the x is left for the caller to refuse.
  void literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) fault_eof("EOF while parsing a value");
      if (peek() != word[k]) fault_here("expected ident");
      ++i_;
    }
  }

  // Runs while the cursor is still on the opening bracket, so the limit is reported at that
  // bracket: with a limit of 128, the 129th of a run of "[" fails at column 129. Each successful
  // return from array() and object() undoes the increment, which makes depth_ count open
  // containers rather than containers seen.
  void enter() {
    if (++depth_ > max_depth_) fault_here("recursion limit exceeded");
  }

  J array() {
    enter();
    ++i_;
    J out = J::array();
    skip_ws();
    if (at_end()) fault_eof("EOF while parsing a list");
    // An empty array has to be recognised before the loop, because the loop begins by demanding a
    // value.
    if (peek() == ']') {
      ++i_;
      --depth_;
      return out;
    }
    for (;;) {
      out.push_back(value());
      skip_ws();
      if (at_end()) fault_eof("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        break;
      }
      if (peek() != ',') fault_here("expected `,` or `]`");
      ++i_;
      // Looks past the comma before looping so that "[1,]" is reported as a trailing comma at
      // column 4. Without this, value() would meet the bracket and say "expected value".
      skip_ws();
      if (at_end()) fault_eof("EOF while parsing a value");
      if (peek() == ']') fault_here("trailing comma");
    }
    --depth_;
    return out;
  }

  J object() {
    enter();
    ++i_;
    J out = J::object();
    // Hashing keeps duplicate detection linear for records, whose map is a vector.
    std::unordered_set<std::string> seen;
    skip_ws();
    if (at_end()) fault_eof("EOF while parsing an object");
    if (peek() == '}') {
      ++i_;
      --depth_;
      return out;
    }
    for (;;) {
      if (at_end()) fault_eof("EOF while parsing an object");
      if (peek() != '"') fault_here("key must be a string");
      ++i_;
      std::string key = string();
      // The set gets its own copy of the key, since the original is moved into the object below.
      const bool repeated = !seen.insert(key).second;
      // A repeat is tolerated only for Value with last_wins. A Record refuses it even with
      // last_wins, because the append below would leave two members of the same name.
      if (repeated && !(last_wins_ && !kOrdered)) {
        // The cursor is just past the key's closing quote, so i_ without the usual +1 places the
        // fault on that quote. In {"id":1,"id":2} this is column 12.
        throw ParseFault{fmt::format("duplicate field `{}`", key), i_};
      }
      skip_ws();
      if (at_end()) fault_eof("EOF while parsing an object");
      if (peek() != ':') fault_here("expected `:`");
      ++i_;
      if constexpr (kOrdered) {
        // The ordered map's own insert searches linearly; the key is known
        // to be new, so append directly.
        auto& members = out.template get_ref<typename J::object_t&>();
        members.Container::emplace_back(std::move(key), value());
      } else {
        // For a tolerated repeat, operator[] finds the existing member and the assignment replaces
        // its value.
        out[std::move(key)] = value();
      }
      skip_ws();
      if (at_end()) fault_eof("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        break;
      }
      if (peek() != ',') fault_here("expected `,` or `}`");
      ++i_;
      // Same look-ahead as in array(). It also brings the cursor to the next key, which the top of
      // the loop needs because it does not skip white space itself.
      skip_ws();
      if (at_end()) fault_eof("EOF while parsing a value");
      if (peek() == '}') fault_here("trailing comma");
    }
    --depth_;
    return out;
  }

  // After the opening quote; consumes through the closing quote.
  std::string string() {
    // Collects the decoded bytes, so the result is UTF-8 with every escape already resolved.
    std::string out;
    for (;;) {
      if (at_end()) fault_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        ++i_;
        // The cursor is past the backslash here; escape() consumes the rest and appends the
        // decoded character.
        escape(out);
        continue;
      }
      // Raw line breaks and tabs inside a string are refused as well; they have to be written as
      // escapes. Byte 0x7F is accepted.
      if (c < 0x20) fault_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      // A multi-byte character must be well-formed UTF-8.
      const std::string_view rest = s_.substr(i_, 4);
      // Finds the character's length by trying prefixes of 2, 3 and 4 bytes until one is valid
      // UTF-8. For E2 82 AC the two-byte prefix fails and the three-byte one passes, so n is 3. If
      // none passes, including when the text ends inside the character, n stays 0 and the fault
      // falls on the lead byte.
      std::size_t n = 0;
      for (std::size_t len = 2; len <= rest.size() && n == 0; ++len) {
        if (utf8::is_valid(rest.substr(0, len))) n = len;
      }
      if (n == 0) fault_here("invalid unicode code point");
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // Reads exactly four hex digits of either case and leaves the cursor after them. The result is
  // at most 0xFFFF, so a character above that needs two escapes.
  uint32_t hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fault_eof("EOF while parsing a string");
      const char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else fault_here("invalid escape");
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  // Called with the cursor just after the backslash. The simple escapes return from the switch,
  // and 'u' falls out of it to the code point handling below.
  void escape(std::string& out) {
    if (at_end()) fault_eof("EOF while parsing a string");
    const char c = peek();
    ++i_;
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default:
        // Steps back onto the unknown letter so that the fault names its column rather than the
        // next one.
        --i_;
        fault_here("invalid escape");
    }
    uint32_t cp = hex4();
    if (surrogates_ && cp >= 0xD800 && cp <= 0xDFFF) {
      // A high surrogate takes the escape after it only when that is its low
      // half; a surrogate left alone reads as U+FFFD.
      const uint32_t low = cp <= 0xDBFF ? scan::low_surrogate_escape(s_.data() + i_, s_.size() - i_) : 0;
      // A non-zero result is the low half found in the following escape, whose six bytes
      // (backslash, u, four digits) are then skipped. D83D with DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600.
      if (low != 0) {
        i_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        // Reached for a low surrogate on its own too. An escape that follows is not consumed, so
        // string() decodes it separately on its next turn.
        cp = 0xFFFD;
      }
      const char32_t c32 = cp;
      out += utf8::from_u32(std::u32string_view(&c32, 1));
      return;
    }
    // Strict mode from here on: a low half may not come first. hex4() has left the cursor after
    // the fourth digit, so i_ places the fault on that digit.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      throw ParseFault{"lone leading surrogate in hex escape", i_};
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at_end()) fault_eof("EOF while parsing a string");
      if (peek() != '\\') fault_here("unexpected end of hex escape");
      if (i_ + 1 >= s_.size()) fault_eof("EOF while parsing a string");
      if (s_[i_ + 1] != 'u') {
        ++i_;
        fault_here("unexpected end of hex escape");
      }
      i_ += 2;
      const uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw ParseFault{"lone leading surrogate in hex escape", i_};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    const char32_t c32 = cp;
    out += utf8::from_u32(std::u32string_view(&c32, 1));
  }

  // Checks the JSON grammar by hand first and converts afterwards, because from_chars accepts
  // forms that JSON forbids, such as leading zeros.
  J number() {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) fault_eof("EOF while parsing a value");
    if (peek() == '0') {
      ++i_;
      // "01" fails here at column 2; a single 0 may still be followed by a fraction or an
      // exponent.
      if (!at_end() && peek() >= '0' && peek() <= '9') fault_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      fault_here("invalid number");
    }
    // Spelling decides the type, not the value: "100" becomes an integer, while "100.0" and "1e2"
    // become floats.
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) fault_eof("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') fault_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) fault_eof("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') fault_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      // Negative integers are stored as signed and all others as unsigned, so the ranges are down
      // to -2^63 and up to 2^64-1. 18446744073709551616 is one too large and falls through to the
      // float conversion.
      if (negative) {
        int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return J(v);
      } else {
        uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return J(v);
      }
      // Integers beyond 64 bits are read as floats.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars reports too large and too small with the same code, so the text itself must tell
    // them apart: 1e400 has magnitude 401 and overflows, 1e-400 has -399 and reads as zero with
    // its sign kept.
    if (r.ec == std::errc::result_out_of_range) {
      // Either too large (an error, or an infinity when lenient) or too small (reads as zero).
      if (detail::magnitude_exponent(first, last) <= 0) {
        d = negative ? -0.0 : 0.0;
      } else if (lenient_ || wide_) {
        d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      } else {
        throw ParseFault{"number out of range", i_};
      }
    }
    return J(d);
  }

  std::string_view s_;
  std::size_t max_depth_;
  // Has no effect when J is Record; see the repeat check in object().
  bool last_wins_ = false;
  bool lenient_ = false;
  bool surrogates_ = false;
  bool wide_ = false;
  // Number of containers currently open, compared with max_depth_ in enter().
  std::size_t depth_ = 0;
  // Index of the next unread byte; equal to the size of the text once everything is consumed.
  std::size_t i_ = 0;
};

SdkError positioned(std::string_view text, const ParseFault& f) {
  const std::size_t upto = std::min(f.consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < upto; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return SdkError::Serialization(
      fmt::format("{} at line {} column {}", f.what, line, upto - line_start));
}

// Shared by the parse functions that take no ReadOptions. J selects both the parser instantiation
// for oversized texts and the Document conversion for the rest.
template <class J>
Result<J> parse_as(std::string_view text, std::size_t max_depth, bool last_wins = false) {
  if (text.size() > Document::kMaxText) {
    // Past what the fast reader's 32-bit spans can address: the exact reader alone.
    try {
      return Parser<J>(text, max_depth, last_wins).run();
    } catch (const ParseFault& f) {
      return fail(positioned(text, f));
    }
  }
  Document doc;
  if (auto st = doc.read(text, max_depth, last_wins); !st) return fail(std::move(st.error()));
  if constexpr (std::is_same_v<J, Record>) {
    return doc.root().to_record();
  } else {
    return doc.root().to_value();
  }
}

}  // namespace

// Plain bytes are copied in runs between escapes instead of one at a time. For a"b the quote at
// index 1 flushes "a", sets run to 2 and appends the escape, and the final append adds "b". Bytes
// from 0x80 up pass through unescaped.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The repaired copy is made only for invalid input. It must live as long as the function,
  // because s is pointed at it.
  const std::string fixed = utf8::is_valid(s) ? std::string() : utf8::decode_lossy(s);
  if (!fixed.empty()) s = fixed;
  std::size_t run = 0;  // start of the plain bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies what follows the last escape, or the whole string if there was none.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the buffer grow.
  out.reserve(text.size() + 2);
  write_string(out, text);
  return out;
}

namespace {

// A negative indent means compact output, so write_value() can call this unconditionally.
void newline(std::string& out, int indent, int level) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// Appends v to out, recursing with level + 1 for members. It sets no depth limit of its own, so
// the stack used follows the nesting of the value.
template <class J>
void write_value(std::string& out, const J& v, int indent, int level) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.template get<uint64_t>());
      return;
    case value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no token for NaN or the infinities, so such a float does not survive a round
      // trip: it reads back as null.
      out += std::isfinite(d) ? numfmt::repr(d) : "null";
      return;
    }
    case value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    // Bytes are written as an array of numbers, for example [1,255], and stay on one line even in
    // the indented form.
    case value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += fmt::format("{}", static_cast<unsigned>(b));
      }
      out.push_back(']');
      return;
    }
    case value_t::array: {
      // Keeps an empty array as [] in the indented form too; the general path would put a line
      // break between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, level + 1);
        write_value(out, item, indent, level + 1);
      }
      // The closing bracket goes back to the container's own level, one step left of its items.
      newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Members come out in the container's own order: sorted by key for Value, by insertion for
      // Record. Nothing is sorted here.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, level + 1);
        write_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, level + 1);
      }
      newline(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

template <class J>
std::string write_as(const J& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}

}  // namespace

namespace detail {

// The parsed value is discarded; the run matters for the fault it throws. The options must match
// those of the refused read, or a different fault, or none, would be found.
SdkError exact_error(std::string_view text, const ReadOptions& options) {
  try {
    Parser<Value>(text, options).run();
  } catch (const ParseFault& f) {
    return positioned(text, f);
  }
  return SdkError::Serialization("unreadable JSON text");
}

Result<Value> exact_parse(std::string_view text, const ReadOptions& options) {
  try {
    return Parser<Value>(text, options).run();
  } catch (const ParseFault& f) {
    return fail(positioned(text, f));
  }
}

// Decimal exponent of the first significant digit (coarse: only its sign matters).
long magnitude_exponent(const char* first, const char* last) {
  // Digits before the point are counted from the first non-zero one, and zeros after the point
  // until the first non-zero digit. A minus sign matches no branch and is skipped.
  long int_digits = 0;
  long leading_frac_zeros = 0;
  bool seen_nonzero = false;
  bool in_frac = false;
  long exponent = 0;
  for (const char* p = first; p != last; ++p) {
    if (*p == '.') {
      in_frac = true;
    } else if (*p == 'e' || *p == 'E') {
      const char* q = p + 1;
      bool neg = false;
      // Reads the byte after the 'e' without comparing it with last. The text must therefore be a
      // complete JSON number, which number() has checked before calling.
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      for (; q != last; ++q) {
        // Further digits are ignored once the value reaches 100000000, so it stays below 10^9 and
        // cannot overflow a 32-bit long.
        if (exponent < 100000000) exponent = exponent * 10 + (*q - '0');
      }
      if (neg) exponent = -exponent;
      break;
    } else if (*p >= '0' && *p <= '9') {
      if (*p != '0') seen_nonzero = true;
      if (!in_frac && seen_nonzero) ++int_digits;
      if (in_frac && !seen_nonzero) ++leading_frac_zeros;
    }
  }
  // "0.001e5" gives -2 + 5 = 3, and "123.4" gives 3.
  return (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
}


}  // namespace detail

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  return parse_as<Value>(text, max_depth);
}

Result<Value> parse_last_wins(std::string_view text, std::size_t max_depth) {
  return parse_as<Value>(text, max_depth, true);
}

// Oversized texts go straight to the exact reader, as in parse_as(), but with all the options
// passed on.
Result<Value> parse(std::string_view text, const ReadOptions& options) {
  if (text.size() > Document::kMaxText) return detail::exact_parse(text, options);
  Document doc;
  if (auto st = doc.read(text, options); !st) return fail(std::move(st.error()));
  return doc.root().to_value();
}

// consumed counts the offending byte, as in ParseFault; a count past the end is clamped by
// positioned().
SdkError fault_at(std::string_view text, std::size_t consumed, std::string_view what) {
  return positioned(text, ParseFault{std::string(what), consumed});
}

Result<Record> parse_ordered(std::string_view text, std::size_t max_depth) {
  return parse_as<Record>(text, max_depth);
}

// An indent of -1 selects the compact form, and 2 the indented one.
std::string write(const Value& v) { return write_as(v, -1); }
void write_to(std::string& out, const Value& v) { write_value(out, v, -1, 0); }
std::string write(const Record& v) { return write_as(v, -1); }
std::string write_pretty(const Value& v) { return write_as(v, 2); }
std::string write_pretty(const Record& v) { return write_as(v, 2); }

Value f32(float x) {
  if (!std::isfinite(x)) return Value(nullptr);
  // The double nearest to the float's shortest decimal form: written back,
  // it shows those same digits.
  const numfmt::Decimal d = numfmt::shortest_f32(x);
  const std::string text = fmt::format("{}{}e{}", d.negative ? "-" : "", d.digits,
                                       d.point - static_cast<int>(d.digits.size()));
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return Value(out);
}

// Signed and unsigned integers share one name, and binary counts as a sequence, in line with how
// write_value() prints it.
std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    case Value::value_t::number_float:
      return "floating point";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  return "null";
}

// f32() yields either null or a double, so the two cases are copied directly, without the text
// round trip of to_record().
Record f32_record(float x) {
  Value v = f32(x);
  if (v.is_null()) return Record(nullptr);
  return Record(v.get<double>());
}

Record to_record(const Value& v) {
  // Through text: the two value types keep their members in different
  // containers, and the round trip keeps the sorted order of the free value.
  auto r = parse_ordered(write(v));
  // The read error is dropped: if parse_ordered() refuses the text, for example for nesting beyond
  // kMaxDepth, the caller gets a null record.
  return r ? std::move(*r) : Record(nullptr);
}

}  // namespace kavro::json
