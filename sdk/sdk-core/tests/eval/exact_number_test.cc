// Exact decimal numbers: ordering across sizes and kinds, integer-ness and
// multipleOf, where 64-bit integers and doubles give the wrong answer.
#include "eval/json_schema/exact_number.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace kavro::eval::json_schema {
namespace {

// A number as a test row gives it: JSON text, or a value of one of the fast kinds.
using Spec = std::variant<const char*, std::int64_t, std::uint64_t, double>;

// Builds the number through the factory that matches the alternative a row holds, so the table
// decides which kinds meet in a comparison. A double in a row must be finite, because the last
// return dereferences the result of from_double unchecked and that result is empty for infinity
// and NaN.
ExactNumber make(const Spec& s) {
  if (auto* t = std::get_if<const char*>(&s)) {
    auto n = ExactNumber::from_text(*t);
    // A non-fatal failure is used because the fatal ASSERT macros cannot return from a function
    // that yields a value. The zero returned below only lets the remaining rows run; the test has
    // already failed.
    if (!n) ADD_FAILURE() << "not a JSON number: " << *t;
    return n.value_or(ExactNumber::from_int(0));
  }
  if (auto* i = std::get_if<std::int64_t>(&s)) return ExactNumber::from_int(*i);
  if (auto* u = std::get_if<std::uint64_t>(&s)) return ExactNumber::from_uint(*u);
  return *ExactNumber::from_double(std::get<double>(s));
}

std::string show(const Spec& s) {
  // The generic lambda is instantiated once per alternative, so failure messages show text rows as
  // quoted strings and the other rows as plain numbers.
  return std::visit([](auto v) { return ::testing::PrintToString(v); }, s);
}

// Gives failure messages a readable word for an ordering. EXPECT_EQ on two const char* compares
// addresses, not characters, so both sides of a check go through this function instead of one side
// being a literal.
const char* name(std::strong_ordering o) {
  return o == std::strong_ordering::less ? "less" : o == std::strong_ordering::greater ? "greater" : "equal";
}

constexpr auto kLess = std::strong_ordering::less;
constexpr auto kEqual = std::strong_ordering::equal;
constexpr auto kGreater = std::strong_ordering::greater;

struct OrderCase {
  Spec a;
  Spec b;
  // The result of a <=> b. The reverse direction is derived from it in the test, so a row needs no
  // mirrored twin.
  std::strong_ordering expected;
};

// The way a value is written picks its kind: a quoted string is parsed as JSON text, a typed
// integer or a double goes in directly. Dropping the quotes or the type changes which comparison a
// row covers. For instance, 2^53 + 1 as an integer against the double 2^53 must be greater, while
// converting the integer to double first would round it down and report equal.
const OrderCase kOrders[] = {
    // Past 64 bits and past a double's 53.
    {"18446744073709551616", "18446744073709551615", kGreater},
    {"18446744073709551616", std::uint64_t{18446744073709551615u}, kGreater},
    {"18446744073709551616", 18446744073709551616.0, kLess},  // the double 2^64 reads 18446744073709552000
    {"-18446744073709551617", std::int64_t{std::numeric_limits<std::int64_t>::min()}, kLess},
    {std::int64_t{9007199254740993}, 9007199254740992.0, kGreater},  // 2^53 + 1 against the double 2^53
    {std::int64_t{9007199254740992}, 9007199254740992.0, kEqual},
    {"9007199254740993", 9007199254740992.0, kGreater},
    {std::int64_t{-1}, std::uint64_t{18446744073709551615u}, kLess},
    {std::uint64_t{18446744073709551615u}, std::int64_t{-1}, kGreater},
    {std::uint64_t{9223372036854775808u}, std::int64_t{9223372036854775807}, kGreater},
    {"1234567890123456789", "1234567890123456788", kGreater},
    {std::int64_t{1234567890123456789}, 1234567890123456788.0, kLess},  // that double reads ...6800
    {"123456789012345678901234567890", "123456789012345678901234567891", kLess},
    {"-123456789012345678901234567890", "-123456789012345678901234567891", kGreater},
    // One value, many spellings; a double is its shortest decimal.
    {"1.0", std::int64_t{1}, kEqual},
    {"1e2", std::int64_t{100}, kEqual},
    {"100E-2", 1.0, kEqual},
    {"-0", std::int64_t{0}, kEqual},
    {"-0.0", -0.0, kEqual},
    {-0.0, std::int64_t{0}, kEqual},
    {0.1, "0.1", kEqual},
    {0.1, "0.1000000000000000055511151231257827", kLess},  // not the binary fraction
    {0.3, "0.3", kEqual},
    {1e23, "1e23", kEqual},
    {1e23, "99999999999999991611392", kGreater},
    {2.5, std::int64_t{2}, kGreater},
    {-2.5, std::int64_t{-2}, kLess},
    {"0.5", 0.49999999999999994, kGreater},
    // Beyond a double's range, both ways.
    {"1e1000000000", 1.7976931348623157e308, kGreater},
    {"1e1000000000", "1e999999999", kGreater},
    {"-1e400", -1.7976931348623157e308, kLess},
    {"1e-1000000000", std::int64_t{0}, kGreater},
    {"1e-1000000000", 5e-324, kLess},
    {"-1e-400", std::int64_t{0}, kLess},
    {"12.5", "1.25e1", kEqual},
    {"12.5", "12.50001", kLess},
};

TEST(ExactNumber, OrdersExactlyAcrossSizesAndKinds) {
  for (const auto& c : kOrders) {
    const ExactNumber a = make(c.a);
    const ExactNumber b = make(c.b);
    EXPECT_EQ(name(a <=> b), name(c.expected)) << show(c.a) << " vs " << show(c.b);
    // Comparing literal 0 with an ordering reverses it: less becomes greater, greater becomes less
    // and equal stays. This checks that swapping the operands mirrors the answer.
    EXPECT_EQ(name(b <=> a), name(0 <=> c.expected)) << show(c.b) << " vs " << show(c.a);
    // Equality is checked apart from <=> because a type may define the two operators separately,
    // and they have to agree.
    EXPECT_EQ(a == b, c.expected == kEqual) << show(c.a) << " == " << show(c.b);
  }
}

TEST(ExactNumber, ReadsTheJsonGrammarOnly) {
  for (const char* ok : {"0", "-0", "7", "-12", "1.5", "0.0e0", "1E+2", "1e-2", "123456789012345678901234567890"}) {
    EXPECT_TRUE(ExactNumber::from_text(ok).has_value()) << ok;
  }
  // Near misses of the grammar: missing digits around the point or after the exponent, leading
  // zeros, a plus sign, surrounding spaces and a digit outside ASCII. "1e5x" starts as a valid
  // number, so the whole text has to be consumed.
  for (const char* bad : {"", "-", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "--1", "0x10", " 1", "1 ", "1.5.2",
                          "NaN", "Infinity", "-Infinity", "1e5x", "١"}) {
    EXPECT_FALSE(ExactNumber::from_text(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ExactNumber::from_double(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(ExactNumber::from_double(std::numeric_limits<double>::quiet_NaN()).has_value());
}

// Exponents are held exactly up to 2^60 either way; past that the number is
// refused, never wrapped or clamped onto a neighbour.
TEST(ExactNumber, ExponentsExactOrRefused) {
  const auto n = [](const char* t) { return ExactNumber::from_text(t); };
  // The first three exponents overflow a signed 64-bit integer, and the third an unsigned one too.
  // The next is 2^60 + 1, just past the limit. In "10e1152921504606846976" the written exponent is
  // at the limit, but 10 is 1e1, so the value is 1e(2^60 + 1) and is refused.
  for (const char* refused : {"1e-9999999999999999999", "1e9999999999999999999", "1e99999999999999999999999",
                              "1e1152921504606846977", "-1.5e-1152921504606846977", "10e1152921504606846976"}) {
    EXPECT_FALSE(n(refused).has_value()) << refused;
    EXPECT_FALSE(ExactNumber::in_range(refused)) << refused;
  }
  EXPECT_TRUE(ExactNumber::in_range("1.5"));
  // Zero stays zero whatever its exponent, so an exponent far past the limit does not put it out
  // of range.
  EXPECT_TRUE(ExactNumber::in_range("0e99999999999999999999"));
  EXPECT_EQ(*n("0e99999999999999999999"), ExactNumber::from_int(0));
  // 16-digit exponents apart by one are distinct values.
  EXPECT_LT(*n("1e1000000000000000"), *n("1e1000000000000001"));
  // With negative exponents the larger magnitude is the smaller number, so the order is the
  // reverse of the positive pair above.
  EXPECT_LT(*n("1e-1000000000000001"), *n("1e-1000000000000000"));
  // The limit applies to the value, not to the exponent as written: 0.1e(2^60 + 1) equals
  // 1e(2^60), which is still held.
  EXPECT_EQ(*n("1e1152921504606846976"), *n("0.1e1152921504606846977"));
  // Written out, this value would have about 10^15 digits, so the answer has to come from the
  // exponent.
  EXPECT_TRUE(n("1e1000000000000001")->is_integer());
  EXPECT_FALSE(n("1e-1000000000000001")->is_integer());
}

TEST(ExactNumber, IsInteger) {
  // Neither a decimal point nor an exponent settles the matter: "12.50e1" is 125, an integer,
  // while "1.25e1" is 12.5.
  const std::pair<Spec, bool> cases[] = {
      {"1.0", true},         {"1.5", false},        {"1e400", true},  {"1e-400", false}, {"-0.0", true},
      {"12.50e1", true},     {"1.25e1", false},     {1e300, true},    {0.5, false},      {-3.0, true},
      {"123456789012345678901234567890", true},     {"123456789012345678901234567890.1", false},
      {std::uint64_t{18446744073709551615u}, true},
  };
  for (const auto& [spec, expected] : cases) EXPECT_EQ(make(spec).is_integer(), expected) << show(spec);
}

struct MultipleCase {
  Spec value;
  Spec divisor;
  bool expected;
};

// Expected values follow decimal arithmetic. The doubles 0.3 and 0.1 count as 3/10 and 1/10,
// giving 3, whereas dividing them as doubles gives 2.9999999999999996. Every power of ten leaves
// remainder 1 when divided by 3, so "1e1000000000" is no multiple of 3 however large its exponent.
const MultipleCase kMultiples[] = {
    {"0.07", "0.01", true},
    {0.07, 0.01, true},  // the doubles' decimals, not their binary fractions
    {0.3, 0.1, true},
    {4.5, 1.5, true},
    {1e-7, 1e-8, true},
    {"0.5", std::int64_t{1}, false},
    {0.5, std::int64_t{1}, false},
    {2.5, std::int64_t{2}, false},
    {"1e308", "0.0001", true},
    {1e308, 0.0001, true},
    {std::int64_t{10}, std::int64_t{3}, false},
    {std::int64_t{-6}, std::int64_t{3}, true},
    {std::int64_t{0}, 0.7, true},
    {std::int64_t{10}, std::int64_t{20}, false},
    {std::int64_t{10}, std::int64_t{4}, false},
    {std::int64_t{20}, std::int64_t{4}, true},
    {"12345678901234567890123", std::int64_t{3}, true},
    {"12345678901234567890124", std::int64_t{3}, false},
    {std::uint64_t{18446744073709551615u}, std::int64_t{5}, true},
    {std::uint64_t{18446744073709551615u}, std::uint64_t{18446744073709551615u}, true},
    // Divisors past 2^64.
    {"864197523086419752307", "123456789012345678901", true},  // 7 times
    {"864197523086419752308", "123456789012345678901", false},
    {"8.64197523086419752307e30", "123456789012345678901", true},
    {"1e69", "1180591620717411303424", false},  // 2^70 needs seventy twos
    {"1e70", "1180591620717411303424", true},
    // Huge exponents are reduced, never expanded.
    {"1e1000000000", "1180591620717411303424", true},
    {"1e1000000000", "0.0001", true},
    {"1e1000000000", std::int64_t{1024}, true},
    {"1e1000000000", std::int64_t{3}, false},
    {"1e1000000000", "1.5", false},
    {"1e-1000000000", "1e-999999999", false},
    {"1e-999999999", "1e-1000000000", true},
    {"7e-1000000000", "3.5e-1000000000", true},
    // A divisor not above zero divides nothing.
    {std::int64_t{4}, std::int64_t{0}, false},
    {std::int64_t{4}, std::int64_t{-2}, false},
};

TEST(ExactNumber, IsMultipleOfExactlyAndInBoundedTime) {
  // One clock covers the whole table, so the limit below bounds the sum of all rows. A steady
  // clock is unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : kMultiples) {
    EXPECT_EQ(make(c.value).is_multiple_of(make(c.divisor)), c.expected)
        << show(c.value) << " multipleOf " << show(c.divisor);
  }
  // A hang or 10^k expansion shows here long before any slow machine would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ExactNumber, Text) {
  // Input and expected text. Trailing fraction zeros are dropped, a positive exponent gets a plus
  // sign, and negative zero loses its sign. 2^64 is still written as plain digits, while 1e400
  // keeps exponent form.
  const std::pair<const char*, const char*> cases[] = {
      {"-12.50", "-12.5"}, {"1e400", "1e+400"}, {"0.00012", "0.00012"}, {"1.5e-400", "1.5e-400"},
      {"18446744073709551616", "18446744073709551616"}, {"-0", "0"}};
  // The parse result is dereferenced unchecked, so each input in the table has to be a valid
  // number within the exponent limit.
  for (const auto& [in, out] : cases) EXPECT_EQ(ExactNumber::from_text(in)->to_string(), out) << in;
}

}  // namespace
}  // namespace kavro::eval::json_schema
