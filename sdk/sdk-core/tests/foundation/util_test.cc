#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/env.h"
#include "util/numfmt.h"
#include "util/percent.h"
#include "util/redact.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace kavro {
namespace {

TEST(EnvTest, ParseU64) {
  const struct {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"x", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(env::parse_u64(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(env::parse_u32("+7"), 7u);
  EXPECT_EQ(env::parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(env::parse_u32("4294967296"), std::nullopt);
}

class EnvVarTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "KAVRO_FOUNDATION_TEST_VAR";
  void TearDown() override { unsetenv(kName); }
  void set(const char* value) { setenv(kName, value, 1); }
};

TEST_F(EnvVarTest, GetAndDefaults) {
  EXPECT_EQ(env::get(kName), std::nullopt);
  EXPECT_EQ(env::u64_or(kName, 5), 5u);
  EXPECT_FALSE(env::flag(kName));

  set("");
  EXPECT_EQ(env::get(kName), "");
  EXPECT_EQ(env::get_nonempty(kName), std::nullopt);
  EXPECT_EQ(env::u64_or(kName, 5), 5u);

  const struct {
    const char* value;
    uint32_t expected;
  } numbers[] = {{"+7", 7}, {"0", 0}, {"-1", 5}, {" 3", 5}, {"3 ", 5}, {"abc", 5}, {"4294967296", 5}};
  for (const auto& c : numbers) {
    set(c.value);
    EXPECT_EQ(env::u32_or(kName, 5), c.expected) << c.value;
  }

  set("\xFF\xFE");  // not UTF-8: counts as unset
  EXPECT_EQ(env::get(kName), std::nullopt);
  EXPECT_EQ(env::get_nonempty(kName), std::nullopt);

  for (const char* yes : {"1", "true", "TRUE", "Yes", "on"}) {
    set(yes);
    EXPECT_TRUE(env::flag(kName)) << yes;
  }
  for (const char* no : {"0", "false", "", " true", "2", "y"}) {
    set(no);
    EXPECT_FALSE(env::flag(kName)) << no;
  }
}

// One strict-parser case: accepted as `value`, or refused with `error`.
template <class T>
void expect_strict(const char* text, const std::expected<T, std::string>& got, const std::optional<T>& value,
                   const std::string& error) {
  if (value) {
    EXPECT_EQ(got, *value) << text;
  } else {
    EXPECT_EQ(got ? "(accepted)" : got.error(), error) << text;
  }
}

// The strict readers: what configuration refuses and the exact reason texts.
TEST(EnvStrictTest, ParsersAcceptAndRefuseWithTheirReasons) {
  const struct {
    const char* text;
    std::optional<bool> value;
    const char* error;
  } bools[] = {
      {"1", true, ""},
      {" TRUE\n", true, ""},
      {"\u00a0yes", true, ""},  // Unicode white space is trimmed
      {"On", true, ""},
      {"0", false, ""},
      {"False", false, ""},
      {"no", false, ""},
      {"OFF", false, ""},
      {"", std::nullopt, "invalid boolean value ``"},
      {" Maybe ", std::nullopt, "invalid boolean value `maybe`"},
      {"y", std::nullopt, "invalid boolean value `y`"},
      {"\xC3\x84", std::nullopt, "invalid boolean value `\xC3\x84`"},  // only A-Z fold
  };
  for (const auto& c : bools) expect_strict(c.text, env::parse_bool_strict(c.text), c.value, c.error);

  constexpr const char* kEmpty = "invalid unsigned integer value: cannot parse integer from empty string";
  constexpr const char* kDigit = "invalid unsigned integer value: invalid digit found in string";
  constexpr const char* kLarge = "invalid unsigned integer value: number too large to fit in target type";
  const struct {
    const char* text;
    std::optional<uint32_t> value;
    const char* error;
  } u32s[] = {
      {"0", 0u, ""},
      {" +42 ", 42u, ""},
      {"4294967295", 4294967295u, ""},
      {"", std::nullopt, kEmpty},
      {"  ", std::nullopt, kEmpty},
      {"+", std::nullopt, kDigit},
      {"++1", std::nullopt, kDigit},
      {"-1", std::nullopt, kDigit},
      {"1x", std::nullopt, kDigit},
      {"4294967296", std::nullopt, kLarge},
      {"99999999999x", std::nullopt, kLarge},  // checked from the left
  };
  for (const auto& c : u32s) expect_strict(c.text, env::parse_u32_strict(c.text), c.value, c.error);

  const struct {
    const char* text;
    std::optional<float> value;
  } f32s[] = {
      {"0.5", 0.5f},   {" -1.25e1 ", -12.5f}, {".5", 0.5f},     {"5.", 5.0f},        {"+1E+2", 100.0f},
      {"1e-50", 0.0f}, {"0.1", 0.1f},         {"", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"0x10", std::nullopt}, {"1.5f", std::nullopt}, {"--1", std::nullopt},
      {"in", std::nullopt},
  };
  for (const auto& c : f32s) {
    expect_strict(c.text, env::parse_f32_strict(c.text), c.value, "invalid float value: invalid float literal");
  }
  EXPECT_EQ(env::parse_f32_strict("-INFINITY"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(env::parse_f32_strict("Inf"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(env::parse_f32_strict("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(env::parse_f32_strict("nAn").value()));
}

TEST_F(EnvVarTest, StrictVariablesReportTheVariable) {
  EXPECT_EQ(env::bool_var(kName).value(), std::nullopt);
  EXPECT_EQ(env::u32_var(kName).value(), std::nullopt);
  EXPECT_EQ(env::f32_var(kName).value(), std::nullopt);

  set(" 7 ");
  EXPECT_EQ(env::u32_var(kName).value(), 7u);
  EXPECT_EQ(env::f32_var(kName).value(), 7.0f);
  set("off");
  EXPECT_EQ(env::bool_var(kName).value(), false);

  // Blank: an error for bool and u32, unset for f32.
  set(" ");
  EXPECT_FALSE(env::bool_var(kName).has_value());
  EXPECT_FALSE(env::u32_var(kName).has_value());
  EXPECT_EQ(env::f32_var(kName).value(), std::nullopt);

  set("x");
  for (const SdkError& e : {env::bool_var(kName).error(), env::u32_var(kName).error(), env::f32_var(kName).error()}) {
    EXPECT_EQ(e.kind(), SdkError::Kind::InvalidConfiguration);
    EXPECT_EQ(e.detail(), kName);
  }
  EXPECT_EQ(env::bool_var(kName).error().message(), "invalid boolean value `x`");

  set("\xFF");  // not UTF-8: unset, not an error
  EXPECT_EQ(env::bool_var(kName).value(), std::nullopt);
}

TEST_F(EnvVarTest, DurationsSaturateAndFallBack) {
  using std::chrono::milliseconds;
  const milliseconds fallback(1234);
  EXPECT_EQ(env::seconds_or(kName, fallback), fallback);
  EXPECT_EQ(env::millis_or(kName, fallback), fallback);
  EXPECT_EQ(env::get_nonblank(kName), std::nullopt);

  const struct {
    const char* value;
    milliseconds seconds;
    milliseconds millis;
  } cases[] = {
      {"30", milliseconds(30000), milliseconds(30)},
      {"+0", milliseconds(0), milliseconds(0)},
      {"", fallback, fallback},
      {"-1", fallback, fallback},
      {"1.5", fallback, fallback},
      {"18446744073709551615", milliseconds(INT64_MAX / 2000 * 1000), milliseconds(INT64_MAX / 2)},
  };
  for (const auto& c : cases) {
    set(c.value);
    EXPECT_EQ(env::seconds_or(kName, fallback), c.seconds) << c.value;
    EXPECT_EQ(env::millis_or(kName, fallback), c.millis) << c.value;
  }
  // A saturated deadline can still be added to and doubled without overflow.
  EXPECT_GT(env::saturating_seconds(UINT64_MAX).count(), 0);
  EXPECT_GT((env::saturating_millis(UINT64_MAX) * 2).count(), 0);

  set(" \t");
  EXPECT_EQ(env::get_nonblank(kName), std::nullopt);
  set(" v ");
  EXPECT_EQ(env::get_nonblank(kName), " v ");
}

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii::to_lower("Content-TYPE 09 @[`{ \xC3\x84"), "content-type 09 @[`{ \xC3\x84");
  std::string s = "AbZ";
  ascii::lower_in_place(s);
  EXPECT_EQ(s, "abz");
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Retry-After", "retry-after", true}, {"", "", true},       {"a", "", false},
      {"INF", "inf", true},                 {"@", "`", false},     {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},      {"abc", "abd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::iequal(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(utf8::is_blank(""));
  EXPECT_TRUE(utf8::is_blank(" \t\n\u00a0\u3000"));
  EXPECT_FALSE(utf8::is_blank(" x "));
}

// Every prefix of a text mixing 1-, 2-, 3- and 4-byte characters.
TEST(Utf8Test, TruncateNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  const std::size_t boundaries[] = {0, 1, 3, 6, 10, 11};
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    std::size_t want = 0;
    for (std::size_t b : boundaries) {
      if (b <= max) want = b;
    }
    const auto got = utf8::truncate(text, max);
    EXPECT_EQ(got.size(), want) << "max=" << max;
    EXPECT_TRUE(utf8::is_valid(got));
    // A prefix cut anywhere leaves only the unfinished character out.
    EXPECT_EQ(utf8::complete_prefix_len(text.substr(0, max)), want) << "max=" << max;
  }
}

TEST(Utf8Test, EscapeInvalidWritesEachBadByteAsPythonsBackslashreplace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},  // valid: unchanged
      {"caf\xe9.txt", "caf\\xe9.txt"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"a\xe2\x82", "a\\xe2\\x82"},        // a character cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8::escape_invalid(in), out) << in;
}

TEST(Utf8Test, CompletePrefixLeavesMalformedTailToTheDecoder) {
  EXPECT_EQ(utf8::complete_prefix_len(""), 0u);
  EXPECT_EQ(utf8::complete_prefix_len("ab\xFF"), 3u);           // never valid: not held back
  EXPECT_EQ(utf8::complete_prefix_len("ab\xE0\x80"), 4u);       // overlong start: not held back
  EXPECT_EQ(utf8::complete_prefix_len("ab\xED\xA0"), 4u);       // surrogate start: not held back
  EXPECT_EQ(utf8::complete_prefix_len("ab\xF4\x90"), 4u);       // above U+10FFFF
  EXPECT_EQ(utf8::complete_prefix_len("ab\xF0\x9F\x98"), 2u);   // unfinished 4-byte character
  EXPECT_EQ(utf8::complete_prefix_len("ab\x80\x80\x80"), 5u);   // stray continuations
}

TEST(Utf8Test, ValidityAndCounting) {
  const struct {
    std::string bytes;
    bool valid;
    std::size_t chars;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 3},
      {"\xEF\xBF\xBF", true, 1},
      {"\xF4\x8F\xBF\xBF", true, 1},
      {"\xC0\x80", false, 2},
      {"\xED\xA0\x80", false, 3},
      {"\xF4\x90\x80\x80", false, 4},
      {"\xE2\x82", false, 1},
      {std::string("\x00", 1), true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
    EXPECT_EQ(utf8::char_count(c.bytes), c.chars);
    EXPECT_EQ(utf8::to_u32(c.bytes).size(), c.chars);
    EXPECT_EQ(utf8::from_u32(utf8::to_u32(c.bytes)), utf8::decode_lossy(c.bytes));
  }
  EXPECT_EQ(utf8::from_u32(U"a\U0001F600"), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8::from_u32(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The classic malformed sequences, with what Python's "replace" handler gives.
// is_valid and valid_prefix_len read blocks of ASCII and two-byte characters
// in one step and the rest character by character: held against a plain
// reading of the UTF-8 table on texts mixing both, with faults at every
// position of a block (the prefix length must name the faulty character's
// start, not the block's).
TEST(Utf8Test, ValidityAgreesWithAPlainReadingOnMixedTexts) {
  // The index where the first malformed or unfinished character starts.
  auto reference = [](std::string_view s) -> std::size_t {
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      std::size_t len = 0;
      unsigned lo = 0x80, hi = 0xBF;
      if (c < 0x80) len = 1;
      else if (c >= 0xC2 && c <= 0xDF) len = 2;
      else if (c == 0xE0) len = 3, lo = 0xA0;
      else if (c == 0xED) len = 3, hi = 0x9F;
      else if (c >= 0xE1 && c <= 0xEF) len = 3;
      else if (c == 0xF0) len = 4, lo = 0x90;
      else if (c == 0xF4) len = 4, hi = 0x8F;
      else if (c >= 0xF1 && c <= 0xF3) len = 4;
      else return i;
      if (i + len > s.size()) return i;
      for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return i;
      }
      i += len;
    }
    return s.size();
  };
  const std::vector<std::string> parts = {
      "a", "token ", "\xC3\xBC", "\xC2\x80", "\xDF\xBF", "\xD0\xAF", "\xE6\x97\xA5", "\xF0\x9F\x8E\x89",
      // faults: a lone continuation, a cut lead, overlong forms, a surrogate, beyond U+10FFFF
      "\x80", "\xC3", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const int count = static_cast<int>(rng() % 40);
    // Mostly valid pieces, so that faults sit alone inside long valid runs.
    for (int k = 0; k < count; ++k) text += parts[rng() % 8 == 0 ? rng() % parts.size() : rng() % 8];
    const std::size_t want = reference(text);
    ASSERT_EQ(utf8::is_valid(text), want == text.size()) << testing::PrintToString(text);
    ASSERT_EQ(utf8::valid_prefix_len(text), want) << testing::PrintToString(text);
  }
}

// trim_fast on either or both ends reads as trim() does on those ends,
// whether or not its inline path takes the text.
TEST(Utf8Test, TrimFastTrimsTheChosenEndsAsTrimDoes) {
  const std::vector<std::string> texts = {
      "", " ", "  ", "x", " x", "  x ", "\tx\n", " {\"a\":1}", "{} ", " \xC2\xA0x", "x\xE2\x80\x83",
      "\xE2\x80\x83 x \xC2\xA0", "\x01x\x01", " \xC3\xBC", "\xC3\xBC "};
  for (const auto& t : texts) {
    const std::string_view v = t;
    const std::string_view both = utf8::trim(v);
    const std::size_t from = both.empty() ? v.size() : static_cast<std::size_t>(both.data() - v.data());
    const std::size_t to = both.empty() ? 0 : from + both.size();
    EXPECT_EQ(utf8::trim_fast(v, true, true), both) << testing::PrintToString(t);
    EXPECT_EQ(utf8::trim_fast(v, true, false), v.substr(from)) << testing::PrintToString(t);
    EXPECT_EQ(utf8::trim_fast(v, false, true), v.substr(0, to)) << testing::PrintToString(t);
  }
}

TEST(Utf8Test, LossyMatchesPythonReplace) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xFF", R},
      {"\xC0\x80", R + R},
      {"\xE0\x80\x80", R + R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},
      {"\xE2\x82", R},
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"a\x80" "b", "a" + R + "b"},
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + R},
      {"\xC2\xC2\xA9", R + "\xC2\xA9"},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"\xE0\xA0", R},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::decode_lossy(c.in), c.out);
}

// Random byte strings decoded by Python itself, when an interpreter is known.
TEST(Utf8Test, LossyAgreesWithPythonOnRandomBytes) {
  const char* python = std::getenv("KAVRO_TEST_PYTHON");
  if (python == nullptr || *python == '\0') GTEST_SKIP() << "KAVRO_TEST_PYTHON not set";
  std::mt19937 rng(7);
  // Bytes biased towards the interesting lead and continuation ranges.
  const unsigned char pool[] = {'a', 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                                0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(pool[rng() % sizeof pool]));
    inputs.push_back(s);
  }
  const std::string path = ::testing::TempDir() + "kavro_lossy_input.txt";
  {
    std::ofstream f(path);
    for (const auto& s : inputs) {
      for (unsigned char c : s) f << fmt::format("{:02x}", c);
      f << '\n';
    }
  }
  const std::string cmd = std::string(python) +
                          " -c \"import sys\nfor l in open(sys.argv[1]):\n"
                          "  print(bytes.fromhex(l.strip()).decode('utf-8','replace').encode().hex())\" " +
                          path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  std::size_t i = 0;
  while (std::fgets(line, sizeof line, p) != nullptr && i < inputs.size()) {
    std::string want(line);
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    std::string got;
    for (unsigned char c : utf8::decode_lossy(inputs[i])) got += fmt::format("{:02x}", c);
    EXPECT_EQ(got, want) << "input #" << i;
    ++i;
  }
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(i, inputs.size());
}

TEST(Utf8Test, ToLowerUsesFullRootCaseMapping) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                     // ÀÉÎ
      {"\xC4\xB0", "i\xCC\x87"},                                                    // İ -> i + dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},                     // ΣΑΣ -> σας
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                                 // ẞ -> ß
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::to_lower(c.in), c.out) << c.in;
  // A sigma inside a word, alone, or before a case-ignorable mark and a letter stays medial.
  EXPECT_EQ(utf8::to_lower("\xCE\xA3"), "\xCF\x83");
  EXPECT_EQ(utf8::to_lower("\xCE\x91\xCE\xA3'\xCE\x91"), "\xCE\xB1\xCF\x83'\xCE\xB1");
  EXPECT_EQ(utf8::to_lower("\xCE\x91\xCE\xA3. x"), "\xCE\xB1\xCF\x82. x");
}

