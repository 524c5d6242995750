/*
 * Drives the scorers through `execute`, which takes a scorer name and a JSON document with
 * `output` and, where needed, `expected` and `config`. An unknown name gives no result at all,
 * while a known one answers with a result even for unreadable input, and the label tells which
 * stage failed: the document, the config or the comparison itself. Most cases are rows of kCases,
 * each run as its own test by the Execute fixture. The remaining tests cover the names, the JSON
 * form of a reply, and documents that have to be refused before a scorer sees them.
 */
#include "eval/builtin_scorer.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace kavro::eval::builtin_scorer {
namespace {

TEST(BuiltinScorer, Names) {
  for (const char* n : {"contains", "json_valid", "exact_match", "regex_match", "json_schema",
                        "levenshtein", "numeric_range"}) {
    EXPECT_TRUE(can_execute_locally(n)) << n;
  }
  // Names are compared exactly: a capital letter or a trailing space makes another, unknown name.
  for (const char* n : {"llm_judge", "Contains", "", "contains "}) {
    EXPECT_FALSE(can_execute_locally(n)) << n;
    // The body is not JSON on purpose. An unknown name has to give an empty result here, not the
    // input_error a known scorer would answer, so a caller can tell the two apart.
    EXPECT_FALSE(execute(n, "not even json").has_value()) << n;
  }
}

struct Case {
  const char* name;
  const char* scorer;
  // The whole document as text, so that malformed JSON and numbers with more digits than a double
  // holds can be written as they would arrive.
  std::string input;
  double score;
  bool passed;
  // An empty optional demands that the result has no label, as the levenshtein rows do; it does
  // not mean that the label is ignored.
  std::optional<std::string> label;
  std::string explanation_prefix;  // empty: no explanation expected
};

class Execute : public ::testing::TestWithParam<Case> {};

TEST_P(Execute, Result) {
  const Case& c = GetParam();
  auto r = execute(c.scorer, c.input);
  // Has to stop the test, since the checks below dereference the result.
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->score, c.score);
  // `passed` is optional in the result, and an empty optional is unequal to both true and false,
  // so a missing verdict fails here too.
  EXPECT_EQ(r->passed, c.passed);
  EXPECT_EQ(r->label, c.label);
  if (c.explanation_prefix.empty()) {
    EXPECT_FALSE(r->explanation.has_value()) << *r->explanation;
  } else {
    ASSERT_TRUE(r->explanation.has_value());
    // Just the beginning is compared, so a row can leave out the end of a long message, such as
    // the parser's own wording after "Invalid scorer input JSON: ".
    EXPECT_TRUE(r->explanation->starts_with(c.explanation_prefix)) << *r->explanation;
  }
}

