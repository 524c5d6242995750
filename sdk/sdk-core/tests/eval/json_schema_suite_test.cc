// The JSON Schema validator behind the json_schema scorer against the shared
// JSON Schema test suite: every required case file of drafts 4, 6 and 7
// (Debian's copy) and of drafts 2019-09 and 2020-12 (the copy beside the
// project), the optional number and regex cases and the date and time formats
// included. The suite's remote documents are registered as the documents of
// their URIs (nothing is fetched).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "eval/json_schema_check.h"

namespace kavro::eval {
namespace {

namespace fs = std::filesystem;

fs::path shared_suite() {
  // ctest names the source tree; __FILE__ is only a fall-back.
  fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path();
  if (const char* s = std::getenv("KAVRO_SOURCE_DIR"); s && *s) root = s;
  // Beside the project; a git worktree of it sits one level further down.
  for (const fs::path& base : {root.parent_path(), root.parent_path().parent_path()}) {
    if (fs::exists(base / "shared" / "json-schema-test-suite")) return base / "shared" / "json-schema-test-suite";
  }
  return root.parent_path() / "shared" / "json-schema-test-suite";
}

struct Suite {
  std::string draft;  // folder name under tests/
  fs::path root;      // the suite copy holding it
  std::string uri;    // "$schema" for the groups that name none
};

const std::vector<Suite>& suites() {
  static const std::vector<Suite> kSuites = {
      {"draft4", "/usr/share/json-schema-test-suite", "http://json-schema.org/draft-04/schema#"},
      {"draft6", "/usr/share/json-schema-test-suite", "http://json-schema.org/draft-06/schema#"},
      {"draft7", "/usr/share/json-schema-test-suite", "http://json-schema.org/draft-07/schema#"},
      {"draft2019-09", shared_suite(), "https://json-schema.org/draft/2019-09/schema"},
      {"draft2020-12", shared_suite(), "https://json-schema.org/draft/2020-12/schema"},
  };
  return kSuites;
}

// Groups left out, with the reason. A group is named by "{draft}/{file}" and
// its description ("*": the whole file).
const std::map<std::pair<std::string, std::string>, std::string> kExcluded = {
    // Formats are asserted in every draft (date, time, date-time), so these
    // groups' "only an annotation" verdicts do not hold here.
    {{"draft2019-09/format", "date format"}, "date is asserted in every draft"},
    {{"draft2019-09/format", "time format"}, "time is asserted in every draft"},
    {{"draft2019-09/format", "date-time format"}, "date-time is asserted in every draft"},
    {{"draft2020-12/format", "date format"}, "date is asserted in every draft"},
    {{"draft2020-12/format", "time format"}, "time is asserted in every draft"},
    {{"draft2020-12/format", "date-time format"}, "date-time is asserted in every draft"},
    // "$schema" names a custom metaschema whose "$vocabulary" leaves the
    // validation keywords out; the schema is read with its draft's keywords.
    {{"draft2019-09/vocabulary", "schema that uses custom metaschema with with no validation vocabulary"},
     "\"$vocabulary\" is not read"},
    {{"draft2020-12/vocabulary", "schema that uses custom metaschema with with no validation vocabulary"},
     "\"$vocabulary\" is not read"},
    // Optional: the draft 7 "dependencies" read in the later drafts, which
    // split it into dependentRequired and dependentSchemas.
    {{"draft2019-09/optional/dependencies-compatibility", "*"}, "\"dependencies\" is no keyword of 2019-09"},
    {{"draft2020-12/optional/dependencies-compatibility", "*"}, "\"dependencies\" is no keyword of 2020-12"},
    // Drafts 4 to 7 test the regex dialect only through "format": "regex",
    // an annotation here (the patterns themselves are tested in 2019-09 and
    // 2020-12's copies of this file).
    {{"draft4/optional/ecmascript-regex", "*"}, "format \"regex\" is not asserted"},
    {{"draft6/optional/ecmascript-regex", "*"}, "format \"regex\" is not asserted"},
    {{"draft7/optional/ecmascript-regex", "*"}, "format \"regex\" is not asserted"},
};

// Optional case files in scope: exact numbers, the regex dialect, the
// asserted formats.
bool in_scope(const std::string& rel) {
  if (!rel.starts_with("optional/")) return true;
  static const std::set<std::string> kOptional = {
      "optional/bignum",          "optional/zeroTerminatedFloats", "optional/float-overflow",
      "optional/format/date",     "optional/format/time",          "optional/format/date-time",
      "optional/ecmascript-regex", "optional/non-bmp-regex",         "optional/refOfUnknownKeyword",
      "optional/anchor",          "optional/id",                   "optional/unknownKeyword",
      "optional/no-schema",       "optional/cross-draft",          "optional/dependencies-compatibility",
      "optional/dynamicRef",
  };
  return kOptional.contains(rel);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every remote document of the suite copies, under the suite's URIs.
void register_remotes() {
  static const bool done = [] {
    for (const fs::path& root : {fs::path("/usr/share/json-schema-test-suite"), shared_suite()}) {
      const fs::path remotes = root / "remotes";
      if (!fs::exists(remotes)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(remotes)) {
        if (entry.path().extension() != ".json") continue;
        register_json_schema_document("http://localhost:1234/" + fs::relative(entry.path(), remotes).string(),
                                      read_file(entry.path()));
      }
    }
    return true;
  }();
  (void)done;
}

std::vector<std::string> case_files() {
  std::vector<std::string> out;
  for (const Suite& suite : suites()) {
    const auto root = suite.root / "tests" / suite.draft;
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".json") continue;
      std::string rel = fs::relative(entry.path(), root).replace_extension().string();
      if (in_scope(rel)) out.push_back(suite.draft + "/" + rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SchemaSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(SchemaSuite, VerdictsMatch) {
  register_remotes();
  const std::string& name = GetParam();
  const std::string draft = name.substr(0, name.find('/'));
  const Suite* suite = nullptr;
  for (const Suite& s : suites()) {
    if (s.draft == draft) suite = &s;
  }
  ASSERT_NE(suite, nullptr);
  // Read as a Document, so that the instances keep their numbers exactly.
  const std::string text = read_file(suite->root / "tests" / (name + ".json"));
  json::Document doc;
  ASSERT_TRUE(doc.read(text).has_value()) << name;
  int checked = 0;
  doc.root().for_each_element([&](json::Node group) {
    const std::string description = group.find("description")->str();
    if (kExcluded.contains({name, "*"}) || kExcluded.contains({name, description})) return;
    json::Value schema = group.find("schema")->to_value();
    if (schema.is_object() && !schema.contains("$schema")) schema["$schema"] = suite->uri;
    const auto compiled = compile_json_schema(schema);
    if (!compiled.has_value()) {
      ADD_FAILURE() << description << ": " << compiled.error();
      return;
    }
    group.find("tests")->for_each_element([&](json::Node test) {
      auto errors = check_json_schema(compiled, *test.find("data"));
      const std::string where = description + " / " + test.find("description")->str();
      const bool valid = test.find("valid")->get_bool();
      if (!errors.has_value()) {
        ADD_FAILURE() << where << ": " << errors.error();
        return;
      }
      EXPECT_EQ(errors->empty(), valid) << where << (errors->empty() ? "" : ": " + errors->front());
      ++checked;
    });
  });
  if (!kExcluded.contains({name, "*"})) {
    EXPECT_GT(checked, 0);
  }
}

// Without the suites installed there is nothing to run.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SchemaSuite);
INSTANTIATE_TEST_SUITE_P(Drafts, SchemaSuite, ::testing::ValuesIn(case_files()),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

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

// Member names are matched with RE2. Nested quantifiers that send a
// backtracking engine into exponential time (a 41-byte name did not finish in
// a minute) stay linear, and long names are matched, not refused. The names
// that fail end in '-', the worst case for backtracking. The bound is loose on
// purpose: bench/ has the figures.
TEST(SchemaCheck, PatternPropertiesMatchInLinearTime) {
  const auto start = std::chrono::steady_clock::now();
  for (const char* pattern : {"^(a|a)*$", "^([a-z0-9]+_?)*$"}) {
    // A name the pattern claims must hold an integer; any other a string.
    json::Value schema = json::Value::object();
    schema["patternProperties"] = json::Value::object({{pattern, json::Value::object({{"type", "integer"}})}});
    schema["additionalProperties"] = json::Value::object({{"type", "string"}});
    for (std::size_t length : {40, 5'000}) {
      for (bool matches : {true, false}) {
        const std::string name = std::string(length - 1, 'a') + (matches ? "a" : "-");
        auto r = check_json_schema(schema, json::Value::object({{name, 1}}));
        ASSERT_TRUE(r.has_value()) << pattern << ": " << r.error();
        EXPECT_EQ(r->empty(), matches) << pattern << " against " << length << " bytes";
      }
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The length of a pattern is bounded only by what RE2 compiles.
  std::string long_pattern = "^(b";
  for (int i = 0; i < 500; ++i) long_pattern += "|a" + std::to_string(i);
  long_pattern += ")$";
  json::Value schema = json::Value::object(
      {{"patternProperties", json::Value::object({{long_pattern, json::Value::object({{"type", "integer"}})}})}});
  auto r = check_json_schema(schema, json::Value::object({{"a499", "x"}}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->empty());
  // No look-around.
  EXPECT_FALSE(check_json_schema(*json::parse(R"j({"patternProperties":{"(?=a)":{}}})j"), schema).has_value());
}

// A nested "id" is inert without references (with them it is refused), so
// even a long one is never read; a property named "id" is not an id.
TEST(SchemaCheck, LongNestedIdsAreSafe) {
  const std::string long_id = "urn:ab:" + std::string(1'000'000, 'a');
  json::Value schema = json::Value::object({{"id", "x"}});
  schema["properties"] = json::Value::object(
      {{"a", json::Value::object({{"id", long_id}, {"type", "integer"}})},
       {"id", json::Value::object({{"type", "string"}})}});
  for (const char* draft : {"http://json-schema.org/draft-04/schema#", "http://json-schema.org/draft-07/schema#"}) {
    schema["$schema"] = draft;
    auto r = check_json_schema(schema, *json::parse(R"({"a": 1, "id": "x"})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->empty()) << r->front();
    r = check_json_schema(schema, *json::parse(R"({"a": "1", "id": 2})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->size(), 2u) << ::testing::PrintToString(*r);
  }
}

// Which subschemas each member meets: the one of its name under "properties"
// and those of every pattern found in its name (unanchored, case-sensitive,
// by code point); "additionalProperties" only for a member neither claims.
TEST(SchemaCheck, PropertiesPatternsAndAdditional) {
  constexpr const char* kSchema = R"({
      "properties": {"id": {"type": "integer"}},
      "patternProperties": {"^id": {"minimum": 0}, "_n$": {"type": "number"}, "^\\p{Lu}$": {"type": "string"}},
      "additionalProperties": false})";
  struct Case {
    const char* instance;
    std::vector<std::string> error_prefixes;  // empty: valid
  };
  const Case cases[] = {
      {R"({"id": 5})", {}},
      {R"({"id": -1})", {"/id: "}},
      {R"({"id": 1.5})", {"/id: "}},
      {R"({"idx_n": 3, "a_n": 2})", {}},
      {R"({"idx_n": -3})", {"/idx_n: "}},
      {R"({"x_n": "s"})", {"/x_n: "}},
      {R"({"Ä": "s"})", {}},
      {R"({"ä": "s"})", {": Object contains a property"}},
      {R"({"ÄÄ": "s"})", {": Object contains a property"}},
      {R"({"zid": 1})", {": Object contains a property"}},
      {R"({"ID": 1})", {": Object contains a property"}},
      // Every failing member is reported, across patterns, in the output's order.
      {R"({"id": -1, "x_n": "s", "Ä": 2})", {"/id: ", "/x_n: ", "/Ä: "}},
  };
  const auto schema = *json::parse(kSchema);
  for (const auto& c : cases) {
    auto r = check_json_schema(schema, *json::parse(c.instance));
    ASSERT_TRUE(r.has_value()) << c.instance << ": " << r.error();
    ASSERT_EQ(r->size(), c.error_prefixes.size()) << c.instance << ": " << ::testing::PrintToString(*r);
    for (std::size_t i = 0; i < r->size(); ++i) {
      EXPECT_TRUE((*r)[i].starts_with(c.error_prefixes[i])) << c.instance << ": " << (*r)[i];
    }
  }
}

}  // namespace
}  // namespace kavro::eval

namespace kavro::eval {
namespace {

// The instance is read as the scorer reads output text, numbers exactly.
std::expected<std::vector<std::string>, std::string> check(const char* schema, const char* instance) {
  json::Document doc;
  EXPECT_TRUE(doc.read(instance).has_value()) << instance;
  return check_json_schema(compile_json_schema(*json::parse(schema)), doc.root());
}

// A failure must always come with an error naming where it is: callers read
// the list, not only the verdict.
TEST(SchemaCheck, FalseSchemasAndPropertyNamesReport) {
  struct Case {
    const char* schema;
    const char* instance;
    const char* first_error_prefix;  // nullptr: valid
  };
  const Case cases[] = {
      {"false", "1", ": "},
      {"false", "null", ": "},
      {"true", "1", nullptr},
      {R"({"properties":{"a":false}})", R"({"a":1})", "/a: "},
      {R"({"properties":{"a":false}})", R"({"b":1})", nullptr},
      {R"({"definitions":{"no":false},"properties":{"a":{"$ref":"#/definitions/no"}}})", R"({"a":1})", "/a: "},
      {R"({"items":[true,false]})", "[1,2]", "/1: "},
      {R"({"allOf":[{"$ref":"#/definitions/no"}],"definitions":{"no":false}})", "{}", ": "},
      {R"({"not":false})", "1", nullptr},
      {R"({"propertyNames":{"maxLength":2}})", R"({"ab":1,"abc":2})", ": "},
      {R"({"propertyNames":{"maxLength":2}})", R"({"ab":1})", nullptr},
      {R"({"propertyNames":false})", "{}", nullptr},
      {R"({"propertyNames":false})", R"({"a":1})", ": "},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","propertyNames":{"pattern":"^x"}})", R"({"y":1})", ": "},
      {R"({"properties":{"o":{"propertyNames":{"enum":["k"]}}}})", R"({"o":{"j":1}})", "/o: "},
      {R"({"propertyNames":{"maxLength":1},"properties":{"a":{"propertyNames":{"maxLength":1}}}})",
       R"({"a":{"bc":1}})", "/a: "},
      // Nested inside a name's schema: names are strings, never objects.
      {R"({"propertyNames":{"anyOf":[{"propertyNames":false},{"maxLength":1}]}})", R"({"bc":1})", nullptr},
      {R"({"propertyNames":{"$ref":"#/definitions/n"},"definitions":{"n":{"maxLength":1}}})", R"({"bc":1})", ": "},
      // A false under additionalProperties keeps its own message.
      {R"({"additionalProperties":false})", R"({"a":1})", ": Object contains a property"},
  };
  for (const auto& c : cases) {
    auto r = check(c.schema, c.instance);
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    if (c.first_error_prefix == nullptr) {
      EXPECT_TRUE(r->empty()) << c.schema << " " << c.instance << ": " << r->front();
    } else {
      ASSERT_FALSE(r->empty()) << c.schema << " " << c.instance;
      EXPECT_TRUE(r->front().starts_with(c.first_error_prefix)) << c.schema << ": " << r->front();
    }
  }
}

TEST(SchemaCheck, IntegerFollowsTheDraft) {
  constexpr const char* kDraft4 = R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})";
  constexpr const char* kDraft6 = R"({"$schema":"http://json-schema.org/draft-06/schema#","type":"integer"})";
  constexpr const char* kDraft7 = R"({"type":["integer","string"]})";
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      {kDraft7, "5", true},        {kDraft7, "5.0", true},   {kDraft7, "-0.0", true},
      {kDraft7, "5.5", false},     {kDraft7, "1e300", true}, {kDraft7, "true", false},
      {kDraft6, "5.0", true},      {kDraft6, "5.25", false},
      // Draft 4: only numbers written without a fraction; big ones are read
      // as floats yet were written as integers.
      {kDraft4, "5", true},        {kDraft4, "5.0", false},
      {kDraft4, "12345678910111213141516171819202122232425262728293031", true},
      {kDraft4, "-12345678910111213141516171819202122232425262728293031", true},
      {kDraft4, "18446744073709551615", true},
      {R"({"type":"number"})", "5", true},
      {R"({"type":"number"})", R"("5")", false},
      {R"({"type":["null","boolean"]})", "false", true},
      {R"({"type":["null","boolean"]})", "0", false},
  };
  for (const auto& c : cases) {
    auto r = check(c.schema, c.instance);
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.schema << " " << c.instance;
  }
  EXPECT_FALSE(check(R"({"type":"integr"})", "1").has_value());
  EXPECT_FALSE(check(R"({"type":["integer",5]})", "1").has_value());
}

TEST(SchemaCheck, UniqueItemsEquality) {
  struct Case {
    const char* instance;
    bool unique;
  };
  const Case cases[] = {
      {"[1,1.0]", false},
      {"[1,1.5]", true},
      {"[0,-0.0]", false},
      {"[9007199254740992,9007199254740993]", true},
      {R"([{"a":1,"b":[2.0]},{"b":[2],"a":1.0}])", false},
      {R"([{"a":1},{"a":1,"b":null}])", true},
      {"[[1],[true]]", true},
      {"[0,false]", true},
      {"[null,0]", true},
      {R"(["1",1])", true},
      {R"(["a\u0000b","a\u0000c"])", true},
      {R"([["a",1],["a1"]])", true},
      {R"([{"ab":"c"},{"a":"bc"}])", true},
      {"[]", true},
  };
  const auto schema = *json::parse(R"({"uniqueItems":true})");
  for (const auto& c : cases) {
    auto r = check_json_schema(schema, *json::parse(c.instance));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->empty(), c.unique) << c.instance;
  }
  EXPECT_TRUE(check(R"({"uniqueItems":false})", "[1,1]")->empty());
  EXPECT_TRUE(check(R"({"uniqueItems":true})", R"({"a":1,"b":1})")->empty());
  // Each repeat is reported once, against the first occurrence.
  auto r = check(R"({"uniqueItems":true})", "[7,8,7,7.0]");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{": Elements at indexes #0 and #2 violate uniqueness constraint.",
                                          ": Elements at indexes #0 and #3 violate uniqueness constraint."}));
}

// Hashing keeps large arrays linear; pairwise comparison took tens of seconds
// here. The bound is loose on purpose: bench/ has the figures.
// This thread's CPU time: unlike the wall clock, a busy machine does not
// stretch it.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Uniqueness is checked in about n log n: ten times the items cost well
// under the hundred times that comparing every pair would.
TEST(SchemaCheck, UniqueItemsOverLargeArrays) {
  const auto schema = *json::parse(R"({"type":"array","uniqueItems":true})");
  const auto arrays = [](int n) {
    json::Value numbers = json::Value::array();
    json::Value objects = json::Value::array();
    for (int i = 0; i < n; ++i) {
      numbers.push_back(i);
      objects.push_back(json::Value::object({{"id", i}, {"tags", {"x", i % 7}}}));
    }
    return std::pair{numbers, objects};
  };
  const auto cost = [&](const json::Value& numbers, const json::Value& objects) {
    const auto start = thread_cpu();
    EXPECT_TRUE(check_json_schema(schema, numbers)->empty());
    EXPECT_TRUE(check_json_schema(schema, objects)->empty());
    return thread_cpu() - start;
  };
  auto [small_numbers, small_objects] = arrays(5'000);
  auto [numbers, objects] = arrays(50'000);
  auto small = cost(small_numbers, small_objects);
  for (int i = 0; i < 2; ++i) small = std::min(small, cost(small_numbers, small_objects));
  const auto large = cost(numbers, objects);
  EXPECT_LT(large, small * 40) << "50,000 items cost " << large.count() << " ns, 5,000 cost " << small.count();

  numbers.push_back(49'999.0);
  auto r = check_json_schema(schema, numbers);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front(), ": Elements at indexes #49999 and #50000 violate uniqueness constraint.");
  json::Value repeated = json::Value::array();
  for (int i = 0; i < 50'000; ++i) repeated.push_back(1);
  EXPECT_EQ(check_json_schema(schema, repeated)->size(), 49'999u);
}

// Without "$schema" a schema is read as draft 7, unless it uses a keyword
// that only the 2019-09 and 2020-12 drafts define (at any schema position),
// then as 2020-12. Names that are only data or property names do not count.
TEST(SchemaCheck, LaterDraftKeywordsWithoutSchemaSelect2020) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      {R"({"prefixItems":[{"type":"integer"}]})", R"(["x"])", false},
      {R"({"unevaluatedProperties":false})", R"({"a":1})", false},
      {R"({"unevaluatedItems":false})", "[1]", false},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
      {R"({"dependentSchemas":{"a":{"required":["b"]}}})", R"({"a":1})", false},
      {R"({"contains":{"type":"integer"},"maxContains":1})", "[1,2]", false},
      {R"({"properties":{"a":{"contains":{"type":"integer"},"minContains":2}}})", R"({"a":[1]})", false},
      {R"({"anyOf":[{"type":"string"},{"type":"object","unevaluatedProperties":false}]})", R"({"a":1})", false},
      {R"({"$ref":"#/$defs/a","$defs":{"a":{"dependentRequired":{"a":["b"]}}}})", R"({"a":1})", false},
      // 2020-12 applies a reference's siblings, draft 7 would not.
      {R"({"$ref":"#/$defs/a","$defs":{"a":{"type":"integer"}},"maximum":1})", "2", false},
      {R"({"$ref":"#/definitions/a","definitions":{"a":{"type":"integer"}},"maximum":1})", "2", true},
      // Property names and data are not keywords in use: these stay draft 7.
      {R"({"properties":{"prefixItems":{}},"$ref":"#/definitions/a","definitions":{"a":{}},"maximum":1})", "2", true},
      {R"({"default":{"dependentRequired":{}},"$ref":"#/definitions/a","definitions":{"a":{}},"maximum":1})", "2",
       true},
      {R"({"enum":[{"unevaluatedProperties":false}]})", R"({"unevaluatedProperties":false})", true},
      // A named draft is read as that draft: the unknown keyword is inert.
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","prefixItems":[{"type":"integer"}]})", R"(["x"])", true},
  };
  for (const auto& c : cases) {
    auto r = check(c.schema, c.instance);
    ASSERT_TRUE(r.has_value()) << c.schema << ": " << r.error();
    EXPECT_EQ(r->empty(), c.valid) << c.schema << " " << c.instance;
  }
}

}  // namespace
}  // namespace kavro::eval
