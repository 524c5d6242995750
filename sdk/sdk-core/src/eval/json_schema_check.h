// JSON Schema validation for the json_schema scorer, on the validator in
// eval/json_schema/ (drafts 4, 6, 7, 2019-09 and 2020-12, the draft taken from
// the schema's "$schema"; without one draft 7, or 2020-12 when the schema
// uses a keyword only the later drafts define). Draft 3 is refused.
//
// References resolve inside the schema and to the drafts' own metaschemas;
// any other document is never fetched: the schema is refused, naming it.
// Numbers compare exactly at any size; every regular expression runs in time
// linear in its subject with the ECMA-262 meaning JSON Schema gives it.
//
// A schema is compiled once: compiled schemas (and the reasons schemas were
// refused) are kept in a process-wide cache keyed by the schema's canonical
// text, bounded in entries and in bytes; a schema too large for the byte
// bound is compiled, used and not kept.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/json.h"

namespace kavro::eval {

namespace json_schema {
struct Schema;
}

// A compiled schema: immutable, shared by concurrent validations.
using CompiledSchema = json_schema::Schema;
// The compiled schema, or the reason the schema cannot be used. Cheap to copy.
using SchemaHandle = std::expected<std::shared_ptr<const CompiledSchema>, std::string>;

SchemaHandle compile_json_schema(const json::Value& schema);
// The same from the schema's JSON text, read exactly: a number keeps every
// digit it was written with, where a json::Value holds a 64-bit integer or
// a double.
SchemaHandle compile_json_schema_text(std::string_view schema_text);

// All validation errors of `instance`, each "{JSON Pointer}: {message}" (the
// pointer is empty for the instance itself), in the validator's order; or the
// reason the schema cannot be used.
std::expected<std::vector<std::string>, std::string> check_json_schema(const SchemaHandle& schema,
                                                                       json::Node instance);
// The same for a free value (taken as read from its JSON text, so numbers
// keep what json::Value kept of them). A value nested deeper than the JSON
// reader's limit is one error at the top.
std::expected<std::vector<std::string>, std::string> check_json_schema(const SchemaHandle& schema,
                                                                       const json::Value& instance);
std::expected<std::vector<std::string>, std::string> check_json_schema(const json::Value& schema,
                                                                       const json::Value& instance);

// The cache's bounds.
inline constexpr std::size_t kSchemaCacheEntries = 64;
inline constexpr std::size_t kSchemaCacheBytes = std::size_t{64} << 20;
// What the cache holds now (entries, estimated bytes), for tests.
std::pair<std::size_t, std::size_t> schema_cache_usage();

// For tests that run published suites: makes `text` the document of `uri`
// for references that name it (as the built-in metaschemas are), and empties
// the cache so that earlier refusals are not kept. C++ tests only: Python
// tests cannot reach the extension's copy of this registry; they bundle such
// documents into the schema instead, each under "$defs" (drafts 4 to 7:
// "definitions") with its URI as "$id" ("id" in draft 4), which resolves the
// same way.
void register_json_schema_document(std::string uri, std::string text);

}  // namespace kavro::eval
