// The fast reader's record view: what a record reader sees through json::Node
// must be what the tree json::parse builds holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/exact_reader.h"
#include "json/json.h"
#include "json/write_sorted.h"

namespace kavro::json {
namespace {

TEST(JsonDocumentTest, NodesAgreeWithTheTree) {
  const std::string text =
      R"({"s":"a\"b\u00e9\ud83d\ude00","\u0069d":"x","u":18446744073709551615,"i":-3,"f":1.5,)"
      R"("big":18446744073709551616,"t":true,"n":null,"arr":[1,[2],{}],"o":{"k":"v"},"plain":"\u00fc\u00df"})";
  Document doc;
  ASSERT_TRUE(doc.read(text).has_value());
  const Node root = doc.root();
  const Value tree = *parse(text);
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), tree.size());
  // Every member: same type name, same value once materialised.
  root.for_each_member([&](Node k, Node v) {
    const std::string key = k.str();
    ASSERT_TRUE(tree.contains(key)) << key;
    EXPECT_EQ(v.type_name(), type_name(tree[key])) << key;
    EXPECT_EQ(write(v.to_value()), write(tree[key])) << key;
  });
  // A key spelled with escapes is found by its decoded text.
  ASSERT_TRUE(root.find("id").has_value());
  EXPECT_EQ(root.find("id")->str(), "x");
  EXPECT_EQ(root.find("s")->str(), "a\"b\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(root.find("s")->has_escapes());
  EXPECT_TRUE(root.find("u")->is_uint());
  EXPECT_TRUE(root.find("i")->is_int());
  EXPECT_EQ(root.find("big")->type_name(), "floating point");
  EXPECT_FALSE(root.find("missing").has_value());
  EXPECT_FALSE(root.find_non_null("n").has_value());
  EXPECT_FALSE(root.find("arr")->find("x").has_value());  // not an object
  EXPECT_EQ(write(doc.root().to_record()), write(*parse_ordered(text)));
}

// The leniencies of Python's json module are an option: with it the fast and
// the exact reader take the same texts to the same values; without it both
// refuse them, as every reader that does not ask for them does.
TEST(JsonDocumentTest, PythonLeniencyIsAnOptionBothReadersShare) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string string_value;  // the string read (strings only)
  } strings[] = {
      {R"("a\ud83d")", "a" + fffd},                         // cut inside an emoji
      {R"("\ude00\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},  // a lone low half, then a pair
      {R"("\ud83d\u0041")", fffd + "A"},                    // a high half before another escape
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
  };
  ReadOptions lenient;
  lenient.python_leniency = true;
  // Lone surrogates alone, for peers that may cut a pair (and write no NaN).
  const ReadOptions surrogates_only{.lone_surrogates = true};
  for (const auto& c : strings) {
    for (const ReadOptions& options : {lenient, surrogates_only}) {
      auto fast = parse(c.text, options);
      auto exact = detail::exact_parse(c.text, options);
      ASSERT_TRUE(fast.has_value() && exact.has_value()) << c.text;
      EXPECT_EQ(fast->get<std::string>(), c.string_value) << c.text;
      EXPECT_EQ(exact->get<std::string>(), c.string_value) << c.text;
    }
    EXPECT_FALSE(parse(c.text).has_value()) << c.text;
  }
  const struct {
    const char* text;
    double value;  // NaN: any NaN
  } numbers[] = {
      {"NaN", NAN}, {"Infinity", INFINITY}, {"-Infinity", -INFINITY}, {" 1e400", INFINITY}, {"-1e400", -INFINITY},
  };
  for (const auto& c : numbers) {
    for (const auto& got : {parse(c.text, lenient), detail::exact_parse(c.text, lenient)}) {
      ASSERT_TRUE(got.has_value() && got->is_number_float()) << c.text;
      const double d = got->get<double>();
      EXPECT_TRUE(std::isnan(c.value) ? std::isnan(d) : d == c.value) << c.text;
    }
    EXPECT_FALSE(parse(c.text).has_value()) << c.text;
    EXPECT_FALSE(parse(c.text, surrogates_only).has_value()) << c.text;
  }
  // Still refused when lenient, each with the exact reader's words (a fast
  // reader that refused what the exact one takes would say "unreadable").
  for (const char* text : {"Nan", "-Inf", "infinity", "[NaN,]", R"("\ud83d\uZZZZ")", "+1"}) {
    auto got = parse(text, lenient);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_NE(got.error().message().find(" at line 1 column "), std::string::npos) << got.error().message();
  }
}

