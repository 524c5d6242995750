// Internal to the JSON toolkit: the exact (slow) reader's entry points that
// the fast reader shares. Not for other subsystems.
#pragma once

#include <cstddef>
#include <string_view>

#include "error.h"
#include "json/json.h"

namespace kavro::json::detail {

// The error json::parse reports for `text`, found by the exact reader. Only
// called for texts the fast reader refused; should the exact reader accept the
// text after all, the text is reported as "unreadable" rather than guessed at.
SdkError exact_error(std::string_view text, const ReadOptions& options);
// The exact reader alone (the fuzz target checks the fast one against it).
Result<Value> exact_parse(std::string_view text, const ReadOptions& options);
inline Result<Value> exact_parse(std::string_view text, std::size_t max_depth, bool last_wins) {
  return exact_parse(text, ReadOptions{max_depth, last_wins, false});
}

// Decimal exponent of the first significant digit of a JSON number's text
// (coarse: only its sign matters, to tell overflow from underflow).
long magnitude_exponent(const char* first, const char* last);

}  // namespace kavro::json::detail
