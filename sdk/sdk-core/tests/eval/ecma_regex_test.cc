// ECMA-262 patterns on RE2: the verdicts where the two dialects differ, the
// patterns linear time cannot run, and the shared test suite's ECMA-262 cases.
#include "eval/json_schema/ecma_regex.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace kavro::eval::json_schema {
namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  bool found;
};

// Where RE2's own reading of the pattern text would give the other answer, the
// row says so.
const MatchCase kMatches[] = {
    // \s is ECMA white space plus line terminators (RE2: \t \n \f \r space).
    {R"(^\s$)", "\u00A0", true},
    {R"(^\s$)", "\v", true},
    {R"(^\s$)", "\u2028", true},
    {R"(^\s$)", "\uFEFF", true},
    {R"(^\s$)", "\u1680", true},
    {R"(^\s$)", "\u2003", true},
    {R"(^\s$)", "\u3000", true},
    {R"(^\s$)", "\u200B", false},  // zero width space is not white space
    {R"(^\s$)", "\u0085", false},  // NEL neither
    {R"(^\s$)", "\u2013", false},
    {R"(^\S$)", "\u00A0", false},
    {R"(^\S$)", "\v", false},
    {R"(^\S$)", "\u0001", true},
    {R"(^[\S]$)", "\u3000", false},
    {R"(^[^\S]$)", "\u3000", true},  // a negated \S in a negated class is \s
    {R"(^[^\s]$)", "\v", false},
    {R"(^[\s\d]+$)", "1\u00A02", true},
    // . stops at every line terminator, \r and U+2028/9 included.
    {R"(^.$)", "\r", false},
    {R"(^.$)", "\u2028", false},
    {R"(^.$)", "\u2029", false},
    {R"(^.$)", "\n", false},
    {R"(^.$)", "\u0085", true},
    {R"(^.$)", "\U0001F600", true},  // one character, four bytes
    {R"(^..$)", "\U0001F600", false},
    // ASCII \d \w \b.
    {R"(^\d$)", "\u0660", false},
    {R"(^\D$)", "\u0660", true},
    {R"(^\w$)", "\u00E9", false},
    {R"(^\W$)", "\u00E9", true},
    {R"(\bcole)", "\u00E9cole", true},  // é is no word character
    {R"(\Bcole)", "\u00E9cole", false},
    // ^ and $ are the ends of the whole text.
    {R"(^abc$)", "abc\n", false},
    {R"(^b)", "a\nb", false},
    {R"(a$)", "a\nb", false},
    {R"(^abc$)", "abc", true},
    // Unanchored search, empty matches count.
    {"b", "abc", true},
    {"", "", true},
    {"x*", "abc", true},
    // Escapes.
    {R"(^\t\n\r\f$)", "\t\n\r\f", true},
    {R"(^\v$)", "\v", true},
    {R"(^\cC$)", "\x03", true},
    {R"(^\cc$)", "\x03", true},
    {R"(^\cC$)", "\\cC", false},
    {R"(^\x41\u0042\u{43}$)", "ABC", true},
    {R"(^\u{1F600}$)", "\U0001F600", true},
    {R"(^\uD83D\uDE00$)", "\U0001F600", true},  // a surrogate pair is one character
    {R"(^[\uD83D\uDE00]$)", "\U0001F600", true},
    {R"(\uD83D)", "\U0001F600", false},  // a lone surrogate matches no UTF-8 text
    {R"(^[\uD800-\uDFFF]$)", "-", false},
    {R"(^\/\.\*\[\]\{\}\(\)\|\^\$\\\-$)", "/.*[]{}()|^$\\-", true},
    {R"(^\é$)", "\u00E9", true},
    // Annex B: braces and brackets that start nothing stand for themselves.
    {R"(^a{$)", "a{", true},
    {R"(^a{1$)", "a{1", true},
    {R"(^a{,2}$)", "a{,2}", true},
    {R"(^x}$)", "x}", true},
    {R"(^]$)", "]", true},
    {R"(^a{2}$)", "aa", true},
    {R"(^a{2,}$)", "aaaa", true},
    {R"(^a{1,2}$)", "aaa", false},
    {R"(^a{1,2}?b$)", "ab", true},
    {R"(^(?:ab)+?$)", "abab", true},
    // Classes.
    {"^[]$", "", false},
    {"[]", "anything", false},
    {"^[^]$", "\n", true},
    {"^[^]$", "\U0001F600", true},
    {R"(^[\b]$)", "\b", true},
    {R"(^[\d-z]+$)", "5-z", true},  // a class escape beside '-' makes no range
    {R"(^[\d-z]$)", "m", false},
    {R"(^[--0]$)", "/", true},
    {R"(^[a-]$)", "-", true},
    {R"(^[[]$)", "[", true},
    {R"(^[[:alpha:]]$)", "a]", true},  // no POSIX class: the set [ : a l p h, then ]
    {R"(^[[:alpha:]]$)", "a", false},
    {R"(^[^a-z]$)", "\u00E9", true},
    {R"(^[.]$)", "x", false},
    // Groups: named ones are plain groups; alternation.
    {R"(^(?<year>\d{4})-(?<m>\d\d)$)", "2024-01", true},
    {R"(^(a|b|)$)", "", true},
    {R"(^(?:a|bc)+$)", "abca", true},
    // Unicode properties.
    {R"(\p{Letter}cole)", "l'\u00E9cole", true},
    {R"(\p{L}cole)", "L'\u00C9COLE", false},
    {R"(^\p{digit}+$)", "\u09EA\u09E8", true},
    {R"(^\p{Nd}+$)", "42", true},
    {R"(^\P{Nd}$)", "4", false},
    {R"(^\p{Lu}$)", "\u00C9", true},
    {R"(^\p{gc=Lu}$)", "\u00E9", false},
    {R"(^\p{General_Category=Ll}$)", "\u00E9", true},
    {R"(^\p{Script=Greek}+$)", "\u03B1\u03B2", true},
    {R"(^\p{sc=Greek}$)", "a", false},
    {R"(^[\p{Lu}\d]+$)", "A1\u00C9", true},
    {R"(^[^\p{Lu}]$)", "A", false},
    {R"(^[^\p{Lu}]$)", "a", true},
    {R"(^\p{ASCII}$)", "\u00E9", false},
    {R"(^\P{ASCII}$)", "\u00E9", true},
    {R"(^\p{Any}$)", "\n", true},
};

