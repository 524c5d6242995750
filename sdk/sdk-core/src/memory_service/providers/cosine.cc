// Cosine distance sums over float32 vectors: a vectorised path chosen at run time and a scalar fallback with the same
// results.
#include "memory_service/providers/cosine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavro::memory_service::providers::libsql {

namespace {

constexpr std::size_t kLanes = 32;

float load(const unsigned char* p, std::size_t i) {
  float f;
  std::memcpy(&f, p + 4 * i, 4);
  return f;
}

// The components past the last full block of 32, in order, after the fold.
CosineSums add_tail(CosineSums s, const unsigned char* a, const float* b, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    const float x = load(a, i), y = b[i];
    s.dot += x * y;
    s.a_norm += x * x;
  }
  return s;
}

// The fold of 8 running sums: v[l] + v[l + 4], then [l] + [l + 2], then [0] + [1].
float fold8(const float* v) {
  float four[4], two[2];
  for (int l = 0; l < 4; ++l) four[l] = v[l] + v[l + 4];
  for (int l = 0; l < 2; ++l) two[l] = four[l] + four[l + 2];
  return two[0] + two[1];
}

// 32 running sums: (lanes 0-7 + 8-15) + (16-23 + 24-31), element-wise, then fold8.
float fold32(const float* v) {
  float eight[8];
  for (int l = 0; l < 8; ++l) eight[l] = (v[l] + v[l + 8]) + (v[l + 16] + v[l + 24]);
  return fold8(eight);
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) float fold_avx2(__m256 v0, __m256 v1, __m256 v2, __m256 v3) {
  const __m256 v = _mm256_add_ps(_mm256_add_ps(v0, v1), _mm256_add_ps(v2, v3));
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
}

__attribute__((target("avx2"))) CosineSums cosine_sums_avx2(const void* a, const float* b, std::size_t n) {
  const auto* pa = static_cast<const float*>(a);  // only ever read with unaligned loads
  __m256 d0 = _mm256_setzero_ps(), d1 = d0, d2 = d0, d3 = d0;
  __m256 s0 = d0, s1 = d0, s2 = d0, s3 = d0;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256 x0 = _mm256_loadu_ps(pa + i), x1 = _mm256_loadu_ps(pa + i + 8);
    const __m256 x2 = _mm256_loadu_ps(pa + i + 16), x3 = _mm256_loadu_ps(pa + i + 24);
    d0 = _mm256_add_ps(d0, _mm256_mul_ps(x0, _mm256_loadu_ps(b + i)));
    d1 = _mm256_add_ps(d1, _mm256_mul_ps(x1, _mm256_loadu_ps(b + i + 8)));
    d2 = _mm256_add_ps(d2, _mm256_mul_ps(x2, _mm256_loadu_ps(b + i + 16)));
    d3 = _mm256_add_ps(d3, _mm256_mul_ps(x3, _mm256_loadu_ps(b + i + 24)));
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(x0, x0));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(x1, x1));
    s2 = _mm256_add_ps(s2, _mm256_mul_ps(x2, x2));
    s3 = _mm256_add_ps(s3, _mm256_mul_ps(x3, x3));
  }
  CosineSums s{fold_avx2(d0, d1, d2, d3), fold_avx2(s0, s1, s2, s3)};
  return add_tail(s, static_cast<const unsigned char*>(a), b, i, n);
}

// The dot sums of R consecutive rows with one query, side by side: four
// running sums per row, in the order of cosine_sums_avx2. Three rows keep
// twelve sums and the query's block in fourteen of the sixteen registers;
// reading three rows at once keeps more of the memory system busy than one
// row at a time (three streams in flight), which is what the scan waits on.
template <std::size_t R>
__attribute__((target("avx2"))) inline void dots_side_by_side(const float* a, const float* b, std::size_t n,
                                                              float* out) {
  __m256 sum[R][4];
#pragma GCC unroll 4
  for (std::size_t k = 0; k < R; ++k) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) sum[k][j] = _mm256_setzero_ps();
  }
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      const __m256 y = _mm256_loadu_ps(b + i + 8 * j);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < R; ++k) {
        sum[k][j] = _mm256_add_ps(sum[k][j], _mm256_mul_ps(_mm256_loadu_ps(a + k * n + i + 8 * j), y));
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t k = 0; k < R; ++k) {
    float dot = fold_avx2(sum[k][0], sum[k][1], sum[k][2], sum[k][3]);
    for (std::size_t t = i; t < n; ++t) dot += a[k * n + t] * b[t];
    out[k] = dot;
  }
}

