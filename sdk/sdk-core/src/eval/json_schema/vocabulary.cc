/*
 * Decides which member names are keywords in a draft, how each keyword's value holds subschemas,
 * and which draft a schema is read as. One constant table pairs each spelling with a Keyword and
 * the set of drafts that know it, and lookups filter it by a single draft. for_each_subschema in
 * the header joins keyword_of and holds, and the draft guess at the bottom walks the schema
 * through it. Nothing here keeps mutable state, so results depend only on the arguments.
 */
#include "eval/json_schema/vocabulary.h"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.h"

namespace kavro::eval::json_schema {
namespace {

// The drafts a keyword belongs to, as a bit set over Draft.
constexpr uint8_t bit(Draft d) { return static_cast<uint8_t>(1u << static_cast<unsigned>(d)); }
// Bit positions follow the order of Draft: 1, 2, 4, 8 and 16, so this is 31 and kUpTo7 is 7. A
// ninth draft would no longer fit uint8_t.
constexpr uint8_t kAll = bit(Draft::k4) | bit(Draft::k6) | bit(Draft::k7) | bit(Draft::k2019) | bit(Draft::k2020);
constexpr uint8_t kFrom6 = kAll & ~bit(Draft::k4);
constexpr uint8_t kFrom7 = kFrom6 & ~bit(Draft::k6);
constexpr uint8_t kFrom2019 = bit(Draft::k2019) | bit(Draft::k2020);
constexpr uint8_t kUpTo7 = bit(Draft::k4) | bit(Draft::k6) | bit(Draft::k7);
constexpr uint8_t kUpTo2019 = kUpTo7 | bit(Draft::k2019);

struct Entry {
  std::string_view name;
  Keyword keyword;
  uint8_t drafts;
};

// Each spelling has one row, because lookups stop at the first match and a second row would never
// be read. Two spellings may share a Keyword, as "id" and "$id" do.
constexpr Entry kKeywords[] = {
    {"$schema", Keyword::kSchema, kAll},
    {"id", Keyword::kId, bit(Draft::k4)},
    {"$id", Keyword::kId, kFrom6},
    {"$anchor", Keyword::kAnchor, kFrom2019},
    {"$dynamicAnchor", Keyword::kDynamicAnchor, bit(Draft::k2020)},
    {"$recursiveAnchor", Keyword::kRecursiveAnchor, bit(Draft::k2019)},
    {"$ref", Keyword::kRef, kAll},
    {"$dynamicRef", Keyword::kDynamicRef, bit(Draft::k2020)},
    {"$recursiveRef", Keyword::kRecursiveRef, bit(Draft::k2019)},
    // "definitions" stays a schema container in the later drafts too: schemas
    // written for them keep using it, and references into it resolve alike.
    {"definitions", Keyword::kDefs, kAll},
    {"$defs", Keyword::kDefs, kFrom2019},
    {"type", Keyword::kType, kAll},
    {"enum", Keyword::kEnum, kAll},
    {"const", Keyword::kConst, kFrom6},
    {"multipleOf", Keyword::kMultipleOf, kAll},
    {"maximum", Keyword::kMaximum, kAll},
    {"exclusiveMaximum", Keyword::kExclusiveMaximum, kAll},
    {"minimum", Keyword::kMinimum, kAll},
    {"exclusiveMinimum", Keyword::kExclusiveMinimum, kAll},
    {"maxLength", Keyword::kMaxLength, kAll},
    {"minLength", Keyword::kMinLength, kAll},
    {"pattern", Keyword::kPattern, kAll},
    {"format", Keyword::kFormat, kAll},
    {"items", Keyword::kItems, kAll},
    {"additionalItems", Keyword::kAdditionalItems, kUpTo2019},
    {"prefixItems", Keyword::kPrefixItems, bit(Draft::k2020)},
    {"maxItems", Keyword::kMaxItems, kAll},
    {"minItems", Keyword::kMinItems, kAll},
    {"uniqueItems", Keyword::kUniqueItems, kAll},
    {"contains", Keyword::kContains, kFrom6},
    {"minContains", Keyword::kMinContains, kFrom2019},
    {"maxContains", Keyword::kMaxContains, kFrom2019},
    {"unevaluatedItems", Keyword::kUnevaluatedItems, kFrom2019},
    {"properties", Keyword::kProperties, kAll},
    {"patternProperties", Keyword::kPatternProperties, kAll},
    {"additionalProperties", Keyword::kAdditionalProperties, kAll},
    {"required", Keyword::kRequired, kAll},
    {"maxProperties", Keyword::kMaxProperties, kAll},
    {"minProperties", Keyword::kMinProperties, kAll},
    {"dependencies", Keyword::kDependencies, kUpTo7},
    {"dependentRequired", Keyword::kDependentRequired, kFrom2019},
    {"dependentSchemas", Keyword::kDependentSchemas, kFrom2019},
    {"propertyNames", Keyword::kPropertyNames, kFrom6},
    {"unevaluatedProperties", Keyword::kUnevaluatedProperties, kFrom2019},
    {"allOf", Keyword::kAllOf, kAll},
    {"anyOf", Keyword::kAnyOf, kAll},
    {"oneOf", Keyword::kOneOf, kAll},
    {"not", Keyword::kNot, kAll},
    {"if", Keyword::kIf, kFrom7},
    {"then", Keyword::kThen, kFrom7},
    {"else", Keyword::kElse, kFrom7},
    {"contentSchema", Keyword::kContentSchema, kFrom2019},
};

// Keywords that only drafts 2019-09 and 2020-12 define.
bool later_draft_only(std::string_view name) {
  // "$defs" has mask 24, and 24 & 7 is 0, so it counts; "definitions" has 31, which leaves 7, so
  // it does not.
  for (const Entry& e : kKeywords) {
    if (e.name == name) return (e.drafts & kUpTo7) == 0;
  }
  return false;
}

bool uses_later_keyword(json::Node node, int depth) {
  // Boolean schemas have no members to test. The depth bound limits the recursion: schemas more
  // than 512 levels below the root count as using no later keyword.
  if (!node.is_object() || depth > 512) return false;
  bool found = false;
  node.for_each_member([&](json::Node key, json::Node) {
    if (!found && later_draft_only(key.has_escapes() ? key.str() : std::string(key.raw()))) found = true;
  });
  if (found) return true;
  // The union of both readings' schema positions: a keyword used where either
  // draft keeps a schema counts. Each child once, or nesting would double the
  // work at every level.
  std::vector<json::Node> children;
  std::unordered_set<uint32_t> seen;
  // Draft 2020-12 alone would miss subschemas under "additionalItems" and "dependencies", which
  // are not keywords there.
  for (Draft d : {Draft::k7, Draft::k2020}) {
    for_each_subschema(node, d, [&](json::Node child) {
      if (seen.insert(child.index()).second) children.push_back(child);
    });
  }
  for (const json::Node& child : children) {
    if (uses_later_keyword(child, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::string_view draft_name(Draft d) {
  switch (d) {
    case Draft::k4: return "draft 4";
    case Draft::k6: return "draft 6";
    case Draft::k7: return "draft 7";
    case Draft::k2019: return "draft 2019-09";
    case Draft::k2020: return "draft 2020-12";
  }
  return "draft 7";
}

std::expected<std::optional<Draft>, std::string> draft_of_uri(std::string_view uri) {
  auto has = [uri](std::string_view part) { return uri.find(part) != std::string_view::npos; };
  // A URI on another host gives no draft, even if its path contains "/draft-07/".
  if (!has("json-schema.org")) return std::nullopt;
  // Matching by substring makes the scheme and a trailing "#" irrelevant, but the closing slash is
  // required.
  if (has("/draft-04/")) return Draft::k4;
  if (has("/draft-06/")) return Draft::k6;
  if (has("/draft-07/")) return Draft::k7;
  if (has("/draft/2019-09/")) return Draft::k2019;
  if (has("/draft/2020-12/")) return Draft::k2020;
  if (has("/draft-03/") || has("/draft-02/") || has("/draft-01/") || has("/draft-00/")) {
    // The URI is shown cut short: it is the caller's text.
    const std::string_view shown = utf8::truncate(uri, 200);
    return std::unexpected(fmt::format("unsupported \"$schema\" {}{} (drafts 4, 6, 7, 2019-09 and 2020-12 are supported)",
                                       shown, shown.size() < uri.size() ? "..." : ""));
  }
  return std::nullopt;
}

Keyword keyword_of(std::string_view name, Draft d) {
  // Keywords are short and most members of a schema are keywords: a scan of
  // the table by length first is as quick as hashing here, and compilation
  // is the only caller.
  for (const Entry& e : kKeywords) {
    // The name match settles the answer either way: "const" in draft 4 gives 30 & 1, which is 0,
    // hence kUnknown.
    if (e.name.size() == name.size() && e.name == name) return (e.drafts & bit(d)) != 0 ? e.keyword : Keyword::kUnknown;
  }
  return Keyword::kUnknown;
}

// Takes no draft, so the caller must have filtered the name through keyword_of first.
Holds holds(Keyword k) {
  switch (k) {
    case Keyword::kAdditionalItems:
    case Keyword::kAdditionalProperties:
    case Keyword::kContains:
    case Keyword::kUnevaluatedItems:
    case Keyword::kUnevaluatedProperties:
    case Keyword::kPropertyNames:
    case Keyword::kNot:
    case Keyword::kIf:
    case Keyword::kThen:
    case Keyword::kElse:
    case Keyword::kContentSchema:
      return Holds::kSchema;
    case Keyword::kItems:
      return Holds::kSchemaOrList;
    case Keyword::kPrefixItems:
    case Keyword::kAllOf:
    case Keyword::kAnyOf:
    case Keyword::kOneOf:
      return Holds::kSchemaList;
    case Keyword::kDefs:
    case Keyword::kProperties:
    case Keyword::kPatternProperties:
    case Keyword::kDependentSchemas:
      return Holds::kSchemaMap;
    case Keyword::kDependencies:
      // Name lists are arrays, so for_each_subschema passes over them: of {"a": ["b"], "c": {}} it
      // yields only the value of "c".
      return Holds::kDependencyMap;
    // Includes "enum" and "const", whose objects are data. A new keyword that holds schemas needs
    // a case above, or walks silently skip its subschemas.
    default:
      return Holds::kNothing;
  }
}

Draft draft_without_schema_uri(json::Node root) {
  // {"properties": {"x": {"$defs": {}}}} gives 2020-12, as the schema of "x" uses "$defs".
  // {"properties": {"$defs": {}}} stays draft 7, since there "$defs" is only a property name.
  return uses_later_keyword(root, 0) ? Draft::k2020 : Draft::k7;
}

}  // namespace kavro::eval::json_schema
