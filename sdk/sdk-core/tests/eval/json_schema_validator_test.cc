// The validator on the inputs that once crashed the worker or gave the wrong
// verdict, and its bounds: reference cycles, nesting, shared subschemas that
// would multiply the work, and the compiled-schema cache's byte bound.
#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eval/deterministic.h"
#include "eval/json_schema_check.h"
#include "json/document.h"
#include "json/json.h"
#include "support/forked_child.h"

namespace kavro::eval {
namespace {

// The instance is read as the scorer reads output text: numbers exactly.
std::expected<std::vector<std::string>, std::string> check(const std::string& schema, const std::string& instance) {
  auto parsed = json::parse(schema);
  EXPECT_TRUE(parsed.has_value()) << schema;
  json::Document doc;
  EXPECT_TRUE(doc.read(instance).has_value()) << instance;
  return check_json_schema(compile_json_schema(*parsed), doc.root());
}

// Patterns and formats under members whose names are data keywords elsewhere
// ("default", "enum", "const", "examples"), against 40 KB strings; a reference
// cycle inside such a member. Each once took the whole process down.
TEST(JsonSchemaValidator, FormerCrashesGiveVerdicts) {
  const std::string long_text = "\"" + std::string(40'000, 'a') + "\"";
  const std::string long_digits = "\"" + std::string(40'000, '1') + "\"";
  struct Case {
    std::string schema;
    std::string instance;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"({"properties":{"default":{"type":"string","pattern":"^[a-z]*$"}}})", "{\"default\":" + long_text + "}", true},
      {R"({"properties":{"enum":{"pattern":"^[a-z]*x$"}}})", "{\"enum\":" + long_text + "}", false},
      {R"({"definitions":{"enum":{"format":"date-time"}},"properties":{"a":{"$ref":"#/definitions/enum"}}})",
       "{\"a\":" + long_digits + "}", false},
      {R"({"patternProperties":{"examples":{"pattern":"^(a|a)*$"}}})", "{\"examples\":" + long_text + "}", true},
      {R"({"dependencies":{"const":{"properties":{"v":{"format":"date"}}}}})",
       "{\"const\":1,\"v\":" + long_digits + "}", false},
  };
  for (const auto& c : cases) {
    auto r = check(c.schema, c.instance);
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.schema;
  }

  // A cycle that consumes nothing, under a data-keyword name: refused.
  auto cycle = check(R"({"properties":{"const":{"allOf":[{"$ref":"#/properties/const"}]}}})", R"({"const":1})");
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error(), "reference cycle that never reaches a member or item");

  // Draft 3 (with a 200,000-character nested id in a type union): refused by name.
  const std::string draft3 = R"({"$schema":"http://json-schema.org/draft-03/schema#","type":[{"id":")" +
                             std::string(200'000, 'x') + R"("}]})";
  auto refused = check(draft3, "1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("drafts 4, 6, 7, 2019-09 and 2020-12 are supported"), std::string::npos)
      << refused.error();
}

TEST(JsonSchemaValidator, NumbersCompareExactly) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      {R"({"multipleOf":1})", "0.5", false},
      {R"({"multipleOf":2})", "2.5", false},
      {R"({"multipleOf":0.01})", "0.07", true},
      {R"({"multipleOf":0.1})", "1e300", true},
      {R"({"multipleOf":3})", "-9", true},
      {R"({"maximum":100})", "18446744073709551615", false},
      {R"({"maximum":100})", "123456789012345678901234567890", false},
      {R"({"minimum":0})", "-123456789012345678901234567890", false},
      {R"({"const":-1})", "18446744073709551615", false},
      {R"({"const":1234567890123456789})", "1234567890123456788", false},
      {R"({"const":1234567890123456789})", "1234567890123456789.0", true},
      {R"({"maximum":9007199254740992})", "9007199254740993", false},
      {R"({"exclusiveMaximum":1})", "0.99999999999999999999999", true},
      {R"({"exclusiveMaximum":1})", "1.00000000000000000000001", false},
      {R"({"enum":[1]})", "1.0", true},
      {R"({"enum":[100]})", "1e2", true},
      {R"({"uniqueItems":true})", "[123456789012345678901234567890, 123456789012345678901234567891]", true},
      {R"({"uniqueItems":true})", "[1e300, 10e299]", false},
      // Counts beyond 64 bits saturate; none wraps around.
      {R"({"minLength":18446744073709551615})", R"("abcdefgh")", false},
      {R"({"minLength":1e30})", R"("abcdefgh")", false},
      {R"({"maxItems":1e30})", "[1,2,3]", true},
      {R"({"minLength":2.0})", R"("éé")", true},
      {R"({"type":"integer"})", "1.0", true},
      {R"({"type":"integer"})", "1.0000000000000000000001", false},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})", "1.0", false},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})",
       "123456789012345678901234567890", true},
  };
  for (const auto& c : cases) {
    auto r = check(c.schema, c.instance);
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.schema << " " << c.instance;
  }
}