TEST(EcmaRegex, MatchesWithTheEcmaMeaning) {
  for (const auto& c : kMatches) {
    auto re = EcmaRegex::compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
    EXPECT_EQ(re->search(c.text), c.found) << c.pattern << " on " << ::testing::PrintToString(std::string(c.text))
                                           << " (RE2 form " << ecma_to_re2(c.pattern).value_or("?") << ")";
  }
}

TEST(EcmaRegex, MatchesNul) {
  auto re = EcmaRegex::compile(R"(^a\0b$)");
  ASSERT_TRUE(re.has_value());
  EXPECT_TRUE(re->search(std::string_view("a\0b", 3)));
  EXPECT_FALSE(re->search("a0b"));
}

// Anchored runs of ASCII sets are settled in one greedy pass of their own.
// Each pattern's verdicts equal RE2's for the same pattern with its body in a
// group (which keeps it on RE2), over every text of up to five symbols and
// longer random ones; patterns whose greedy pass could choose wrongly (a set
// that may repeat beside one that may follow it and overlaps it) stay on RE2.
TEST(EcmaRegex, OnePassPatternsAgreeWithRe2) {
  const std::vector<std::string> one_pass = {
      "^$", R"(^[A-Z]{2}-[0-9]{3}$)", R"(^\+?[0-9 ]{2,5}$)", "^A*B$", "^A+0?$", "^[AB]{1,3}-?[01]*$",
      "^[a-zA-Z0-9_-]+$", "^[-+]?[0-9]{1,3}$", R"(^\d{2}\-\d$)", "^A{0,2}B{2,}$", "^[a-]B[-a]$", "^A{2,}$",
      "^ +0$", "^[ -+]{2}$"};
  const std::vector<std::string> on_re2 = {"^A*A$",  "^A?A?$",  "^A?B?A$", "^[AB]*B$", "^[^A]+$", "^A|B$",
                                           "^A.B$",  "A+",      "^A+",     R"(^A\$)",  R"(^\w+$)", "^(A)$",
                                           "^A*?B$", "^]$", "^A{,2}$", "^\u00e9+$"};
  const std::vector<std::string> symbols = {"A", "B", "Z", "a", "0", "1", "9", "-", "+", " ", "_", "\n",
                                            "\xC3\xA9", "$"};
  // Targeted texts, every text of up to five symbols (multi-byte and "$"
  // only up to three), then random ones.
  std::vector<std::string> texts = {"AZ-019", "ZZ-999", "AZ-01",  "AZ-0199", "Az-019", "AZ-019\n",
                                    "+12 34", "12 3 4", "+1 2 3 4 5", "AAAB",  "BBBB"};
  std::vector<std::string> level = {""};
  for (std::size_t length = 1; length <= 5; ++length) {
    texts.insert(texts.end(), level.begin(), level.end());
    std::vector<std::string> next;
    for (const std::string& t : level) {
      for (const std::string& sym : symbols) {
        if (length <= 3 || sym.size() == 1) next.push_back(t + sym);
      }
    }
    level = std::move(next);
  }
  texts.insert(texts.end(), level.begin(), level.end());
  uint64_t state = 42;
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto length = 6 + (state >> 33) % 12;
    for (uint64_t j = 0; j < length; ++j) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      text += symbols[(state >> 33) % 10];  // the letters, digits, "-" and "+"
    }
    texts.push_back(text);
  }
  for (const auto& [patterns, expect_one_pass] : {std::pair{one_pass, true}, std::pair{on_re2, false}}) {
    for (const std::string& pattern : patterns) {
      auto re = EcmaRegex::compile(pattern);
      ASSERT_TRUE(re.has_value()) << pattern << ": " << re.error();
      EXPECT_EQ(re->one_pass(), expect_one_pass) << pattern;
      if (!re->one_pass() || pattern.size() < 2) continue;
      auto reference = EcmaRegex::compile("^(?:" + pattern.substr(1, pattern.size() - 2) + ")$");
      ASSERT_TRUE(reference.has_value()) << pattern;
      ASSERT_FALSE(reference->one_pass()) << pattern;
      int found = 0;
      for (const std::string& text : texts) {
        const bool got = re->search(text);
        found += got;
        ASSERT_EQ(got, reference->search(text)) << pattern << " on \"" << text << "\"";
      }
      EXPECT_GT(found, 0) << pattern;
    }
  }
}