__attribute__((target("avx2"))) void cosine_dots_avx2(const float* rows, std::size_t count, const float* b,
                                                       std::size_t n, float* out) {
  std::size_t r = 0;
  for (; r + 3 <= count; r += 3) dots_side_by_side<3>(rows + r * n, b, n, out + r);
  if (count - r == 2) {
    dots_side_by_side<2>(rows + r * n, b, n, out + r);
  } else if (count - r == 1) {
    dots_side_by_side<1>(rows + r * n, b, n, out + r);
  }
}

// 1 - dot / sqrt(norm * b_norm), eight rows at a time: the same IEEE
// operations, each correctly rounded, as cosine_distance for every row.
__attribute__((target("avx2"))) void cosine_distances_avx2(const float* dots, const float* norms, float b_norm,
                                                            std::size_t count, float* out) {
  const __m256 one = _mm256_set1_ps(1.0f), b = _mm256_set1_ps(b_norm);
  std::size_t r = 0;
  for (; r + 8 <= count; r += 8) {
    const __m256 root = _mm256_sqrt_ps(_mm256_mul_ps(_mm256_loadu_ps(norms + r), b));
    _mm256_storeu_ps(out + r, _mm256_sub_ps(one, _mm256_div_ps(_mm256_loadu_ps(dots + r), root)));
  }
  for (; r < count; ++r) out[r] = cosine_distance(CosineSums{dots[r], norms[r]}, b_norm);
}

// Half-precision rows: R rows side by side, two running sums each, the
// products fused into the sums (these sums are only ever compared within
// half_margin, so their order and rounding need not match the exact path's).
template <std::size_t R>
__attribute__((target("avx2,f16c,fma"))) inline void half_dots_side_by_side(const uint16_t* a, const float* b,
                                                                            std::size_t n, float* out) {
  __m256 sum[R][2];
#pragma GCC unroll 4
  for (std::size_t k = 0; k < R; ++k) sum[k][0] = sum[k][1] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 y0 = _mm256_loadu_ps(b + i), y1 = _mm256_loadu_ps(b + i + 8);
#pragma GCC unroll 4
    for (std::size_t k = 0; k < R; ++k) {
      const auto* row = reinterpret_cast<const __m128i*>(a + k * n + i);
      sum[k][0] = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(row)), y0, sum[k][0]);
      sum[k][1] = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(row + 1)), y1, sum[k][1]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t k = 0; k < R; ++k) {
    const __m256 z = _mm256_setzero_ps();
    float dot = fold_avx2(sum[k][0], sum[k][1], z, z);
    for (std::size_t t = i; t < n; ++t) dot += _cvtsh_ss(a[k * n + t]) * b[t];
    out[k] = dot;
  }
}

__attribute__((target("avx2,f16c,fma"))) void half_dots_avx2(const uint16_t* rows, std::size_t count,
                                                              const float* b, std::size_t n, float* out) {
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) half_dots_side_by_side<4>(rows + r * n, b, n, out + r);
  for (; r < count; ++r) half_dots_side_by_side<1>(rows + r * n, b, n, out + r);
}

