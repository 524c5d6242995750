// Exact decimal numbers (exact_number.h).
#include "eval/json_schema/exact_number.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "util/numfmt.h"

namespace kavro::eval::json_schema {
namespace {

constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

bool exact_as_double(std::int64_t v) { return v >= -kTwo53 && v <= kTwo53; }

std::strong_ordering order(int a, int b) { return a <=> b; }

// Whether `digits` (no leading zeros) read as an integer fit in uint64.
bool fits_u64(std::string_view digits, std::uint64_t& out) {
  if (digits.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Decimal digits, most significant first, as small numbers, for arithmetic on
// divisors past 2^64.
using Digits = std::vector<std::uint8_t>;

// a >= b for digit vectors without leading zeros.
bool at_least(const Digits& a, const Digits& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return !std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void subtract(Digits& a, const Digits& b) {  // a -= b, a >= b
  int borrow = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    std::size_t ia = a.size() - 1 - k;
    int v = a[ia] - borrow - (k < b.size() ? b[b.size() - 1 - k] : 0);
    borrow = v < 0;
    a[ia] = static_cast<std::uint8_t>(v < 0 ? v + 10 : v);
  }
  auto first = std::find_if(a.begin(), a.end(), [](std::uint8_t d) { return d != 0; });
  a.erase(a.begin(), first);
}

// How often `p` (2 or 5) divides the digit vector; stops at `limit`.
std::int64_t valuation(Digits n, unsigned p, std::int64_t limit) {
  std::int64_t v = 0;
  while (v < limit && !n.empty()) {
    Digits q;
    unsigned rem = 0;
    for (std::uint8_t d : n) {
      rem = rem * 10 + d;
      auto qd = static_cast<std::uint8_t>(rem / p);
      if (!q.empty() || qd != 0) q.push_back(qd);
      rem %= p;
    }
    if (rem != 0) break;
    n = std::move(q);
    ++v;
  }
  return v;
}

}  // namespace

std::optional<ExactNumber> ExactNumber::from_text(std::string_view t) {
  std::size_t i = 0;
  Decimal d;
  if (i < t.size() && t[i] == '-') {
    d.negative = true;
    ++i;
  }
  auto is_digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (!is_digit(i)) return std::nullopt;
  std::string digits;
  if (t[i] == '0') {
    ++i;
  } else {
    while (is_digit(i)) digits += t[i++];
  }
  std::int64_t fraction = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) {
      digits += t[i++];
      ++fraction;
    }
  }
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (!is_digit(i)) return std::nullopt;
    // Saturates far past kMaxExponent (a fraction's digits cannot bring it
    // back in range), so a 19-digit exponent never wraps around.
    constexpr std::int64_t kSaturated = kMaxExponent * 4;
    while (is_digit(i)) {
      const int digit = t[i++] - '0';
      exponent = exponent > (kSaturated - digit) / 10 ? kSaturated : exponent * 10 + digit;
    }
    if (negative) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;
  auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return from_int(0);
  auto last = digits.find_last_not_of('0');
  d.digits = digits.substr(first, last + 1 - first);
  d.exponent = exponent - fraction + static_cast<std::int64_t>(digits.size() - 1 - last);
  if (d.exponent > kMaxExponent || d.exponent < -kMaxExponent) return std::nullopt;
  return from_decimal(std::move(d));
}

bool ExactNumber::in_range(std::string_view t) {
  // Only a text with an exponent can leave the range (a text of 2^60 digits
  // is never read).
  if (t.find_first_of("eE") == std::string_view::npos) return true;
  return from_text(t).has_value();
}

ExactNumber ExactNumber::from_decimal(Decimal d) {
  // Integers that fit 64 bits take the fast kinds.
  if (d.exponent >= 0 && d.digits.size() + static_cast<std::uint64_t>(d.exponent) <= 20) {
    std::uint64_t u = 0;
    if (fits_u64(d.digits + std::string(static_cast<std::size_t>(d.exponent), '0'), u)) {
      if (!d.negative) return from_uint(u);
      if (u <= std::uint64_t{1} << 63) return from_int(static_cast<std::int64_t>(0 - u));
    }
  }
  ExactNumber n;
  n.kind_ = Kind::kDecimal;
  n.dec_ = std::move(d);
  return n;
}

ExactNumber ExactNumber::from_int(std::int64_t v) {
  ExactNumber n;
  n.kind_ = Kind::kInt;
  n.i_ = v;
  return n;
}

ExactNumber ExactNumber::from_uint(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(INT64_MAX)) return from_int(static_cast<std::int64_t>(v));
  ExactNumber n;
  n.kind_ = Kind::kUInt;
  n.u_ = v;
  return n;
}

