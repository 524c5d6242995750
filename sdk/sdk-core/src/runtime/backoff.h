// Back-off between attempts: how long to wait before the next try of
// something that failed, and the random jitter that keeps many clients from
// retrying in step. Part of the shared async runtime (runtime/core.h).
//
// One policy, two ways to walk it:
// - by attempt number, delay(n): the wait before attempt n (>= 1), for loops
//   that count their tries;
// - by the last wait, after(d): the wait that follows a wait of d, for loops
//   that keep the current wait and reset it on success.
// Arithmetic is in whole milliseconds and cannot overflow: a base or ceiling
// from an environment variable may be anything.
#pragma once

#include <chrono>
#include <cstdint>

namespace kavro::rt {

struct Backoff {
  enum class Growth {
    Doubling,  // base x 2^min(n - 1, max_doublings)
    Linear,    // base x n
  };
  // How the jitter `unit` in [-1, 1] is applied to a delay d:
  enum class Jitter {
    Scale,   // d x (1 + unit x jitter) as a double, truncated toward zero
    Offset,  // d + (unit x jitter x d truncated toward zero)
  };

  std::chrono::milliseconds base{0};
  std::chrono::milliseconds max{0};  // the ceiling before jitter
  Growth growth = Growth::Doubling;
  uint32_t max_doublings = 63;
  double jitter = 0.0;  // a fraction of the delay, either way
  Jitter jitter_mode = Jitter::Scale;

  // The wait before attempt `attempt` without jitter: grown from `base`, at
  // most `max`. Attempt 0 counts as 1.
  std::chrono::milliseconds base_delay(uint32_t attempt) const;
  // The same, varied by `unit` (clamped to [-1, 1]); never negative.
  std::chrono::milliseconds delay(uint32_t attempt, double unit) const;
  // The same, with the unit drawn from jitter_unit().
  std::chrono::milliseconds delay(uint32_t attempt) const;
  // The wait that follows a wait of `current`: doubled (or one base longer
  // when linear), at most `max`. No jitter.
  std::chrono::milliseconds after(std::chrono::milliseconds current) const;
};

// A uniform draw from [0, 1) with 53 random bits, from the calling thread's
// generator. Seeded from the kernel, and seeded afresh in a forked child: a
// child that kept its parent's state would retry in step with it.
double random_unit();
// Seeds the calling thread's generator: a simulation's draws then repeat
// with its seed.
void seed_random(uint64_t seed);
// A uniform draw from [-1, 1) (from random_unit), the jitter unit of Backoff.
double jitter_unit();

}  // namespace kavro::rt
