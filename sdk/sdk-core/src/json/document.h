// json::Document: the toolkit's fast reader, one pass over the text into a
// flat list of tokens, and json::Node, a view of one value in it.
//
// The Document accepts exactly the texts json::parse accepts (same grammar,
// depth limit, repeated-key refusal, UTF-8 rule) and reads numbers the same
// way, but builds no tree: strings stay as spans of the text until a reader
// asks for them, so a record reader that wants three fields of a ten-field
// object pays for three. json::parse builds its Value from a Document.
//
// On a fault the Document keeps no tokens and reports the exact error text
// ("... at line L column C"): a second, exact reader walks the text again to
// name the fault, so the fast pass never has to track positions.
//
// A Document may be reused (read() replaces its contents and keeps its
// buffers). Nodes borrow the Document and the text it was read from; both
// must outlive them. Not thread-safe.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/json.h"

namespace kavro::json {

class Node;

class Document {
 public:
  enum class Kind : uint8_t { Null, False, True, Int, Uint, Float, String, Array, Object };

  // The longest text read() takes (its spans are 32-bit); json::parse reads
  // longer ones with the exact reader.
  static constexpr std::size_t kMaxText = 0xFFFFFFFFu;

  Document() = default;

  // Reads `text` as one JSON document. `last_wins`: a repeated key replaces
  // the earlier value instead of failing (as parse_last_wins). A text longer
  // than kMaxText is refused with its exact error, or "JSON text too long".
  Status read(std::string_view text, std::size_t max_depth = kMaxDepth, bool last_wins = false);
  Status read(std::string_view text, const ReadOptions& options);
  // Makes the Document hold `v` exactly as read() of its compact text
  // (json::write) would, without writing and reading that text: the strings
  // and number texts are copied into `storage` (cleared first), which must
  // outlive the nodes. False, with the Document empty, when `v` nests deeper
  // than `max_depth` or is too large for the spans: a caller that needs the
  // reader's exact error reads the written text instead.
  bool assign(const Value& v, std::string& storage, std::size_t max_depth = kMaxDepth);

  // Makes the Document hold a value given one piece at a time, in the order
  // the reader meets them (a container's members between its open and
  // close), for callers that walk a value of their own (a Python object)
  // without writing its text. Strings are decoded UTF-8 and number texts are
  // in the JSON grammar: the caller checks both. Strings and number texts go
  // into `storage` (cleared first), which must outlive the nodes; the
  // Document is usable once finish() returns true.
  struct Token;
  class Builder {
   public:
    Builder(Document& doc, std::string& storage);
    void null() { push(Kind::Null); }
    void boolean(bool b) { push(b ? Kind::True : Kind::False); }
    void integer(int64_t i);
    void unsigned_integer(uint64_t u);
    void floating(double d, std::string_view text);
    // An integer of any size, exactly as `digits` (JSON grammar) spell it;
    // `approx` is its nearest double.
    void big_integer(std::string_view digits, double approx) { floating(approx, digits); }
    void string(std::string_view utf8);
    // The index the next value's token takes: with repeat(), a caller that
    // meets again a leaf it gave (the same immutable object, say) gives it
    // without copying its bytes.
    std::size_t next_token() const { return count_; }
    // The string or number at `token` (given before, in this value) again:
    // the new token shares its text in storage.
    void repeat(std::size_t token);
    // False when the container would nest deeper than `max_depth`.
    bool open_array(std::size_t max_depth = kMaxDepth) { return open(Kind::Array, max_depth); }
    bool open_object(std::size_t max_depth = kMaxDepth) { return open(Kind::Object, max_depth); }
    void close();
    // False, with the Document empty, when the value is too large for the spans.
    bool finish();

