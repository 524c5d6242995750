// Numbers as JSON Schema compares them: exact decimal values of any size.
//
// An ExactNumber is the decimal value a JSON number's text spells. A double
// stands for its shortest round-trip decimal (0.1 is exactly one tenth, not
// the binary fraction nearest it), which is the text a writer gives it and
// what the schema author typed. Integers of any size compare exactly with each
// other and with fractions; 1, 1.0 and 1e0 are one value.
//
// Cost: int64 and double values are held as such, and comparisons among them
// allocate nothing; anything else (integers past 2^64, decimal texts with a
// fraction, a mix beyond 2^53) goes through a decimal digit string. Exponents
// are held exactly up to kMaxExponent either way: a text whose value's
// exponent lies beyond is refused (from_text gives nothing), never rounded
// to a neighbour it would then compare equal to. is_multiple_of never
// expands a power of ten: it reduces modulo the divisor, so 1e1000000000
// costs what its nine digits of exponent do.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::eval::json_schema {

// The largest exponent (of the value's last significant digit) held
// exactly; a number past it in either direction is refused.
inline constexpr std::int64_t kMaxExponent = std::int64_t{1} << 60;

class ExactNumber {
 public:
  // A number in the JSON grammar (-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?),
  // nothing around it; nullopt for any other text and for a number whose
  // exponent lies beyond kMaxExponent (use in_range to tell the two apart).
  static std::optional<ExactNumber> from_text(std::string_view json_number_text);
  // Whether a text in the JSON grammar has an exponent from_text holds.
  static bool in_range(std::string_view json_number_text);
  static ExactNumber from_int(std::int64_t v);
  static ExactNumber from_uint(std::uint64_t v);
  // The double's shortest round-trip decimal; nullopt for NaN and infinities.
  static std::optional<ExactNumber> from_double(double v);

  bool is_integer() const;
  std::strong_ordering operator<=>(const ExactNumber& other) const;
  bool operator==(const ExactNumber& other) const { return (*this <=> other) == std::strong_ordering::equal; }
  // Whether this / divisor is an integer, exactly (0.07 is a multiple of
  // 0.01; 0.5 is no multiple of 1). False when the divisor is not above zero.
  bool is_multiple_of(const ExactNumber& divisor) const;

  // The value as decimal text ("-12.5", "1e+400" for big exponents), for messages.
  std::string to_string() const;

 private:
  enum class Kind : std::uint8_t { kInt, kUInt, kDouble, kDecimal };
  // The decimal form every kind converts to: (-1)^negative x digits x 10^exponent,
  // digits without leading or trailing zeros; zero has no digits.
  struct Decimal {
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;
    int sign() const { return digits.empty() ? 0 : (negative ? -1 : 1); }
  };

  ExactNumber() = default;
  static ExactNumber from_decimal(Decimal d);
  Decimal decimal() const;
  int sign() const;

  Kind kind_ = Kind::kInt;
  std::int64_t i_ = 0;    // kInt
  std::uint64_t u_ = 0;   // kUInt: only values above INT64_MAX
  double d_ = 0;          // kDouble: finite
  Decimal dec_;           // kDecimal: what fits none of the above
};

}  // namespace kavro::eval::json_schema
