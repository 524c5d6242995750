// ASCII case folding and blank trimming for protocol tokens (see ascii.h).
#include "util/ascii.h"

namespace kavro::ascii {

std::string to_lower(std::string_view text) {
  std::string out(text);
  lower_in_place(out);
  return out;
}

void lower_in_place(std::string& text) {
  // The loop variable is a reference, so the bytes change in place; the length stays the same.
  for (char& c : text) c = lower(c);
}

bool iequal(std::string_view a, std::string_view b) {
  // Folding never changes the length, so unequal sizes cannot match. This also keeps b[i] in range
  // below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The result points into the caller's buffer and must not outlive it; all-blank input gives an
  // empty view.
  return text;
}

}  // namespace kavro::ascii
