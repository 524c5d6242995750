// Back-off arithmetic and the jitter generator (runtime/backoff.h). Owns the
// one per-thread random generator every retry loop draws its jitter from.
#include "runtime/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "runtime/fork.h"
#include "util/random.h"

namespace kavro::rt {

namespace {

using std::chrono::milliseconds;

// Delays grow in unsigned 128-bit integers, are cut to the ceiling, and only then varied by
// jitter, so a jittered delay may exceed max. Jitter comes from a per-thread generator that
// reseeds itself when the fork generation changes.
constexpr int64_t kMaxMs = INT64_MAX / 2;  // far beyond any wait, and room to add jitter

uint64_t non_negative(milliseconds d) { return static_cast<uint64_t>(std::max<int64_t>(0, d.count())); }

// A negative ceiling counts as 0, which makes every wait 0.
milliseconds capped(unsigned __int128 ms, milliseconds ceiling) {
  const unsigned __int128 top = std::min<uint64_t>(non_negative(ceiling), kMaxMs);
  return milliseconds(static_cast<int64_t>(ms < top ? ms : top));
}

}  // namespace

milliseconds Backoff::base_delay(uint32_t attempt) const {
  const uint32_t n = std::max<uint32_t>(attempt, 1);
  const unsigned __int128 b = non_negative(base);
  if (growth == Growth::Linear) return capped(b * n, max);
  // With base 100 and max 1000, attempt 4 shifts by 3 to 800 and attempt 5 is cut from 1600 to
  // 1000. A shift of at most 63 keeps the product within 128 bits.
  const uint32_t shift = std::min<uint32_t>({n - 1, max_doublings, 63});
  return capped(b << shift, max);
}

milliseconds Backoff::delay(uint32_t attempt, double unit) const {
  const milliseconds d = base_delay(attempt);
  const double u = std::clamp(unit, -1.0, 1.0);
  const double ms = static_cast<double>(d.count());
  if (jitter_mode == Jitter::Offset) {
    // Only the offset is truncated: 101 ms with unit -0.5 and jitter 0.5 gives 101 - 25 = 76,
    // where Scale gives 75.
    const auto offset = static_cast<int64_t>(u * jitter * ms);
    return milliseconds(std::max<int64_t>(0, d.count() + offset));
  }
  double scaled = ms * (1.0 + u * jitter);
  if (!(scaled >= 0)) scaled = 0;  // negative or not a number
  // Keeps the cast to int64_t defined.
  if (scaled > 9.0e15) scaled = 9.0e15;
  return milliseconds(static_cast<int64_t>(scaled));
}

milliseconds Backoff::delay(uint32_t attempt) const { return delay(attempt, jitter_unit()); }

// Ignores max_doublings, and a doubled wait of 0 stays 0.
milliseconds Backoff::after(milliseconds current) const {
  const unsigned __int128 c = non_negative(current);
  return capped(growth == Growth::Linear ? c + non_negative(base) : c * 2, max);
}

namespace {
struct Generator {
  uint64_t generation = UINT64_MAX;
  std::mt19937_64 rng;
};
thread_local Generator t_generator;
}  // namespace

double random_unit() {
  Generator& g = t_generator;
  if (const uint64_t now = fork_generation(); g.generation != now) {
    g.rng.seed(util::random_u64());
    g.generation = now;
  }
  // The top 53 bits fill a double's mantissa, so the result never rounds up to 1.
  return static_cast<double>(g.rng() >> 11) * 0x1.0p-53;
}

void seed_random(uint64_t seed) {
  t_generator.rng.seed(seed);
  // Without this the next draw would reseed and discard the given seed.
  t_generator.generation = fork_generation();
}

double jitter_unit() { return random_unit() * 2.0 - 1.0; }

}  // namespace kavro::rt
