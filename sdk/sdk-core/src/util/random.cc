// Reading random bytes from the kernel (getrandom, /dev/urandom as the fallback).
#include "util/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kavro::util {

namespace {

// Reads what is still missing from `path`; returns the new count.
std::size_t read_device(const char* path, unsigned char* out, std::size_t got, std::size_t n) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return got;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

void fill_random(void* out, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < n) got = read_device("/dev/urandom", bytes, got, n);
  if (got < n) {
    std::fputs("kavro: no source of random bytes (getrandom and /dev/urandom both failed)\n", stderr);
    std::abort();
  }
}

uint64_t random_u64() {
  uint64_t v = 0;
  fill_random(&v, sizeof v);
  return v;
}

}  // namespace kavro::util
