// The compiled-schema cache: a schema is compiled once per canonical text, and
// what a cached entry answers is what a fresh compile answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/deterministic.h"
#include "eval/json_schema_check.h"
#include "json/json.h"

namespace kavro::eval {
namespace {

json::Value parsed(const std::string& text) { return *json::parse(text); }

TEST(JsonSchemaCacheTest, AnswersStayTheSameAcrossHitsAndEvictions) {
  // Same schema, members written in another order: one canonical text.
  const auto a = parsed(R"({"type":"object","required":["n"],"properties":{"n":{"type":"integer","pattern":"x"}}})");
  const auto b = parsed(R"({"properties":{"n":{"pattern":"x","type":"integer"}},"required":["n"],"type":"object"})");
  const auto bad = parsed(R"({"$ref":"#"})");
  std::vector<std::string> first_errors;
  for (int round = 0; round < 3; ++round) {
    auto ok = check_json_schema(a, parsed(R"({"n":1})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->empty());
    auto wrong = check_json_schema(b, parsed(R"({"n":"s"})"));
    ASSERT_TRUE(wrong.has_value());
    ASSERT_FALSE(wrong->empty());
    if (round == 0) first_errors = *wrong;
    EXPECT_EQ(*wrong, first_errors);
    auto refused = check_json_schema(bad, json::Value(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "reference cycle that never reaches a member or item");
    // Push every earlier entry out of the bounded cache before the next round.
    for (int i = 0; i < 100; ++i) {
      auto s = parsed(R"({"maximum":)" + std::to_string(i) + "}");
      auto r = check_json_schema(s, json::Value(i + 1));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size(), 1u) << i;
    }
  }
}

TEST(JsonSchemaCacheTest, CompiledHandlesAnswerAsTheSchemaDoes) {
  // Equal schemas share one compiled form; a handle kept by a caller gives
  // the scorer the same result as the schema itself, refusals included.
  const auto a = parsed(R"({"type":"object","required":["n"]})");
  const auto b = parsed(R"({"required":["n"],"type":"object"})");
  const auto ha = compile_json_schema(a), hb = compile_json_schema(b);
  ASSERT_TRUE(ha.has_value() && hb.has_value());
  EXPECT_EQ(ha->get(), hb->get());
  const auto bad = parsed(R"({"type":5})");
  const auto hbad = compile_json_schema(bad);
  ASSERT_FALSE(hbad.has_value());
  for (const char* output : {R"({"n":1})", R"({"m":1})", "[1", "7"}) {
    ScorerInput in;
    in.output = std::string(output);
    for (const auto& [schema, handle] : {std::pair{&a, &ha}, std::pair{&bad, &hbad}}) {
      const ScorerResult by_value = deterministic::json_schema(in, JsonSchemaConfig{*schema});
      const ScorerResult by_handle = deterministic::json_schema(in, *handle);
      EXPECT_EQ(json::write(by_handle.to_json()), json::write(by_value.to_json())) << output;
    }
  }
}

}  // namespace
}  // namespace kavro::eval
