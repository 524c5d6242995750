// The fast reader: one pass, no positions, no tree.
//
// Strings are scanned sixteen bytes at a time (scan::skip_plain) for the
// bytes that end a plain run (quote, backslash, control character) or start
// a multi-byte character, which is checked right there; a run of ASCII costs
// one load and a few vector operations per sixteen bytes. Only strings need
// the UTF-8 check: outside them any byte over 0x7F is a syntax error anyway.
//
// Repeated keys are found by comparing a new key with the object's earlier
// ones: linearly while the object is small, through a hash set past that, so a
// large object stays linear.
#include "json/document.h"

#include <charconv>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "json/exact_reader.h"
#include "json/scan.h"
#include "json/write_sorted.h"
#include "util/numfmt.h"
#include "util/utf8.h"

namespace kavro::json {

using Kind = Document::Kind;
using Token = Document::Token;

namespace {

// Thrown inside the tokenizer only; read() turns it into the exact error.
struct Refused {};

using scan::hex_value;
using scan::unescape_into;
using scan::utf8_len;

constexpr std::size_t kLinearKeys = 24;

}  // namespace

class Tokenizer {
 public:
  Tokenizer(std::string_view text, const ReadOptions& options, Document& doc)
      : p_(text.data()),
        n_(text.size()),
        max_depth_(options.max_depth),
        last_wins_(options.last_wins),
        check_keys_(!options.last_wins || options.drop_replaced),
        lenient_(options.python_leniency),
        surrogates_(options.python_leniency || options.lone_surrogates),
        wide_(options.wide_numbers),
        out_(doc.tokens_),
        keys_(doc.keys_),
        decoded_keys_(doc.decoded_keys_) {
    keys_.clear();
    decoded_keys_.clear();
  }

  void run() {
    value();
    skip_ws();
    if (i_ != n_) throw Refused{};
  }
  // A repeated key was met (only where last_wins lets it stand).
  bool replaced() const { return replaced_; }

 private:
  // Compact texts have no white space between tokens: one compare settles
  // the common case. Python's json.dumps puts one space after each comma
  // and colon: a second compare settles that.
  [[gnu::always_inline]] void skip_ws() {
    if (i_ < n_ && static_cast<unsigned char>(p_[i_]) > ' ') return;
    if (i_ + 1 < n_ && p_[i_] == ' ' && static_cast<unsigned char>(p_[i_ + 1]) > ' ') {
      ++i_;
      return;
    }
    while (i_ < n_) {
      const char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++i_;
    }
  }
  [[gnu::always_inline]] char peek_after_ws() {
    skip_ws();
    if (i_ >= n_) throw Refused{};
    return p_[i_];
  }

  // Tokens are written into the document's store, which keeps its size from
  // read to read and only ever grows.
  [[gnu::always_inline]] Token& push(Kind k) {
    if (count_ == out_.size()) [[unlikely]] grow();
    Token& t = out_[count_++];
    t.kind = k;
    t.escaped = false;
    t.end = 0;
    // Zeroed as two 32-bit halves: a 64-bit integer store may alias the
    // reader's position and would have it reloaded after every token.
    t.s.off = 0;
    t.s.len = 0;
    return t;
  }

  // Numbers keep where their text starts (in `end`, which only containers
  // use otherwise), so a reader that needs the exact digits can find them.
  // The lenient words (NaN, Infinity) point past themselves: no digits.
  [[gnu::always_inline]] Token& push_number(std::size_t start, Kind k) {
    Token& t = push(k);
    t.end = static_cast<uint32_t>(start);
    return t;
  }

  [[gnu::noinline]] void grow() { out_.resize(std::max<std::size_t>(64, out_.size() * 2)); }

  // Inline in the container loops: a call per value costs about as much as
  // reading a short one.
  [[gnu::always_inline]] void value() {
    switch (peek_after_ws()) {
      case '{': object(); return;
      case '[': array(); return;
      case '"':
        string_token();
        return;
      case 't': word("true", 4); push(Kind::True); return;
      case 'f': word("false", 5); push(Kind::False); return;
      case 'n': word("null", 4); push(Kind::Null); return;
      case 'N':
        // The words only the lenient reader takes, whatever else a reader allows.
        if (!lenient_) throw Refused{};
        word("NaN", 3);
        push_number(i_, Kind::Float).d = std::numeric_limits<double>::quiet_NaN();
        return;
      case 'I':
        if (!lenient_) throw Refused{};
        word("Infinity", 8);
        push_number(i_, Kind::Float).d = std::numeric_limits<double>::infinity();
        return;
      default: number(); return;
    }
  }

