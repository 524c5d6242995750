// ASCII case folding for protocol tokens (see ascii.h).
#include "util/ascii.h"

namespace kavro::ascii {

std::string to_lower(std::string_view text) {
  std::string out(text);
  lower_in_place(out);
  return out;
}

void lower_in_place(std::string& text) {
  for (char& c : text) c = lower(c);
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace kavro::ascii
