// Number formatting in the forms the system's texts use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::numfmt {

// Shortest text that reads back to the same value, never in exponent form,
// integers without a fraction: 1.0 -> "1", 0.5 -> "0.5", 1e21 -> "1000000000000000000000".
std::string display(double x);
// Debug form: shortest round-trip digits, always with a fraction or exponent:
// 1.0 -> "1.0", 0.1 -> "0.1", 1e21 -> "1e21", 1e-7 -> "1e-7"; NaN "NaN", inf "inf", -inf "-inf".
std::string debug(double x);
// Shortest round-trip form of a 32-bit float ("0.1" for 0.1f), display style.
std::string display_f32(float x);
// Fixed number of digits after the point: fixed(2.0, 1) -> "2.0".
std::string fixed(double x, int digits);

// The form Python's repr gives a float, which is also the JSON writer's number
// form: positional with at least one fraction digit ("1.0", "0.0001",
// "1000000000000000.0") unless the decimal exponent is below -4 or at least 16
// ("1e-05", "1e+16", "1.5e+300"). NaN "nan", infinities "inf" / "-inf".
std::string repr(double x);
std::string repr_f32(float x);
// repr() written at `out` without allocating, for writers that format many
// numbers: returns the end of the text, at most kReprMax characters on.
inline constexpr std::size_t kReprMax = 32;
char* repr_to(char* out, double x);

// Shortest round-trip digits of a finite value: |x| = 0.{digits} x 10^point.
// Zero is digits "0", point 1.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
Decimal shortest(double x);
Decimal shortest_f32(float x);

// Decimal floating-point text, the one reader of the forms people type into
// configuration and scorer inputs: an optional sign, then "inf", "infinity"
// or "nan" (ASCII case-insensitive), or digits with an optional fraction and
// an optional exponent, at least one mantissa digit ("5.", ".5", "1e-3").
// No blanks, no hex, nothing after. Correctly rounded; too large reads as
// infinity, too small as zero. nullopt when the text is not such a number.
std::optional<double> parse_decimal(std::string_view text);
// The same rounded once, straight to the nearest 32-bit float.
std::optional<float> parse_decimal_f32(std::string_view text);

}  // namespace kavro::numfmt
