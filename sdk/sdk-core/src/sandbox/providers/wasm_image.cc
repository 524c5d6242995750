// Rewriting a module's memory section and data: a small reader of the binary
// format's sections, enough to check the module's shape, and a writer of the
// two replaced sections.
#include "sandbox/providers/wasm_image.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kavro::sandbox::providers::wasm {

namespace {

constexpr std::size_t kWasmPage = 65536;
constexpr std::size_t kSegmentPage = 4096;

constexpr std::string_view kHeader("\0asm\1\0\0\0", 8);

enum Section : uint8_t {
  kCustom = 0,
  kImport = 2,
  kMemory = 5,
  kStart = 8,
  kCode = 10,
  kData = 11,
  kDataCount = 12,
};

// Reads the binary format; any read past the end or over-long number turns
// `ok` off, and every later read returns zeros.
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
  // A signed 32-bit number; only its encoding is checked.
  void s32() {
    for (int i = 0; i < 5; ++i) {
      if ((byte() & 0x80) == 0) return;
    }
    fail();
  }
  std::string_view take(std::size_t n) {
    if (!ok || n > bytes.size() - pos) return fail(), std::string_view();
    std::string_view out = bytes.substr(pos, n);
    pos += n;
    return out;
  }
  void fail() { ok = false; }
};

void put_u32(std::string& out, uint32_t value) {
  do {
    uint8_t b = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<char>(value != 0 ? b | 0x80 : b));
  } while (value != 0);
}

void put_s32(std::string& out, int32_t value) {
  for (;;) {
    uint8_t b = value & 0x7f;
    value >>= 7;  // arithmetic: the sign is kept
    bool last = (value == 0 && (b & 0x40) == 0) || (value == -1 && (b & 0x40) != 0);
    out.push_back(static_cast<char>(last ? b : b | 0x80));
    if (last) return;
  }
}

void put_section(std::string& out, uint8_t id, std::string_view content) {
  out.push_back(static_cast<char>(id));
  put_u32(out, static_cast<uint32_t>(content.size()));
  out.append(content);
}

// Table or memory limits with 32-bit sizes: flags 0 (minimum) or 1 (and maximum).
bool skip_limits(Reader& r) {
  uint8_t flags = r.byte();
  if (flags > 1) return false;
  r.u32();
  if (flags == 1) r.u32();
  return r.ok;
}

// True when no import is a memory (then the module's own memory is memory 0)
// and every import is of a kind this reader knows.
bool imports_no_memory(std::string_view content) {
  Reader r{content};
  uint32_t count = r.u32();
  for (uint32_t i = 0; i < count && r.ok; ++i) {
    r.take(r.u32());  // module name
    r.take(r.u32());  // field name
    switch (r.byte()) {
      case 0x00:  // function: its type
        r.u32();
        break;
      case 0x01:  // table: element type, limits
        if (uint8_t type = r.byte(); type != 0x70 && type != 0x6f) return false;
        if (!skip_limits(r)) return false;
        break;
      case 0x03:  // global: a number or vector type, mutability
        if (uint8_t type = r.byte(); type < 0x7b || type > 0x7f) return false;
        if (r.byte() > 1) return false;
        break;
      default:  // a memory, or a kind not known here
        return false;
    }
  }
  return r.ok && r.done();
}

// The memory section with the minimum raised to `pages`; nullopt unless it
// defines exactly one memory whose maximum admits that many pages.
std::optional<std::string> memory_section(std::string_view content, uint32_t pages) {
  Reader r{content};
  if (r.u32() != 1) return std::nullopt;
  uint8_t flags = r.byte();
  if (flags > 1) return std::nullopt;  // shared, 64-bit or custom-page memories
  uint32_t minimum = r.u32();
  uint32_t maximum = flags == 1 ? r.u32() : 0;
  if (!r.ok || !r.done() || minimum > pages || (flags == 1 && maximum < pages)) return std::nullopt;
  std::string out;
  put_u32(out, 1);
  out.push_back(static_cast<char>(flags));
  put_u32(out, pages);
  if (flags == 1) put_u32(out, maximum);
  return out;
}

