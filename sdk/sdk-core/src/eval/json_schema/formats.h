// The formats asserted in every draft: "date", "time" and "date-time" as
// RFC 3339 texts. Every other format is an annotation and always passes.
#pragma once

#include <optional>
#include <string_view>

#include "eval/json_schema/schema.h"

namespace kavro::eval::json_schema {

// The asserted format `name` names, if any.
std::optional<Format> asserted_format(std::string_view name);
std::string_view format_name(Format f);
bool format_holds(Format f, std::string_view text);

}  // namespace kavro::eval::json_schema
