/*
 * Calls the scorers directly with typed inputs and configs, without the lookup by name or the
 * reading of a whole document. The usual path is J to parse a literal, `in` to wrap it as scorer
 * input, the scorer, and expect_verdict to compare score, verdict and label. A string output
 * counts as text that json_valid, json_schema and numeric_range parse themselves, while another
 * value is taken as it is, so many cases differ just in that extra pair of quotes. The edit
 * distance is also compared with a plain table version, and the deepest outputs are read on a
 * thread with a small stack.
 */
#include "eval/deterministic.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::eval::deterministic {
namespace {

// The parse result is dereferenced unchecked, so the text has to be valid JSON. A quoted literal
// gives a string value: J of "42" with its quotes is the text 42, not the number.
json::Value J(std::string_view text) { return *json::parse(text); }

// Leaving out `expected` is not the same as passing a JSON null: the first leaves the optional
// empty, the second fills it with a null value.
ScorerInput in(json::Value output, std::optional<json::Value> expected = std::nullopt) {
  ScorerInput i;
  i.output = std::move(output);
  i.expected = std::move(expected);
  return i;
}

struct Verdict {
  double score;
  bool passed;
  std::optional<std::string> label;
};

// Uses EXPECT throughout, so a mismatch is reported with `what` and the caller's loop goes on to
// its next case.
void expect_verdict(const ScorerResult& r, const Verdict& v, const std::string& what) {
  EXPECT_DOUBLE_EQ(r.score, v.score) << what;
  EXPECT_EQ(r.passed, v.passed) << what;
  EXPECT_EQ(r.label, v.label) << what;
}

TEST(ValueToString, Forms) {
  struct Case {
    const char* json;
    std::string text;
  };
  // A string gives its bare content without quotes or escapes and null gives empty text. Other
  // values give compact JSON with an object's keys sorted, so {"b":1, "a":[]} becomes
  // {"a":[],"b":1}. 5.0 keeps its fraction, which fits the mismatch of 5.0 and 5 in the ExactMatch
  // table.
  for (const auto& c : {Case{"null", ""}, Case{R"("a\"b")", "a\"b"}, Case{"true", "true"},
                        Case{"5", "5"}, Case{"5.0", "5.0"}, Case{"-3", "-3"}, Case{"0.1", "0.1"},
                        Case{R"([1, "a"])", R"([1,"a"])"}, Case{R"({"b":1, "a":[]})", R"({"a":[],"b":1})"}}) {
    EXPECT_EQ(value_to_string(J(c.json)), c.text) << c.json;
  }
}

TEST(JsonValid, Table) {
  struct Case {
    const char* output;
    bool valid;
  };
  // A string is judged by its content: "42" holds a number and is valid, while an empty string
  // holds no JSON value and is not. A null output is valid as a value, although its text form is
  // empty as well.
  for (auto c : {Case{"42", true}, Case{R"("42")", true}, Case{R"("")", false}, Case{R"("{")", false},
                 Case{R"(" [1] ")", true}, Case{R"("[1] x")", false}, Case{"null", true},
                 Case{R"({"a":1})", true}}) {
    auto r = json_valid(in(J(c.output)));
    expect_verdict(r, {c.valid ? 1.0 : 0.0, c.valid, c.valid ? "valid" : "invalid"}, c.output);
    EXPECT_FALSE(r.explanation.has_value());
  }
}

// Builds `depth` containers around the leaf: depth 2 gives [[1]] or {"a":{"a":1}}. A leaf that is
// itself a container adds its own level on top of `depth`.
std::string nested(std::size_t depth, bool objects, std::string_view leaf = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
  text += leaf;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

// Both scorers read an output's text as JSON as the grammar has it: a name
// repeated in an object (the last member counts), numbers beyond a double's
// range and nesting far past 128 are JSON. json_valid passes exactly the
// texts json_schema reads.
TEST(JsonValid, ReadsTheGrammarAndAgreesWithJsonSchema) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"a":{"b":1,"b":[]},"a":{"c":1,"\u0063":2}})", true},
      {"1E400", true},
      {"-1E400", true},
      {"[1e-400,1E+400]", true},
      {nested(129, false), true},
      {nested(1024, false), true},
      {nested(1024, true), true},
      {nested(1025, false), false},
      {nested(1025, true), false},
      {nested(600, true, "[1,]"), false},
      {"NaN", false},
      {"[Infinity]", false},
      {R"({"a":1,})", false},
      {"[1] x", false},
      {R"("\u00")", false},
      // Any four hex digits make an escape: an unpaired surrogate too.
      {R"("\ud800")", true},
      {R"(["\udc00x",{"\ud83d":"\ude00\ud800"}])", true},
      {R"("\ud800\u00")", false},
  };
  // The empty schema accepts any value, so json_schema's label depends on nothing but whether the
  // text could be read.
  const JsonSchemaConfig anything{J("{}")};
  for (const auto& [text, valid] : cases) {
    // Shortened because the nested texts run to thousands of characters and would flood a failure
    // message.
    const std::string what = text.substr(0, 60);
    // The text is wrapped as a string value and not parsed by J, since reading it is the scorer's
    // part and some of these texts are not JSON.
    const auto r = json_valid(in(json::Value(text)));
    expect_verdict(r, {valid ? 1.0 : 0.0, valid, valid ? "valid" : "invalid"}, what);
    const auto schema = json_schema(in(json::Value(text)), anything);
    EXPECT_EQ(schema.label, valid ? "valid" : "parse_error") << what;
  }
}

