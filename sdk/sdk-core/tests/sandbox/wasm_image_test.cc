// A module rewritten to start from a memory image: the new module's memory
// section and data give back exactly the image, every other section stays
// byte for byte, and a module of another shape is refused rather than
// rewritten into something that would start differently.
#include "sandbox/providers/wasm_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::sandbox::providers::wasm {
namespace {

constexpr std::size_t kPage = 65536;

std::string u32(uint32_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}

std::string section(uint8_t id, const std::string& content) {
  return std::string(1, static_cast<char>(id)) + u32(static_cast<uint32_t>(content.size())) + content;
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

const std::string kHeader("\0asm\1\0\0\0", 8);
// One type () -> (), one function of it, exported as "_start".
const std::string kTypes = section(1, bytes({1, 0x60, 0, 0}));
const std::string kFuncs = section(3, bytes({1, 0}));
const std::string kExports = section(7, u32(1) + u32(6) + "_start" + bytes({0, 0}));
const std::string kCode = section(10, bytes({1, 2, 0, 0x0b}));
const std::string kCustom = section(0, u32(4) + "name" + "anything");

std::string memory_section(int flags, uint32_t min, uint32_t max = 0) {
  return section(5, u32(1) + std::string(1, static_cast<char>(flags)) + u32(min) + (flags & 1 ? u32(max) : ""));
}

std::string active_segment(uint32_t offset, const std::string& data) {
  return bytes({0, 0x41}) + u32(offset) + bytes({0x0b}) + u32(static_cast<uint32_t>(data.size())) + data;
}

std::string data_section(const std::vector<std::string>& segments) {
  std::string content = u32(static_cast<uint32_t>(segments.size()));
  for (const auto& s : segments) content += s;
  return section(11, content);
}

// The sections of a module in order, each as (id, content); nullopt when the
// framing is broken.
std::optional<std::vector<std::pair<uint8_t, std::string>>> sections(const std::string& module) {
  if (module.compare(0, 8, kHeader) != 0) return std::nullopt;
  std::vector<std::pair<uint8_t, std::string>> out;
  std::size_t pos = 8;
  auto read_u32 = [&](std::size_t& at) {
    uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = static_cast<uint8_t>(module.at(at++));
      v |= uint32_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
  };
  while (pos < module.size()) {
    uint8_t id = static_cast<uint8_t>(module[pos++]);
    uint32_t size = read_u32(pos);
    if (pos + size > module.size()) return std::nullopt;
    out.emplace_back(id, module.substr(pos, size));
    pos += size;
  }
  return out;
}

// The memory a fresh instance gets from a data section: `pages` zeroed pages
// with every active segment written (offsets as the rewriter writes them,
// non-negative i32 constants).
std::string instantiate_data(const std::string& content, std::size_t pages) {
  std::string memory(pages * kPage, '\0');
  std::size_t at = 0;
  auto read = [&] {
    uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = static_cast<uint8_t>(content.at(at++));
      v |= uint32_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
  };
  uint32_t count = read();
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(read(), 0u);
    EXPECT_EQ(content.at(at++), 0x41);
    uint32_t offset = read();
    EXPECT_EQ(content.at(at++), 0x0b);
    uint32_t size = read();
    memory.replace(offset, size, content.substr(at, size));
    at += size;
  }
  EXPECT_EQ(at, content.size());
  return memory;
}

std::span<const uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Three 64 KiB pages: bytes in the first and the last 4 KiB of the first,
// one in the middle of the third (the second all zero), as a started
// program leaves them: three runs of non-zero 4 KiB pages.
std::string sample_image() {
  std::string image(3 * kPage, '\0');
  image[0] = 1;
  image[1024] = 'd';
  image[kPage - 1] = 2;
  image[2 * kPage + 5000] = 3;
  return image;
}

TEST(WasmImage, TheNewModuleStartsAsTheImageAndKeepsEverythingElse) {
  const std::string image = sample_image();
  struct Case {
    const char* name;
    std::string module;
    std::vector<uint8_t> expected_ids;
  };
  const std::string data = data_section({active_segment(1024, "old data"), active_segment(70000, "more")});
  std::vector<Case> cases = {
      {"with data", kHeader + kTypes + kFuncs + memory_section(0, 2) + kExports + kCode + data + kCustom,
       {1, 3, 5, 7, 10, 11, 0}},
      {"maximum above the image", kHeader + kTypes + kFuncs + memory_section(1, 1, 10) + kExports + kCode + data,
       {1, 3, 5, 7, 10, 11}},
      {"data count kept in step", kHeader + kTypes + kFuncs + memory_section(0, 1) + section(12, u32(2)) + kCode + data,
       {1, 3, 5, 12, 10, 11}},
      // No data at all: the section goes right after the code, before a trailing custom section.
      {"without data", kHeader + kTypes + kFuncs + memory_section(0, 1) + kExports + kCode + kCustom,
       {1, 3, 5, 7, 10, 11, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rewritten = with_initial_memory(c.module, view(image));
    ASSERT_TRUE(rewritten.has_value());
    auto before = sections(c.module);
    auto after = sections(*rewritten);
    ASSERT_TRUE(before && after);
    std::vector<uint8_t> ids;
    std::map<uint8_t, std::string> old_content(before->begin(), before->end());
    for (const auto& [id, content] : *after) {
      ids.push_back(id);
      if (id == 5) {
        const bool has_max = old_content[5][1] == 1;
        EXPECT_EQ(content, u32(1) + std::string(1, has_max ? 1 : 0) + u32(3) + (has_max ? u32(10) : ""));
      } else if (id == 11) {
        EXPECT_EQ(instantiate_data(content, 3), image);
        EXPECT_EQ(content[0], 3) << "one segment per run of non-zero 4 KiB pages";
      } else if (id == 12) {
        EXPECT_EQ(content, u32(3));
      } else {
        EXPECT_EQ(content, old_content[id]) << "section " << int(id);
      }
    }
    EXPECT_EQ(ids, c.expected_ids);
  }
}

TEST(WasmImage, OtherShapesAreRefused) {
  const std::string image = sample_image();
  const std::string plain_data = data_section({active_segment(1024, "x")});
  auto module_with = [&](const std::string& memory, const std::string& data, const std::string& extra = "") {
    return kHeader + kTypes + section(2, extra) + kFuncs + memory + kExports + kCode + data;
  };
  const std::string no_imports = u32(0);
  const std::string imported_memory = u32(1) + u32(3) + "env" + u32(6) + "memory" + bytes({2, 0, 1});
  struct Case {
    const char* name;
    std::string module;
    std::size_t image_bytes = 3 * kPage;
  };
  std::vector<Case> cases = {
      {"not a module", "\0asn\1\0\0\0"},
      {"truncated section", module_with(memory_section(0, 1), plain_data, no_imports).substr(0, 40)},
      {"no memory", kHeader + kTypes + kFuncs + kExports + kCode},
      {"two memories", module_with(section(5, u32(2) + bytes({0, 1, 0, 1})), plain_data, no_imports)},
      {"imported memory", module_with(memory_section(0, 1), plain_data, imported_memory)},
      {"shared memory", module_with(memory_section(3, 1, 10), plain_data, no_imports)},
      {"64-bit memory", module_with(memory_section(4, 1), plain_data, no_imports)},
      {"maximum below the image", module_with(memory_section(1, 1, 2), plain_data, no_imports)},
      {"initial memory above the image", module_with(memory_section(0, 4), plain_data, no_imports)},
      {"passive segment", module_with(memory_section(0, 1), data_section({bytes({1, 1, 'p'})}), no_imports)},
      {"offset from a global",
       module_with(memory_section(0, 1), data_section({bytes({0, 0x23, 0, 0x0b, 1, 'g'})}), no_imports)},
      {"start function", kHeader + kTypes + kFuncs + memory_section(0, 1) + section(8, u32(0)) + kCode},
      {"image of no whole page", module_with(memory_section(0, 1), plain_data, no_imports), 3 * kPage - 4096},
      {"empty image", module_with(memory_section(0, 1), plain_data, no_imports), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string memory = image.substr(0, c.image_bytes);
    EXPECT_FALSE(with_initial_memory(c.module, view(memory)).has_value());
  }
  // The same shape with nothing odd is accepted: the refusals above are for their one difference.
  EXPECT_TRUE(with_initial_memory(module_with(memory_section(0, 1), plain_data, no_imports), view(image)));
}

TEST(WasmImage, AnAllZeroImageNeedsNoData) {
  const std::string zeros(2 * kPage, '\0');
  auto rewritten = with_initial_memory(kHeader + memory_section(0, 1) + data_section({active_segment(0, "x")}),
                                       view(zeros));
  ASSERT_TRUE(rewritten);
  auto after = sections(*rewritten);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(after->at(1), std::make_pair(uint8_t{11}, u32(0)));
}

TEST(WasmImage, OnlyAStartFunctionRunsCodeAtInstantiation) {
  const std::string plain = kHeader + kTypes + kFuncs + memory_section(0, 1) + kCode;
  EXPECT_FALSE(runs_code_when_instantiated(plain));
  EXPECT_FALSE(runs_code_when_instantiated(plain + kCustom));
  EXPECT_TRUE(runs_code_when_instantiated(kHeader + kTypes + kFuncs + section(8, u32(0)) + kCode));
  // Bytes that cannot be framed are not assumed harmless.
  EXPECT_TRUE(runs_code_when_instantiated(plain.substr(0, plain.size() - 2)));
  EXPECT_TRUE(runs_code_when_instantiated("(module)"));
}

}  // namespace
}  // namespace kavro::sandbox::providers::wasm
