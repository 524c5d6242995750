// The JSON Schema drafts this validator reads (4, 6, 7, 2019-09, 2020-12) and
// their vocabularies: which member names are keywords in which draft, and
// which keywords hold subschemas (a schema, a list of them or a map to them).
//
// Every walk over a schema goes through these tables, so a value is read as a
// schema only where the draft puts one: the member "pattern" of "properties"
// is a property's schema, and a "$ref" inside "enum" or "default" is data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/document.h"

namespace kavro::eval::json_schema {

enum class Draft : uint8_t { k4, k6, k7, k2019, k2020 };

// "draft 4", ..., "draft 2020-12".
std::string_view draft_name(Draft d);

// The draft a "$schema" URI names; nothing for a URI that names none of them;
// an error for draft 3 (and older), which is not read.
std::expected<std::optional<Draft>, std::string> draft_of_uri(std::string_view uri);

enum class Keyword : uint8_t {
  kUnknown,
  // identifiers and references
  kSchema, kId, kAnchor, kDynamicAnchor, kRecursiveAnchor, kRef, kDynamicRef, kRecursiveRef, kDefs,
  // any instance
  kType, kEnum, kConst,
  // numbers
  kMultipleOf, kMaximum, kExclusiveMaximum, kMinimum, kExclusiveMinimum,
  // strings
  kMaxLength, kMinLength, kPattern, kFormat,
  // arrays
  kItems, kAdditionalItems, kPrefixItems, kMaxItems, kMinItems, kUniqueItems, kContains, kMinContains,
  kMaxContains, kUnevaluatedItems,
  // objects
  kProperties, kPatternProperties, kAdditionalProperties, kRequired, kMaxProperties, kMinProperties,
  kDependencies, kDependentRequired, kDependentSchemas, kPropertyNames, kUnevaluatedProperties,
  // in-place applicators
  kAllOf, kAnyOf, kOneOf, kNot, kIf, kThen, kElse,
  // annotations that hold a schema
  kContentSchema,
};

// What `name` is in draft `d` (kUnknown when it is no keyword there).
Keyword keyword_of(std::string_view name, Draft d);

// How a keyword's value holds subschemas.
enum class Holds : uint8_t {
  kNothing,
  kSchema,          // the value is a schema
  kSchemaList,      // an array of schemas
  kSchemaOrList,    // either ("items" before 2020-12)
  kSchemaMap,       // an object whose member values are schemas
  kDependencyMap,   // an object whose member values are schemas or name lists
};
Holds holds(Keyword k);

// Calls f(subschema) for each schema directly below the schema object `schema`
// read as draft `d`. References are not followed.
template <class F>
void for_each_subschema(json::Node schema, Draft d, F&& f) {
  if (!schema.is_object()) return;
  auto is_schema = [](json::Node v) { return v.is_object() || v.is_bool(); };
  schema.for_each_member([&](json::Node key, json::Node value) {
    std::string decoded;
    std::string_view name = key.raw();
    if (key.has_escapes()) name = decoded = key.str();
    const Keyword k = keyword_of(name, d);
    switch (holds(k)) {
      case Holds::kNothing:
        return;
      case Holds::kSchema:
        if (is_schema(value)) f(value);
        return;
      case Holds::kSchemaOrList:
        if (is_schema(value)) {
          f(value);
          return;
        }
        [[fallthrough]];
      case Holds::kSchemaList:
        if (value.is_array()) {
          value.for_each_element([&](json::Node v) {
            if (is_schema(v)) f(v);
          });
        }
        return;
      case Holds::kSchemaMap:
      case Holds::kDependencyMap:
        if (value.is_object()) {
          value.for_each_member([&](json::Node, json::Node v) {
            if (is_schema(v)) f(v);
          });
        }
        return;
    }
  });
}

// The draft of a schema that names none in "$schema": draft 7, unless it uses
// a keyword that only drafts 2019-09 and 2020-12 define (found at any schema
// position), then 2020-12.
Draft draft_without_schema_uri(json::Node root);

}  // namespace kavro::eval::json_schema
