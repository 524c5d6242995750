// All forms start from the shortest round-trip digits that std::to_chars
// produces and differ only in where they put the decimal point.
#include "util/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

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

std::string repr(double x) {
  if (!std::isfinite(x)) return non_finite(x, "nan");
  return python_form(shortest(x));
}

std::string repr_f32(float x) {
  if (!std::isfinite(x)) return non_finite(x, "nan");
  return python_form(shortest_f32(x));
}

}  // namespace kavro::numfmt