// Patterns mean what ECMA-262 says, as JSON Schema names that dialect.
TEST(JsonSchemaValidator, PatternsFollowEcma262) {
  struct Case {
    const char* pattern;
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      {R"(^\\s$)", R"("\u00a0")", true}, {R"(^\\s$)", R"("\u000b")", true}, {R"(^\\s$)", R"("\u2028")", true},
      {R"(^\\s$)", R"("\ufeff")", true}, {R"(^.$)", R"("\r")", false},      {R"(^.$)", R"("\u2028")", false},
      {R"(^\\d$)", R"("\u0663")", false},
  };
  for (const auto& c : cases) {
    auto r = check(std::string(R"({"pattern":")") + c.pattern + "\"}", c.instance);
    ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.pattern << " " << c.instance;
  }
  auto lookahead = check(R"j({"pattern":"a(?=b)"})j", R"("ab")");
  ASSERT_FALSE(lookahead.has_value());
  EXPECT_NE(lookahead.error().find("a(?=b)"), std::string::npos) << lookahead.error();
}

// The asserted formats, read field by field: each field's range, the
// lower-case separators, fractions, offsets and leap seconds (only at 23:59
// UTC once the offset is taken off), nothing before or after the value.
TEST(JsonSchemaValidator, DateAndTimeFormats) {
  struct Case {
    const char* format;
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      {"date", "2024-02-29", true},
      {"date", "2000-02-29", true},
      {"date", "1900-02-29", false},
      {"date", "2026-04-31", false},
      {"date", "2026-00-10", false},
      {"date", "2026-12-00", false},
      {"date", "2026-1-01", false},
      {"date", "2026-12-15 ", false},
      {"date", "+2026-12-15", false},
      {"date", "2026-12-15T10:30:00Z", false},
      {"time", "10:30:00Z", true},
      {"time", "10:30:00.123456789z", true},
      {"time", "10:30:00.Z", false},
      {"time", "10:30:00", false},
      {"time", "24:00:00Z", false},
      {"time", "23:60:00Z", false},
      {"time", "10:30:00+24:00", false},
      {"time", "10:30:00+05:60", false},
      {"time", "10:30:00+0530", false},
      {"time", "23:59:60Z", true},
      {"time", "23:59:61Z", false},
      {"time", "22:59:60Z", false},
      {"time", "22:59:60-01:00", true},
      {"time", "00:29:60+00:30", true},
      {"time", "23:59:60+01:00", false},
      {"date-time", "2026-12-15t10:30:00+05:30", true},
      {"date-time", "1998-12-31T23:59:60.5Z", true},
      {"date-time", "2026-12-15 10:30:00Z", false},
      {"date-time", "2026-02-30T10:30:00Z", false},
      {"date-time", "2026-12-15T10:30:00Zx", false},
      {"date-time", "2026-12-15T", false},
  };
  for (const auto& c : cases) {
    auto r = check(std::string(R"({"format":")") + c.format + "\"}", std::string("\"") + c.instance + "\"");
    ASSERT_TRUE(r.has_value()) << c.format << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.format << " " << c.instance;
  }
}