TEST(JsonDocumentTest, RepeatedKeysAndReuse) {
  Document doc;
  auto strict = doc.read(R"({"a":1,"\u0061":2})");
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "duplicate field `a` at line 1 column 15");
  // Past the small-object path, repeats are still found.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  many += "\"k57\":1}";
  auto big = doc.read(many);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "duplicate field `k57` at line 1 column " + std::to_string(many.size() - 3));

  // Many keys spelled with escapes (each decoded aside while the object is
  // read), the repeat only at the end.
  std::string escaped = "{";
  for (int i = 0; i < 40; ++i) escaped += "\"\\u0061" + std::to_string(i) + "\":0,";
  escaped += "\"a7\":1}";
  auto esc = doc.read(escaped);
  ASSERT_FALSE(esc.has_value());
  EXPECT_TRUE(esc.error().message().starts_with("duplicate field `a7` at line 1 column ")) << esc.error().message();

  ASSERT_TRUE(doc.read(R"({"a":1,"b":{"a":3},"a":2})", kMaxDepth, true).has_value());
  EXPECT_EQ(doc.root().find("a")->get_uint(), 2u);
  EXPECT_EQ(write(doc.root().to_value()), R"({"a":2,"b":{"a":3}})");
  // A refused read leaves no stale tokens behind; a later read starts afresh.
  ASSERT_FALSE(doc.read("[1,").has_value());
  ASSERT_TRUE(doc.read("[true]").has_value());
  EXPECT_EQ(write(doc.root().to_value()), "[true]");
}

// A reader that builds a map keeps one member per name: with drop_replaced
// the Document's walks meet each name once too, its last value in the place
// of its last member, however the names are spelled and wherever the objects
// sit (inside a replaced member, in arrays, past the small-object path).
TEST(JsonDocumentTest, ReplacedMembersAreLeftOut) {
  std::string many = "{";
  for (int i = 0; i < 30; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":\"last\"}";
  std::string many_kept = "{";
  for (int i = 0; i < 30; ++i) {
    if (i != 3) many_kept += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  many_kept += "\"k3\":\"last\"}";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2,"\u0061":3})", R"({"b":2,"a":3})"},
      {R"({"a":{"x":1,"x":[1,{"y":1,"y":2}]},"b":[{"c":1,"c":2},{"c":3}],"a":{"z":0,"z":1}})",
       R"({"b":[{"c":2},{"c":3}],"a":{"z":1}})"},
      {R"([{"k":[1,2],"k":[3],"j":{"k":1,"k":2}},{"k":1}])", R"([{"k":[3],"j":{"k":2}},{"k":1}])"},
      {R"({"a":1,"a":2,"a":3,"b":{},"a":4})", R"({"b":{},"a":4})"},
      {many, many_kept},
  };
  for (const auto& [text, kept] : cases) {
    Document doc;
    ASSERT_TRUE(doc.read(text, ReadOptions{.last_wins = true, .drop_replaced = true})) << text;
    std::string written;
    write_to(written, doc.root());
    EXPECT_EQ(written, kept) << text;
    EXPECT_EQ(write(doc.root().to_value()), write(*parse_last_wins(text))) << text;
    EXPECT_FALSE(doc.read(text)) << text;  // the strict reader still refuses the repeat
  }
  // Without drop_replaced every member stays.
  Document doc;
  ASSERT_TRUE(doc.read(R"({"a":1,"a":2})", kMaxDepth, true));
  EXPECT_EQ(doc.root().size(), 2u);
}