// A config may be an object or an array that gives its fields by position: [null,10,false] means
// no min, max 10 and not inclusive, so an output of 10 is out of range. For levenshtein, "book"
// and "back" differ in 2 of 4 characters, which scores 0.5. Without a threshold even a score of 0
// passes, as the row with a null config shows. A config of the wrong type is reported as
// config_error and does not fall back to the defaults.
const Case kCases[] = {
    {"not json", "exact_match", "{", 0, false, "input_error", "Invalid scorer input JSON: "},
    {"invalid utf8", "json_valid", "{\"output\":\"\xff\"}", 0, false, "input_error",
     "Invalid scorer input JSON: "},
    {"array document", "exact_match", "[]", 1, true, "match", ""},
    {"array document, contains", "contains", "[1]", 0, false, "config_error",
     "Invalid contains config: "},
    {"expected null", "exact_match", R"({"output":null,"expected":null})", 1, true, "match", ""},
    {"contains found", "contains", R"({"output":"Hello","config":{"pattern":"ell"}})", 1, true,
     "found", ""},
    {"contains without config", "contains", R"({"output":"x"})", 0, false, "config_error",
     "Invalid contains config: invalid type: null"},
    {"contains empty pattern", "contains", R"({"output":"x","config":{"pattern":""}})", 0, false,
     "config_error", "contains requires a non-empty `pattern`"},
    {"contains missing pattern", "contains", R"({"output":"x","config":{"case_sensitive":true}})",
     0, false, "config_error", "Invalid contains config: missing field `pattern`"},
    {"contains pattern not string", "contains", R"({"output":"x","config":{"pattern":1}})", 0,
     false, "config_error", "Invalid contains config: "},
    {"contains positional", "contains", R"({"output":"aXb","config":["x",false]})", 1, true,
     "found", ""},
    {"contains positional wrong length", "contains", R"({"output":"x","config":["x"]})", 0, false,
     "config_error", "Invalid contains config: "},
    {"json_valid ignores config", "json_valid", R"({"output":"[1]","config":7})", 1, true, "valid",
     ""},
    {"exact_match case-insensitive", "exact_match",
     R"({"output":"Hello","expected":"hello","config":{"case_sensitive":false}})", 1, true, "match",
     ""},
    {"exact_match extra keys ignored", "exact_match",
     R"({"output":"a","expected":"a","config":{"other":1}})", 1, true, "match", ""},
    {"exact_match unreadable config is reported", "exact_match",
     R"({"output":"Hello","expected":"hello","config":{"case_sensitive":"no"}})", 0, false,
     "config_error", "Invalid exact_match config: "},
    {"regex without config", "regex_match", R"({"output":"abc"})", 0, false, "error",
     "Invalid regex_match config: "},
    {"regex match", "regex_match", R"({"output":"abc","config":{"pattern":"b"}})", 1, true,
     "match", ""},
    {"regex invalid", "regex_match", R"({"output":"abc","config":{"pattern":"("}})", 0, false,
     "error", "Invalid regex: "},
    {"schema missing", "json_schema", R"({"output":1,"config":{}})", 0, false, "config_error",
     "json_schema requires `schema` in config: missing field `schema`"},
    {"schema valid", "json_schema",
     R"({"output":"{\"a\":1}","config":{"schema":{"type":"object","required":["a"]}}})", 1, true,
     "valid", ""},
    {"schema invalid", "json_schema", R"({"output":{"a":"x"},"config":{"schema":{"properties":{"a":{"type":"integer"}}}}})",
     0, false, "invalid", "/a: "},
    // Schema and output numbers keep every digit (a json::Value rounds them).
    {"schema const beyond 64 bits", "json_schema",
     R"({"output":12345678901234567890124,"config":{"schema":{"const":12345678901234567890123}}})", 0, false,
     "invalid", ": Failed to match"},
    {"schema const beyond 64 bits, equal", "json_schema",
     R"({"output":"12345678901234567890123","config":{"schema":{"const":12345678901234567890123}}})", 1, true,
     "valid", ""},
    {"schema maximum past a double's digits", "json_schema",
     R"({"output":1.00000000000000000002,"config":{"schema":{"maximum":1.00000000000000000001}}})", 0, false,
     "invalid", ": Value is greater than the maximum of 1.00000000000000000001"},
    {"schema maximum past a double's digits, holds", "json_schema",
     R"({"output":1.000000000000000000005,"config":[{"maximum":1.00000000000000000001}]})", 1, true, "valid", ""},
    {"schema config of two elements", "json_schema", R"({"output":1,"config":[{},{}]})", 0, false, "config_error",
     "json_schema requires `schema` in config: invalid length 2, expected struct JsonSchemaConfig with 1 elements"},
    {"schema config not a struct", "json_schema", R"({"output":1,"config":"x"})", 0, false, "config_error",
     "json_schema requires `schema` in config: invalid type: string, expected struct JsonSchemaConfig"},
    {"schema number beyond the exact range", "json_schema",
     R"({"output":1,"config":{"schema":{"minimum":1e-9999999999999999999}}})", 0, false, "config_error",
     "invalid schema: \"minimum\" holds 1e-9999999999999999999, whose exponent lies beyond"},
    {"schema output beyond a double's range", "json_schema",
     R"({"output":1e400,"config":{"schema":{"type":"integer","minimum":1e308}}})", 1, true, "valid", ""},
    {"schema draft 4 count as a float", "json_schema",
     R"({"output":[],"config":{"schema":{"$schema":"http://json-schema.org/draft-04/schema#","minItems":1.0}}})", 0,
     false, "config_error", "invalid schema: \"minItems\" must be a non-negative integer"},
    {"schema draft 4 count as an integer", "json_schema",
     R"({"output":[],"config":{"schema":{"$schema":"http://json-schema.org/draft-04/schema#","minItems":1}}})", 0,
     false, "invalid", ": "},
    {"schema draft 7 count as a float", "json_schema",
     R"({"output":[1],"config":{"schema":{"$schema":"http://json-schema.org/draft-07/schema#","maxLength":1e0}}})",
     1, true, "valid", ""},
    {"levenshtein default", "levenshtein", R"({"output":"book","expected":"back"})", 0.5, true,
     std::nullopt, "Similarity: 50.00%, Distance: 2"},
    {"levenshtein threshold", "levenshtein",
     R"({"output":"book","expected":"back","config":{"threshold":0.9}})", 0.5, false, std::nullopt,
     "Similarity: 50.00%"},
    {"levenshtein threshold as text is reported", "levenshtein",
     R"({"output":"book","expected":"back","config":{"threshold":"0.9"}})", 0, false,
     "config_error", "Invalid levenshtein config: "},
    {"levenshtein config null means defaults", "levenshtein",
     R"({"output":"a","expected":"b","config":null})", 0, true, std::nullopt, "Similarity: 0.00%"},
    // Integers beyond 64 bits keep every digit for the text scorers too.
    {"exact_match beyond 64 bits", "exact_match", R"({"output":18446744073709551616,"expected":18446744073709551617})",
     0, false, "mismatch", ""},
    {"exact_match beyond 64 bits against its digits", "exact_match",
     R"({"output":[123456789012345678901234567890],"expected":"[123456789012345678901234567890]"})", 1, true, "match",
     ""},
    {"exact_match digits in a text against a number", "exact_match",
     R"({"output":"-99999999999999999999","expected":-99999999999999999999})", 1, true, "match", ""},
    {"contains beyond 64 bits", "contains",
     R"({"output":{"n":-123456789012345678901234567891},"config":{"pattern":"67891}"}})", 1, true, "found", ""},
    {"levenshtein beyond 64 bits", "levenshtein", R"({"output":18446744073709551616,"expected":"18446744073709551616"})",
     1, true, std::nullopt, "Similarity: 100.00%, Distance: 0"},
    {"numeric no config", "numeric_range", R"({"output":5})", 0, false, "config_error",
     "numeric_range requires at least one of `min` or `max`"},
    {"numeric in range", "numeric_range", R"({"output":"7","config":{"min":0,"max":10}})", 1, true,
     "in_range", "value=7, min=Some(0.0), max=Some(10.0), inclusive=true"},
    {"numeric positional", "numeric_range", R"({"output":10,"config":[null,10,false]})", 0, false,
     "out_of_range", "value=10, min=None, max=Some(10.0), inclusive=false"},
    {"numeric min as text is reported", "numeric_range",
     R"({"output":5,"config":{"min":"0"}})", 0, false, "config_error",
     "Invalid numeric_range config: "},
};