struct ErrorCase {
  const char* pattern;
  const char* reason;  // a part of the message after the pattern's name
};

const ErrorCase kErrors[] = {
    {"a(?=b)", "look-ahead"},
    {"a(?!b)", "look-ahead"},
    {"(?<=a)b", "look-behind"},
    {"(?<!a)b", "look-behind"},
    {R"((a)\1)", "back-reference"},
    {R"((?<n>a)\k<n>)", "back-reference"},
    {R"([\k])", "invalid escape"},
    {"(?i)a", "invalid group"},  // no inline flags in ECMA-262
    {"(?P<n>a)", "invalid group"},
    {"(?<1a>x)", "group name"},
    {"(?<n>a)(?<n>b)", "duplicate"},
    {"(a", "missing )"},
    {"a)", "unmatched )"},
    {"[a", "missing ]"},
    {"*a", "nothing to repeat"},
    {"a**", "nothing to repeat"},
    {"^*", "nothing to repeat"},
    {R"(\b+)", "nothing to repeat"},
    {"{2}", "nothing to repeat"},
    {"a{2}{3}", "nothing to repeat"},
    {"a{3,2}", "out of order"},
    {"[z-a]", "out of order"},
    {"a{1001}", "above 1000"},
    {"a{0,99999999999999999999}", "above 1000"},
    {R"(\Z)", "invalid escape"},
    {R"(\A)", "invalid escape"},
    {R"(\z)", "invalid escape"},
    {R"(\a)", "invalid escape"},
    {R"(\e)", "invalid escape"},
    {R"(\Q)", "invalid escape"},
    {R"(\01)", "octal"},
    {R"([\1])", "octal"},
    {R"(\x4)", "two hex digits"},
    {R"(\u12)", "four hex digits"},
    {R"(\u{110000})", R"(\u{...})"},
    {R"(\c1)", "ASCII letter"},
    {R"([\B])", R"(\B)"},
    {"a\\", "at end"},
    {R"(\p{Greek})", "unsupported"},  // a script needs Script=
    {R"(\p{LC})", "unsupported"},
    {R"(\p{Alphabetic})", "unsupported"},
    {R"(\p{Script_Extensions=Greek})", "unsupported"},
    {R"(\p{L)", R"(\p{...})"},
    {R"(\pL)", "{property}"},
    {R"(\p{Script=NoSuchScript})", "invalid"},  // RE2's own word for it
    {"(a{1000}){1000}", "repetition"},
};

TEST(EcmaRegex, RefusesWhatLinearTimeOrTheGrammarCannotTake) {
  for (const auto& c : kErrors) {
    auto re = EcmaRegex::compile(c.pattern);
    ASSERT_FALSE(re.has_value()) << c.pattern << " compiled as " << ecma_to_re2(c.pattern).value_or("?");
    const std::string quoted = json::quote(c.pattern);
    EXPECT_TRUE(re.error().starts_with("pattern " + quoted + ": ")) << re.error();
    EXPECT_NE(re.error().find(c.reason), std::string::npos) << c.pattern << ": " << re.error();
  }
}