std::optional<ExactNumber> ExactNumber::from_double(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  ExactNumber n;
  n.kind_ = Kind::kDouble;
  n.d_ = v == 0 ? 0.0 : v;  // -0 is 0
  return n;
}

ExactNumber::Decimal ExactNumber::decimal() const {
  Decimal d;
  switch (kind_) {
    case Kind::kDecimal:
      return dec_;
    case Kind::kInt:
      d.negative = i_ < 0;
      d.digits = std::to_string(i_ < 0 ? 0 - static_cast<std::uint64_t>(i_) : static_cast<std::uint64_t>(i_));
      break;
    case Kind::kUInt:
      d.digits = std::to_string(u_);
      break;
    case Kind::kDouble: {
      // |x| = 0.{digits} x 10^point
      numfmt::Decimal s = numfmt::shortest(d_);
      d.negative = s.negative;
      d.digits = std::move(s.digits);
      d.exponent = s.point - static_cast<std::int64_t>(d.digits.size());
      break;
    }
  }
  auto last = d.digits.find_last_not_of('0');
  if (last == std::string::npos) return Decimal{};
  d.exponent += static_cast<std::int64_t>(d.digits.size() - 1 - last);
  d.digits.resize(last + 1);
  return d;
}

int ExactNumber::sign() const {
  switch (kind_) {
    case Kind::kInt: return (i_ > 0) - (i_ < 0);
    case Kind::kUInt: return 1;
    case Kind::kDouble: return (d_ > 0) - (d_ < 0);
    case Kind::kDecimal: return dec_.sign();
  }
  return 0;
}

bool ExactNumber::is_integer() const {
  switch (kind_) {
    case Kind::kInt:
    case Kind::kUInt:
      return true;
    case Kind::kDouble:
      // A double's shortest decimal is integral exactly when the double is.
      return std::trunc(d_) == d_;
    case Kind::kDecimal:
      return dec_.exponent >= 0;
  }
  return false;
}

std::strong_ordering ExactNumber::operator<=>(const ExactNumber& o) const {
  // Fast paths. Doubles order as their shortest decimals do; an integer of at
  // most 2^53 is a double itself, so comparing it as one is exact.
  if (kind_ == Kind::kInt && o.kind_ == Kind::kInt) return i_ <=> o.i_;
  if (kind_ == Kind::kUInt && o.kind_ == Kind::kUInt) return u_ <=> o.u_;
  if (kind_ == Kind::kUInt && o.kind_ == Kind::kInt) return std::strong_ordering::greater;
  if (kind_ == Kind::kInt && o.kind_ == Kind::kUInt) return std::strong_ordering::less;
  auto doubles = [](double a, double b) {
    return a < b ? std::strong_ordering::less : a > b ? std::strong_ordering::greater : std::strong_ordering::equal;
  };
  if (kind_ == Kind::kDouble && o.kind_ == Kind::kDouble) return doubles(d_, o.d_);
  if (kind_ == Kind::kInt && o.kind_ == Kind::kDouble && exact_as_double(i_)) {
    return doubles(static_cast<double>(i_), o.d_);
  }
  if (kind_ == Kind::kDouble && o.kind_ == Kind::kInt && exact_as_double(o.i_)) {
    return doubles(d_, static_cast<double>(o.i_));
  }
  if (auto s = order(sign(), o.sign()); s != 0 || sign() == 0) return s;

  const Decimal a = decimal();
  const Decimal b = o.decimal();
  // Same sign, both non-zero: compare magnitudes by the leading digit's place,
  // then digit by digit (no trailing zeros, so a shorter prefix is smaller).
  const std::int64_t pa = a.exponent + static_cast<std::int64_t>(a.digits.size());
  const std::int64_t pb = b.exponent + static_cast<std::int64_t>(b.digits.size());
  std::strong_ordering magnitude = pa != pb ? pa <=> pb : a.digits.compare(b.digits) <=> 0;
  return a.negative ? 0 <=> magnitude : magnitude;
}