TEST(JsonSchemaValidator, ReferencesAndBaseUris) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      // A nested "$id" is the base its own references resolve against.
      {R"({"$schema":"http://json-schema.org/draft-07/schema#",
           "definitions":{"B":{"type":"integer"}},
           "properties":{"x":{"$id":"http://example.com/inner.json",
                              "definitions":{"B":{"type":"string"}},
                              "properties":{"y":{"$ref":"#/definitions/B"}}}}})",
       R"({"x":{"y":"s"}})", true},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#",
           "definitions":{"B":{"type":"integer"}},
           "properties":{"x":{"$id":"http://example.com/inner.json",
                              "definitions":{"B":{"type":"string"}},
                              "properties":{"y":{"$ref":"#/definitions/B"}}}}})",
       R"({"x":{"y":1}})", false},
      // An "id" that is no schema position (an annotation's member) is data.
      {R"({"x-meta":{"id":"x"},"definitions":{"n":{"type":"integer"}},"$ref":"#/definitions/n"})", "1", true},
      {R"({"x-meta":{"id":"x"},"definitions":{"n":{"type":"integer"}},"$ref":"#/definitions/n"})", "\"1\"", false},
      // Anchors, and the drafts' metaschemas built in.
      {R"({"$defs":{"a":{"$anchor":"num","type":"number"}},"$ref":"#num"})", "1", true},
      {R"({"$ref":"http://json-schema.org/draft-07/schema#"})", R"({"type":"integer"})", true},
      {R"({"$ref":"http://json-schema.org/draft-07/schema#"})", R"({"type":5})", false},
      {R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})", R"({"minLength":-1})", false},
  };
  for (const auto& c : cases) {
    auto r = check(c.schema, c.instance);
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.schema << " " << c.instance;
  }
  // A long reference is named, cut short.
  auto long_ref = check(R"({"$ref":"#/definitions/)" + std::string(100'000, 'a') + "\"}", "1");
  ASSERT_FALSE(long_ref.has_value());
  EXPECT_LT(long_ref.error().size(), 400u) << long_ref.error().substr(0, 400);
  // Other documents are never fetched: the schema is refused, naming the URI.
  for (const char* ref : {"https://example.com/s.json", "other.json#/a"}) {
    auto r = check(std::string(R"({"$ref":")") + ref + "\"}", "1");
    ASSERT_FALSE(r.has_value()) << ref;
    EXPECT_NE(r.error().find("remote references are not fetched"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(ref), std::string::npos) << r.error();
  }
}

// No schema exhausts the stack or the clock: nesting is bounded with a clear
// error, and subschemas shared by many paths are applied once per value.
TEST(JsonSchemaValidator, NestingAndSharingAreBounded) {
  // Deeper than the reader's limit.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"not":)";
  deep += "{}";
  for (int i = 0; i < 200; ++i) deep += "}";
  json::Value deep_schema = json::Value::object();
  json::Value* at = &deep_schema;
  for (int i = 0; i < 200; ++i) at = &((*at)["not"] = json::Value::object());
  auto r = check_json_schema(compile_json_schema(deep_schema), json::Value(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("schema nested too deeply"), std::string::npos) << r.error();

  // A chain of references, each to the next: no nesting in the text, yet
  // as deep a walk. Up to the bound it is walked (on a default stack, even
  // under sanitizers); beyond it, refused.
  auto chain = [](int links) {
    std::string text = R"({"$ref":"#/definitions/d0","definitions":{)";
    for (int i = 0; i < links; ++i) {
      text += "\"d" + std::to_string(i) + "\":{\"$ref\":\"#/definitions/d" + std::to_string(i + 1) + "\"},";
    }
    return text + "\"d" + std::to_string(links) + R"(":{"type":"integer"}}})";
  };
  r = check(chain(450), "\"x\"");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 1u);
  r = check(chain(5000), "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("nests more than"), std::string::npos) << r.error();

  // Each level applies the next one twice: 2^40 applications unless shared
  // subschemas keep their verdicts.
  std::string diamond = R"({"$ref":"#/definitions/d0","definitions":{)";
  for (int i = 0; i < 40; ++i) {
    const std::string next = "{\"$ref\":\"#/definitions/d" + std::to_string(i + 1) + "\"}";
    diamond += "\"d" + std::to_string(i) + "\":{\"allOf\":[" + next + "," + next + "]},";
  }
  diamond += R"("d40":{"items":{"$ref":"#/definitions/d0"},"type":["array","integer"]}}})";
  const auto start = std::chrono::steady_clock::now();
  r = check(diamond, "[[1,2,[3]],4,[[5]]]");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty()) << r->front();
  r = check(diamond, R"([[1,"x"]])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 1u) << ::testing::PrintToString(*r);

  // The same sharing under unevaluatedProperties (whose walk collects what
  // each subschema evaluated) and under a dynamic reference (whose verdicts
  // depend on the scope, so a budget bounds the walk instead).
  auto levels = [](const std::string& last) {
    std::string defs;
    for (int i = 0; i < 40; ++i) {
      const std::string next = "{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"}";
      defs += "\"d" + std::to_string(i) + "\":{\"allOf\":[" + next + "," + next + "]},";
    }
    return defs + "\"d40\":" + last;
  };
  const std::string unevaluated = R"({"$ref":"#/$defs/d0","unevaluatedProperties":false,"$defs":{)" +
                                  levels(R"({"properties":{"a":{"$ref":"#/$defs/d0"}}}}})");
  r = check(unevaluated, R"({"a":{"a":{}}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty()) << r->front();
  r = check(unevaluated, R"({"a":{},"b":1})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->empty());
  const std::string dynamic = R"({"$dynamicAnchor":"x","$ref":"#/$defs/d0","$defs":{)" +
                              levels(R"({"properties":{"a":{"$dynamicRef":"#x"}}}}})");
  r = check(dynamic, R"({"a":{"a":1}})");
  if (!r.has_value()) {
    EXPECT_NE(r.error().find("applies its subschemas more than"), std::string::npos) << r.error();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// "required" is settled by the member pass when it names only properties;
// nested objects' passes must not leak into their parent's count.
TEST(JsonSchemaValidator, RequiredNames) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  constexpr const char* kFlat = R"({"properties":{"a":{},"b":{}},"required":["a","b"]})";
  constexpr const char* kNested =
      R"({"properties":{"a":{"properties":{"x":{},"y":{}},"required":["x","y"]},"b":{}},"required":["a","b"]})";
  const Case cases[] = {
      {kFlat, R"({"a":1,"b":2})", true},
      {kFlat, R"({"a":1})", false},
      {kFlat, R"({"a":1,"c":2})", false},
      {kFlat, R"({"b":1,"\u0061x":2})", false},
      {kFlat, R"({"\u0061":1,"b":2})", true},
      {R"({"properties":{"a":{}},"required":["a","a"]})", R"({"a":1})", true},
      {R"({"properties":{"a":{}},"required":["a","z"]})", R"({"a":1})", false},
      {R"({"properties":{"a":{}},"required":["a","z"]})", R"({"a":1,"z":2})", true},
      {kNested, R"({"a":{"x":1,"y":2},"b":3})", true},
      {kNested, R"({"a":{"x":1,"y":2}})", false},
      {kNested, R"({"a":{"x":1},"b":3})", false},
      {kNested, R"({"b":3,"a":{"x":1,"y":2,"z":3}})", true},
  };
  for (const auto& c : cases) {
    auto r = check(c.schema, c.instance);
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.schema << " " << c.instance;
  }
}

// Members find their property's schema by name whatever order they come in:
// names that differ in one byte at every length the lookup treats apart (up
// to 3, 4-7, 8-16 and longer bytes), in the schema's order, reversed and
// among names the schema does not list. Each property admits only its own
// index, so a member checked against a neighbour's schema fails.
TEST(JsonSchemaValidator, MembersFindTheirProperties) {
  const std::vector<std::string> names = {
      "a", "b", "ab", "ba", "abc", "aXc", "abcd", "abXd", "abcdefg", "abcXefg", "abcdefgh", "abcdefgX",
      "twelve_bytes", "twelve_bytez", "sixteen_bytes_ab", "sixteen_bytes_Ab", "seventeen_bytes_a",
      "seventeen_bytes_b", "a_long_name_that_differs_in_the_middle", "a_long_name_that_differs_IN_the_middle"};
  std::string schema = R"({"additionalProperties":false,"properties":{)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    schema += (i ? "," : "") + fmt::format(R"("{}":{{"const":{}}})", names[i], i);
  }
  schema += "}}";
  // The instance with the members in `order`, member i holding value[i].
  auto instance = [&](const std::vector<std::size_t>& order, const std::vector<std::string>& value) {
    std::string text = "{";
    for (std::size_t k = 0; k < order.size(); ++k) {
      text += (k ? "," : "") + fmt::format(R"("{}":{})", order[k] < names.size() ? names[order[k]] : "abcdefgY",
                                           value[k]);
    }
    return text + "}";
  };
  std::vector<std::size_t> forward(names.size()), backward(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) forward[i] = backward[names.size() - 1 - i] = i;
  auto own_values = [](const std::vector<std::size_t>& order) {
    std::vector<std::string> v;
    for (std::size_t i : order) v.push_back(std::to_string(i));
    return v;
  };
  for (const auto& order : {forward, backward}) {
    auto r = check(schema, instance(order, own_values(order)));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->empty()) << instance(order, own_values(order)) << ": " << r->front();
  }

  // Every member holding its neighbour's index: each fails, at its own name.
  std::vector<std::string> shifted;
  for (std::size_t i = 0; i < names.size(); ++i) shifted.push_back(std::to_string((i + 1) % names.size()));
  auto r = check(schema, instance(forward, shifted));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((*r)[i], "/" + names[i] + ": Failed to match expected value set by 'const' constraint.");
  }

  // A name one byte away from a listed one is not that property.
  std::vector<std::size_t> with_stranger = {7, 8, names.size(), 9, 10};
  r = check(schema, instance(with_stranger, {"7", "8", "0", "9", "10"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front(),
            ": Object contains a property that could not be validated using 'properties' or "
            "'additionalProperties' constraints: 'abcdefgY'.");
}

// A member or item whose subschema is a "type" and at most one more check
// is often settled where the walk stands, without applying the subschema:
// its verdict and errors must be those of the same value checked alone, for
// every kind of value, in the drafts where "integer" differs.
TEST(JsonSchemaValidator, MembersAndItemsAgreeWithTheValueAlone) {
  const std::vector<std::string> leaves = {
      R"({})", R"({"type":"boolean"})", R"({"type":"integer"})", R"({"type":["string","null"]})",
      R"({"type":"string","maxLength":2})", R"({"type":"string","minLength":3})",
      R"({"type":["string","null"],"maxLength":1})", R"({"type":"integer","minimum":0})",
      R"({"type":"integer","maximum":0})", R"({"type":"integer","minimum":-1})",
      R"({"type":"integer","maximum":9223372036854775807})", R"({"type":"number","minimum":0.5})",
      R"({"type":["integer","string"],"minimum":1})", R"({"type":"number","exclusiveMinimum":0})",
      R"({"type":"number","exclusiveMaximum":1})", R"({"type":"string","enum":["ab","é"]})",
      R"({"type":"string","const":"ab"})", R"({"type":"string","pattern":"^a"})",
      R"({"type":"number","multipleOf":2})"};
  const std::vector<std::string> values = {
      R"("ab")", R"("abc")", R"("é")", R"("\u00e9")", R"("\u0061b")", R"("ééé")", R"("")", "null", "true", "0",
      "1", "-1", "2", "1.0", "0.5", "-0.0", "1e2", "9223372036854775807", "9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "1e308", "[]", "{}", R"(["ab"])"};
  auto prefixed = [](const std::vector<std::string>& errors, const std::string& at) {
    std::vector<std::string> out;
    for (const std::string& e : errors) out.push_back(at + e);
    return out;
  };
  for (const char* draft : {"https://json-schema.org/draft/2020-12/schema", "http://json-schema.org/draft-04/schema#"}) {
    const std::string head = fmt::format(R"({{"$schema":"{}",)", draft);
    for (const std::string& leaf : leaves) {
      if (std::string_view(draft).find("draft-04") != std::string_view::npos &&
          leaf.find("exclusive") != std::string::npos) {
        continue;  // a boolean beside minimum/maximum there
      }
      const std::string alone = head + (leaf == "{}" ? R"("title":"x"})" : leaf.substr(1));
      const std::string member = head + R"("properties":{"a":)" + leaf + "}}";
      const std::string item = head + R"("items":)" + leaf + "}";
      for (const std::string& value : values) {
        auto expected = check(alone, value);
        ASSERT_TRUE(expected.has_value()) << alone << ": " << expected.error();
        auto as_member = check(member, R"({"a":)" + value + "}");
        auto as_item = check(item, "[" + value + "]");
        ASSERT_TRUE(as_member.has_value() && as_item.has_value()) << leaf << " " << value;
        EXPECT_EQ(*as_member, prefixed(*expected, "/a")) << draft << " " << leaf << " " << value;
        EXPECT_EQ(*as_item, prefixed(*expected, "/0")) << draft << " " << leaf << " " << value;
      }
    }
  }
}

// "enum" and "const" compare a string instance by its decoded text, whether
// the set is small (its strings kept decoded) or large, holds other values
// beside strings, or the instance is written with escapes.
TEST(JsonSchemaValidator, EnumStringsCompareDecoded) {
  std::string large = R"({"enum":[1,"1",)";
  for (int i = 0; i < 100; ++i) large += fmt::format(R"("v{}",)", i);
  large += R"("a\"b","\u00e9"]})";
  const std::string small = R"({"enum":[1,"1","a\"b","\u00e9",["x"],null]})";
  struct Case {
    std::string schema;
    std::string instance;
    bool valid;
  };
  const Case cases[] = {
      {small, R"("1")", true},
      {small, "1", true},
      {small, "1.0", true},
      {small, R"("a\"b")", true},
      {small, R"("\u00e9")", true},
      {small, "\"\xC3\xA9\"", true},
      {small, R"(["x"])", true},
      {small, "null", true},
      {small, R"("x")", false},
      {small, R"("a\\b")", false},
      {small, R"("")", false},
      {small, R"("null")", false},
      {large, R"("v99")", true},
      {large, "\"\xC3\xA9\"", true},
      {large, R"("a\"b")", true},
      {large, R"("\u0031")", true},
      {large, "1", true},
      {large, R"("v100")", false},
      {R"({"const":"A"})", R"("\u0041")", true},
      {R"({"const":"A"})", R"("a")", false},
      {R"({"const":""})", R"("")", true},
      {R"({"const":""})", "null", false},
      // The text as written is not the string: "\u0041" is "A".
      {R"({"enum":["\\u0041"]})", R"("\u0041")", false},
      {R"({"enum":["\\u0041"]})", R"("\\u0041")", true},
  };
  for (const auto& c : cases) {
    auto r = check(c.schema, c.instance);
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.schema << " " << c.instance;
  }
}

