// JSON Schema validation for the json_schema scorer. The draft is taken from
// the schema's "$schema" (draft 3 or 4 when it names them, draft 7 otherwise
// and when absent). Remote references are never fetched: a schema that needs
// one is refused as an invalid schema.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/json.h"

namespace kavro::eval {

// All validation errors of `instance`, each "{JSON Pointer}: {message}" (the
// pointer is empty for the instance itself), in the validator's order; or the
// reason the schema cannot be used.
std::expected<std::vector<std::string>, std::string> check_json_schema(const json::Value& schema,
                                                                       const json::Value& instance);

}  // namespace kavro::eval