// Numbers keep their text, whatever their kind; nodes come back by index.
TEST(JsonDocumentTest, NumberTextAndIndex) {
  Document doc;
  const std::string text = R"([1.50, -0, 7,-12, 123456789012345678901234567890, 2.5E-3 ,{"k":-1e2}])";
  ASSERT_TRUE(doc.read(text).has_value());
  std::vector<std::string> texts;
  std::vector<uint32_t> indices;
  doc.root().for_each_element([&](Node n) {
    indices.push_back(n.index());
    if (n.is_number()) texts.emplace_back(n.number_text());
    if (n.is_object()) texts.emplace_back(n.find("k")->number_text());
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"1.50", "-0", "7", "-12", "123456789012345678901234567890", "2.5E-3",
                                             "-1e2"}));
  for (uint32_t i : indices) EXPECT_EQ(doc.at(i).index(), i);
  EXPECT_EQ(doc.at(indices[1]).number_text(), "-0");

  Document lenient;
  ASSERT_TRUE(lenient.read("[NaN,-Infinity]", ReadOptions{kMaxDepth, false, true}).has_value());
  lenient.root().for_each_element([](Node n) { EXPECT_EQ(n.number_text(), "") << n.get_double(); });
}

// Everything a reader of `n` can see, as one text: kinds, number texts and
// values, decoded strings, in document order.
std::string dump(Node n) {
  std::string out = std::string(n.type_name());
  switch (n.kind()) {
    case Node::Kind::Int: return out + " " + std::to_string(n.get_int()) + " " + std::string(n.number_text());
    case Node::Kind::Uint: return out + " " + std::to_string(n.get_uint()) + " " + std::string(n.number_text());
    case Node::Kind::Float: {
      const double d = n.get_double();
      return out + " " + std::to_string(std::signbit(d)) + std::to_string(d) + " " + std::string(n.number_text());
    }
    case Node::Kind::String: return out + " <" + n.str() + ">";
    case Node::Kind::True: case Node::Kind::False: case Node::Kind::Null: return out;
    case Node::Kind::Array:
      out += " [";
      n.for_each_element([&](Node e) { out += dump(e) + ","; });
      return out + "] " + std::to_string(n.size());
    case Node::Kind::Object:
      out += " {";
      n.for_each_member([&](Node k, Node v) {
        out += dump(k) + ":" + dump(v) + ",";
        EXPECT_EQ(dump(*n.find(k.str())), dump(v));
      });
      return out + "} " + std::to_string(n.size());
  }
  return out;
}

// A free value taken into a Document directly reads exactly as its written
// text read back: numbers (with their texts), strings the writer repairs or
// escapes, non-finite floats, member order, empty containers.
// write_sorted writes what json::write writes of the node's Value, except
// for integers beyond 64 bits, which keep their digits; a repeated name is
// written once, with its last value, whether or not the reader dropped it.
TEST(JsonDocumentTest, WriteSortedIsTheValueWriterWithEveryDigit) {
  // An empty expectation: the text json::write gives of the node's Value.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1.50,"a":[1e2,-0,0.1,-1E-3,-0.0],"c":{"z":null,"y":"\u00e9\n"}})", ""},
      {R"({"n":123456789012345678901234567890e0,"m":1234567890123456789012.5,"k":1e400})", ""},
      {"[18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809]",
       "[18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809]"},
      {R"({"k":1,"j":{"x":1,"x":[2]},"k":24197857161011715162171839636988778104})",
       R"({"j":{"x":[2]},"k":24197857161011715162171839636988778104})"},
  };
  for (const bool drop : {false, true}) {
    for (const auto& [text, written] : cases) {
      Document doc;
      const ReadOptions options{.last_wins = true, .wide_numbers = true, .drop_replaced = drop};
      ASSERT_TRUE(doc.read(text, options)) << text;
      EXPECT_EQ(write_sorted(doc.root()), written.empty() ? write(doc.root().to_value()) : written) << text;
    }
  }
}