  void word(const char* w, std::size_t len) {
    if (n_ - i_ < len || std::memcmp(p_ + i_, w, len) != 0) throw Refused{};
    i_ += len;
  }

  void enter() {
    if (++depth_ > max_depth_) throw Refused{};
  }

  [[gnu::noinline]] void array() {
    enter();
    ++i_;
    const std::size_t at = count_;
    push(Kind::Array);
    if (peek_after_ws() == ']') {
      ++i_;
    } else {
      for (;;) {
        value();
        const char c = peek_after_ws();
        ++i_;
        if (c == ']') break;
        if (c != ',') throw Refused{};
      }
    }
    out_[at].end = static_cast<uint32_t>(count_);
    --depth_;
  }

  [[gnu::noinline]] void object() {
    enter();
    ++i_;
    const std::size_t at = count_;
    push(Kind::Object);
    const std::size_t keys_base = keys_.size();
    std::optional<std::unordered_set<std::string_view>> many;  // made past kLinearKeys members
    if (peek_after_ws() == '}') {
      ++i_;
    } else {
      for (;;) {
        if (peek_after_ws() != '"') throw Refused{};
        const Token& t = string_token();
        if (check_keys_) check_new_key(t.s.off, t.s.len, t.escaped, keys_base, many);
        if (peek_after_ws() != ':') throw Refused{};
        ++i_;
        value();
        const char c = peek_after_ws();
        ++i_;
        if (c == '}') break;
        if (c != ',') throw Refused{};
      }
    }
    keys_.resize(keys_base);
    out_[at].end = static_cast<uint32_t>(count_);
    --depth_;
  }

  // Length and first seven bytes of a key: different signatures, different
  // keys. A key inside the text is read with one load (the text goes on past
  // it); a decoded key byte by byte, to the same value.
  uint64_t signature(std::string_view key) const {
    const std::size_t n = std::min<std::size_t>(key.size(), 7);
    uint64_t w = 0;
    if (std::endian::native == std::endian::little && key.data() >= p_ && key.data() + 8 <= p_ + n_) {
      std::memcpy(&w, key.data(), 8);
      w &= n == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * n);
    } else {
      for (std::size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
    }
    return w ^ (static_cast<uint64_t>(key.size()) << 56);
  }

  // A key without escapes in a small object, the common case, is compared
  // right here.
  [[gnu::always_inline]] void check_new_key(uint32_t off, uint32_t len, bool escaped, std::size_t base,
                                            std::optional<std::unordered_set<std::string_view>>& many) {
    if (escaped || keys_.size() - base >= kLinearKeys) {
      check_new_key_slow(off, len, escaped, base, many);
      return;
    }
    const std::string_view key(p_ + off, len);
    const uint64_t sig = signature(key);
    for (std::size_t k = base; k < keys_.size(); ++k) {
      if (keys_[k].sig == sig && keys_[k].text == key) return repeated();
    }
    // Field by field: a Key built on the stack and copied in waits for its
    // own stores to land before it can be loaded whole.
    Document::Key& added = keys_.emplace_back();
    added.sig = sig;
    added.text = key;
  }

  [[gnu::noinline]] void check_new_key_slow(uint32_t off, uint32_t len, bool escaped, std::size_t base,
                                            std::optional<std::unordered_set<std::string_view>>& many) {
    std::string_view key(p_ + off, len);
    if (escaped) {
      std::string& decoded = decoded_keys_.emplace_back();
      unescape_into(key, decoded);
      key = decoded;
    }
    const uint64_t sig = signature(key);
    const std::size_t count = keys_.size() - base;
    if (count < kLinearKeys) {
      for (std::size_t k = base; k < keys_.size(); ++k) {
        if (keys_[k].sig == sig && keys_[k].text == key) return repeated();
      }
    } else {
      if (!many) {
        many.emplace();
        for (std::size_t k = base; k < keys_.size(); ++k) many->insert(keys_[k].text);
      }
      if (!many->insert(key).second) return repeated();
    }
    keys_.push_back({sig, key});
  }

