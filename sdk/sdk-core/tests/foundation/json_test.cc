/*
 * Pins down the exact behaviour of the JSON reader, writer and typed field readers, mostly through
 * tables of input and expected text. A typical case parses a document into a Result, then either
 * writes the value back and compares bytes, or compares the full error message. Two value types
 * run through the tests: Value, whose keys are written in byte order, and Record, which keeps the
 * order of insertion. Because expectations are whole strings, a change to wording, column
 * counting, number formatting or key order shows up here. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "json/json.h"

namespace kavro::json {
namespace {

// Returns "ok" for a document that parses, so a table row expecting an error fails with a readable
// mismatch instead of reading an error that isn't there. The error kind is checked on the way, so
// rows only need to give the message.
std::string error_text(std::string_view doc) {
  auto r = parse(doc);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), SdkError::Kind::Serialization);
  return r.error().message();
}

// The two columns differ where reading normalises: object keys come back sorted, escapes become
// raw UTF-8, and `-0` is the integer 0 while `-0.0` keeps its sign as a double.
// 18446744073709551615 is the largest uint64; one more no longer fits, so it is read as a double
// and written as 1.8446744073709552e+19. Underflow is accepted and gives a signed zero, unlike
// overflow, which the error table below expects to be refused.
TEST(JsonReaderTest, AcceptsValidDocuments) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"5e-324", "5e-324"},
      {"0.1e1", "1.0"},
      {"[1,[2,[3]],{}]", "[1,[2,[3]],{}]"},
      {R"({"b":1,"a":{"d":[],"c":null}})", R"({"a":{"c":null,"d":[]},"b":1})"},
      {R"("\u00e9\ud83d\ude00\n\/")", "\"\xC3\xA9\xF0\x9F\x98\x80\\n/\""},
      {"\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // Stops the test before *r is dereferenced on a failed parse. The streamed r.error() is
    // evaluated only when the assertion fails, so it is not reached on success.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(write(*r), c.written) << c.text;
  }
}

TEST(JsonReaderTest, ErrorsNameFaultAndPosition) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"  \n  x", "expected value at line 2 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {"{\"a\":{\"k\":null,\n\"k\":null}}", "duplicate field `k` at line 2 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.error) << c.text;
}

TEST(JsonReaderTest, DuplicateKeysRefusedInRecordsToo) {
  auto r = parse_ordered(R"({"z":1,"a":2,"z":3})");
  ASSERT_FALSE(r.has_value());
  // The second `"z"` spans bytes 14 to 16, so the ordered reader reports the closing quote just as
  // the sorted one does.
  EXPECT_EQ(r.error().message(), "duplicate field `z` at line 1 column 16");
  // Same key in sibling objects is fine.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])").has_value());
}

TEST(JsonReaderTest, NestingLimitIs128Levels) {
  for (const char* open : {"[", "{\"k\":"}) {
    const bool obj = open[0] == '{';
    // Wraps the number 1 in n containers: nest(2) is `[[1]]` or `{"k":{"k":1}}`. The innermost
    // scalar does not count as a level.
    auto nest = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += open;
      s += "1";
      for (int i = 0; i < n; ++i) s += obj ? "}" : "]";
      return s;
    };
    EXPECT_TRUE(parse(nest(128)).has_value()) << open;
    auto deep = parse(nest(129));
    ASSERT_FALSE(deep.has_value()) << open;
    // The error points at the opening bracket of level 129, right after 128 complete openers. An
    // opener is 1 byte for `[` and 5 for `{"k":`, giving column 129 for arrays and 641 for
    // objects.
    const std::size_t column = (obj ? 5 : 1) * 128 + 1;
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
  // The second argument replaces the default limit and is inclusive: two levels fail with a limit
  // of 1 and pass with 2.
  EXPECT_FALSE(parse("[[1]]", 1).has_value());
  EXPECT_TRUE(parse("[[1]]", 2).has_value());
}

// Mutated documents: the reader never crashes, and whatever it accepts is
// written in a form it reads back to the same value.
TEST(JsonReaderTest, MutatedDocumentsRoundTrip) {
  const std::string seeds[] = {
      R"({"a":[1,2.5,-0.0,"x\u00e9\ud83d\ude00"],"b":{"c":null,"d":true}})",
      "[1e16,1e-7,18446744073709551615,-9223372036854775808,\"\xC3\xA9\"]",
      R"("\n\t\"\\/\b\f\r")",
  };
  const char bytes[] = {'{', '}', '[', ']', ',', ':', '"', '\\', 'u', 'e', '-', '.', '0', '9', ' ', '\n', '\xC3', '\xFF'};
  // The fixed seed makes every run produce the same 20000 documents, so a failure can be repeated.
  std::mt19937 rng(1234);
  int accepted = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string doc = seeds[rng() % 3];
    // Applies one to three edits. Erasing may empty the document, and the check on doc.empty()
    // then ends the loop before rng() % doc.size() would divide by zero.
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 3); k < edits && !doc.empty(); ++k) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0: doc[at] = bytes[rng() % sizeof bytes]; break;
        case 1: doc.erase(at, 1); break;
        // Since at is less than the size, the new byte lands before an existing one and is not
        // appended after the last.
        default: doc.insert(at, 1, bytes[rng() % sizeof bytes]); break;
      }
    }
    auto v = parse(doc);
    if (!v) {
      // A refused document must still say where it went wrong, whichever error was hit.
      EXPECT_NE(v.error().message().find(" at line "), std::string::npos) << doc;
      continue;
    }
    ++accepted;
    const std::string once = write(*v);
    auto again = parse(once);
    ASSERT_TRUE(again.has_value()) << doc << " -> " << once;
    // Comparing written text is stricter than comparing numbers, as -0.0 and 0.0 are equal as
    // doubles but are written differently.
    EXPECT_EQ(write(*again), once);
  }
  // Guards against the test passing without checking anything, which would happen if nearly all
  // mutated documents were refused.
  EXPECT_GT(accepted, 100);
}

TEST(JsonReaderTest, RecordsKeepDocumentOrder) {
  auto r = parse_ordered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(r.has_value());
  // Order is kept in the nested object too; parse() would have given `a` before `z` and `b` before
  // `y`.
  EXPECT_EQ(write(*r), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonWriterTest, FreeValuesSortedRecordsOrdered) {
  Value free;
  free["b"] = 1;
  free["a"] = 2;
  free["\xC3\xA9"] = 3;  // sorts after ASCII by bytes
  free["B"] = 4;
  EXPECT_EQ(write(free), "{\"B\":4,\"a\":2,\"b\":1,\"\xC3\xA9\":3}");

  Record rec;
  rec["b"] = 1;
  rec["a"] = 2;
  EXPECT_EQ(write(rec), R"({"b":1,"a":2})");
  EXPECT_EQ(write_pretty(rec), "{\n  \"b\": 1,\n  \"a\": 2\n}");
  Value nested = {{"x", Value::array({1, Value::object()})}, {"y", Value::array()}};
  // Pretty output indents two spaces per level, but empty arrays and objects stay on one line as
  // `[]` and `{}`.
  EXPECT_EQ(write_pretty(nested), "{\n  \"x\": [\n    1,\n    {}\n  ],\n  \"y\": []\n}");
}

TEST(JsonWriterTest, Strings) {
  // Inputs are std::string because one holds a NUL byte and needs its explicit length of 4; built
  // from a plain C string it would be empty. Only quotes, backslashes and bytes below 0x20 are
  // escaped, so 0x7F, `/` and valid non-ASCII text pass through unchanged. The invalid byte 0xFF
  // is written as U+FFFD. Its literal is split before "b" because b is a hex digit and would
  // otherwise join the \xFF escape.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value(c.in)), c.out) << c.in;
    // One escaper: quote() and the error texts' quoted strings are the writer's.
    EXPECT_EQ(quote(c.in), c.out) << c.in;
    EXPECT_EQ(describe_found(Value(c.in)), "string " + c.out) << c.in;
  }
  // Starting from a non-empty buffer shows that write_string appends and leaves the existing text
  // alone.
  std::string out = "[";
  write_string(out, "x");
  EXPECT_EQ(out, "[\"x\"");
}

// Whole doubles keep a `.0`, so they read back as floating point and not as integers. Plain
// notation holds up to 1e15 and down to 0.0001, while 1e16 and 1.5e-5 switch to an exponent of at
// least two digits. NaN and the infinities have no JSON form and become null.
TEST(JsonWriterTest, Numbers) {
  const struct {
    Value v;
    const char* out;
  } cases[] = {
      {Value(1.0), "1.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e16), "1e+16"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1.5e-5), "1.5e-05"},
      {Value(0.0001), "0.0001"},
      {Value(1e21), "1e+21"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(5e-324), "5e-324"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
      {Value(int64_t{-5}), "-5"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.v), c.out);
}

// Widening 0.1f directly to double gives about 0.10000000149, and the writer would print those
// extra digits. f32() yields a value that is written with the shortest digits identifying the
// float, here 0.1.
TEST(JsonWriterTest, F32ShortestForm) {
  const struct {
    float in;
    const char* out;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.3f, "0.3"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(f32(c.in)), c.out) << c.in;
  // The stored double narrows back to the same float.
  EXPECT_EQ(static_cast<float>(f32(0.1f).get<double>()), 0.1f);
}

TEST(JsonFieldTest, TypedReads) {
  auto obj = parse(R"({"s":"x","b":true,"i":-3,"u":7,"f":1.5,"n":null,"big":18446744073709551615})");
  ASSERT_TRUE(obj.has_value());
  const Value& o = *obj;
  EXPECT_EQ(field<std::string>(o, "s").value(), "x");
  EXPECT_EQ(field<bool>(o, "b").value(), true);
  EXPECT_EQ(field<int64_t>(o, "i").value(), -3);
  // An unsigned 7 can be read as i64, u64 or double: integer reads depend on whether the value
  // fits, not on how it is stored.
  EXPECT_EQ(field<int64_t>(o, "u").value(), 7);
  EXPECT_EQ(field<uint64_t>(o, "u").value(), 7u);
  EXPECT_EQ(field<double>(o, "f").value(), 1.5);
  EXPECT_EQ(field<double>(o, "i").value(), -3.0);
  // Asking for a Value accepts null as an ordinary value, while field<bool> on the same key fails.
  // optional_field turns both null and an absent key into nullopt.
  EXPECT_EQ(field<Value>(o, "n").value(), Value());
  EXPECT_EQ(optional_field<std::string>(o, "n").value(), std::nullopt);
  EXPECT_EQ(optional_field<std::string>(o, "absent").value(), std::nullopt);
  EXPECT_EQ(optional_field<bool>(o, "b").value(), std::optional<bool>(true));

  const struct {
    Result<bool> got;
    const char* error;
  } bool_errors[] = {
      {field<bool>(o, "s"), "invalid type: string \"x\", expected a boolean"},
      {field<bool>(o, "absent"), "missing field `absent`"},
      {field<bool>(o, "n"), "invalid type: null, expected a boolean"},
      {field<bool>(Value::array(), "b"), "invalid type: sequence, expected a map"},
  };
  for (const auto& c : bool_errors) {
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().kind(), SdkError::Kind::Serialization);
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  // "invalid type" means the wrong kind of JSON value, and "invalid value" an integer outside the
  // target's range: 18446744073709551615 is an integer but exceeds i64. These rows call error()
  // while the table is being built, so every read listed must fail.
  const struct {
    SdkError error;
    const char* text;
  } other_errors[] = {
      {field<std::string>(o, "i").error(), "invalid type: integer `-3`, expected a string"},
      {field<int64_t>(o, "f").error(), "invalid type: floating point `1.5`, expected i64"},
      {field<int64_t>(o, "big").error(), "invalid value: integer `18446744073709551615`, expected i64"},
      {field<uint64_t>(o, "i").error(), "invalid value: integer `-3`, expected u64"},
      {field<double>(o, "b").error(), "invalid type: boolean `true`, expected f64"},
      {optional_field<std::string>(o, "b").error(), "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : other_errors) EXPECT_EQ(c.error.message(), c.text);
}

// The 32-bit readers: in range, out of range (an invalid value, naming the
// integer) and not an integer (an invalid type), through field, optional_field and as.
TEST(JsonFieldTest, ThirtyTwoBitIntegers) {
  // The keys sit on the limits and one step past them, such as 4294967295 and 4294967296 for u32.
  // `f` is whole but still a floating-point value, so it is refused as a type and not converted.
  auto obj = parse(R"({"zero":0,"max_u":4294967295,"over_u":4294967296,"neg":-1,"min_i":-2147483648,
                       "max_i":2147483647,"over_i":2147483648,"under_i":-2147483649,"huge":18446744073709551615,
                       "f":1.0,"s":"7","n":null})");
  ASSERT_TRUE(obj.has_value());
  const Value& o = *obj;
  EXPECT_EQ(field<uint32_t>(o, "max_u").value(), 4294967295u);
  EXPECT_EQ(field<uint32_t>(o, "zero").value(), 0u);
  EXPECT_EQ(field<int32_t>(o, "min_i").value(), INT32_MIN);
  EXPECT_EQ(field<int32_t>(o, "max_i").value(), INT32_MAX);
  EXPECT_EQ(field<int32_t>(o, "neg").value(), -1);
  EXPECT_EQ(optional_field<uint32_t>(o, "n").value(), std::nullopt);
  EXPECT_EQ(optional_field<int32_t>(o, "absent").value(), std::nullopt);
  EXPECT_EQ(as<uint32_t>(Value(5)).value(), 5u);

  const struct {
    Result<int64_t> got;  // widened so one table holds both widths
    const char* error;
  } cases[] = {
      {field<uint32_t>(o, "over_u"), "invalid value: integer `4294967296`, expected u32"},
      {field<uint32_t>(o, "neg"), "invalid value: integer `-1`, expected u32"},
      {field<uint32_t>(o, "huge"), "invalid value: integer `18446744073709551615`, expected u32"},
      {field<uint32_t>(o, "f"), "invalid type: floating point `1.0`, expected u32"},
      {field<uint32_t>(o, "s"), "invalid type: string \"7\", expected u32"},
      {field<uint32_t>(o, "n"), "invalid type: null, expected u32"},
      {field<int32_t>(o, "over_i"), "invalid value: integer `2147483648`, expected i32"},
      {field<int32_t>(o, "under_i"), "invalid value: integer `-2147483649`, expected i32"},
      {field<int32_t>(o, "huge"), "invalid value: integer `18446744073709551615`, expected i32"},
      {field<int32_t>(o, "absent"), "missing field `absent`"},
  };
  // Only null and absence become nullopt; a present value of the wrong type is still an error.
  EXPECT_EQ(optional_field<int32_t>(o, "f").error().message(), "invalid type: floating point `1.0`, expected i32");
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.error;
    EXPECT_EQ(c.got.error().kind(), SdkError::Kind::Serialization);
    EXPECT_EQ(c.got.error().message(), c.error);
  }
}

TEST(JsonFieldTest, FindTellsAbsentNullAndNotAnObjectApart) {
  auto o = parse(R"({"a":1,"n":null})").value();
  ASSERT_NE(find(o, "a"), nullptr);
  EXPECT_EQ(*find(o, "a"), Value(1));
  ASSERT_NE(find(o, "n"), nullptr);
  EXPECT_TRUE(find(o, "n")->is_null());
  EXPECT_EQ(find_present(o, "n"), nullptr);
  // Compares addresses: both functions return a pointer to the same element inside o, so the
  // pointers depend on o staying alive.
  EXPECT_EQ(find_present(o, "a"), find(o, "a"));
  EXPECT_EQ(find(o, "b"), nullptr);
  EXPECT_EQ(find(Value::array({1}), "a"), nullptr);
  EXPECT_EQ(find(Value("a"), "a"), nullptr);
}

TEST(JsonTypeNameTest, Names) {
  EXPECT_EQ(type_name(Value()), "null");
  EXPECT_EQ(type_name(Value(true)), "boolean");
  EXPECT_EQ(type_name(Value(1)), "integer");
  // Signed and unsigned integers are stored differently but share one name in error texts.
  EXPECT_EQ(type_name(Value(1u)), "integer");
  EXPECT_EQ(type_name(Value(1.0)), "floating point");
  EXPECT_EQ(type_name(Value("s")), "string");
  EXPECT_EQ(type_name(Value::array()), "sequence");
  EXPECT_EQ(type_name(Value::object()), "map");
}

}  // namespace
}  // namespace kavro::json

namespace kavro::json {
namespace {

TEST(JsonReaderTest, LastWinsReaderKeepsTheLaterValueButStrictReaderRefuses) {
  // Repeats a key at the top level and in the nested object. The lenient reader replaces a's 1
  // with 4 and c's 2 with 3, so the rule applies at each of these depths.
  const std::string text = R"({"a":1,"b":{"c":2,"c":3},"a":4})";
  auto lenient = parse_last_wins(text);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().to_string();
  EXPECT_EQ(write(*lenient), R"({"a":4,"b":{"c":3}})");
  EXPECT_FALSE(parse(text).has_value());
  // Depth and syntax limits are the same for both readers.
  EXPECT_FALSE(parse_last_wins(std::string(129, '[') + std::string(129, ']')).has_value());
}

}  // namespace
}  // namespace kavro::json

namespace kavro::json {
namespace {

TEST(JsonRecordTest, FreeValuesAndFloatsInsideRecords) {
  Record r;
  r["z"] = 1;
  // Converting to a Record keeps the order the Value already had, which is sorted. The inner keys
  // therefore come out as a, b and c, d although the text lists them the other way round, while
  // the record's own keys stay as inserted, with z first.
  r["value"] = to_record(Value::parse(R"({"b":[1,{"d":2,"c":3}],"a":null})"));
  r["f"] = f32_record(0.1f);
  r["nan"] = f32_record(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(write(r), R"({"z":1,"value":{"a":null,"b":[1,{"c":3,"d":2}]},"f":0.1,"nan":null})");
}

}  // namespace
}  // namespace kavro::json
