// The compiled form of a schema: an immutable table of nodes, one per schema
// position (a location reached twice, by position and by reference, is one
// node), each with the list of checks its keywords make, in a fixed order.
// Everything a check needs (bounds as exact numbers, compiled regexes, name
// tables, constants in canonical form) is prepared at compilation, so
// validation looks up no keyword names and allocates nothing on the valid
// path of the common checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "eval/json_schema/ecma_regex.h"
#include "eval/json_schema/exact_number.h"
#include "eval/json_schema/vocabulary.h"
#include "json/document.h"

namespace kavro::eval::json_schema {

using NodeId = uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

// Instance kinds as bits, for "type" and for the kinds a check applies to.
enum TypeBit : uint8_t {
  kNullBit = 1,
  kBooleanBit = 2,
  kIntegerBit = 4,
  kNumberBit = 8,
  kStringBit = 16,
  kArrayBit = 32,
  kObjectBit = 64,
};
inline constexpr uint8_t kAnyKind = 127;

enum class Format : uint8_t { kDate, kTime, kDateTime };

// A bound or divisor: exact, with the small-integer case kept apart for speed.
struct Number {
  ExactNumber exact;
  std::optional<int64_t> small;  // the value, when it is an integer that fits
  std::string text;              // as written, for messages
};

// The ordered list of checks of a node. `arg` indexes the table the kind names.
enum class Op : uint8_t {
  kFalse,             // the schema `false`
  kType,              // arg: the allowed TypeBits
  kEnum,              // arg: Schema::constants set
  kConst,             // arg: Schema::constants set
  kMinimum, kMaximum, kExclusiveMinimum, kExclusiveMaximum, kMultipleOf,  // arg: Schema::numbers
  kMinLength, kMaxLength,       // arg: Schema::counts
  kPattern,                     // arg: Schema::regexes
  kFormat,                      // arg: Format
  kItems,                       // arg: Schema::arrays
  kMinItems, kMaxItems,         // arg: Schema::counts
  kUniqueItems,
  kContains,                    // arg: Schema::contains
  kUnevaluatedItems,            // arg: node
  kObject,                      // arg: Schema::objects (properties, patterns, additional)
  kRequired,                    // arg: Schema::required
  kMinProperties, kMaxProperties,  // arg: Schema::counts
  kDependentRequired,           // arg: Schema::dependent_required
  kDependentSchemas,            // arg: Schema::dependent_schemas
  kPropertyNames,               // arg: node
  kUnevaluatedProperties,       // arg: node
  kAllOf, kAnyOf, kOneOf,       // arg: Schema::lists
  kNot,                         // arg: node
  kIfThenElse,                  // arg: Schema::conditions
  kRef,                         // arg: node
  kDynamicRef,                  // arg: Schema::dynamic_refs
};

struct Check {
  Op op;
  uint8_t kinds;  // the instance kinds it applies to
  uint32_t arg;
};

struct SchemaNode {
  std::vector<Check> checks;
  // The schema resource this node belongs to: evaluating it inside another
  // resource enters this one (the dynamic scope of $dynamicRef).
  uint32_t resource = UINT32_MAX;
  // Whether a check here reads which members or items the others evaluated
  // (unevaluatedProperties / unevaluatedItems).
  bool collects = false;
  // Verdicts kept per instance value (see mark_memoized in compile.cc).
  bool memoized = false;
};

struct ArrayRule {
  std::vector<NodeId> prefix;  // item i < prefix.size() meets prefix[i]
  NodeId rest = kNoNode;       // the others meet this one
};

struct ContainsRule {
  NodeId node;
  uint64_t min = 1;
  std::optional<uint64_t> max;
  bool annotates;  // its matches count as evaluated (2020-12)
};

// A member name table: open addressing over the names' hashes.
struct NameTable {
  std::vector<std::string> names;
  std::vector<NodeId> nodes;
  std::vector<uint32_t> slots;  // index + 1 into names; 0 = empty
  uint64_t mask = 0;
  void build();
  // The index of `name`, or -1.
  int64_t find(std::string_view name) const;
};

struct ObjectRule {
  NameTable properties;
  // Per property: whether "required" beside it names it. The member pass
  // counts those it meets, which settles "required" when it names only
  // properties (the common case) without looking names up again.
  std::vector<uint8_t> required;
  std::vector<std::pair<EcmaRegex, NodeId>> patterns;
  NodeId additional = kNoNode;
  bool additional_false = false;  // "additionalProperties": false, reported by name
};

struct DependentRequired {
  std::vector<std::pair<std::string, std::vector<std::string>>> rules;
};

struct Condition {
  NodeId if_node, then_node = kNoNode, else_node = kNoNode;
};

struct DynamicRef {
  NodeId fallback;   // the reference resolved statically
  uint32_t name;     // Schema::anchor_names index
  bool dynamic;      // the static target carries the anchor, so the scope decides
  std::string text;  // as written, for messages
};

struct Schema {
  Draft draft;
  NodeId root = 0;
  std::vector<SchemaNode> nodes;
  std::vector<Number> numbers;
  std::vector<uint64_t> counts;
  std::vector<EcmaRegex> regexes;
  std::vector<ArrayRule> arrays;
  std::vector<ContainsRule> contains;
  std::vector<ObjectRule> objects;
  struct Required {
    std::vector<std::string> names;
    bool counted = false;  // every name is a property of the same node's kObject
  };
  std::vector<Required> required;
  std::vector<DependentRequired> dependent_required;
  std::vector<std::vector<std::pair<std::string, NodeId>>> dependent_schemas;
  std::vector<std::vector<NodeId>> lists;
  std::vector<Condition> conditions;
  std::vector<DynamicRef> dynamic_refs;
  // Constant sets (enum, const) as canonical texts (canonical.h).
  std::vector<std::unordered_set<std::string>> constants;
  // Dynamic anchors: by resource, (anchor name index, node); name 0 is the
  // "$recursiveAnchor" of drafts 2019-09.
  std::vector<std::string> anchor_names;
  std::vector<std::vector<std::pair<uint32_t, NodeId>>> resource_anchors;
  bool collects = false;  // some node reads evaluation results
  bool multiplies = false;  // shared subschemas multiply the work (see mark_memoized)
  std::size_t bytes = 0;  // an estimate of what the compiled form holds
};

// Compiles `text`, the JSON text of a schema (one Document read of it); the
// draft comes from its "$schema", else draft_without_schema_uri().
std::expected<std::shared_ptr<const Schema>, std::string> compile(std::string_view text);

}  // namespace kavro::eval::json_schema