  void repeated() {
    if (!last_wins_) throw Refused{};
    replaced_ = true;
  }

  // At the opening quote: a String token for the text through the closing quote.
  [[gnu::always_inline]] const Token& string_token() {
    ++i_;
    const std::size_t start = i_;
    const bool escaped = !short_plain_string() && string();
    Token& t = push(Kind::String);
    t.escaped = escaped;
    t.s.off = static_cast<uint32_t>(start);
    t.s.len = static_cast<uint32_t>(i_ - 1 - start);
    return t;
  }

  // After the opening quote: consumes a string whose closing quote comes
  // within sixteen bytes with no other byte that ends a plain run before it
  // (most keys and short values), or nothing. The quote is found in the
  // masks, without loading the byte it is in.
  [[gnu::always_inline]] bool short_plain_string() {
#if defined(__SSE2__)
    if (i_ + 16 > n_) return false;
    unsigned quotes, others;
    scan::stop_masks16(p_ + i_, false, quotes, others);
    const unsigned before_others = others == 0 ? ~0u : (others & (0u - others)) - 1;
    if ((quotes & before_others) == 0) return false;
    i_ += static_cast<std::size_t>(__builtin_ctz(quotes)) + 1;
    return true;
#else
    return false;
#endif
  }

  // After the opening quote; consumes through the closing quote. Whether the
  // text holds escapes.
  [[gnu::noinline]] bool string() {
    // The position lives in a register while scanning; i_ is written back
    // around the calls that use it.
    const char* const p = p_;
    const std::size_t n = n_;
    std::size_t i = i_;
    bool escaped = false;
    for (;;) {
      i = scan::skip_plain(p, i, n);
      if (i >= n) throw Refused{};
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"') {
        i_ = i + 1;
        return escaped;
      }
      if (c == '\\') {
        escaped = true;
        i_ = i;
        escape();
        i = i_;
      } else if (c < 0x20) {
        throw Refused{};
      } else {
        const std::size_t len = utf8_len(reinterpret_cast<const unsigned char*>(p + i), n - i);
        if (len == 0) throw Refused{};
        i += len;
      }
    }
  }

  uint32_t hex4() {
    if (n_ - i_ < 4) throw Refused{};
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_value(p_[i_ + static_cast<std::size_t>(k)]);
      if (d < 0) throw Refused{};
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i_ += 4;
    return v;
  }