TEST(JsonDocumentTest, AssignedValueReadsAsItsText) {
  Value nested = Value::object();
  nested["z"] = Value::array({Value::array(), Value::object(), nullptr, true, false});
  nested["a\"b\\c\n\x01"] = std::string("tab\there \xC3\xA9 \xF0\x9F\x98\x80");
  nested["bad utf8"] = std::string("x\xFF\xC3y");
  const std::vector<Value> cases = {
      Value(nullptr), Value(true), Value(0), Value(-1), Value(uint64_t{18446744073709551615ULL}),
      Value(std::numeric_limits<int64_t>::min()), Value(0.1), Value(-0.0), Value(1e300), Value(5e-324),
      Value(2.0), Value(std::nan("")), Value(-INFINITY), Value(std::string()), Value(std::string("\x7f\xE2\x80\xA8")),
      Value::array({1, -2, 2.5, "s", Value::array({Value::array({3})})}), nested};
  Document read_doc, assigned;
  std::string storage;
  for (const Value& v : cases) {
    const std::string text = write(v);
    ASSERT_TRUE(read_doc.read(text).has_value()) << text;
    ASSERT_TRUE(assigned.assign(v, storage)) << text;
    EXPECT_EQ(dump(assigned.root()), dump(read_doc.root())) << text;
    EXPECT_EQ(write(assigned.root().to_value()), text);
  }
  // A Document reads again after an assignment, and the other way round.
  ASSERT_TRUE(assigned.read(R"({"k":[1,2]})").has_value());
  EXPECT_EQ(assigned.root().find("k")->size(), 2u);
  ASSERT_TRUE(assigned.assign(Value::array({7}), storage));
  EXPECT_EQ(dump(assigned.root()), "sequence [integer 7 7,] 1");
}

// Depth is counted as the reader counts it: what it takes is assigned, one
// level more is refused (the caller reads the text for the exact error).
TEST(JsonDocumentTest, AssignRefusesWhatTheReaderRefuses) {
  for (const std::size_t levels : {kMaxDepth, kMaxDepth + 1}) {
    for (const bool objects : {false, true}) {
      Value v = 1;
      for (std::size_t i = 0; i < levels; ++i) {
        Value outer = objects ? Value::object() : Value::array();
        if (objects) {
          outer["k"] = std::move(v);
        } else {
          outer.push_back(std::move(v));
        }
        v = std::move(outer);
      }
      Document doc;
      std::string storage;
      const bool reads = doc.read(write(v)).has_value();
      EXPECT_EQ(reads, levels == kMaxDepth);
      EXPECT_EQ(doc.assign(v, storage), reads) << levels << (objects ? " objects" : " arrays");
    }
  }
}

}  // namespace
// Numbers past a double's range are refused unless the reader is asked for
// them; then both readers take them and the Document keeps their text.
// Decimals read to the same double as from_chars gives, bit for bit, on both
// sides of the 15 digits the reader settles without it: edge cases, then
// random decimals of every length and split.
TEST(JsonDocumentTest, DecimalsReadToTheNearestDouble) {
  std::vector<std::string> texts = {"0.0",  "-0.0", "0.1",  "0.3", "-0.5", "282.5", "1.000000000000001",
                                    "0.000000000000001", "123456789012345.6", "12345678901234.5",
                                    "999999999999999.9", "99999999999999.99", "9007199254740993.0",
                                    "0.30000000000000004", "1.5e3", "2.5E-3"};
  uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int k = 0; k < 20000; ++k) {
    const auto whole_digits = 1 + next() % 17, fraction_digits = 1 + next() % 17;
    std::string text = next() % 2 ? "-" : "";
    for (uint64_t j = 0; j < whole_digits; ++j) {
      text += static_cast<char>('0' + (j == 0 && whole_digits > 1 ? 1 + next() % 9 : next() % 10));
    }
    text += '.';
    for (uint64_t j = 0; j < fraction_digits; ++j) text += static_cast<char>('0' + next() % 10);
    texts.push_back(text);
  }
  Document doc;
  for (const std::string& text : texts) {
    const std::string array = "[" + text + "]";  // the Document borrows it
    ASSERT_TRUE(doc.read(array).has_value()) << text;
    std::optional<Node> number;
    doc.root().for_each_element([&](Node n) { number = n; });
    ASSERT_TRUE(number.has_value()) << text;
    double expected = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc()) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(number->get_double()), std::bit_cast<uint64_t>(expected)) << text;
    EXPECT_EQ(number->number_text(), text);
  }
}

