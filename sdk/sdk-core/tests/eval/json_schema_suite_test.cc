// The JSON Schema validator behind the json_schema scorer against the shared
// JSON Schema test suite (draft 7), for the keywords scorers rely on.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "eval/json_schema_check.h"

namespace kavro::eval {
namespace {

const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

class SchemaSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(SchemaSuite, VerdictsMatch) {
  const auto path = kSuite / (GetParam() + ".json");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "suite not installed: " << path;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto groups = json::parse(text.str());
  ASSERT_TRUE(groups.has_value()) << groups.error().to_string();
  int checked = 0;
  for (const auto& group : *groups) {
    for (const auto& test : group.at("tests")) {
      auto errors = check_json_schema(group.at("schema"), test.at("data"));
      const std::string where = group.at("description").get<std::string>() + " / " +
                                test.at("description").get<std::string>();
      ASSERT_TRUE(errors.has_value()) << where << ": " << errors.error();
      EXPECT_EQ(errors->empty(), test.at("valid").get<bool>())
          << where << (errors->empty() ? "" : ": " + errors->front());
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Draft7, SchemaSuite,
                         ::testing::Values("type", "properties", "required", "enum", "minimum",
                                           "maximum", "items", "pattern", "anyOf", "allOf",
                                           "oneOf", "not", "const", "minLength", "maxLength",
                                           "patternProperties", "additionalProperties",
                                           "optional/format/date", "optional/format/time",
                                           "optional/format/date-time"));

TEST(SchemaCheck, RemoteReferenceIsRefusedNotFetched) {
  auto schema = json::parse(R"({"$ref":"http://localhost:1234/integer.json"})");
  auto r = check_json_schema(*schema, json::Value(1));
  EXPECT_FALSE(r.has_value());
}

TEST(SchemaCheck, ErrorPointers) {
  auto schema = json::parse(R"({"type":"object","properties":{"a/b":{"type":"array",
      "items":{"type":"integer"}},"t~":{"type":"string"}}})");
  auto instance = json::parse(R"({"a/b":[1,"x"],"t~":1})");
  auto r = check_json_schema(*schema, *instance);
  ASSERT_TRUE(r.has_value());
  bool item = false, tilde = false;
  for (const auto& e : *r) {
    item = item || e.starts_with("/a~1b/1: ");
    tilde = tilde || e.starts_with("/t~0: ");
  }
  EXPECT_TRUE(item && tilde) << ::testing::PrintToString(*r);
}

}  // namespace
}  // namespace kavro::eval

namespace kavro::eval {
namespace {

// Schemas whose references would send the validator into endless recursion, or
// out to fetch a document, are refused; recursion that descends into the
// instance is fine.
TEST(SchemaCheck, ReferenceScreening) {
  struct Case {
    const char* schema;
    bool usable;
  };
  const Case cases[] = {
      {R"({"$ref":"#"})", false},
      {R"({"allOf":[{"$ref":"#"}]})", false},
      {R"({"anyOf":[{"type":"string"},{"$ref":"#"}]})", false},
      {R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},"$ref":"#/definitions/a"})", false},
      {R"({"not":{"$ref":"#/definitions/x"},"definitions":{"x":{"not":{"$ref":"#"}}}})", false},
      {R"({"items":[{"$ref":"#/items/0"}]})", false},
      {R"({"$ref":"#/definitions/missing"})", false},
      {R"({"$ref":"#/"})", false},
      {R"({"$ref":"other.json"})", false},
      {R"({"$ref":"http://localhost:1234/integer.json"})", false},
      {R"({"properties":{"c":{"$ref":"#"}}})", true},
      {R"({"definitions":{"n":{"properties":{"c":{"$ref":"#/definitions/n"}}}},"$ref":"#/definitions/n"})", true},
      {R"({"definitions":{"a b":{"type":"integer"}},"$ref":"#/definitions/a%20b"})", true},
      {R"({"definitions":{"a/b":{"type":"integer"}},"$ref":"#/definitions/a~1b"})", true},
      {R"({"enum":[{"$ref":"#"}]})", true},  // data, not a reference
  };
  for (const auto& c : cases) {
    auto r = check_json_schema(*json::parse(c.schema), json::Value(1));
    EXPECT_EQ(r.has_value(), c.usable) << c.schema << (r ? "" : ": " + r.error());
  }
}

}  // namespace
}  // namespace kavro::eval

namespace kavro::eval {
namespace {

// Regexes run on RE2, whose matching does not recurse on the subject: long
// outputs must not exhaust the stack.
TEST(SchemaCheck, LongSubjectsAreSafe) {
  const json::Value long_text(std::string(1'000'000, '1'));
  struct Case {
    const char* schema;
    bool valid;
  };
  const Case cases[] = {
      {R"({"pattern":"^[0-9]*$"})", true},
      {R"({"pattern":"^(1|2)*x$"})", false},
      {R"({"format":"date-time"})", false},
      {R"({"format":"date"})", false},
      {R"({"propertyNames":{"pattern":"^a"}})", true},
  };
  for (const auto& c : cases) {
    auto r = check_json_schema(*json::parse(c.schema), long_text);
    ASSERT_TRUE(r.has_value()) << c.schema;
    EXPECT_EQ(r->empty(), c.valid) << c.schema;
  }
}

TEST(SchemaCheck, RegexKeywords) {
  struct Case {
    const char* schema;
    const char* instance;
    std::optional<bool> valid;  // nothing: schema refused
  };
  const Case cases[] = {
      {R"({"pattern":"b"})", R"("abc")", true},
      {R"({"pattern":"^b"})", R"("abc")", false},
      {R"({"pattern":"^b"})", "5", true},  // applies to strings only
      {R"({"format":"date"})", "5", true},
      {R"({"format":"date"})", R"("2024-02-30")", false},
      {R"({"format":"date"})", R"("2024-02-29")", true},
      {R"({"format":"time"})", R"("23:59:60Z")", true},
      {R"({"format":"email"})", R"("not an email")", true},  // annotation only
      {R"({"properties":{"pattern":{"type":"string"}}})", R"({"pattern":"x"})", true},
      {R"({"enum":[{"pattern":"x"}]})", R"({"pattern":"x"})", true},
      {R"j({"pattern":"(?=a)"})j", R"("a")", std::nullopt},  // no look-around
      {R"({"pattern":"("})", R"("a")", std::nullopt},
      {R"({"patternProperties":{"(":{}}})", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_json_schema(*json::parse(c.schema), *json::parse(c.instance));
    if (!c.valid) {
      EXPECT_FALSE(r.has_value()) << c.schema;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    EXPECT_EQ(r->empty(), *c.valid) << c.schema << " " << c.instance;
  }
}

TEST(SchemaCheck, PatternPropertiesBoundNameLength) {
  const auto schema = *json::parse(R"({"patternProperties":{"^x":{"type":"integer"}}})");
  json::Value instance = json::Value::object();
  instance["a"] = json::Value::object({{std::string(300, 'x'), 1}});
  auto r = check_json_schema(schema, instance);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().starts_with("/a/xxx")) << r->front();
  instance["a"] = json::Value::object({{std::string(200, 'x'), 1}});
  EXPECT_TRUE(check_json_schema(schema, instance)->empty());
}

}  // namespace
}  // namespace kavro::eval