  // At the backslash.
  void escape() {
    if (n_ - i_ < 2) throw Refused{};
    const char c = p_[i_ + 1];
    i_ += 2;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return;
      case 'u': break;
      default: throw Refused{};
    }
    const uint32_t cp = hex4();
    if (surrogates_) {
      // A high surrogate takes the escape after it only when that is its low
      // half; anything else leaves it alone (read as U+FFFD).
      if (cp >= 0xD800 && cp <= 0xDBFF && scan::low_surrogate_escape(p_ + i_, n_ - i_) != 0) i_ += 6;
      return;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw Refused{};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (n_ - i_ < 2 || p_[i_] != '\\' || p_[i_ + 1] != 'u') throw Refused{};
      i_ += 2;
      const uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw Refused{};
    }
  }

  bool digit_here() const { return i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9'; }

  void number() {
    const std::size_t start = i_;
    const bool negative = p_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) throw Refused{};
    if (negative && lenient_ && p_[i_] == 'I') {
      word("Infinity", 8);
      push_number(i_, Kind::Float).d = -std::numeric_limits<double>::infinity();
      return;
    }
    // The integer part's value, exact while it has at most 18 digits (no
    // overflow of either sign): most numbers need no library call.
    uint64_t whole = 0;
    const std::size_t digits_from = i_;
    if (p_[i_] == '0') {
      ++i_;
      if (digit_here()) throw Refused{};
    } else if (p_[i_] >= '1' && p_[i_] <= '9') {
      while (digit_here()) whole = whole * 10 + static_cast<uint64_t>(p_[i_++] - '0');
    } else {
      throw Refused{};
    }
    const bool whole_exact = i_ - digits_from <= 18;
    bool is_float = false;
    // A fraction's digits join the integer part's (exact while there are at
    // most 15 in all; the value is only read then).
    uint64_t digits = whole;
    std::size_t fraction_digits = 0;
    if (i_ < n_ && p_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digit_here()) throw Refused{};
      const std::size_t fraction_from = i_;
      while (digit_here()) digits = digits * 10 + static_cast<uint64_t>(p_[i_++] - '0');
      fraction_digits = i_ - fraction_from;
    }
    // A decimal of at most 15 digits without an exponent ("282.5", "0.25"):
    // its digits and the power of ten are exact doubles, so one division
    // rounds to the nearest double, as from_chars does, without the call.
    if (is_float && fraction_digits + (i_ - fraction_digits - 1 - digits_from) <= 15 &&
        !(i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E'))) {
      static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      const double d = static_cast<double>(digits) / kPowers[fraction_digits];
      push_number(start, Kind::Float).d = negative ? -d : d;
      return;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!digit_here()) throw Refused{};
      while (digit_here()) ++i_;
    }
    const char* first = p_ + start;
    const char* last = p_ + i_;
    if (!is_float && whole_exact) {
      if (negative) {
        push_number(start, Kind::Int).i = -static_cast<int64_t>(whole);
      } else {
        push_number(start, Kind::Uint).u = whole;
      }
      return;
    }
    if (!is_float) {
      if (negative) {
        int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          push_number(start, Kind::Int).i = v;
          return;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          push_number(start, Kind::Uint).u = v;
          return;
        }
      }
      // Integers beyond 64 bits are read as floats.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (detail::magnitude_exponent(first, last) > 0) {
        if (!lenient_ && !wide_) throw Refused{};
        d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      } else {
        d = negative ? -0.0 : 0.0;
      }
    }
    push_number(start, Kind::Float).d = d;
  }

  const char* p_;
  std::size_t n_;
  std::size_t max_depth_;
  bool last_wins_;
  bool check_keys_;  // repeated keys are looked for: refused, or noted to be dropped
  bool replaced_ = false;
  bool lenient_;
  bool surrogates_;
  bool wide_;
  std::vector<Token>& out_;
  std::size_t count_ = 0;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::vector<Document::Key>& keys_;
  std::deque<std::string>& decoded_keys_;
};

Status Document::read(std::string_view text, std::size_t max_depth, bool last_wins) {
  return read(text, ReadOptions{max_depth, last_wins, false});
}

Status Document::read(std::string_view text, const ReadOptions& options) {
  text_ = text;
  last_wins_ = options.last_wins;
  if (text.size() <= kMaxText) {
    try {
      Tokenizer tokenizer(text, options, *this);
      tokenizer.run();
      if (tokenizer.replaced()) drop_replaced_members();
      return {};
    } catch (const Refused&) {
    }
    tokens_.clear();
    return fail(detail::exact_error(text, options));
  }
  auto exact = detail::exact_parse(text, options);
  return fail(exact ? SdkError::Serialization("JSON text too long") : std::move(exact.error()));
}

void Document::drop_replaced_members() {
  const auto count = static_cast<std::size_t>(tokens_[0].end);  // only objects repeat keys: the root is one
  // +1 where a left-out member begins, -1 one past its end.
  std::vector<int32_t> marks(count + 1, 0);
  std::unordered_map<std::string_view, uint32_t> last;  // name -> the key token of its latest member
  std::deque<std::string> decoded;
  for (uint32_t i = 0; i < count; ++i) {
    if (tokens_[i].kind != Kind::Object) continue;
    last.clear();
    decoded.clear();
    const Node object(this, i);
    for (uint32_t k = i + 1; k < tokens_[i].end; k = object.next(k + 1)) {
      const Token& t = tokens_[k];
      std::string_view name = text_.substr(t.s.off, t.s.len);
      if (t.escaped) {
        unescape_into(name, decoded.emplace_back());
        name = decoded.back();
      }
      auto [it, fresh] = last.try_emplace(name, k);
      if (fresh) continue;
      ++marks[it->second];
      --marks[object.next(it->second + 1)];
      it->second = k;
    }
  }
  // before[j]: tokens left out ahead of token j (count + 1 entries, for the ends).
  std::vector<uint32_t> before(count + 1, 0);
  int32_t inside = 0;
  for (std::size_t j = 0; j < count; ++j) {
    inside += marks[j];
    before[j + 1] = before[j] + (inside > 0 ? 1 : 0);
  }
  std::size_t out = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (before[j + 1] != before[j]) continue;
    Token t = tokens_[j];
    if (t.kind == Kind::Array || t.kind == Kind::Object) t.end -= before[t.end];
    tokens_[out++] = t;
  }
}