// A repeated name counts once, with its last value, as a reader that builds
// a map (json.loads, serde) gives it to a validator.
TEST(JsonSchema, RepeatedNamesCountOnceWithTheirLastValue) {
  // maxProperties is 2 although the first text writes three members: counting the repeated `a`
  // twice would fail a schema that should pass.
  const JsonSchemaConfig schema{J(R"({"properties":{"a":{"type":"string"}},"maxProperties":2,"required":["a","b"]})")};
  expect_verdict(json_schema(in(json::Value(R"({"a":1,"b":0,"a":"x"})")), schema), {1.0, true, "valid"}, "last wins");
  // Five members, but two names. The final `a` is 3, which is no string, and it must give exactly
  // one error; checking the earlier 1 as well would give two.
  const auto first = json_schema(in(json::Value(R"({"a":"x","b":0,"a":1,"b":2,"a":3})")), schema);
  expect_verdict(first, {0.0, false, "invalid"}, "last is not a string");
  ASSERT_TRUE(first.metadata);
  ASSERT_EQ(first.metadata->at("errors").size(), 1u) << first.metadata->dump();
  EXPECT_TRUE(first.explanation->starts_with("/a: ")) << *first.explanation;
}

// The readers and walks over an output as deep as the scorers take it fit
// in a thread's stack, valid or not, with a schema that follows the output
// all the way down: 2 MiB, the validator's own bound (kMaxApplied
// subschemas along one path, under 1 KiB each; it refuses a longer path, so
// such a deep output may get a refusal, never a crash).
TEST(JsonValid, TheDeepestOutputsFitAThreadStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::size_t kStack = 16u << 20;  // the sanitizers' frames are several times larger
#else
  constexpr std::size_t kStack = 2u << 20;
#endif
  // The reference "#" points back to the schema's root, so validation goes one level down with
  // each level of the output and reaches its bottom.
  const JsonSchemaConfig arrays{J(R"({"items":{"$ref":"#"}})")};
  const JsonSchemaConfig objects{J(R"({"additionalProperties":{"$ref":"#"}})")};
  std::vector<std::string> labels;
  auto body = [&] {
    for (const bool objects_ : {false, true}) {
      const JsonSchemaConfig& schema = objects_ ? objects : arrays;
      // Three texts for each kind of container: valid at the full depth; 1023 levels with the leaf
      // "[}", which opens level 1024 and breaks there, so the error arises at the deepest point;
      // and one level too many.
      for (const std::string& text : {nested(1024, objects_), nested(1023, objects_, "[}"), nested(1025, objects_)}) {
        labels.push_back(*json_valid(in(json::Value(text))).label);
        const std::string label = *json_schema(in(json::Value(text)), schema).label;
        // The validator may refuse so long a path with config_error. That still shows that the
        // output was read, so it is counted as valid and the expected list need not depend on it.
        labels.push_back(label == "config_error" ? "valid" : label);  // a refused walk read the output
      }
    }
  };
  // Plain pthreads are used because std::thread offers no way to set the stack size. A reader that
  // needs more than kStack would crash the process, not fail a check.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  // Without captures this lambda converts to the function pointer that pthread_create takes;
  // `body` comes in through the void pointer and must live until the join.
  const auto start = [](void* f) -> void* {
    (*static_cast<decltype(body)*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, &body), 0);
  // The thread writes `labels` without a lock, so the list must not be read before this join.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Two labels for each of the three texts, json_valid's before json_schema's. The list is then
  // doubled because the arrays and the objects have to give the same outcome.
  const std::vector<std::string> each = {"valid", "valid", "invalid", "parse_error", "invalid", "parse_error"};
  std::vector<std::string> want = each;
  want.insert(want.end(), each.begin(), each.end());
  EXPECT_EQ(labels, want);
}

TEST(ExactMatch, Table) {
  struct Case {
    const char* output;
    // Empty means that no expected value is given, while the text "null" gives a JSON null.
    std::optional<const char*> expected;
    std::optional<bool> case_sensitive;
    bool match;
  };
  // Both sides are compared as text: the number 5 equals the string "5", but 5.0 does not equal 5.
  // An absent expected value counts as empty text, so it matches a null output and not "a". Case
  // matters unless the option is false, and folding reaches beyond ASCII: ÀÉ equals àé.
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt, true},
      {"null", "null", std::nullopt, true},
      {"5", R"("5")", std::nullopt, true},
      {"5.0", "5", std::nullopt, false},
      {R"("Hello")", R"("hello")", std::nullopt, false},
      {R"("Hello")", R"("hello")", true, false},
      {R"("Hello")", R"("hello")", false, true},
      {R"("ÀÉ")", R"("àé")", false, true},
      {R"("a")", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> expected;
    if (c.expected) expected = J(*c.expected);
    auto r = exact_match(in(J(c.output), expected), ExactMatchConfig{c.case_sensitive});
    expect_verdict(r, {c.match ? 1.0 : 0.0, c.match, c.match ? "match" : "mismatch"}, c.output);
  }
}

TEST(Contains, Table) {
  struct Case {
    const char* output;
    std::string pattern;
    std::optional<bool> case_sensitive;
    bool found;
  };
  // An empty pattern is found in any of these outputs, even in null; refusing it as a config_error
  // is done by `execute`, not here. An object is searched in its compact JSON text, so the pattern
  // "k":"v" has to be written without a space after the colon.
  const Case cases[] = {
      {R"("hello world")", "world", std::nullopt, true},
      {R"("hello world")", "World", std::nullopt, false},
      {R"("hello world")", "World", false, true},
      {R"("STRASSE")", "straße", false, false},  // full lower-casing does not fold ß
      {R"("x")", "", std::nullopt, true},
      {"null", "", std::nullopt, true},
      {R"({"k":"v"})", R"("k":"v")", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = contains(in(J(c.output)), ContainsConfig{c.pattern, c.case_sensitive});
    expect_verdict(r, {c.found ? 1.0 : 0.0, c.found, c.found ? "found" : "not_found"}, c.output);
  }
}

TEST(RegexMatch, Table) {
  struct Case {
    const char* output;
    std::string pattern;
    std::string label;
  };
  // The pattern may match anywhere in the text, so "b" matches abc, and "^" stands for the start
  // of the whole text and not of a line, so "^b" misses the b after the newline. The dot takes é
  // as one character although it is two bytes in UTF-8. The number 42 is matched through its text.
  const Case cases[] = {
      {R"("abc")", "b", "match"},     {R"("abc")", "^b", "no_match"},
      {R"("abc")", "", "match"},      {R"("ABC")", "abc", "no_match"},
      {R"("a\nb")", "^b", "no_match"}, {R"("héllo")", "h.l", "match"},
      {"42", "^4\\d$", "match"},      {R"("x")", "(", "error"},
      {R"("x")", "(?=x)", "error"},   // no look-around
  };
  for (const auto& c : cases) {
    auto r = regex_match(in(J(c.output)), RegexConfig{c.pattern});
    // A pattern that does not compile scores 0 and fails just as a missing match does, so the
    // label is what tells the two apart.
    const bool ok = c.label == "match";
    expect_verdict(r, {ok ? 1.0 : 0.0, ok, c.label}, c.pattern);
    if (c.label == "error") {
      ASSERT_TRUE(r.explanation.has_value());
      EXPECT_TRUE(r.explanation->starts_with("Invalid regex: ")) << *r.explanation;
    }
  }
}

TEST(JsonSchema, Outcomes) {
  const JsonSchemaConfig integer{J(R"({"type":"integer"})")};
  expect_verdict(json_schema(in(J("3")), integer), {1.0, true, "valid"}, "number");
  expect_verdict(json_schema(in(J(R"("3")")), integer), {1.0, true, "valid"}, "string parsed");

  // Two layers of quotes: the output is a string whose text, once parsed, is again a string, x. It
  // is readable JSON of the wrong type, hence "invalid" and not "parse_error".
  auto invalid = json_schema(in(J(R"("\"x\"")")), integer);
  expect_verdict(invalid, {0.0, false, "invalid"}, "string holding a string");
  ASSERT_TRUE(invalid.explanation.has_value());
  // An error reads as path, colon, message. The path of the root is empty, so the text starts with
  // the colon; an error in member `a` would start with "/a: ".
  EXPECT_TRUE(invalid.explanation->starts_with(": ")) << *invalid.explanation;
  ASSERT_TRUE(invalid.metadata.has_value());
  ASSERT_EQ(invalid.metadata->at("errors").size(), 1u);
  // The explanation repeats the first entry of the list; further errors are found in the metadata
  // alone.
  EXPECT_EQ(invalid.metadata->at("errors")[0], *invalid.explanation);

  auto parse = json_schema(in(J(R"("{oops")")), integer);
  expect_verdict(parse, {0.0, false, "parse_error"}, "not json");
  EXPECT_TRUE(parse.explanation->starts_with("output is not valid JSON: "));

  expect_verdict(json_schema(in(J("null")), JsonSchemaConfig{J(R"({"type":"null"})")}),
                 {1.0, true, "valid"}, "null instance");

  // The output would be fine here. A schema that is itself wrong is a config_error, so a broken
  // setup is not mistaken for a failed output.
  auto bad = json_schema(in(J("1")), JsonSchemaConfig{J(R"({"type":5})")});
  expect_verdict(bad, {0.0, false, "config_error"}, "bad schema");
  EXPECT_TRUE(bad.explanation->starts_with("invalid schema: ")) << *bad.explanation;

  // A reference to a schema outside the given one is answered with config_error as well, and not
  // with a verdict on the output.
  auto remote = json_schema(in(J("1")), JsonSchemaConfig{J(R"({"$ref":"https://example.invalid/s.json"})")});
  expect_verdict(remote, {0.0, false, "config_error"}, "remote ref");

  auto bad_pattern = json_schema(in(J(R"("\"a\"")")), JsonSchemaConfig{J(R"({"pattern":"("})")});
  expect_verdict(bad_pattern, {0.0, false, "config_error"}, "pattern that does not compile");

  // The output is an object already and is validated without being parsed from text. Both members
  // have the wrong type, and the validator must go on after the first error to report the second.
  auto many = json_schema(in(J(R"({"a":"x","b":"y"})")),
                          JsonSchemaConfig{J(R"({"properties":{"a":{"type":"integer"},"b":{"type":"integer"}}})")});
  expect_verdict(many, {0.0, false, "invalid"}, "two errors");
  EXPECT_GE(many.metadata->at("errors").size(), 2u);
}

// Every draft the scorer reads applies its own keywords, named in "$schema"
// or, for the later drafts' keywords, found without it; draft 3 is refused
// by name rather than read with keywords silently skipped.
TEST(JsonSchema, EachDraftAppliesItsKeywords) {
  struct Case {
    const char* schema;
    const char* output;
    const char* label;
  };
  // prefixItems constrains by position, so [1,"x"] passes with a rule for the first item alone,
  // while 2019-09 writes the same rule as an array under `items`. The two schemas with a reference
  // and "minimum":5 show why the draft matters: the output 3 is invalid where the minimum counts
  // and valid in draft 7, where it is ignored beside the reference.
  const Case cases[] = {
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[{"type":"integer"}]})",
       R"(["not an integer"])", "invalid"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[{"type":"integer"}]})", "[1,\"x\"]",
       "valid"},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","dependentRequired":{"a":["b"]}})", R"({"a":1})",
       "invalid"},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","items":[{"type":"integer"}]})", R"(["x"])",
       "invalid"},
      // Without "$schema": a 2020-12 keyword makes it a 2020-12 schema.
      {R"({"type":"array","prefixItems":[{"type":"integer"}]})", R"(["x"])", "invalid"},
      {R"({"type":"object","properties":{"a":{}},"unevaluatedProperties":false})", R"({"a":1,"b":2})", "invalid"},
      {R"({"$defs":{"n":{"type":"integer"}},"$ref":"#/$defs/n","minimum":5})", "3", "invalid"},
      // Draft 7 ignores a reference's siblings; 2020-12 applies them.
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"n":{"type":"integer"}},
          "$ref":"#/definitions/n","minimum":5})", "3", "valid"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"integer"})", "3", "valid"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})", "true", "invalid"},
      {R"({"$schema":"http://json-schema.org/draft-03/schema#","type":"integer"})", "3", "config_error"},
  };
  for (const auto& c : cases) {
    auto r = json_schema(in(J(c.output)), JsonSchemaConfig{J(c.schema)});
    EXPECT_EQ(r.label, c.label) << c.schema << " " << c.output << ": " << r.explanation.value_or("");
  }
  // The schema holds nothing but its "$schema", so the refusal can only come from the draft's name
  // and not from a keyword.
  auto draft3 = json_schema(in(J("3")), JsonSchemaConfig{J(R"({"$schema":"http://json-schema.org/draft-03/schema#"})")});
  ASSERT_TRUE(draft3.explanation.has_value());
  EXPECT_NE(draft3.explanation->find("drafts 4, 6, 7, 2019-09 and 2020-12 are supported"), std::string::npos)
      << *draft3.explanation;
}

TEST(Levenshtein, Table) {
  struct Case {
    std::string output, expected;
    std::optional<double> threshold;
    double score;
    bool passed;
    std::string explanation;
  };
  // The score is 1 minus the distance divided by the longer length in characters: kitten and
  // sitting are 3 edits apart over 7 characters, so 1 - 3/7, about 57.14%. Two empty texts score
  // 1, with no division by zero. The threshold is inclusive: 17 of 20 characters kept gives 0.85,
  // which passes at 0.85 and fails at 0.9. Without a threshold a score of 0 passes too.
  const Case cases[] = {
      {"book", "back", std::nullopt, 0.5, true, "Similarity: 50.00%, Distance: 2"},
      {"abc", "abcd", std::nullopt, 0.75, true, "Similarity: 75.00%, Distance: 1"},
      {"", "", std::nullopt, 1.0, true, "Similarity: 100.00%, Distance: 0"},
      {"", "abc", std::nullopt, 0.0, true, "Similarity: 0.00%, Distance: 3"},
      // Characters, not bytes: é is one substitution over one character.
      {"é", "e", std::nullopt, 0.0, true, "Similarity: 0.00%, Distance: 1"},
      {"naïve", "naive", std::nullopt, 0.8, true, "Similarity: 80.00%, Distance: 1"},
      {"日本語", "日本", std::nullopt, 2.0 / 3.0, true, "Similarity: 66.67%, Distance: 1"},
      {"🙂a", "a🙂", std::nullopt, 0.0, true, "Similarity: 0.00%, Distance: 2"},
      {"kitten", "sitting", std::nullopt, 1.0 - 3.0 / 7.0, true, "Similarity: 57.14%, Distance: 3"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqXYZ", 0.9, 0.85, false,
       "Similarity: 85.00%, Distance: 3"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqXYZ", 0.85, 0.85, true,
       "Similarity: 85.00%, Distance: 3"},
  };
  for (const auto& c : cases) {
    auto r = levenshtein(in(json::Value(c.output), json::Value(c.expected)),
                         LevenshteinConfig{c.threshold});
    // Compared with a tolerance because values such as 2/3 have no exact double, and another order
    // of the same arithmetic may change the last bits.
    EXPECT_NEAR(r.score, c.score, 1e-12) << c.output;
    EXPECT_EQ(r.passed, c.passed) << c.output;
    EXPECT_FALSE(r.label.has_value());
    EXPECT_EQ(r.explanation, c.explanation) << c.output;
  }
}

TEST(Levenshtein, DistanceIsSymmetric) {
  // Dropping the f and appending an n is 2 edits. Comparing position by position would find all
  // four characters different.
  EXPECT_EQ(levenshtein_distance(U"flaw", U"lawn"), 2u);
  EXPECT_EQ(levenshtein_distance(U"lawn", U"flaw"), 2u);
  EXPECT_EQ(levenshtein_distance(U"", U""), 0u);
}

// The textbook two-row table, cell by cell: what the bit-parallel distance
// must agree with.
std::size_t reference_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  // The first row holds the cost of building each prefix of `b` from empty text, which is one
  // insertion per character.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of three ways into a cell: from above, a deletion; from the left, an
      // insertion; from the diagonal, a substitution, which is free if the characters are equal.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the last finished row in `prev`. With an empty `a` the loop never runs and the
  // first row already holds the answer, the length of `b`.
  return prev[b.size()];
}

TEST(Levenshtein, DistanceAgreesWithTheFullTableAcrossBlockEdges) {
  // The fixed seed gives the same texts in each run, so a failure can be repeated. Indexes are
  // taken with % because the standard does not fix what its distribution classes return for a
  // given engine.
  std::mt19937 rng(7);
  // Lengths around the 64-row blocks; alphabets from two letters (long runs
  // of matches) to characters outside the Basic Multilingual Plane.
  const std::size_t lengths[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 200, 300};
  const std::u32string alphabets[] = {U"ab", U"acgt", U"abcdefghijklmnopqrstuvwxyz", U"aé日🙂"};
  auto random_text = [&](std::size_t n, const std::u32string& alphabet) {
    std::u32string t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    return t;
  };
  for (const auto& alphabet : alphabets) {
    for (std::size_t n : lengths) {
      for (std::size_t m : lengths) {
        const std::u32string a = random_text(n, alphabet);
        std::u32string b = random_text(m, alphabet);
        EXPECT_EQ(levenshtein_distance(a, b), reference_distance(a, b)) << n << "x" << m;
        // A near copy: few edits, the distance small against the lengths.
        b = a;
        // A replacement may hit the same place twice or draw the character already there, so this
        // makes at most three edits.
        for (std::size_t e = 0; e < 3 && !b.empty(); ++e) b[rng() % b.size()] = alphabet[rng() % alphabet.size()];
        // Removes characters 64 to 66, right after the first block of 64, so the rest of the text
        // shifts across the block edges. The length check keeps the position inside the text.
        if (n > 70) b.erase(64, 3);
        EXPECT_EQ(levenshtein_distance(a, b), reference_distance(a, b)) << n << " near copy";
        // Swapped arguments are held against the same reference value, since the distance must not
        // depend on which text supplies the rows.
        EXPECT_EQ(levenshtein_distance(b, a), reference_distance(a, b)) << n << " near copy, swapped";
      }
    }
  }
}

TEST(Levenshtein, TextsBeyondTheWorkBoundAreNotCompared) {
  // At the bound: compared. One character more on the longer side: refused at
  // once, saying why, with the lengths in characters.
  const std::size_t side = 65536;
  // Ties the sizes below to the limit: if the work formula or kLevenshteinMaxWork changes, the
  // test stops here, before its two comparisons lose their meaning.
  ASSERT_EQ(levenshtein_work(side, side), kLevenshteinMaxWork);
  const std::string within(side, 'a');
  auto r = levenshtein(in(json::Value(within), json::Value(within)), LevenshteinConfig{});
  EXPECT_EQ(r.score, 1.0);
  EXPECT_EQ(r.explanation, "Similarity: 100.00%, Distance: 0");
  // The texts differ in one character and would score close to 1 if compared. The refusal gives 0
  // and a failed verdict even without a threshold, and sets a label, which a finished comparison
  // leaves empty.
  auto over = levenshtein(in(json::Value(within + "b"), json::Value(within)), LevenshteinConfig{});
  EXPECT_EQ(over.passed, false);
  EXPECT_EQ(over.score, 0.0);
  EXPECT_EQ(over.label, "input_error");
  ASSERT_TRUE(over.explanation.has_value());
  EXPECT_TRUE(
      over.explanation->starts_with("levenshtein: the texts are too long to compare (65537 and 65536 "
                                    "characters;"))
      << *over.explanation;
  // A short text against a long one is cheap: one block per column.
  EXPECT_LE(levenshtein_work(10, 4'000'000), kLevenshteinMaxWork);
}

TEST(NumericRange, Table) {
  const std::optional<double> none;
  struct Case {
    const char* output;
    NumericRangeConfig config;
    std::string label;
    std::string explanation;
  };
  const Case cases[] = {
      {"42", {0.0, 100.0, std::nullopt}, "in_range",
       "value=42, min=Some(0.0), max=Some(100.0), inclusive=true"},
      {"10", {none, 10.0, std::nullopt}, "in_range", "value=10, min=None, max=Some(10.0), inclusive=true"},
      {"10", {none, 10.0, false}, "out_of_range", "value=10, min=None, max=Some(10.0), inclusive=false"},
      {R"(" 7 ")", {0.0, 10.0, std::nullopt}, "in_range",
       "value=7, min=Some(0.0), max=Some(10.0), inclusive=true"},
      {R"("\u00a07\u2003")", {0.0, 10.0, std::nullopt}, "in_range",
       "value=7, min=Some(0.0), max=Some(10.0), inclusive=true"},
      {R"("3.14")", {2.5, none, std::nullopt}, "in_range",
       "value=3.14, min=Some(2.5), max=None, inclusive=true"},
      {R"("-1e3")", {-1e16, 1e-5, std::nullopt}, "in_range",
       "value=-1000, min=Some(-1e16), max=Some(1e-5), inclusive=true"},
      {R"("nan")", {0.0, none, std::nullopt}, "out_of_range",
       "value=NaN, min=Some(0.0), max=None, inclusive=true"},
      {R"("-Infinity")", {0.0, none, std::nullopt}, "out_of_range",
       "value=-inf, min=Some(0.0), max=None, inclusive=true"},
      {R"("inf")", {0.0, none, std::nullopt}, "in_range",
       "value=inf, min=Some(0.0), max=None, inclusive=true"},
      {R"("1e400")", {0.0, none, std::nullopt}, "in_range",
       "value=inf, min=Some(0.0), max=None, inclusive=true"},
      {R"(".5")", {0.0, 1.0, std::nullopt}, "in_range",
       "value=0.5, min=Some(0.0), max=Some(1.0), inclusive=true"},
      {R"("abc")", {0.0, none, std::nullopt}, "parse_error", R"(output is not numeric: "abc")"},
      {R"("0x10")", {0.0, none, std::nullopt}, "parse_error", R"(output is not numeric: "0x10")"},
      {R"("1e")", {0.0, none, std::nullopt}, "parse_error", R"(output is not numeric: "1e")"},
      {R"(".")", {0.0, none, std::nullopt}, "parse_error", R"(output is not numeric: ".")"},
      {"true", {0.0, none, std::nullopt}, "parse_error", "output is not numeric: true"},
      {"null", {0.0, none, std::nullopt}, "parse_error", "output is not numeric: null"},
      {"5", {none, none, std::nullopt}, "config_error",
       "numeric_range requires at least one of `min` or `max`"},
  };
  for (const auto& c : cases) {
    auto r = numeric_range(in(J(c.output)), c.config);
    const bool ok = c.label == "in_range";
    expect_verdict(r, {ok ? 1.0 : 0.0, ok, c.label}, c.output);
    // The explanation is compared in full, so number formats are fixed as well: the value -1000
    // has no fraction, while the bound 0 is written as 0.0 and large or small bounds as 1e16 and
    // 1e-5.
    EXPECT_EQ(r.explanation, c.explanation) << c.output;
  }
}

TEST(ScorerResultJson, OrderedRecordWithNulls) {
  // A result with nothing but a score has no verdict, and that is written as null, distinct from
  // false.
  ScorerResult only_score;
  only_score.score = 1.0;
  EXPECT_EQ(json::write(only_score.to_json()),
            R"({"score":1.0,"passed":null,"label":null,"explanation":null,"metadata":null})");
  EXPECT_EQ(json::write(ScorerResult::fail("mismatch").to_json()),
            R"({"score":0.0,"passed":false,"label":"mismatch","explanation":null,"metadata":null})");

  ScorerResult full = ScorerResult::pass("ok");
  // Changing the score afterwards leaves `passed` as it was: the two are separate fields, and a
  // result may pass with 0.5.
  full.score = 0.5;
  full.explanation = "why";
  // The metadata comes out with its keys sorted, `a` before `z`, while the record around it keeps
  // its fixed order with the score first.
  full.metadata = J(R"({"z":1,"a":[true]})");
  EXPECT_EQ(json::write(full.to_json()),
            R"({"score":0.5,"passed":true,"label":"ok","explanation":"why","metadata":{"a":[true],"z":1}})");

  // JSON has no form for NaN or infinity, so such a score is written as null and the reply stays
  // readable JSON.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    ScorerResult r;
    r.score = bad;
    EXPECT_TRUE(json::write(r.to_json()).starts_with(R"({"score":null,)"));
  }
}

}  // namespace
}  // namespace kavro::eval::deterministic
