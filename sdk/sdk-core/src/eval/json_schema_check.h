// JSON Schema validation for the json_schema scorer. The draft is taken from
// the schema's "$schema" (draft 3, 4, 6 or 7 when it names one; 2019-09 and
// 2020-12 are refused). A schema that names none is read as draft 7, unless it
// uses a keyword that only the later drafts define, which a draft 7 reading
// would skip: such a schema is refused too. Remote references are never
// fetched: a schema that needs one is refused as an invalid schema.
//
// Every failure comes with at least one error. Numbers compare by value (1
// and 1.0 are equal items under "uniqueItems", and a whole float is an
// integer from draft 6 on).
//
// Every regular expression a schema holds ("pattern", the names under
// "patternProperties", the date and time formats) runs on RE2, in time linear
// in the text it is matched against; a regex RE2 cannot compile makes the
// schema unusable.
//
// A schema is screened and compiled once: compiled schemas (and the reasons
// schemas were refused) are kept in a bounded process-wide cache keyed by the
// schema's canonical text, so equal schemas share one compiled form.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"

namespace kavro::eval {

// A compiled schema: immutable, shared by concurrent validations.
struct CompiledSchema;
// The compiled schema, or the reason the schema cannot be used. Cheap to copy.
using SchemaHandle = std::expected<std::shared_ptr<const CompiledSchema>, std::string>;

SchemaHandle compile_json_schema(const json::Value& schema);

// All validation errors of `instance`, each "{JSON Pointer}: {message}" (the
// pointer is empty for the instance itself), in the validator's order; or the
// reason the schema cannot be used.
std::expected<std::vector<std::string>, std::string> check_json_schema(const SchemaHandle& schema,
                                                                       const json::Value& instance);
std::expected<std::vector<std::string>, std::string> check_json_schema(const json::Value& schema,
                                                                       const json::Value& instance);

}  // namespace kavro::eval