namespace {

// Builds a Document's tokens from a free value, in the order the writer
// writes it (object members sorted by key), with the reader's depth count.
class ValueTokens {
 public:
  ValueTokens(std::vector<Document::Token>& out, std::string& storage, std::size_t max_depth)
      : out_(out), storage_(storage), max_depth_(max_depth) {}

  bool value(const Value& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null:
      case value_t::discarded:
        push(Document::Kind::Null);
        return true;
      case value_t::binary:  // never made from JSON or Python: left to the writer and reader
        return false;
      case value_t::boolean:
        push(v.get<bool>() ? Document::Kind::True : Document::Kind::False);
        return true;
      case value_t::number_integer: {
        const int64_t i = v.get<int64_t>();
        if (i >= 0) {
          number(Document::Kind::Uint, std::to_string(i)).u = static_cast<uint64_t>(i);
        } else {
          number(Document::Kind::Int, std::to_string(i)).i = i;
        }
        return true;
      }
      case value_t::number_unsigned: {
        const uint64_t u = v.get<uint64_t>();
        number(Document::Kind::Uint, std::to_string(u)).u = u;
        return true;
      }
      case value_t::number_float: {
        // The writer writes a non-finite float as null.
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
          push(Document::Kind::Null);
        } else {
          number(Document::Kind::Float, numfmt::repr(d)).d = d;
        }
        return true;
      }
      case value_t::string:
        return string(v.get_ref<const std::string&>());
      case value_t::array: {
        if (++depth_ > max_depth_) return false;
        const std::size_t at = push(Document::Kind::Array);
        for (const auto& item : v) {
          if (!value(item)) return false;
        }
        return close(at);
      }
      case value_t::object: {
        if (++depth_ > max_depth_) return false;
        const std::size_t at = push(Document::Kind::Object);
        for (const auto& [key, item] : v.items()) {
          if (!string(key) || !value(item)) return false;
        }
        return close(at);
      }
    }
    return false;
  }

 private:
  std::size_t push(Document::Kind kind) {
    Document::Token t{};
    t.kind = kind;
    out_.push_back(t);
    return out_.size() - 1;
  }
  bool close(std::size_t at) {
    --depth_;
    if (out_.size() > Document::kMaxText) return false;
    out_[at].end = static_cast<uint32_t>(out_.size());
    return true;
  }
  // The number's text (as the writer writes it) goes into the storage, ended
  // by a byte no number holds, so that number_text() finds its end.
  Document::Token& number(Document::Kind kind, const std::string& text) {
    Document::Token& t = out_[push(kind)];
    t.end = static_cast<uint32_t>(std::min<std::size_t>(storage_.size(), Document::kMaxText));
    storage_ += text;
    storage_.push_back(',');
    return t;
  }
  // Strings hold their decoded bytes (no escapes); text UTF-8 cannot hold is
  // replaced as the writer replaces it.
  bool string(const std::string& s) {
    const std::string fixed = utf8::is_valid(s) ? std::string() : utf8::decode_lossy(s);
    const std::string_view text = fixed.empty() ? std::string_view(s) : std::string_view(fixed);
    if (storage_.size() + text.size() > Document::kMaxText) return false;
    Document::Token& t = out_[push(Document::Kind::String)];
    t.escaped = false;
    t.s.off = static_cast<uint32_t>(storage_.size());
    t.s.len = static_cast<uint32_t>(text.size());
    storage_ += text;
    return true;
  }

  std::vector<Document::Token>& out_;
  std::string& storage_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace

bool Document::assign(const Value& v, std::string& storage, std::size_t max_depth) {
  storage.clear();
  tokens_.clear();
  last_wins_ = false;
  ValueTokens build(tokens_, storage, max_depth);
  const bool ok = build.value(v) && storage.size() <= kMaxText;
  if (!ok) tokens_.clear();
  text_ = storage;
  return ok;
}