bool ExactNumber::is_multiple_of(const ExactNumber& divisor) const {
  if (divisor.sign() <= 0) return false;
  if (kind_ == Kind::kInt && divisor.kind_ == Kind::kInt) return i_ % divisor.i_ == 0;
  const Decimal a = decimal();
  const Decimal b = divisor.decimal();
  if (a.digits.empty()) return true;
  // a / b = (A / B) x 10^k. A has no trailing zero, so for k < 0 no B x 10^-k
  // divides it. For k >= 0 the question is whether B divides A x 10^k: with
  // B = 2^x 5^y B' (B' coprime to 10), zeros past max(x, y) add nothing, so
  // A x 10^min(k, max(x, y)) is reduced modulo B digit by digit.
  const std::int64_t k = a.exponent - b.exponent;
  if (k < 0) return false;
  std::uint64_t small = 0;
  if (fits_u64(b.digits, small)) {
    std::int64_t x = std::countr_zero(small);
    std::int64_t y = 0;
    for (std::uint64_t q = small; q % 5 == 0; q /= 5) ++y;
    unsigned __int128 r = 0;
    for (char c : a.digits) r = (r * 10 + static_cast<unsigned>(c - '0')) % small;
    for (std::int64_t z = std::min(k, std::max(x, y)); z > 0 && r != 0; --z) r = r * 10 % small;
    return r == 0;
  }
  Digits big;
  for (char c : b.digits) big.push_back(static_cast<std::uint8_t>(c - '0'));
  // A divisor's powers of 2 and 5 are counted no further than they can matter.
  const std::int64_t zeros = std::min(k, std::max(valuation(big, 2, k), valuation(big, 5, k)));
  Digits r;
  auto push = [&](std::uint8_t d) {
    if (!r.empty() || d != 0) r.push_back(d);
    while (at_least(r, big)) subtract(r, big);
  };
  for (char c : a.digits) push(static_cast<std::uint8_t>(c - '0'));
  for (std::int64_t z = 0; z < zeros && !r.empty(); ++z) push(0);
  return r.empty();
}

std::string ExactNumber::to_string() const {
  switch (kind_) {
    case Kind::kInt: return std::to_string(i_);
    case Kind::kUInt: return std::to_string(u_);
    case Kind::kDouble: return numfmt::repr(d_);
    case Kind::kDecimal: break;
  }
  const std::string sign = dec_.negative ? "-" : "";
  const auto n = static_cast<std::int64_t>(dec_.digits.size());
  if (dec_.exponent >= 0 && dec_.exponent <= 30) {
    return sign + dec_.digits + std::string(static_cast<std::size_t>(dec_.exponent), '0');
  }
  if (dec_.exponent < 0 && -dec_.exponent < n) {
    return sign + dec_.digits.substr(0, static_cast<std::size_t>(n + dec_.exponent)) + "." +
           dec_.digits.substr(static_cast<std::size_t>(n + dec_.exponent));
  }
  if (dec_.exponent < 0 && -dec_.exponent - n <= 6) {
    return sign + "0." + std::string(static_cast<std::size_t>(-dec_.exponent - n), '0') + dec_.digits;
  }
  std::string mantissa = dec_.digits.substr(0, 1);
  if (n > 1) mantissa += "." + dec_.digits.substr(1);
  return fmt::format("{}{}e{:+}", sign, mantissa, dec_.exponent + n - 1);
}

}  // namespace kavro::eval::json_schema
