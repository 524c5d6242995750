// The validator walk: a compiled schema (schema.h) applied to an instance
// read as a json::Document.
//
// The first pass only decides the verdict and stops at the first failure; a
// failing instance is walked again to collect every error, each
// "{JSON Pointer}: {message}". Recursion is bounded: the instance by its
// reader's depth limit, the schema by kMaxNesting subschemas applied at one
// instance value (a schema that recurses without descending into the value
// is not one a caller can mean), and the whole path by kMaxApplied, which a
// schema taking a few subschemas a level never meets on an output the
// reader takes; beyond either the walk is refused, never a stack overflow.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "eval/json_schema/schema.h"
#include "json/document.h"

namespace kavro::eval::json_schema {

inline constexpr int kMaxNesting = 512;
inline constexpr int kMaxApplied = 2048;  // under 1 KiB of stack each

// Every error of `instance` (none when it is valid), or why the schema could
// not be applied.
std::expected<std::vector<std::string>, std::string> validate(const Schema& schema, json::Node instance);

}  // namespace kavro::eval::json_schema
