// The validator walk: a compiled schema (schema.h) applied to an instance
// read as a json::Document.
//
// The first pass only decides the verdict and stops at the first failure; a
// failing instance is walked again to collect every error, each
// "{JSON Pointer}: {message}". Recursion is bounded: the instance by its
// reader's depth limit, the schema by kMaxNesting subschemas applied at once,
// beyond which the walk is refused (a schema that deep is not one a caller
// can mean), never a stack overflow.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "eval/json_schema/schema.h"
#include "json/document.h"

namespace kavro::eval::json_schema {

inline constexpr int kMaxNesting = 512;

// Every error of `instance` (none when it is valid), or why the schema could
// not be applied.
std::expected<std::vector<std::string>, std::string> validate(const Schema& schema, json::Node instance);

}  // namespace kavro::eval::json_schema
