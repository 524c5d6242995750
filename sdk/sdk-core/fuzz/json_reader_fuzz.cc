// libFuzzer target for the JSON reader. The fast reader (json::Document,
// behind json::parse and json::parse_last_wins) is checked against the exact
// reader on every input, strict and last-wins, at the default depth and at a
// small one, and with Python's leniencies:
// - both accept or both refuse the text;
// - refused: the error text is the exact reader's ("... at line L column C");
// - accepted: both give the same value (compared as written text), and the
//   written text reads back to the same text.
// The pull reader (json::Scanner) may decline any text, but a text it reads
// through must be one the readers accept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/document.h"
#include "json/exact_reader.h"
#include "json/json.h"
#include "json/scanner.h"
#include "util/utf8.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json_reader: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(std::string_view text, std::size_t depth, bool last_wins) {
  namespace js = kavro::json;
  auto exact = js::detail::exact_parse(text, depth, last_wins);
  auto fast = last_wins ? js::parse_last_wins(text, depth) : js::parse(text, depth);
  if (exact.has_value() != fast.has_value()) broken("fast and exact readers disagree on acceptance");
  if (!exact) {
    if (exact.error().message() != fast.error().message()) broken("error texts differ:", fast.error().message());
    return;
  }
  const std::string written = js::write(*fast);
  if (written != js::write(*exact)) broken("values differ:", written);
  auto again = js::parse(written);
  if (!again || js::write(*again) != written) broken("written text does not read back:", written);
  if (!last_wins) {
    // The ordered reader accepts the same texts.
    auto ordered = js::parse_ordered(text, depth);
    if (!ordered) broken("ordered reader refused an accepted text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool last_wins : {false, true}) {
    check(text, kavro::json::kMaxDepth, last_wins);
    check(text, 3, last_wins);
  }
  {
    namespace js = kavro::json;
    const js::ReadOptions lenient{js::kMaxDepth, true, true};
    auto exact = js::detail::exact_parse(text, lenient);
    auto fast = js::parse(text, lenient);
    if (exact.has_value() != fast.has_value()) broken("lenient: fast and exact readers disagree on acceptance");
    if (!exact && exact.error().message() != fast.error().message()) broken("lenient: error texts differ");
    // Values compared as written text (non-finite numbers are written as null).
    if (exact && js::write(*exact) != js::write(*fast)) broken("lenient: values differ");
  }
  // Unchecked, and told the text is UTF-8 where it is.
  for (bool utf8_checked : {false, true}) {
    if (utf8_checked && !kavro::utf8::is_valid(text)) continue;
    kavro::json::Scanner scanner(text, utf8_checked);
    scanner.skip();
    if (scanner.finish() && !kavro::json::parse(text)) broken("the scanner read a text the readers refuse");
  }
  return 0;
}
