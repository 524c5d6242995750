// A text that two JSON values share exactly when JSON Schema counts them
// equal: numbers by value however written (1, 1.0, 10e-1 and
// 1.00000000000000000000001 are told apart only by value, at any size),
// object members in any order, strings by their decoded text. Every part is
// self-delimiting, so distinct values cannot run together. Used for "enum",
// "const" and "uniqueItems".
#pragma once

#include <string>

#include "json/document.h"

namespace kavro::eval::json_schema {

// False (with `out` partly written) when `v` holds a number whose exponent
// lies beyond what ExactNumber holds: such a number has no exact text here.
[[nodiscard]] bool append_canonical(json::Node v, std::string& out);

}  // namespace kavro::eval::json_schema
