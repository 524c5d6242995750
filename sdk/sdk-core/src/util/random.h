// Random bytes from the kernel's CSPRNG, for ids and for seeding the
// generators of jitter and sampling. Use these instead of std::random_device:
// its libstdc++ implementation asks for glibc 2.36 (arc4random), and the
// extension links libstdc++ statically to run on glibc 2.34.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::util {

// Fills out[0, n) from getrandom, falling back to /dev/urandom where the
// system call is unavailable (very old kernel, a seccomp filter). Aborts when
// neither gives bytes: an id or a key from anything weaker would be guessable.
void fill_random(void* out, std::size_t n);

// One random 64-bit value (a seed).
uint64_t random_u64();

}  // namespace kavro::util
