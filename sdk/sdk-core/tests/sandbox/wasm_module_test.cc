// Whether instantiating a module runs guest code: only a start function
// does, and bytes that cannot be framed are never taken for harmless.
#include "sandbox/providers/wasm_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kavro::sandbox::providers::wasm {
namespace {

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
// One type () -> (), one function of it, one memory page, the function's body.
const std::string kTypes = section(1, bytes({1, 0x60, 0, 0}));
const std::string kFuncs = section(3, bytes({1, 0}));
const std::string kMemory = section(5, bytes({1, 0, 1}));
const std::string kCode = section(10, bytes({1, 2, 0, 0x0b}));
// A long custom section: its size takes two bytes of LEB128.
const std::string kCustom = section(0, u32(4) + "name" + std::string(300, 'x'));
const std::string kData = section(11, bytes({1, 0, 0x41, 0, 0x0b, 1, 'd'}));

TEST(WasmModule, OnlyAStartFunctionRunsCodeAtInstantiation) {
  const std::string plain = kHeader + kTypes + kFuncs + kMemory + kCode + kData;
  struct Case {
    const char* name;
    std::string module;
    bool runs_code;
  };
  const Case cases[] = {
      {"plain", plain, false},
      {"custom sections around", kHeader + kCustom + kTypes + kFuncs + kMemory + kCode + kData + kCustom, false},
      {"start function", kHeader + kTypes + kFuncs + kMemory + section(8, u32(0)) + kCode, true},
      {"start after a long custom section", kHeader + kTypes + kFuncs + kCustom + section(8, u32(0)) + kCode, true},
      {"header only", kHeader, false},
      {"cut inside a section", plain.substr(0, plain.size() - 2), true},
      {"size beyond the end", kHeader + bytes({1, 0xff, 0xff, 0xff, 0xff, 0x0f}), true},
      {"over-long size", kHeader + bytes({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true},
      {"text format", "(module (start $f))", true},
      {"other version", std::string("\0asm\2\0\0\0", 8) + kTypes, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs_code_when_instantiated(c.module), c.runs_code) << c.name;
  }
}

}  // namespace
}  // namespace kavro::sandbox::providers::wasm
