// Median and range of a bench's repeated measurements.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kavro::bench {

struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

}  // namespace kavro::bench