TEST(EcmaRegex, HugePatternsAreRefusedOrRunWithinBounds) {
  // Nesting costs no stack in the translator; RE2 refuses what it cannot hold.
  for (std::size_t depth : {1000u, 50000u}) {
    std::string nested = std::string(depth, '(') + "a" + std::string(depth, ')');
    auto re = EcmaRegex::compile(nested);
    if (re) {
      EXPECT_TRUE(re->search("a"));
    }
  }
  EXPECT_FALSE(EcmaRegex::compile(std::string(50000, '(')).has_value());

  // A program beyond the memory bound is an error that names the pattern, cut short.
  std::string big;
  for (int i = 0; i < 200; ++i) big += R"(\p{L}{1000})";
  auto refused = EcmaRegex::compile(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("too large"), std::string::npos) << refused.error().substr(0, 300);
  EXPECT_LT(refused.error().size(), 400u);

  // The classic catastrophic-backtracking shapes run in linear time on long texts.
  std::string text(100000, 'a');
  text += '!';
  for (const char* p : {"^(a+)+$", "^(a|a)*$", "^(a|aa)+$", "(.*a){20}$"}) {
    auto re = EcmaRegex::compile(p);
    ASSERT_TRUE(re.has_value()) << p << ": " << re.error();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(re->search(text)) << p;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << p;
  }
}

TEST(EcmaRegex, CopiesShareOneProgramAndReportABoundedSize) {
  auto a = EcmaRegex::compile("^[a-z]+$");
  ASSERT_TRUE(a.has_value());
  EcmaRegex b = *a;
  EXPECT_TRUE(b.search("abc"));
  EXPECT_FALSE(b.search("ab1"));
  EXPECT_EQ(a->memory_bytes(), b.memory_bytes());
  EXPECT_GE(a->memory_bytes(), EcmaRegex::kMemBudgets[0]);
  EXPECT_LT(a->memory_bytes(), EcmaRegex::kMemBudgets[1]);

  // A big program gets the larger budget it needs, and says so.
  auto letters = EcmaRegex::compile(R"(^[\p{L}\p{N} ]{1,200}$)");
  ASSERT_TRUE(letters.has_value()) << letters.error();
  EXPECT_TRUE(letters->search("Zo\u00EB 42"));
  EXPECT_GE(letters->memory_bytes(), EcmaRegex::kMemBudgets[3]);
  EXPECT_LT(letters->memory_bytes(), 2 * EcmaRegex::kMaxMemBytes);
}

// The shared test suite's ECMA-262 cases ("pattern" and "patternProperties"
// with "additionalProperties": false), read from the suite's own files.
TEST(EcmaRegex, SharedSuiteCases) {
  // Beside the project's root; KAVRO_JSON_SCHEMA_SUITE names another place.
  std::filesystem::path root = "../shared/json-schema-test-suite";
  if (const char* src = std::getenv("KAVRO_SOURCE_DIR")) root = std::filesystem::path(src) / root;
  if (const char* dir = std::getenv("KAVRO_JSON_SCHEMA_SUITE")) root = dir;
  const auto file = root / "tests/draft2020-12/optional/ecmascript-regex.json";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared test suite at " << file;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto groups = json::parse(text.str());
  ASSERT_TRUE(groups.has_value());
  int checked = 0;
  for (const auto& group : *groups) {
    const auto& schema = group.at("schema");
    const std::string what = group.at("description").get<std::string>();
    if (schema.contains("pattern")) {
      auto re = EcmaRegex::compile(schema.at("pattern").get<std::string>());
      ASSERT_TRUE(re.has_value()) << what << ": " << re.error();
      for (const auto& t : group.at("tests")) {
        if (!t.at("data").is_string()) continue;
        EXPECT_EQ(re->search(t.at("data").get<std::string>()), t.at("valid").get<bool>())
            << what << " / " << t.at("description").get<std::string>();
        ++checked;
      }
    } else if (schema.contains("patternProperties")) {
      ASSERT_EQ(schema.at("additionalProperties"), json::Value(false)) << what;
      auto re = EcmaRegex::compile(schema.at("patternProperties").begin().key());
      ASSERT_TRUE(re.has_value()) << what << ": " << re.error();
      for (const auto& t : group.at("tests")) {
        bool all = true;
        for (const auto& [key, value] : t.at("data").items()) all = all && re->search(key);
        EXPECT_EQ(all, t.at("valid").get<bool>()) << what << " / " << t.at("description").get<std::string>();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 50);
}

// Drafts 4-7 carry one ECMA-262 case: \Z (another dialect's anchor) is no pattern.
TEST(EcmaRegex, DebianSuiteRegexFormatCase) {
  const std::filesystem::path file = "/usr/share/json-schema-test-suite/tests/draft7/optional/ecmascript-regex.json";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no test suite at " << file;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto groups = json::parse(text.str());
  ASSERT_TRUE(groups.has_value());
  for (const auto& group : *groups) {
    for (const auto& t : group.at("tests")) {
      EXPECT_EQ(EcmaRegex::compile(t.at("data").get<std::string>()).has_value(), t.at("valid").get<bool>());
    }
  }
}

}  // namespace
}  // namespace kavro::eval::json_schema
