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
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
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
  // Its checks: Schema::checks[first, first + count). All nodes' checks lie
  // in one array, so that a walk finds a node's checks near its neighbours'
  // instead of in an allocation of their own.
  uint32_t first = 0;
  uint32_t count = 0;
  // The schema resource this node belongs to: evaluating it inside another
  // resource enters this one (the dynamic scope of $dynamicRef).
  uint32_t resource = UINT32_MAX;
  // Whether a check here reads which members or items the others evaluated
  // (unevaluatedProperties / unevaluatedItems).
  bool collects = false;
  // Verdicts kept per instance value (see mark_memoized in compile.cc).
  bool memoized = false;
  // No check applies a subschema and no verdict is kept: the walk runs the
  // checks straight away, with nothing to count and no scope to enter.
  bool leaf = false;
};

// A way past applying a node to a member or item, for the node most
// properties and items have: a leaf whose checks are a "type" and at most
// one more. A value of a kind the "type" allows outright, which the second
// check (when it applies to that kind) lets through at a glance, holds
// there and then; any other value is applied as usual, which decides it
// exactly and names its errors (see plan_members in compile.cc and
// Walker::passes in validate.cc).
struct Shortcut {
  uint8_t kinds = 0;  // the kinds allowed outright; 0: no shortcut
  bool has_next = false;
  Check next{};
};

struct ArrayRule {
  std::vector<NodeId> prefix;  // item i < prefix.size() meets prefix[i]
  NodeId rest = kNoNode;       // the others meet this one
  Shortcut rest_shortcut;      // of `rest`
};

struct ContainsRule {
  NodeId node;
  uint64_t min = 1;
  std::optional<uint64_t> max;
  bool annotates;  // its matches count as evaluated (2020-12)
};

// A member name table: open addressing over the names' hashes. Looked up
// once per member of every object the walk meets, so the lookup is inline:
// a slot keeps the upper half of its name's hash, which turns away nearly
// every other name without reading it.
struct NameTable {
  struct Slot {
    uint32_t index;  // + 1 into names; 0 = empty
    uint32_t tag;    // hash >> 32
  };
  std::vector<std::string> names;
  std::vector<NodeId> nodes;
  std::vector<Slot> slots;
  uint64_t mask = 0;
  void build();
  // The index of `name`, or -1.
  int64_t find(std::string_view name) const {
    if (names.empty()) return -1;
    const uint64_t h = hash(name);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (uint64_t at = h & mask;; at = (at + 1) & mask) {
      const Slot slot = slots[at];
      if (slot.index == 0) return -1;
      if (slot.tag != tag) continue;
      const std::string& candidate = names[slot.index - 1];
      if (candidate.size() == name.size() && same_bytes(candidate.data(), name.data(), name.size())) {
        return slot.index - 1;
      }
    }
  }

  // The same, trying the name at `guess` first: an object's members mostly
  // come in the order its schema lists them, so the next one after the last
  // found is a good guess, and a right one costs no hash and no probe.
  int64_t find_from(std::size_t guess, std::string_view name) const {
    if (guess < names.size()) {
      const std::string& candidate = names[guess];
      if (candidate.size() == name.size() && same_bytes(candidate.data(), name.data(), name.size())) {
        return static_cast<int64_t>(guess);
      }
    }
    return find(name);
  }

  // Member names are short ("id", "unit_price"): up to 16 bytes are read as
  // two words and mixed once; longer names fold word by word. Every byte
  // counts, so names differing anywhere land apart.
  static uint64_t hash(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    uint64_t a = 0, b = 0;
    if (n >= 8) {
      std::size_t i = 0;
      uint64_t h = n;
      for (; i + 16 < n; i += 16) h = mix(word(p + i) ^ h, word(p + i + 8));
      // The last 16 bytes (overlapping what was folded when n is not a multiple).
      a = word(p + n - 16 + (n < 16 ? 16 - n : 0)) ^ h;
      b = word(p + n - 8);
    } else if (n >= 4) {
      a = (uint64_t{half(p)} << 32) | half(p + n - 4);
    } else if (n > 0) {
      a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
          (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
    }
    return mix(a ^ n, b ^ (uint64_t{n} << 56));
  }

 private:
  static uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static uint32_t half(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static uint64_t mix(uint64_t a, uint64_t b) {
    const unsigned __int128 m =
        static_cast<unsigned __int128>(a ^ 0x9E3779B97F4A7C15ULL) * (b ^ 0xD6E8FEB86659FD93ULL);
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }
  // Equal bytes, for the short texts of names without a library call: two
  // overlapping loads cover up to 16 bytes.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
      if (n > 16) return std::memcmp(a, b, n) == 0;
      return ((word(a) ^ word(b)) | (word(a + n - 8) ^ word(b + n - 8))) == 0;
    }
    if (n >= 4) return ((half(a) ^ half(b)) | (half(a + n - 4) ^ half(b + n - 4))) == 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
};

struct ObjectRule {
  NameTable properties;
  // Per property: whether "required" beside it names it. The member pass
  // counts those it meets, which settles "required" when it names only
  // properties (the common case) without looking names up again.
  std::vector<uint8_t> required;
  std::vector<Shortcut> shortcuts;  // per property, of its node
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
  std::vector<Check> checks;
  std::span<const Check> checks_of(const SchemaNode& n) const { return {checks.data() + n.first, n.count}; }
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
  // The same sets' strings, decoded, for sets of a few: a string instance
  // found among them is in the set without a canonical text of it (one not
  // found is looked up in the set as any other value).
  std::vector<NameTable> constant_strings;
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