   private:
    Token& push(Kind kind);
    void grow();
    void number(Token& t, std::string_view text);
    bool open(Kind kind, std::size_t max_depth);
    Document& doc_;
    std::string& storage_;
    // Tokens are written into the Document's store, which keeps its size
    // from use to use (as the reader's does): the first count_ are this value's.
    std::size_t count_ = 0;
    // The containers not yet closed, chained through their tokens: until
    // close() sets it, an open container's `end` holds the token of the
    // container it sits in (no stack to allocate for each value).
    struct OpenChain {
      std::size_t depth = 0;
      uint32_t innermost = 0;
      bool empty() const { return depth == 0; }
    } open_;
    bool too_large_ = false;
  };
  // Bytes the Document keeps for its tokens, for callers that keep one
  // across uses and do not want to keep a large one.
  std::size_t kept_bytes() const { return tokens_.capacity() * sizeof(Token); }
  // The top value; only after a successful read().
  Node root() const;
  // The node at `index` (a Node::index() of this Document's current read).
  Node at(uint32_t index) const;

  struct Token {
    Kind kind;
    bool escaped;  // strings: the span holds backslash escapes
    uint32_t end;  // containers: index one past the container's last token; numbers: offset of their text
    union {
      int64_t i;
      uint64_t u;
      double d;
      struct {
        uint32_t off;  // strings: span of the text between the quotes
        uint32_t len;
      } s;
    };
  };

