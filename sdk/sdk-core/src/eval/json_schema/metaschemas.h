// The drafts' own metaschemas, built in: a "$ref" to one of them resolves
// without any fetch.
#pragma once

#include <span>
#include <string_view>

namespace kavro::eval::json_schema {

struct Metaschema {
  std::string_view uri;   // its identifier, without the empty fragment
  std::string_view text;  // its JSON text
};

std::span<const Metaschema> metaschemas();

}  // namespace kavro::eval::json_schema
