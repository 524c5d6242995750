// The arithmetic of vector_distance_cos: sums over two float32 vectors, done
// with the widest vector instructions the CPU offers (chosen once, at run
// time) and a portable fallback that computes exactly the same numbers.
//
// Every path adds in the same order: 32 running sums per quantity (lane k
// takes the components k, k+32, k+64, ...), folded by a fixed tree, then the
// last n % 32 components one by one. No path fuses a multiply into an add
// (this file's object is built with contraction off), so a database gives the
// same distances, bit for bit, on every machine and with either path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::memory_service::providers::libsql {

struct CosineSums {
  float dot = 0;     // sum of a[i] * b[i]
  float a_norm = 0;  // sum of a[i] * a[i]
};

// `a` may be unaligned (a blob in SQLite's page buffer); its n components are
// little-endian float32. `b` holds n floats.
CosineSums cosine_sums(const void* a, const float* b, std::size_t n);

// 1 - dot / sqrt(a_norm * b_norm) in float32; NaN when either norm is zero.
float cosine_distance(CosineSums sums, float b_norm);

// The dot products of `count` consecutive rows of n floats with the query
// `b`, each summed exactly as cosine_sums sums its `dot` (so the distances
// built from them are the same, bit for bit). Three rows are summed side by
// side, which keeps more of the memory system busy than one row at a time.
void cosine_dots(const float* rows, std::size_t count, const float* b, std::size_t n, float* out);

// cosine_distance of `count` rows at once: out[r] is the distance of the
// row with dot product dots[r] and squared norm norms[r], bit for bit.
void cosine_distances(const float* dots, const float* norms, float b_norm, std::size_t count, float* out);

// A cheaper first look at the same distances: rows stored in half precision
// (half the bytes a scan reads), each scaled by a power of two so that its
// largest component lies in [2^14, 2^15), where half precision keeps 11
// significant bits and nothing overflows. Their dot products are not the
// distance function's, but they stay within a known margin of it (see
// half_margin), so they can rule rows out before the exact sums are taken.
//
// Whether this CPU converts half precision in vector registers; without it no
// half rows are kept and every search takes the exact sums.
bool half_dots_available();
// Writes the n components of `v` as half precision, times 2^k, into `out`;
// answers k. Every component of `v` is finite and at least one is not zero.
int to_halves(const float* v, std::size_t n, uint16_t* out);
// Dot products of `count` consecutive rows of n halves with `b`, in float.
void half_dots(const uint16_t* rows, std::size_t count, const float* b, std::size_t n, float* out);
// A bound on |a - d|, where d is cosine_distance of a row and a query whose
// squared norms a_norm and b_norm are normal floats with a product in
// [1e-36, 1e37], and a is 1 - h * 2^-k / sqrt(a_norm * b_norm) computed in
// double from that row's half dot product h.
double half_margin(std::size_t n);

// Which implementation cosine_sums uses on this CPU ("avx2" or "portable");
// the tests compare both.
const char* cosine_path();
CosineSums cosine_sums_portable(const void* a, const float* b, std::size_t n);

}  // namespace kavro::memory_service::providers::libsql