 private:
  friend class Node;
  friend class Tokenizer;
  // Leaves out the members replaced by a later one of the same name
  // (ReadOptions::drop_replaced), moving the tokens after them down.
  void drop_replaced_members();
  std::string_view text_;
  std::vector<Token> tokens_;  // the tokens of the text, then unused ones kept for the next read
  bool last_wins_ = false;
  // The reader's scratch, kept between reads: keys of the open objects (with
  // a cheap signature to compare first) and decoded escaped keys.
  struct Key {
    uint64_t sig;
    std::string_view text;
  };
  std::vector<Key> keys_;
  std::deque<std::string> decoded_keys_;  // a deque: views of its strings stay valid as it grows
};

// The Builder's steps are inline: a caller walking a value of its own takes
// one per node, and a call each costs about as much as the step.
inline Document::Token& Document::Builder::push(Kind kind) {
  if (count_ == doc_.tokens_.size()) [[unlikely]] grow();
  Token& t = doc_.tokens_[count_++];
  t = Token{};
  t.kind = kind;
  return t;
}

inline void Document::Builder::number(Token& t, std::string_view text) {
  t.end = static_cast<uint32_t>(std::min<std::size_t>(storage_.size(), kMaxText));
  storage_ += text;
  storage_ += ',';  // a byte no number holds ends number_text()
}

inline void Document::Builder::integer(int64_t i) {
  if (i >= 0) {
    unsigned_integer(static_cast<uint64_t>(i));
    return;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  Token& t = push(Kind::Int);
  t.i = i;
  number(t, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

inline void Document::Builder::unsigned_integer(uint64_t u) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, u).ptr;
  Token& t = push(Kind::Uint);
  t.u = u;
  number(t, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

inline void Document::Builder::floating(double d, std::string_view text) {
  Token& t = push(Kind::Float);
  t.d = d;
  number(t, text);
}

inline void Document::Builder::string(std::string_view utf8) {
  Token& t = push(Kind::String);
  if (storage_.size() + utf8.size() > kMaxText) {
    too_large_ = true;
    return;
  }
  t.s.off = static_cast<uint32_t>(storage_.size());
  t.s.len = static_cast<uint32_t>(utf8.size());
  storage_ += utf8;
}

inline void Document::Builder::repeat(std::size_t token) {
  const Token copy = doc_.tokens_[token];  // push() may move the store
  push(copy.kind) = copy;
}

inline bool Document::Builder::open(Kind kind, std::size_t max_depth) {
  if (open_.depth >= max_depth) return false;
  const auto token = static_cast<uint32_t>(std::min<std::size_t>(count_, kMaxText));
  push(kind).end = open_.innermost;
  open_.innermost = token;
  ++open_.depth;
  return true;
}

inline void Document::Builder::close() {
  if (count_ > kMaxText) too_large_ = true;
  Token& t = doc_.tokens_[open_.innermost];
  open_.innermost = t.end;
  t.end = static_cast<uint32_t>(std::min<std::size_t>(count_, kMaxText));
  --open_.depth;
}

class Node;
// The compact JSON text of `v` appended to `out`: members in the Document's
// order, numbers as written, strings escaped as the writer escapes them.
void write_to(std::string& out, Node v);

// One value of a Document.
class Node {
 public:
  using Kind = Document::Kind;

  Kind kind() const { return tok().kind; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::True || kind() == Kind::False; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Float; }
  // A whole number that fits u64 (as Value::is_number_unsigned).
  bool is_uint() const { return kind() == Kind::Uint; }
  // A whole number that fits i64 and is negative (as Value's signed integer).
  bool is_int() const { return kind() == Kind::Int; }

  bool get_bool() const { return kind() == Kind::True; }
  int64_t get_int() const { return tok().i; }
  uint64_t get_uint() const { return tok().u; }
  double get_double() const;
  // Numbers: the number as written in the text ("1.50", "1e400",
  // "123456789012345678901234567890"), for readers that need it exactly;
  // empty for the lenient reader's NaN and Infinity.
  std::string_view number_text() const;

  // Strings: the decoded text. `raw()` is the text between the quotes, equal
  // to the decoded text when !has_escapes().
  std::string str() const;
  void str_into(std::string& out) const;
  std::string_view raw() const;
  bool has_escapes() const { return tok().escaped; }

  // Objects: the member named `key` (the last one when the document was read
  // with last_wins), or nothing; not an object gives nothing as well.
  std::optional<Node> find(std::string_view key) const;
  // Objects: the member named `key` unless it is absent or null.
  std::optional<Node> find_non_null(std::string_view key) const;
  // Objects: several members in one pass, out[k] = find(keys[k]). For record
  // readers, which look up a fixed set of fields.
  void find_many(std::span<const std::string_view> keys, std::span<std::optional<Node>> out) const;

  // Arrays: elements in order. Objects: calls f(key_node, value_node) in order.
  template <class F>
  void for_each_element(F&& f) const {
    for (uint32_t j = i_ + 1; j < tok().end; j = next(j)) f(Node(doc_, j));
  }
  template <class F>
  void for_each_member(F&& f) const {
    for (uint32_t j = i_ + 1; j < tok().end;) {
      const uint32_t v = j + 1;
      f(Node(doc_, j), Node(doc_, v));
      j = next(v);
    }
  }
  std::size_t size() const;

  // The node's position in its Document: equal for the same value, stable
  // while the Document is not read again; Document::at() gives the node back.
  uint32_t index() const { return i_; }

  // The value as a free value / record (the whole subtree materialised).
  Value to_value() const;
  Record to_record() const;

  // The names json::type_name uses ("null", "boolean", "integer", ...).
  std::string_view type_name() const;

 private:
  friend class Document;
  Node(const Document* doc, uint32_t i) : doc_(doc), i_(i) {}
  const Document::Token& tok() const { return doc_->tokens_[i_]; }
  uint32_t next(uint32_t j) const {
    const auto& t = doc_->tokens_[j];
    return (t.kind == Kind::Array || t.kind == Kind::Object) ? t.end : j + 1;
  }
  template <class J>
  J build() const;

  const Document* doc_;
  uint32_t i_;
};

inline Node Document::root() const { return Node(this, 0); }
inline std::string_view Node::raw() const {
  const Document::Token& t = tok();
  return std::string_view(doc_->text_.data() + t.s.off, t.s.len);
}
inline Node Document::at(uint32_t index) const { return Node(this, index); }

}  // namespace kavro::json