// v * 2^k as halves: eight at a time where 2^k is a float itself, else one
// by one.
__attribute__((target("avx2,f16c"))) void halves_f16c(const float* v, std::size_t n, int k, uint16_t* out) {
  std::size_t i = 0;
  if (k >= -120 && k <= 120) {
    const __m256 scale = _mm256_set1_ps(std::ldexp(1.0f, k));
    for (; i + 8 <= n; i += 8) {
      const __m128i h = _mm256_cvtps_ph(_mm256_mul_ps(_mm256_loadu_ps(v + i), scale), _MM_FROUND_TO_NEAREST_INT);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
  }
  for (; i < n; ++i) out[i] = _cvtss_sh(std::ldexp(v[i], k), _MM_FROUND_TO_NEAREST_INT);
}

#endif

void cosine_distances_portable(const float* dots, const float* norms, float b_norm, std::size_t count, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = cosine_distance(CosineSums{dots[r], norms[r]}, b_norm);
}

void cosine_dots_portable(const float* rows, std::size_t count, const float* b, std::size_t n, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = cosine_sums_portable(rows + r * n, b, n).dot;
}

using DotsFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*);
using SumsFn = CosineSums (*)(const void*, const float*, std::size_t);
using DistancesFn = void (*)(const float*, const float*, float, std::size_t, float*);

struct Dispatch {
  SumsFn fn = cosine_sums_portable;
  DotsFn dots = cosine_dots_portable;
  DistancesFn distances = cosine_distances_portable;
  const char* name = "portable";
  bool halves = false;
  Dispatch() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
      fn = cosine_sums_avx2;
      dots = cosine_dots_avx2;
      distances = cosine_distances_avx2;
      name = "avx2";
      halves = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
    }
#endif
  }
};

const Dispatch& dispatch() {
  static const Dispatch d;
  return d;
}

}  // namespace

CosineSums cosine_sums_portable(const void* a, const float* b, std::size_t n) {
  const auto* pa = static_cast<const unsigned char*>(a);
  float dot[kLanes] = {}, norm[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float x = load(pa, i + l);
      dot[l] += x * b[i + l];
      norm[l] += x * x;
    }
  }
  return add_tail(CosineSums{fold32(dot), fold32(norm)}, pa, b, i, n);
}

CosineSums cosine_sums(const void* a, const float* b, std::size_t n) { return dispatch().fn(a, b, n); }

void cosine_dots(const float* rows, std::size_t count, const float* b, std::size_t n, float* out) {
  dispatch().dots(rows, count, b, n, out);
}

float cosine_distance(CosineSums sums, float b_norm) { return 1.0f - sums.dot / std::sqrt(sums.a_norm * b_norm); }

void cosine_distances(const float* dots, const float* norms, float b_norm, std::size_t count, float* out) {
  dispatch().distances(dots, norms, b_norm, count, out);
}

const char* cosine_path() { return dispatch().name; }

bool half_dots_available() { return dispatch().halves; }

int to_halves(const float* v, std::size_t n, uint16_t* out) {
  float top = 0;
  for (std::size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(v[i]));
  // top * 2^k in [2^14, 2^15). Scaling by a power of two is exact (a
  // component scaled into float's subnormals loses bits far below what half
  // precision keeps).
  const int k = 14 - std::ilogb(top);
#if defined(__x86_64__)
  halves_f16c(v, n, k, out);
#else
  (void)out;
#endif
  return k;
}

void half_dots(const uint16_t* rows, std::size_t count, const float* b, std::size_t n, float* out) {
#if defined(__x86_64__)
  half_dots_avx2(rows, count, b, n, out);
#else
  (void)rows, (void)count, (void)b, (void)n, (void)out;
#endif
}

double half_margin(std::size_t n) {
  // With u = 2^-24 and g = n u / (1 - n u), the bound on rounding in any
  // float sum of n products: a half keeps each scaled component within
  // 2^-11 of itself, plus 2^-25 absolute where it falls among the
  // subnormals, which next to a largest component of 2^14 or more is below
  // 2^-39 of the row's norm in all; both the half sums and the exact sums
  // are within g of their products' true sum; the squared norms are within
  // g of the true ones; the exact distance's last four operations round by
  // a few u. Each is bounded relative to |row| |query|, which the quotient
  // by sqrt(a_norm * b_norm) turns into a bound on the distance. The margin
  // is twice their sum.
  const double u = 0x1p-24, g = static_cast<double>(n) * u / (1.0 - static_cast<double>(n) * u);
  return 2.0 * (0x1p-11 + 0x1p-33 + 3.0 * g + 8.0 * u);
}

}  // namespace kavro::memory_service::providers::libsql
