// All forms start from the shortest round-trip digits (std::to_chars', or
// fmt's for repr of a double: the same digits) and differ only in where they
// put the decimal point.
#include "util/numfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "util/ascii.h"

namespace kavro::numfmt {
namespace {

// Parses to_chars' shortest scientific output "d.ddde±XX".
Decimal from_scientific(const char* begin, const char* end, bool negative) {
  Decimal d;
  d.negative = negative;
  const char* p = begin;
  if (p != end && *p == '-') ++p;
  int exponent = 0;
  for (; p != end; ++p) {
    if (*p >= '0' && *p <= '9') {
      d.digits.push_back(*p);
    } else if (*p == 'e') {
      std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
      break;
    }
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = d.digits == "0" ? 1 : exponent + 1;
  return d;
}

std::string positional(const Decimal& d, bool force_fraction) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string mantissa(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  return out;
}

std::string non_finite(double x, const char* nan) {
  if (std::isnan(x)) return nan;
  return x < 0 ? "-inf" : "inf";
}

std::string python_form(const Decimal& d) {
  if (d.point <= -4 || d.point > 16) {
    const int e = d.point - 1;
    return fmt::format("{}e{}{:02}", mantissa(d), e < 0 ? '-' : '+', e < 0 ? -e : e);
  }
  return positional(d, true);
}

}  // namespace

Decimal shortest(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return from_scientific(buf, r.ptr, std::signbit(x));
}

Decimal shortest_f32(float x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return from_scientific(buf, r.ptr, std::signbit(x));
}

std::string display(double x) {
  if (!std::isfinite(x)) return non_finite(x, "NaN");
  return positional(shortest(x), false);
}

std::string debug(double x) {
  if (!std::isfinite(x)) return non_finite(x, "NaN");
  const Decimal d = shortest(x);
  const int e = d.point - 1;
  if (x != 0 && (e < -4 || e >= 16)) return fmt::format("{}e{}", mantissa(d), e);
  return positional(d, true);
}

std::string display_f32(float x) {
  if (!std::isfinite(x)) return non_finite(x, "NaN");
  return positional(shortest_f32(x), false);
}

std::string fixed(double x, int digits) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", x, digits < 0 ? 0 : digits);
}

namespace {

// repr() of a value that is a decimal of at most kShortScale fraction digits
// and below 2^50 once scaled (prices, halves, counts: most numbers outputs
// hold), in a few multiplications instead of the shortest-digits search; null
// for any other value. Why the digits are repr's: at the first scale k where
// the nearest integer n of |x|*10^k divides back (correctly rounded) to |x|,
// n*10^-k reads back as x; below 2^50 a double's spacing is under a quarter
// of 10^-k, so n is the one decimal of scale k that does and the scaling's
// rounding cannot miss it, no coarser scale had one, and any finer decimal
// that reads back has more digits. So n's digits are the shortest, and the
// only ones of their length.
constexpr int kShortScale = 6;
char* short_repr_to(char* out, double x) {
  static constexpr double kPow10[kShortScale + 1] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  const double a = std::fabs(x);
  // repr writes an exponent below 1e-4; 0 is handled by the general path.
  if (!(a >= 1e-4)) return nullptr;
  for (int k = 0; k <= kShortScale; ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= 0x1p50) return nullptr;
    const auto n = static_cast<uint64_t>(scaled + 0.5);  // exact: scaled + 0.5 is below 2^51
    if (static_cast<double>(n) / kPow10[k] != a) continue;
    if (std::signbit(x)) *out++ = '-';
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    const int len = static_cast<int>(end - digits);
    if (k == 0) {
      out = std::copy(digits, end, out);
      *out++ = '.';
      *out++ = '0';
      return out;
    }
    if (len <= k) {  // 0.0xyz
      *out++ = '0';
      *out++ = '.';
      out = std::fill_n(out, k - len, '0');
      return std::copy(digits, end, out);
    }
    out = std::copy(digits, end - k, out);
    *out++ = '.';
    return std::copy(end - k, end, out);
  }
  return nullptr;
}

}  // namespace

char* repr_to(char* out, double x) {
  if (char* end = short_repr_to(out, x)) return end;
  if (!std::isfinite(x)) {
    const std::string_view text = std::isnan(x) ? "nan" : x < 0 ? "-inf" : "inf";
    return std::copy(text.begin(), text.end(), out);
  }
  // fmt's shortest form is Python's, exponent thresholds and "e+16" included,
  // save the fraction Python gives an integral value ("1.0" where fmt writes
  // "1"). Several times as fast as std::to_chars' shortest form here.
  char* end = fmt::format_to(out, FMT_COMPILE("{}"), x);
  if (std::find_if(out, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

std::string repr(double x) {
  char text[kReprMax];
  return std::string(text, repr_to(text, x));
}

std::string repr_f32(float x) {
  if (!std::isfinite(x)) return non_finite(x, "nan");
  return python_form(shortest_f32(x));
}

namespace {

// Rough decimal exponent of an unsigned decimal text (grammar already
// checked): positive when the value is at least 1. Used only to saturate
// out-of-range texts to infinity or zero, as a decimal reader must.
long decimal_magnitude(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    const bool neg = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '+' || x.front() == '-')) x.remove_prefix(1);
    for (char c : x) exponent = std::min(exponent * 10 + (c - '0'), 1L << 40);
    if (neg) exponent = -exponent;
    s = s.substr(0, e);
  }
  const std::size_t dot = s.find('.');
  std::string_view int_part = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  const std::size_t nz = int_part.find_first_not_of('0');
  if (nz != std::string_view::npos) return static_cast<long>(int_part.size() - nz) + exponent;
  const std::size_t fz = frac.find_first_not_of('0');
  return -static_cast<long>(fz == std::string_view::npos ? frac.size() : fz) + exponent;
}

// The unsigned part of a decimal: digits [. digits] [e [sign] digits].
bool is_unsigned_decimal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Sign, the special words, the grammar; `finite` reads an unsigned decimal
// already checked against the grammar.
template <class T, class Finite>
std::optional<T> parse_signed(std::string_view s, Finite finite) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  T value;
  if (ascii::iequal(s, "inf") || ascii::iequal(s, "infinity")) {
    value = std::numeric_limits<T>::infinity();
  } else if (ascii::iequal(s, "nan")) {
    value = std::numeric_limits<T>::quiet_NaN();
  } else if (is_unsigned_decimal(s)) {
    value = finite(s);
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  return parse_signed<double>(text, [](std::string_view s) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
      value = decimal_magnitude(s) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return value;
  });
}

std::optional<float> parse_decimal_f32(std::string_view text) {
  // strtof rounds the decimal straight to float (going through double could
  // round twice) and itself gives infinity on overflow and zero on underflow.
  return parse_signed<float>(text, [](std::string_view s) {
    const std::string digits(s);
    return std::strtof(digits.c_str(), nullptr);
  });
}

}  // namespace kavro::numfmt
