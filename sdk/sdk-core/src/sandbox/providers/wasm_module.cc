// A walk over a module's sections: the header, then (id, size, content)
// records, each size a LEB128 number.
#include "sandbox/providers/wasm_module.h"

#include <cstddef>
#include <cstdint>

namespace kavro::sandbox::providers::wasm {

namespace {

constexpr std::string_view kHeader("\0asm\1\0\0\0", 8);
constexpr uint8_t kStartSection = 8;

// Reads the binary format; a read past the end or an over-long number turns
// `ok` off.
struct Reader {
  std::string_view bytes;
  std::size_t pos = 0;
  bool ok = true;

  bool done() const { return pos >= bytes.size(); }
  uint8_t byte() {
    if (!ok || pos >= bytes.size()) return fail(), 0;
    return static_cast<uint8_t>(bytes[pos++]);
  }
  uint32_t u32() {
    uint64_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      uint8_t b = byte();
      value |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) {
        if (value > UINT32_MAX) fail();
        return ok ? static_cast<uint32_t>(value) : 0;
      }
    }
    return fail(), 0;
  }
  void skip(std::size_t n) {
    if (!ok || n > bytes.size() - pos) return fail();
    pos += n;
  }
  void fail() { ok = false; }
};

}  // namespace

bool runs_code_when_instantiated(std::string_view module) {
  if (!module.starts_with(kHeader)) return true;
  Reader r{module, kHeader.size()};
  while (!r.done()) {
    uint8_t id = r.byte();
    r.skip(r.u32());
    if (!r.ok || id == kStartSection) return true;
  }
  return false;
}

}  // namespace kavro::sandbox::providers::wasm