// The cache keeps its entry bound and a byte bound: large schemas push older
// ones out, and one over the byte bound is compiled, used and not kept.
TEST(JsonSchemaValidator, CacheStaysWithinItsByteBound) {
  for (int s = 0; s < 70; ++s) {
    json::Value properties = json::Value::object();
    for (int i = 0; i < 20'000; ++i) {
      properties["p" + std::to_string(s) + "_" + std::to_string(i)] = json::Value::object({{"type", "integer"}});
    }
    const json::Value schema = json::Value::object({{"properties", std::move(properties)}});
    auto handle = compile_json_schema(schema);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    const auto [entries, bytes] = schema_cache_usage();
    EXPECT_LE(entries, kSchemaCacheEntries);
    EXPECT_LE(bytes, kSchemaCacheBytes);
  }
  // Every pattern is charged the matching memory it may grow: a schema of
  // 400 short patterns is kept (it used to be charged 100 MiB, never kept,
  // compiled on every call); one of 1,500 exceeds the bound and is not.
  auto patterned = [](int count) {
    json::Value patterns = json::Value::object();
    for (int i = 0; i < count; ++i) {
      patterns["^p" + std::to_string(i) + "$"] = json::Value::object({{"type", "integer"}});
    }
    return json::Value::object({{"patternProperties", patterns}});
  };
  const json::Value kept = patterned(400);
  ASSERT_TRUE(compile_json_schema(kept).has_value());
  EXPECT_EQ(compile_json_schema(kept)->get(), compile_json_schema(kept)->get()) << "compiled once, then found";
  EXPECT_LE(schema_cache_usage().second, kSchemaCacheBytes);
  const json::Value big = patterned(1500);
  const auto before = schema_cache_usage();
  for (int round = 0; round < 2; ++round) {
    auto r = check_json_schema(big, *json::parse(R"({"p7":"x","q":1})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->size(), 1u);
  }
  EXPECT_EQ(schema_cache_usage(), before);
}

// Threads share the caches (schemas and patterns): hits, misses and
// evictions racing each other still give every call its own verdict.
TEST(JsonSchemaValidator, ConcurrentCallsShareTheCaches) {
  const json::Value shared = *json::parse(R"({"type":"object","properties":{"id":{"pattern":"^[a-z]+$"}},
                                               "required":["id"]})");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // One schema all threads use, and ones only this call uses (pushing
        // others out of the cache), with a pattern they all share.
        const json::Value own = *json::parse(R"({"maximum":)" + std::to_string(t * 1000 + i) +
                                              R"(,"anyOf":[{"pattern":"^[a-z]+$"},{"type":"number"}]})");
        auto a = check_json_schema(shared, *json::parse(i % 2 ? R"({"id":"abc"})" : R"({"id":"ABC"})"));
        auto b = check_json_schema(own, json::Value(t * 1000 + i + (i % 3 == 0 ? 1 : 0)));
        if (!a || a->empty() != (i % 2 == 1) || !b || b->empty() != (i % 3 != 0)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A process forked while another thread is inside the caches still compiles
// and validates: the caches' locks are held around fork(), never inherited
// held by a thread the child lacks.
TEST(JsonSchemaValidator, ForkedChildUsesTheCaches) {
  if (testing::kForkWhileAllocatingUnsupported) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (int i = 0; !stop; ++i) {
      (void)compile_json_schema(*json::parse(R"({"pattern":"^x)" + std::to_string(i % 500) + R"($","maximum":)" +
                                             std::to_string(i) + "}"));
    }
  });
  for (int round = 0; round < 100; ++round) {
    const auto exit_code = testing::run_in_forked_child([round] {
      auto r = check_json_schema(*json::parse(R"({"pattern":"^y$","minimum":)" + std::to_string(round) + "}"),
                                 json::Value(round - 1));
      return r.has_value() && r->size() == 1;
    });
    EXPECT_EQ(exit_code, 0) << "round " << round << (exit_code ? "" : ": the child hung");
  }
  stop = true;
  busy.join();
}

// The scorer's reading of the output: exact numbers from output text, and a
// free value nested deeper than the reader allows is a parse error, not a crash.
TEST(JsonSchemaValidator, ScorerReadsOutputExactly) {
  ScorerInput in;
  in.output = std::string("18446744073709551616");
  const JsonSchemaConfig max{*json::parse(R"({"maximum":18446744073709551615})")};
  EXPECT_EQ(deterministic::json_schema(in, max).label, "invalid");
  in.output = std::string("18446744073709551615");
  EXPECT_EQ(deterministic::json_schema(in, max).label, "valid");

  // A value is read as its text would be, to the same depth.
  for (const auto& [depth, label] : {std::pair{300, "valid"}, std::pair{1100, "parse_error"}}) {
    json::Value deep = json::Value::array();
    json::Value* at = &deep;
    for (int i = 1; i < depth; ++i) {
      at->push_back(json::Value::array());
      at = &(*at)[0];
    }
    in.output = deep;
    EXPECT_EQ(deterministic::json_schema(in, JsonSchemaConfig{json::Value::object()}).label, label) << depth;
    in.output = json::write(deep);
    EXPECT_EQ(deterministic::json_schema(in, JsonSchemaConfig{json::Value::object()}).label, label) << depth;
  }
}

}  // namespace
}  // namespace kavro::eval