Document::Builder::Builder(Document& doc, std::string& storage) : doc_(doc), storage_(storage) {
  storage_.clear();
  doc_.last_wins_ = false;
  doc_.text_ = {};
  // Room for a small value at once: growing from nothing takes a handful of copies.
  if (doc_.tokens_.size() < 64) doc_.tokens_.resize(64);
  storage_.reserve(512);
}

void Document::Builder::grow() { doc_.tokens_.resize(doc_.tokens_.size() * 2); }

bool Document::Builder::finish() {
  if (too_large_ || !open_.empty() || count_ == 0 || storage_.size() > kMaxText) {
    doc_.tokens_.clear();
    return false;
  }
  doc_.text_ = storage_;
  return true;
}

void write_to(std::string& out, Node v) {
  switch (v.kind()) {
    case Node::Kind::Null: out += "null"; return;
    case Node::Kind::False: out += "false"; return;
    case Node::Kind::True: out += "true"; return;
    case Node::Kind::Int:
    case Node::Kind::Uint:
    case Node::Kind::Float: {
      const std::string_view text = v.number_text();
      // The lenient reader's NaN and infinities have no text: null, as the writer writes them.
      out += text.empty() ? std::string_view("null") : text;
      return;
    }
    case Node::Kind::String:
      if (!v.has_escapes()) {
        write_string(out, v.raw());
      } else {
        write_string(out, v.str());
      }
      return;
    case Node::Kind::Array: {
      out += '[';
      bool first = true;
      v.for_each_element([&](Node item) {
        if (!first) out += ',';
        first = false;
        write_to(out, item);
      });
      out += ']';
      return;
    }
    case Node::Kind::Object: {
      out += '{';
      bool first = true;
      v.for_each_member([&](Node key, Node value) {
        if (!first) out += ',';
        first = false;
        write_to(out, key);
        out += ':';
        write_to(out, value);
      });
      out += '}';
      return;
    }
  }
}

double Node::get_double() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(tok().i);
    case Kind::Uint: return static_cast<double>(tok().u);
    default: return tok().d;
  }
}

std::string_view Node::number_text() const {
  const std::string_view text = doc_->text_;
  std::size_t i = tok().end;
  const std::size_t from = i;
  auto part_of_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  while (i < text.size() && part_of_number(text[i])) ++i;
  return text.substr(from, i - from);
}

void Node::str_into(std::string& out) const {
  if (!tok().escaped) {
    out.append(raw());
  } else {
    unescape_into(raw(), out);
  }
}

std::string Node::str() const {
  if (!tok().escaped) return std::string(raw());
  std::string out;
  unescape_into(raw(), out);
  return out;
}

std::optional<Node> Node::find(std::string_view key) const {
  if (kind() != Kind::Object) return std::nullopt;
  std::optional<Node> found;
  std::string decoded;
  for (uint32_t j = i_ + 1; j < tok().end;) {
    const Token& k = doc_->tokens_[j];
    bool match;
    if (!k.escaped) {
      match = doc_->text_.substr(k.s.off, k.s.len) == key;
    } else {
      decoded.clear();
      unescape_into(doc_->text_.substr(k.s.off, k.s.len), decoded);
      match = decoded == key;
    }
    if (match) {
      found = Node(doc_, j + 1);
      if (!doc_->last_wins_) return found;
    }
    j = next(j + 1);
  }
  return found;
}

void Node::find_many(std::span<const std::string_view> keys, std::span<std::optional<Node>> out) const {
  for (auto& o : out) o.reset();
  if (kind() != Kind::Object) return;
  std::string decoded;
  for (uint32_t j = i_ + 1; j < tok().end;) {
    const Token& k = doc_->tokens_[j];
    std::string_view name = doc_->text_.substr(k.s.off, k.s.len);
    if (k.escaped) {
      decoded.clear();
      unescape_into(name, decoded);
      name = decoded;
    }
    for (std::size_t n = 0; n < keys.size(); ++n) {
      // Length and first byte first: most names differ there, and the full
      // compare is a library call.
      if (keys[n].size() == name.size() && (name.empty() || keys[n][0] == name[0]) && keys[n] == name) {
        if (!out[n] || doc_->last_wins_) out[n] = Node(doc_, j + 1);
        break;
      }
    }
    j = next(j + 1);
  }
}

