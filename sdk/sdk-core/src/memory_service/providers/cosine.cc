// Cosine distance sums over float32 vectors: a vectorised path chosen at run time and a scalar fallback with the same
// results.
#include "memory_service/providers/cosine.h"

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

// The dot sums of rows with one query, two rows at a time (eight running
// sums, four per row: the order of cosine_sums_avx2 for each row).
__attribute__((target("avx2"))) void cosine_dots_avx2(const float* rows, std::size_t count, const float* b,
                                                       std::size_t n, float* out) {
  std::size_t r = 0;
  for (; r + 2 <= count; r += 2) {
    const float* a = rows + r * n;
    const float* c = a + n;
    __m256 d0 = _mm256_setzero_ps(), d1 = d0, d2 = d0, d3 = d0;
    __m256 e0 = d0, e1 = d0, e2 = d0, e3 = d0;
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const __m256 y0 = _mm256_loadu_ps(b + i), y1 = _mm256_loadu_ps(b + i + 8);
      const __m256 y2 = _mm256_loadu_ps(b + i + 16), y3 = _mm256_loadu_ps(b + i + 24);
      d0 = _mm256_add_ps(d0, _mm256_mul_ps(_mm256_loadu_ps(a + i), y0));
      d1 = _mm256_add_ps(d1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), y1));
      d2 = _mm256_add_ps(d2, _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), y2));
      d3 = _mm256_add_ps(d3, _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), y3));
      e0 = _mm256_add_ps(e0, _mm256_mul_ps(_mm256_loadu_ps(c + i), y0));
      e1 = _mm256_add_ps(e1, _mm256_mul_ps(_mm256_loadu_ps(c + i + 8), y1));
      e2 = _mm256_add_ps(e2, _mm256_mul_ps(_mm256_loadu_ps(c + i + 16), y2));
      e3 = _mm256_add_ps(e3, _mm256_mul_ps(_mm256_loadu_ps(c + i + 24), y3));
    }
    float dot_a = fold_avx2(d0, d1, d2, d3), dot_c = fold_avx2(e0, e1, e2, e3);
    for (; i < n; ++i) {
      dot_a += a[i] * b[i];
      dot_c += c[i] * b[i];
    }
    out[r] = dot_a;
    out[r + 1] = dot_c;
  }
  if (r < count) out[r] = cosine_sums_avx2(rows + r * n, b, n).dot;
}

#endif

void cosine_dots_portable(const float* rows, std::size_t count, const float* b, std::size_t n, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = cosine_sums_portable(rows + r * n, b, n).dot;
}

using DotsFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*);
using SumsFn = CosineSums (*)(const void*, const float*, std::size_t);

struct Dispatch {
  SumsFn fn = cosine_sums_portable;
  DotsFn dots = cosine_dots_portable;
  const char* name = "portable";
  Dispatch() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
      fn = cosine_sums_avx2;
      dots = cosine_dots_avx2;
      name = "avx2";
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

const char* cosine_path() { return dispatch().name; }

}  // namespace kavro::memory_service::providers::libsql
