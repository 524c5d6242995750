// libFuzzer target for the percent decoding of "key=value" lists and URI
// fragments. Checked on every input:
// - decode refuses exactly the texts with a "%" not followed by two hex
//   digits, and otherwise agrees with decode_lossy;
// - decoding never lengthens a text;
// - encoding every byte as "%XX" and decoding gives the bytes back;
// - trim_blanks gives a slice of its input with no blank at either end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/ascii.h"
#include "util/percent.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "percent_decode: %s\n", what);
  std::abort();
}

bool strictly_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || kavro::percent::hex_digit(s[i + 1]) < 0 || kavro::percent::hex_digit(s[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pc = kavro::percent;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = pc::decode(text);
  std::string lossy = pc::decode_lossy(text);
  if (strict.has_value() != strictly_valid(text)) broken("decode refuses the wrong texts");
  if (strict && *strict != lossy) broken("decode and decode_lossy disagree on a valid text");
  if (lossy.size() > text.size()) broken("decoding lengthened the text");

  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(size * 3);
  for (unsigned char c : text) {
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 15];
  }
  auto back = pc::decode(encoded);
  if (!back || *back != text) broken("encoded bytes do not decode back");

  std::string_view trimmed = kavro::ascii::trim_blanks(text);
  if (trimmed.size() > text.size() || (trimmed.data() < text.data() && !trimmed.empty()) ||
      (!trimmed.empty() && trimmed.data() + trimmed.size() > text.data() + text.size())) {
    broken("trim_blanks left its input");
  }
  if (!trimmed.empty()) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(trimmed.front()) || blank(trimmed.back())) broken("trim_blanks left a blank");
  }
  return 0;
}
