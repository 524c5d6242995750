// Writing a Document's value as json::write writes the free value it holds,
// without losing the digits a free value cannot hold.
#pragma once

#include <string>

#include "json/document.h"

namespace kavro::json {

// The compact text of `v` as json::write writes v.to_value() (object members
// in ascending byte order of their names, numbers in the writer's form),
// except that an integer beyond 64 bits keeps every digit it was written
// with, where the Value holds its nearest double. A name given twice (a read
// with last_wins) is written once, with its last value.
void write_sorted_to(std::string& out, Node v);
std::string write_sorted(Node v);

}  // namespace kavro::json