// True when every data segment is active in memory 0 at a constant offset:
// all that the new segments replace is what instantiation writes.
bool data_all_active(std::string_view content) {
  Reader r{content};
  uint32_t count = r.u32();
  for (uint32_t i = 0; i < count && r.ok; ++i) {
    uint32_t flags = r.u32();
    if (flags == 2 && r.u32() != 0) return false;
    if (flags != 0 && flags != 2) return false;  // passive segments
    if (r.byte() != 0x41) return false;          // i32.const
    r.s32();
    if (r.byte() != 0x0b) return false;  // end
    r.take(r.u32());
  }
  return r.ok && r.done();
}

bool zero_page(std::span<const uint8_t> page) {
  return std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0; });
}

// Active segments writing every non-zero page of `memory`, runs of adjacent
// pages as one segment. Returns the section's content and the count.
std::pair<std::string, uint32_t> data_section(std::span<const uint8_t> memory) {
  std::string segments;
  uint32_t count = 0;
  std::size_t at = 0;
  while (at < memory.size()) {
    if (zero_page(memory.subspan(at, kSegmentPage))) {
      at += kSegmentPage;
      continue;
    }
    std::size_t end = at + kSegmentPage;
    while (end < memory.size() && !zero_page(memory.subspan(end, kSegmentPage))) end += kSegmentPage;
    segments.push_back(0x00);  // active, memory 0
    segments.push_back(0x41);  // i32.const
    put_s32(segments, static_cast<int32_t>(static_cast<uint32_t>(at)));
    segments.push_back(0x0b);
    put_u32(segments, static_cast<uint32_t>(end - at));
    segments.append(reinterpret_cast<const char*>(memory.data()) + at, end - at);
    ++count;
    at = end;
  }
  std::string out;
  put_u32(out, count);
  out += segments;
  return {std::move(out), count};
}

}  // namespace

bool runs_code_when_instantiated(std::string_view module) {
  if (!module.starts_with(kHeader)) return true;
  Reader r{module, kHeader.size()};
  while (!r.done()) {
    uint8_t id = r.byte();
    r.take(r.u32());
    if (!r.ok || id == kStart) return true;
  }
  return false;
}

std::optional<std::string> with_initial_memory(std::string_view module, std::span<const uint8_t> memory) {
  if (!module.starts_with(kHeader)) return std::nullopt;
  if (memory.empty() || memory.size() % kWasmPage != 0 || memory.size() / kWasmPage > 65536) return std::nullopt;
  const auto pages = static_cast<uint32_t>(memory.size() / kWasmPage);
  auto [data, segments] = data_section(memory);

  std::string out(kHeader);
  Reader r{module, kHeader.size()};
  bool memory_done = false, data_done = false;
  while (!r.done()) {
    uint8_t id = r.byte();
    std::string_view content = r.take(r.u32());
    if (!r.ok) return std::nullopt;
    switch (id) {
      case kImport:
        if (!imports_no_memory(content)) return std::nullopt;
        put_section(out, id, content);
        break;
      case kMemory: {
        auto section = memory_section(content, pages);
        if (!section) return std::nullopt;
        put_section(out, id, *section);
        memory_done = true;
        break;
      }
      case kStart:
        return std::nullopt;
      case kDataCount: {
        std::string count;
        put_u32(count, segments);
        put_section(out, id, count);
        break;
      }
      case kData:
        if (!data_all_active(content)) return std::nullopt;
        put_section(out, id, data);
        data_done = true;
        break;
      default:
        put_section(out, id, content);
        // A module without data gets its section right after the code.
        if (id == kCode && !data_done) {
          Reader rest = r;
          bool data_follows = false;
          while (!rest.done() && rest.ok) {
            uint8_t next = rest.byte();
            rest.take(rest.u32());
            data_follows = data_follows || next == kData;
          }
          if (!data_follows) {
            put_section(out, kData, data);
            data_done = true;
          }
        }
        break;
    }
  }
  if (!memory_done) return std::nullopt;
  if (!data_done) put_section(out, kData, data);
  return out;
}

}  // namespace kavro::sandbox::providers::wasm