std::optional<Node> Node::find_non_null(std::string_view key) const {
  auto n = find(key);
  if (n && n->is_null()) return std::nullopt;
  return n;
}

std::size_t Node::size() const {
  std::size_t count = 0;
  if (kind() == Kind::Array) {
    for_each_element([&](Node) { ++count; });
  } else if (kind() == Kind::Object) {
    for_each_member([&](Node, Node) { ++count; });
  }
  return count;
}

template <class J>
J Node::build() const {
  const Token& t = tok();
  switch (t.kind) {
    case Kind::Null: return J(nullptr);
    case Kind::False: return J(false);
    case Kind::True: return J(true);
    case Kind::Int: return J(t.i);
    case Kind::Uint: return J(t.u);
    case Kind::Float: return J(t.d);
    case Kind::String: return J(str());
    case Kind::Array: {
      J out = J::array();
      auto& items = out.template get_ref<typename J::array_t&>();
      for (uint32_t j = i_ + 1; j < t.end; j = next(j)) items.push_back(Node(doc_, j).build<J>());
      return out;
    }
    case Kind::Object: {
      J out = J::object();
      auto& members = out.template get_ref<typename J::object_t&>();
      for (uint32_t j = i_ + 1; j < t.end;) {
        const Node key(doc_, j);
        const Node value(doc_, j + 1);
        j = next(j + 1);
        if constexpr (std::is_same_v<J, Record>) {
          if (doc_->last_wins_) {
            out[key.str()] = value.build<J>();
          } else {
            // The keys are known to be distinct: append without the ordered
            // map's linear search.
            using Base = typename J::object_t::Container;
            static_cast<Base&>(members).emplace_back(key.str(), value.build<J>());
          }
        } else {
          members.insert_or_assign(key.str(), value.build<J>());
        }
      }
      return out;
    }
  }
  return J(nullptr);
}

Value Node::to_value() const { return build<Value>(); }

namespace {
// An integer too wide for 64 bits, which the reader holds as a double: its
// text has no fraction and no exponent, and only such a number passes 2^63.
bool wide_integer(Node v) {
  const std::string_view text = v.number_text();
  return !text.empty() && text.find_first_of(".eE") == std::string_view::npos && std::fabs(v.get_double()) >= 0x1p63;
}
}  // namespace

void write_sorted_to(std::string& out, Node v) {
  switch (v.kind()) {
    case Node::Kind::String:
      write_to(out, v);
      return;
    case Node::Kind::Float:
      if (wide_integer(v)) {
        write_to(out, v);  // its digits as written
        return;
      }
      write_to(out, v.to_value());
      return;
    case Node::Kind::Array: {
      out += '[';
      bool first = true;
      v.for_each_element([&](Node item) {
        if (!first) out += ',';
        first = false;
        write_sorted_to(out, item);
      });
      out += ']';
      return;
    }
    case Node::Kind::Object: {
      std::vector<std::pair<std::string, Node>> members;
      v.for_each_member([&](Node key, Node value) { members.emplace_back(key.str(), value); });
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k + 1 < members.size() && members[k + 1].first == members[k].first) continue;  // the last one counts
        if (!first) out += ',';
        first = false;
        write_string(out, members[k].first);
        out += ':';
        write_sorted_to(out, members[k].second);
      }
      out += '}';
      return;
    }
    default:
      write_to(out, v.to_value());
      return;
  }
}

std::string write_sorted(Node v) {
  std::string out;
  write_sorted_to(out, v);
  return out;
}
Record Node::to_record() const { return build<Record>(); }

std::string_view Node::type_name() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::False:
    case Kind::True: return "boolean";
    case Kind::Int:
    case Kind::Uint: return "integer";
    case Kind::Float: return "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

}  // namespace kavro::json

namespace kavro::json::scan {

void unescape_into(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t bs = raw.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, bs - i));
    const char c = raw[bs + 1];
    i = bs + 2;
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = hex4_at(raw.data() + i);
        i += 4;
        // A surrogate without its other half (let through by a lenient
        // reader only; the strict one refuses it) becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (const uint32_t low = low_surrogate_escape(raw.data() + i, raw.size() - i)) {
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        utf8::append(out, cp);
        break;
      }
      default: out.push_back(c);  // '"', '\\', '/'
    }
  }
}

}  // namespace kavro::json::scan