// NaN and the infinities are no JSON: only the lenient reader takes them,
// whatever else a reader allows (wide numbers, last wins).
TEST(JsonDocumentTest, OnlyTheLenientReaderTakesNanAndInfinity) {
  const ReadOptions strict_modes[] = {ReadOptions{}, ReadOptions{.wide_numbers = true},
                                      ReadOptions{.last_wins = true, .wide_numbers = true}};
  for (const char* text : {"NaN", "Infinity", "-Infinity", "[1, NaN]", "{\"a\": Infinity}", "[-Infinity]"}) {
    for (const ReadOptions& options : strict_modes) {
      Document doc;
      auto read = doc.read(text, options);
      ASSERT_FALSE(read) << text;
      EXPECT_NE(read.error().message().find(" at line 1 column "), std::string::npos) << read.error().message();
      EXPECT_FALSE(parse(text, options)) << text;
    }
    Document doc;
    EXPECT_TRUE(doc.read(text, ReadOptions{.python_leniency = true})) << text;
  }
}

TEST(JsonDocumentTest, WideNumbersKeepTheirText) {
  const std::string big = "1" + std::string(400, '0');
  for (const std::string& text : {std::string("1e400"), std::string("-1e400"), big}) {
    Document doc;
    EXPECT_FALSE(doc.read(text)) << text;
    EXPECT_FALSE(parse(text)) << text;
    ASSERT_TRUE(doc.read(text, ReadOptions{.wide_numbers = true})) << text;
    EXPECT_EQ(doc.root().number_text(), text);
    EXPECT_TRUE(std::isinf(doc.root().get_double())) << text;
    EXPECT_TRUE(parse(text, ReadOptions{.wide_numbers = true})) << text;
  }
}

// A built Document reads as the text write_to gives for it, and write_to of a
// read Document gives its compact text back, numbers exactly as written.
TEST(JsonDocumentTest, BuilderAndWriteTo) {
  Document doc;
  std::string storage;
  Document::Builder b(doc, storage);
  ASSERT_TRUE(b.open_object());
  b.string("a\"b");
  ASSERT_TRUE(b.open_array());
  b.integer(-2);
  b.unsigned_integer(18446744073709551615u);
  b.big_integer("123456789012345678901234567890", 1.2345678901234568e29);
  b.floating(2.5, "2.5");
  b.string("\u00e9\n");
  b.null();
  b.boolean(true);
  b.close();
  b.close();
  ASSERT_TRUE(b.finish());
  std::string text;
  write_to(text, doc.root());
  EXPECT_EQ(text, "{\"a\\\"b\":[-2,18446744073709551615,123456789012345678901234567890,2.5,\"\u00e9\\n\",null,true]}");
  Document again;
  ASSERT_TRUE(again.read(text));
  std::string back;
  write_to(back, again.root());
  EXPECT_EQ(back, text);
  auto member = doc.root().find("a\"b");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->size(), 7u);
  EXPECT_EQ(doc.root().to_value(), *parse(text));

  // The same Document built again, larger and then smaller than before:
  // each value reads as itself alone, nothing of an earlier one after it.
  for (int n : {300, 1}) {
    Document::Builder next(doc, storage);
    ASSERT_TRUE(next.open_array());
    std::string want = "[";
    for (int k = 0; k < n; ++k) {
      ASSERT_TRUE(next.open_object());
      next.string("k");
      next.integer(k);
      next.close();
      want += fmt::format("{}{{\"k\":{}}}", k == 0 ? "" : ",", k);
    }
    next.close();
    ASSERT_TRUE(next.finish());
    want += "]";
    std::string got;
    write_to(got, doc.root());
    EXPECT_EQ(got, want);
    EXPECT_EQ(doc.root().size(), static_cast<std::size_t>(n));
    EXPECT_EQ(doc.root().to_value(), *parse(want));
  }

  // Nesting past the limit is refused at the open that passes it.
  Document deep;
  Document::Builder d(deep, storage);
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(d.open_array(3));
  EXPECT_FALSE(d.open_array(3));
  EXPECT_FALSE(d.finish()) << "unclosed containers";
}

}  // namespace kavro::json
