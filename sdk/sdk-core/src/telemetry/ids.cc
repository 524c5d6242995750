// Trace and span ids (ids.h): the CSPRNG-fed generator, hex forms both ways
// and validity.
#include "telemetry/ids.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "util/random.h"

#include "runtime/fork.h"

namespace kavro::telemetry {
namespace {

// Draws random trace and span ids and converts ids and byte strings to and from hexadecimal text.
// Random ids come from a thread-local generator, so threads drawing ids share no generator state,
// and an all-zero draw is repeated because zero bytes mean an invalid id. Each parser reads its
// digits through hex_value, whose -1 for a non-digit becomes nullopt, so a caller does not see a
// half-filled result. Exact-width parsers require every digit, while the number parsers accept
// shorter text and align it to the right.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ids need to be unique and unguessable enough to be random, not secret: a
// per-thread xoshiro256** generator seeded from the system's CSPRNG draws
// them (the system generator per id cost several microseconds a span). A
// forked child reseeds before its first id, so parent and child never share
// a sequence.
class IdGenerator {
 public:
  uint64_t next() {
    uint64_t gen = rt::fork_generation();
    // The generation check runs on every draw, since a thread that carries on in a forked child
    // holds a copy of the parent's state.
    if (!seeded_ || gen != generation_) seed(gen);
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    // Both result and t need s_[1] as it was before this step, so they are taken before the
    // exclusive-ors below change it.
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  void seed(uint64_t gen) {
    // An all-zero state maps to itself and would yield 0 forever, which would also keep the retry
    // loop of the array-filling fill_random from ending.
    do {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(s_), sizeof s_) != 1) {
        // Only when OpenSSL's generator is unusable.
        util::fill_random(s_, sizeof s_);
      }
    } while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);
    generation_ = gen;
    seeded_ = true;
  }
  uint64_t s_[4] = {};
  uint64_t generation_ = 0;
  bool seeded_ = false;
};

template <size_t N>
void fill_random(std::array<uint8_t, N>& out) {
  // The template gives each array size its own generator per thread, so trace ids and span ids are
  // drawn from separate sequences.
  thread_local IdGenerator generator;
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = generator.next();
      std::memcpy(out.data() + i, &v, std::min<size_t>(8, N - i));
    }
  } while (!std::any_of(out.begin(), out.end(), [](uint8_t b) { return b != 0; }));
}

template <size_t N>
void hex_into(const std::array<uint8_t, N>& id, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0xf];
  }
}

template <size_t N>
std::string hex_of(const std::array<uint8_t, N>& id) {
  std::string out(N * 2, '0');
  hex_into(id, out.data());
  return out;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> fixed_from_hex(std::string_view hex) {
  if (hex.size() != N * 2) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> number_from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() > N * 2) return std::nullopt;
  std::array<uint8_t, N> out{};
  // Fill from the least significant digit so short texts are zero-padded.
  size_t nibble = 0;
  // With N = 8, "1a2" puts 2 and a into byte 7 (0xa2) and 1 into the low half of byte 6 (0x01);
  // bytes 0 to 5 stay zero.
  for (size_t i = hex.size(); i-- > 0; ++nibble) {
    int v = hex_value(hex[i]);
    if (v < 0) return std::nullopt;
    size_t byte = N - 1 - nibble / 2;
    out[byte] |= static_cast<uint8_t>(nibble % 2 == 0 ? v : v << 4);
  }
  return out;
}

}  // namespace

bool is_valid(const TraceId& id) {
  return std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; });
}
bool is_valid(const SpanId& id) {
  return std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; });
}

TraceId random_trace_id() {
  TraceId id;
  fill_random(id);
  return id;
}
SpanId random_span_id() {
  SpanId id;
  fill_random(id);
  return id;
}

std::string to_hex(const TraceId& id) { return hex_of(id); }
std::string to_hex(const SpanId& id) { return hex_of(id); }
void write_hex(const TraceId& id, char* out) { hex_into(id, out); }
void write_hex(const SpanId& id, char* out) { hex_into(id, out); }

std::optional<TraceId> trace_id_from_hex(std::string_view hex) { return fixed_from_hex<16>(hex); }
std::optional<SpanId> span_id_from_hex(std::string_view hex) { return fixed_from_hex<8>(hex); }

std::optional<std::string> decode_hex(std::string_view hex) {
  // Empty text has an even length and decodes to an empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::optional<TraceId> trace_id_from_number(std::string_view hex) { return number_from_hex<16>(hex); }
std::optional<SpanId> span_id_from_number(std::string_view hex) { return number_from_hex<8>(hex); }

}  // namespace kavro::telemetry