// Turns row names into test names, for which GoogleTest takes letters, digits and underscores and
// which must be unique within the suite. "array document, contains" becomes
// "array_document__contains", so two rows must not differ in punctuation or spaces alone.
INSTANTIATE_TEST_SUITE_P(Table, Execute, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             // The cast is needed because isalnum is undefined for a negative
                             // char, which a byte above 7f is where char is signed.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(BuiltinScorer, ReplyJsonForm) {
  auto r = execute("exact_match", R"({"output":"a","expected":"b"})");
  ASSERT_TRUE(r.has_value());
  // Absent fields are written as null and not left out, the keys keep this fixed order, and a
  // whole score still has its fraction, 0.0.
  EXPECT_EQ(json::write(r->to_json()),
            R"({"score":0.0,"passed":false,"label":"mismatch","explanation":null,"metadata":null})");
}

// What json.dumps writes for a float NaN or infinity is no JSON: every
// scorer answers input_error for it, json_schema (which reads numbers
// beyond a double's range) included.
TEST(BuiltinScorer, NanAndInfinityAreNoJson) {
  // The tokens stand at different places: as the output, nested inside it and, in the last body,
  // in the schema. Wherever one occurs, the whole document is unreadable.
  const std::string bodies[] = {
      R"({"output": NaN, "config": {"schema": {"const": 0}}})",
      R"({"output": Infinity, "config": {"schema": {"type": "integer"}}})",
      R"({"output": -Infinity, "config": {"schema": {"type": "number"}}})",
      R"({"output": {"a": Infinity}, "config": {"schema": {"properties": {"a": {"minimum": 0}}}}})",
      R"({"output": [NaN], "config": {"schema": {"items": {"maximum": 5}}}})",
      R"({"output": 1, "config": {"schema": {"maximum": Infinity}}})",
  };
  for (const std::string& body : bodies) {
    // These configs hold no `min` or `max`, so numeric_range would answer config_error if it got
    // as far as its config. Expecting input_error from it shows that the document is read first.
    // Likewise json_valid must not answer "invalid", which is its verdict on an output and not on
    // the document.
    for (const char* scorer : {"json_schema", "json_valid", "numeric_range", "exact_match"}) {
      auto r = execute(scorer, body);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->label, "input_error") << scorer << " " << body;
      // A missing verdict counts as true here and so fails the check; the scorer has to say false.
      EXPECT_FALSE(r->passed.value_or(true)) << scorer << " " << body;
      ASSERT_TRUE(r->explanation.has_value());
      EXPECT_TRUE(r->explanation->starts_with("Invalid scorer input JSON: ")) << *r->explanation;
      EXPECT_NE(r->explanation->find(" at line 1 column "), std::string::npos) << *r->explanation;
    }
  }
  // A string output holding them is not JSON either.
  for (const char* text : {"NaN", "Infinity", "[NaN]", "{\\\"a\\\": Infinity}"}) {
    // Doubled braces are fmt's escape for literal ones. The text lands inside a JSON string, which
    // is why the quotes in the last example are already escaped. The document itself is valid
    // here, so the refusal comes from reading the output and is a parse_error, not an input_error.
    auto r = execute("json_schema", fmt::format(R"({{"output": "{}", "config": {{"schema": {{}}}}}})", text));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->label, "parse_error") << text;
  }
}

TEST(BuiltinScorer, DeepInputIsRefusedNotRecursed) {
  // The brackets are balanced, so depth is the one reason to refuse: 200 arrays inside the outer
  // object make 201 levels. They are part of the document itself, unlike nesting inside a string
  // output, which the scorer reads later under its own, larger bound.
  const std::string deep = R"({"output":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = execute("json_valid", deep);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->label, "input_error");
}

}  // namespace
}  // namespace kavro::eval::builtin_scorer