TEST(Utf8Test, ToUpperUsesFullCaseMapping) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc XYZ 1", "ABC XYZ 1"},
      {"stra\xC3\x9F" "e", "STRASSE"},                         // ß -> SS
      {"\xEF\xAC\x81le", "FILE"},                              // ﬁ ligature -> FI
      {"\xC3\xA0\xC3\xA9\xCE\xB1\xCF\x82", "\xC3\x80\xC3\x89\xCE\x91\xCE\xA3"},  // àéας -> ÀÉΑΣ
      {"\xC4\xB1", "I"},                                        // dotless ı -> I
      {"\xC5\x89", "\xCA\xBCN"},                              // ŉ -> ʼN
      {"\xFF", "\xEF\xBF\xBD"},                                // invalid byte -> U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::to_upper(c.in), c.out) << c.in;
}

TEST(Utf8Test, WhitespaceAndTrim) {
  for (char32_t ws : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0},
                      char32_t{0x1680}, char32_t{0x2000}, char32_t{0x2028}, char32_t{0x3000}}) {
    EXPECT_TRUE(utf8::is_whitespace(ws)) << static_cast<uint32_t>(ws);
  }
  for (char32_t not_ws : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}}) {
    EXPECT_FALSE(utf8::is_whitespace(not_ws)) << static_cast<uint32_t>(not_ws);
  }
  EXPECT_EQ(utf8::trim("  \xE3\x80\x80 x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(utf8::trim(" \t "), "");
  EXPECT_EQ(utf8::trim("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(utf8::trim(" \xFF "), "\xFF");
}

TEST(PercentTest, EncodeKeepsOnlyUnreservedAndRoundTrips) {
  const struct {
    std::string text;
    bool keep_slash;
    std::string encoded;
  } cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a/b c", false, "a%2Fb%20c"},
      {"a/b c", true, "a/b%20c"},
      {"../x?y#z&=%", false, "..%2Fx%3Fy%23z%26%3D%25"},
      {"gr\xc3\xbc\xc3\x9f", false, "gr%C3%BC%C3%9F"},
      {std::string("\0\xff", 2), false, "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent::encode(c.text, c.keep_slash), c.encoded);
    EXPECT_EQ(percent::decode(c.encoded), c.text);
  }
}

TEST(RedactTest, UrlUserInfoAndQueryValuesAreMasked) {
  const struct {
    const char* url;
    const char* quoted;
  } cases[] = {
      {"http://user:PASS@host:9/v1/traces", "http://***@host:9/v1/traces"},
      {"https://TOKEN@h/p", "https://***@h/p"},
      {"https://a@b@h/p?x=1", "https://***@h/p?x=***"},
      {"https://h/sse?token=s3cret&mode=x&flag&empty=", "https://h/sse?token=***&mode=***&***&empty="},
      {"https://h/p?k=v#frag", "https://h/p?k=***#frag"},
      {"https://h/p/a@b", "https://h/p/a@b"},
      {"https://h:8443", "https://h:8443"},
      {"/relative?token=x", "/relative?token=***"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::url(c.url), c.quoted) << c.url;
}

// A credential echoed by a peer, in the spellings servers echo it in: each
// is masked whole, and nothing else is touched.
TEST(RedactTest, SecretIsMaskedInEverySpelling) {
  const std::string key = "sk/9fQ+a b\"\\é😀";
  const struct {
    std::string text, masked;
  } cases[] = {
      {"key " + key + " refused", "key [redacted] refused"},
      // JSON: "/" escaped, or everything beyond ASCII as \u (a surrogate
      // pair for the emoji), in either case of hex digit.
      {R"({"detail":"key sk\/9fQ+a b\"\\é😀 refused"})", R"({"detail":"key [redacted] refused"})"},
      {R"("sk\u002f9fQ\u002Ba\u0020b\u0022\u005c\u00e9\ud83d\ude00")", R"("[redacted]")"},
      // Percent-encoded throughout (upper or lower case), in a form (blank as
      // "+"), or only where a URL's path needs it ("/" kept).
      {"path=sk%2F9fQ%2Ba%20b%22%5C%C3%A9%F0%9F%98%80&x=1", "path=[redacted]&x=1"},
      {"q=sk%2f9fQ%2ba+b%22%5c%c3%a9%f0%9f%98%80", "q=[redacted]"},
      {"/v1/sk/9fQ%2Ba%20b%22%5C%C3%A9%F0%9F%98%80/", "/v1/[redacted]/"},
      // An HTML error page's character references.
      {"<p>sk&#x2F;9fQ&#43;a b&quot;\\&#233;&#x1F600;</p>", "<p>[redacted]</p>"},
      {"<p>sk&#X2f;9fQ&#43;a&#32;b&#34;&#92;&#233;&#128512;</p>", "<p>[redacted]</p>"},
      // Twice, and beside text that only begins like it.
      {key + key + " sk/9fQ+a b", "[redacted][redacted] sk/9fQ+a b"},
      {"%" + key, "%[redacted]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::secret(c.text, key), c.masked) << c.text;

  // A secret that itself holds "%" matches its encoded form ("%25") too.
  EXPECT_EQ(redact::secret("a%25b and a%b", "a%b"), "[redacted] and [redacted]");
  EXPECT_EQ(redact::secret("sk-1 SK-1", "sk-1", "***"), "*** SK-1");
  EXPECT_EQ(redact::secret("untouched", ""), "untouched");
  // Long secrets and long texts: no recursion as deep as the secret.
  const std::string long_key(100000, 'k');
  EXPECT_EQ(redact::secret("<" + long_key + ">", long_key), "<[redacted]>");
}

// What one call was configured with: its URLs quoted masked, their password
// and credential-like query values masked wherever they are echoed, and
// each credential in every spelling; the longer of two overlapping first.
TEST(RedactTest, SecretsOfACallMaskTheirUrlsAndCredentials) {
  redact::Secrets s;
  s.add_url("http://agent:pa%2Fss@h:1/v1?key=k3y&alt=sse");
  s.add_secret("tok");
  s.add_secret("tok-longer");
  s.add_secret("");
  const struct {
    std::string text, masked;
  } cases[] = {
      {"GET http://agent:pa%2Fss@h:1/v1?key=k3y&alt=sse failed", "GET http://***@h:1/v1?key=***&alt=*** failed"},
      {"peer said pa/ss and pa%2fss and k3y", "peer said [redacted] and [redacted] and [redacted]"},
      {"tok-longer tok sse", "[redacted] [redacted] sse"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.apply(c.text), c.masked) << c.text;
  EXPECT_TRUE(redact::Secrets().empty());
}

TEST(UuidTest, VersionFourCanonicalFormAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = util::new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The one decimal reader (configuration numbers, scorer inputs).
TEST(NumfmtTest, ParseDecimal) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::string big = "1" + std::string(400, '0');
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"2.5", 2.5},        {"-1e1", -10.0},     {".5", 0.5},          {"5.", 5.0},          {"+0.25E+1", 2.5},
      {"1e400", kInf},     {"-1e400", -kInf},   {"1e-400", 0.0},      {"0.0001e400", kInf}, {big + "e-10", kInf},
      {big + "e-800", 0.0}, {"iNfInItY", kInf}, {"-inf", -kInf},      {"", std::nullopt},   {".", std::nullopt},
      {"e1", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"0x10", std::nullopt}, {"1.5f", std::nullopt}, {"+-1", std::nullopt}, {"infinit", std::nullopt},
      {"1..2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numfmt::parse_decimal(c.text), c.value) << c.text;
    // The float reader accepts exactly the same texts.
    EXPECT_EQ(numfmt::parse_decimal_f32(c.text).has_value(), c.value.has_value()) << c.text;
  }
  EXPECT_TRUE(std::signbit(*numfmt::parse_decimal("-0")));
  EXPECT_TRUE(std::isnan(*numfmt::parse_decimal("NaN")));
  EXPECT_TRUE(std::isnan(*numfmt::parse_decimal_f32("-nan")));
  // Rounded once, straight to float: this text lies just above the midpoint
  // between two floats, but its nearest double is the midpoint itself, which
  // would then round (to even) to the lower float.
  EXPECT_EQ(numfmt::parse_decimal_f32("1.00000005960464477550"), 1.00000011920928955078125f);
  EXPECT_EQ(numfmt::parse_decimal_f32("1e39"), std::numeric_limits<float>::infinity());
}

// repr_to takes its digits from another algorithm than the other forms: on
// doubles of every magnitude they must be the same shortest digits, and the
// text must read back as the very double.
TEST(NumfmtTest, ReprDigitsAreTheShortestRoundTripDigits) {
  auto decimal_of = [](std::string_view t) {
    numfmt::Decimal d;
    if (!t.empty() && t[0] == '-') {
      d.negative = true;
      t.remove_prefix(1);
    }
    int exponent = 0;
    if (const auto e = t.find('e'); e != std::string_view::npos) {
      exponent = std::stoi(std::string(t.substr(e + 1)));
      t = t.substr(0, e);
    }
    const auto dot = t.find('.');
    const int int_len = static_cast<int>(dot == std::string_view::npos ? t.size() : dot);
    std::string all;
    for (char c : t) {
      if (c != '.') all += c;
    }
    const auto lead = all.find_first_not_of('0');
    if (lead == std::string::npos) {
      d.digits = "0";
      d.point = 1;
      return d;
    }
    d.digits = all.substr(lead);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    d.point = int_len - static_cast<int>(lead) + exponent;
    return d;
  };
  std::mt19937_64 rng(71);
  // Short decimals of every scale (up to and past the scaled bound of its
  // quick path), either sign, and their neighbours one ulp away.
  auto short_decimal = [&rng](int i) {
    static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double scale = kPow10[rng() % 9];
    const uint64_t limit = uint64_t{1} << (1 + rng() % 53);
    double x = static_cast<double>(rng() % limit) / scale;
    if (i % 3 == 0) x = std::nextafter(x, rng() % 2 ? 1e300 : -1e300);
    return rng() % 2 ? -x : x;
  };
  for (int i = 0; i < 400000; ++i) {
    // Random bits cover every exponent; every other a short decimal, as outputs hold.
    const double x = i % 2 == 0 ? short_decimal(i / 2) : std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    char buf[numfmt::kReprMax];
    const std::string text(buf, numfmt::repr_to(buf, x));
    const numfmt::Decimal want = numfmt::shortest(x);
    const numfmt::Decimal got = decimal_of(text);
    ASSERT_EQ(got.digits, want.digits) << text;
    ASSERT_EQ(got.point, want.point) << text;
    ASSERT_EQ(got.negative, want.negative) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<uint64_t>(x)) << text;
    // Positional with a fraction from 1e-4 up to 1e16, an exponent outside.
    const bool positional = (std::fabs(x) >= 1e-4 && std::fabs(x) < 1e16) || x == 0;
    ASSERT_EQ(text.find('e') == std::string::npos, positional) << text;
    if (positional) {
      ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
  }
}

TEST(NumfmtTest, Forms) {
  const struct {
    double x;
    const char* display;
    const char* debug;
    const char* repr;
  } cases[] = {
      {1.0, "1", "1.0", "1.0"},
      {0.5, "0.5", "0.5", "0.5"},
      {0.1, "0.1", "0.1", "0.1"},
      {-2.25, "-2.25", "-2.25", "-2.25"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {1e21, "1000000000000000000000", "1e21", "1e+21"},
      {1e16, "10000000000000000", "1e16", "1e+16"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
      {1.5e16, "15000000000000000", "1.5e16", "1.5e+16"},
      {1e-7, "0.0000001", "1e-7", "1e-07"},
      {1e-5, "0.00001", "1e-5", "1e-05"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {5e-324, nullptr, "5e-324", "5e-324"},
      {std::nan(""), "NaN", "NaN", "nan"},
      {std::numeric_limits<double>::infinity(), "inf", "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    if (c.display != nullptr) {
      EXPECT_EQ(numfmt::display(c.x), c.display);
    }
    EXPECT_EQ(numfmt::debug(c.x), c.debug);
    EXPECT_EQ(numfmt::repr(c.x), c.repr);
  }
  char text[numfmt::kReprMax];
  EXPECT_EQ(std::string(text, numfmt::repr_to(text, -1.7976931348623157e308)), "-1.7976931348623157e+308");
  EXPECT_EQ(numfmt::display_f32(0.1f), "0.1");
  EXPECT_EQ(numfmt::display_f32(16777216.0f), "16777216");
  EXPECT_EQ(numfmt::display_f32(1e-10f), "0.0000000001");
  EXPECT_EQ(numfmt::repr_f32(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(numfmt::fixed(2.0, 1), "2.0");
  EXPECT_EQ(numfmt::fixed(0.125, 2), "0.12");  // exact binary value, ties to even
  EXPECT_EQ(numfmt::fixed(2.5, 0), "2");
  EXPECT_EQ(numfmt::fixed(-0.0, 1), "-0.0");
  EXPECT_EQ(numfmt::fixed(std::nan(""), 2), "NaN");
}

}  // namespace
}  // namespace kavro
