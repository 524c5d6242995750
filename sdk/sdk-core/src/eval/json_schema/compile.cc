// Compilation: every schema position reachable from the root (by position or
// by reference) becomes one SchemaNode with its list of checks. References
// are resolved here, once; a schema that cannot be used (a malformed keyword,
// a regex linear time cannot run, a reference that leads nowhere or out of
// the schema, a reference cycle that consumes nothing) is refused with the
// reason.
#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "eval/json_schema/canonical.h"
#include "eval/json_schema/formats.h"
#include "eval/json_schema/references.h"
#include "eval/json_schema/schema.h"
#include "runtime/fork.h"

namespace kavro::eval::json_schema {

// Open addressing with linear probing. The low bits of the hash choose the slot and its high 32
// bits are kept in it; the name's index is stored plus one, so that 0 can mean an empty slot. Call
// it once the names are complete: later additions to names are not in the slots.
void NameTable::build() {
  // The size stays a power of two, so that the mask works as a modulo, and at least twice the
  // number of names, so that probing meets an empty slot. Five names give 16 slots and mask 15.
  std::size_t size = 8;
  while (size < names.size() * 2) size *= 2;
  slots.assign(size, Slot{0, 0});
  mask = size - 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const uint64_t h = hash(names[i]);
    uint64_t at = h & mask;
    while (slots[at].index != 0) at = (at + 1) & mask;
    slots[at] = Slot{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(h >> 32)};
  }
}

namespace {

using Fail = std::unexpected<std::string>;

// Compiled patterns by text, shared by the schemas that use them: schemas
// that differ only in their descriptions (one model, many prompts) compile
// each pattern once. Bounded in entries, in pattern length and in bytes,
// each entry charged what it may hold (EcmaRegex::memory_bytes: its program
// and matching budget, which a large pattern needs megabytes of); least
// recently used first out. Refusals are not kept: they are cheap to find again.
class PatternCache {
 public:
  static constexpr std::size_t kEntries = 64;
  static constexpr std::size_t kMaxPatternBytes = 4096;
  static constexpr std::size_t kBytes = std::size_t{32} << 20;

  static PatternCache& shared() {
    // A function's static is initialized once even when several threads arrive together.
    static auto* cache = new PatternCache;  // never destroyed: compilations may run during exit
    return *cache;
  }

  // A forked child never finds the lock held by a thread it did not inherit.
  PatternCache() {
    // The first hook takes the lock and the second releases it, so the list, index and byte count
    // are not halfway through an update when the process is copied. The third builds a new mutex
    // in place instead of unlocking the copied one.
    rt::register_fork_hooks({[this] { m_.lock(); }, [this] { m_.unlock(); }, [this] { new (&m_) std::mutex(); }});
  }

  // A hit moves the entry to the front and returns a copy made under the lock, since another
  // thread may evict the entry as soon as the lock is released. A miss compiles without the lock,
  // then takes it again to insert. A pattern longer than kMaxPatternBytes bypasses the cache and
  // is compiled on each call.
  std::expected<EcmaRegex, std::string> get(const std::string& pattern) {
    if (pattern.size() > kMaxPatternBytes) return EcmaRegex::compile(pattern);
    {
      std::lock_guard g(m_);
      if (auto it = index_.find(pattern); it != index_.end()) {
        // splice relinks the list node without moving its contents, so the iterator and the key
        // view held in index_ stay valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // Compiling can be slow, and other threads can use the cache meanwhile. The price is that two
    // threads may compile the same pattern at once.
    auto made = EcmaRegex::compile(pattern);  // outside the lock
    if (!made) return made;
    std::lock_guard g(m_);
    // Another thread may have inserted the pattern while this one compiled. A second entry would
    // have no index of its own and would be charged twice.
    if (index_.contains(pattern)) return made;
    order_.emplace_front(pattern, *made);
    // The key is a view of the string inside the list entry, not of the caller's pattern, which
    // may be gone after the call.
    index_.emplace(order_.front().first, order_.begin());
    bytes_ += made->memory_bytes();
    // An entry that alone exceeds kBytes evicts the others and then itself; the caller still gets
    // its result, as made is separate from the list.
    while (order_.size() > kEntries || bytes_ > kBytes) {
      // memory_bytes has to give the same figure here as it did on insertion, or bytes_ drifts
      // away from the entries it stands for.
      bytes_ -= order_.back().second.memory_bytes();
      // The index entry goes first: its key views the string that pop_back destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return made;
  }

 private:
  using Entry = std::pair<std::string, EcmaRegex>;
  std::mutex m_;
  // Most recently used first. A list, because index_ keeps iterators into it and views of its
  // strings, which must survive reordering and the removal of other entries.
  std::list<Entry> order_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of order_'s keys
  std::size_t bytes_ = 0;  // memory_bytes of the entries
};

// Made while the library loads (see runtime/fork.h).
[[maybe_unused]] const bool pattern_cache_made_at_load = (PatternCache::shared(), true);

std::string key_text(json::Node key) { return key.str(); }

// Up to this many strings of an enum are also kept decoded (Schema::constant_strings).
constexpr std::size_t kDecodedConstants = 64;

// Checks run in this order; those that read what the others evaluated last.
int rank(Op op) {
  // The other checks rank by their enum value, so the order of Op is the order of evaluation, and
  // its values have to stay below 1000 for these two to come last.
  switch (op) {
    case Op::kUnevaluatedItems: return 1000;
    case Op::kUnevaluatedProperties: return 1001;
    default: return static_cast<int>(op);
  }
}

// Turns schema positions into nodes with a worklist. node_for gives a position its id at once and
// queues it; run takes positions from the queue and compile_node fills in their checks, asking
// node_for for each schema they apply. As nothing recurses from schema to subschema, deep nesting
// costs queue entries instead of stack. One Compiler serves one Schema, whose tables only grow
// while it runs, apart from the anchor tables, which are rebuilt.
class Compiler {
 public:
  Compiler(Resources& resources, Schema& out) : res_(resources), out_(out) {}

  // Returns the id of the schema at a location, creating an empty node on the first request. The
  // id is recorded before the node is compiled, so a schema that refers to itself gets its own id
  // back and compilation ends. A position asked for again keeps the scope of its first request.
  std::expected<NodeId, std::string> node_for(Location at, const Scope& scope) {
    // Document number in the high half, node index in the low half: document 1, index 5 gives
    // 4294967301, so equal indexes in different documents stay apart.
    const uint64_t k = (uint64_t{at.doc} << 32) | at.index;
    if (auto it = ids_.find(k); it != ids_.end()) return it->second;
    const json::Node n = res_.node(at);
    if (!n.is_object() && !n.is_bool()) return Fail("a schema must be an object or a boolean");
    const auto id = static_cast<NodeId>(out_.nodes.size());
    out_.nodes.emplace_back();
    ids_.emplace(k, id);
    pending_.push_back({id, at, scope});
    return id;
  }

  // Drains the queue, then adds the targets of dynamic references, and repeats until a pass adds
  // no node. Without dynamic references one drain is enough.
  std::expected<void, std::string> run() {
    for (;;) {
      while (!pending_.empty()) {
        // Copied out before the pop, because compile_node appends to pending_ and may move its
        // elements.
        const Pending p = pending_.back();
        pending_.pop_back();
        if (auto r = compile_node(p); !r) return r;
      }
      if (out_.dynamic_refs.empty()) break;
      // Every dynamic anchor a dynamic reference may reach, compiled; that can
      // add documents, resources and references, so until nothing changes.
      const std::size_t nodes_before = out_.nodes.size();
      if (auto r = compile_dynamic_anchors(); !r) return r;
      // The anchor tables are complete only when the last pass found nothing new; a node added by
      // it still has to be compiled and may bring further dynamic references with it.
      if (out_.nodes.size() == nodes_before && pending_.empty()) break;
    }
    return {};
  }

 private:
  // A node whose id is already handed out and whose checks are still to be compiled, with the
  // scope its references are resolved in.
  struct Pending {
    NodeId id;
    Location at;
    Scope scope;
  };

  // Rebuilds, for each resource, the table from anchor name index to node. Only anchors that some
  // dynamic reference compiled so far names are entered, so a later pass may find more of them
  // than an earlier one.
  std::expected<void, std::string> compile_dynamic_anchors() {
    out_.resource_anchors.resize(res_.resource_count());
    for (uint32_t r = 0; r < res_.resource_count(); ++r) {
      auto& table = out_.resource_anchors[r];
      // Started afresh on each pass; otherwise the entries of the previous pass would be there
      // twice.
      table.clear();
      const Scope* scope = res_.scope_of(res_.resource_root(r));
      // A resource without a recorded scope keeps an empty table.
      if (scope == nullptr) continue;
      if (res_.recursive_anchor(r)) {
        auto id = node_for(res_.resource_root(r), *scope);
        // Index 0 stands for the recursive anchor, which has no name of its own; see where
        // compile_node reserves it.
        if (!id) return Fail(id.error());
        table.emplace_back(0, *id);
      }
      for (const auto& [name, at] : res_.dynamic_anchors(r)) {
        auto named = anchor_ids_.find(name);
        if (named == anchor_ids_.end()) continue;  // no dynamic reference names it
        auto id = node_for(at, res_.scope_for(at, *scope));
        if (!id) return Fail(id.error());
        table.emplace_back(named->second, *id);
      }
    }
    return {};
  }

  // Gives a name its index in order of first use. The caller must have put the reserved entry 0
  // into anchor_names first, or the first name would share the index of the recursive anchor.
  uint32_t anchor_name(const std::string& name) {
    auto [it, fresh] = anchor_ids_.try_emplace(name, static_cast<uint32_t>(out_.anchor_names.size()));
    if (fresh) out_.anchor_names.push_back(name);
    return it->second;
  }

  // Makes or finds the node of a subschema written in place. The value must belong to the document
  // of p, because its location is put together from p's document and the value's own index.
  std::expected<NodeId, std::string> child(json::Node v, const Pending& p, std::string_view keyword) {
    if (!v.is_object() && !v.is_bool()) return Fail(fmt::format("\"{}\" must hold a schema", keyword));
    const Location at{p.at.doc, v.index()};
    return node_for(at, res_.scope_for(at, p.scope));
  }

  // Compiles a list of schemas into ids in list order, keeping the first error. allOf, anyOf and
  // oneOf refuse an empty list; prefixItems and the list form of items accept one.
  std::expected<std::vector<NodeId>, std::string> children(json::Node v, const Pending& p, std::string_view keyword,
                                                          bool may_be_empty) {
    if (!v.is_array() || (!may_be_empty && v.size() == 0)) {
      return Fail(fmt::format("\"{}\" must hold a non-empty list of schemas", keyword));
    }
    std::vector<NodeId> out;
    std::string error;
    v.for_each_element([&](json::Node item) {
      if (!error.empty()) return;
      auto id = child(item, p, keyword);
      if (!id) {
        error = id.error();
      } else {
        out.push_back(*id);
      }
    });
    if (!error.empty()) return Fail(error);
    return out;
  }

  // Reads a keyword's number in three forms: the exact value, the text as the schema wrote it, and
  // a 64-bit integer where the reader gave one that fits.
  static std::expected<Number, std::string> number(json::Node v, std::string_view keyword) {
    if (!(v.kind() == json::Node::Kind::Int || v.kind() == json::Node::Kind::Uint ||
          v.kind() == json::Node::Kind::Float)) {
      return Fail(fmt::format("\"{}\" must be a number", keyword));
    }
    auto exact = ExactNumber::from_text(v.number_text());
    if (!exact) return Fail(out_of_range(keyword, v));
    Number n{*exact, std::nullopt, std::string(v.number_text())};
    if (v.kind() == json::Node::Kind::Int) n.small = v.get_int();
    // An unsigned value above 9223372036854775807 leaves small empty, as does a number read as
    // Float, so users of small need the exact value to fall back on.
    if (v.kind() == json::Node::Kind::Uint && v.get_uint() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
      n.small = static_cast<int64_t>(v.get_uint());
    }
    return n;
  }

  static std::string out_of_range(std::string_view keyword, json::Node v) {
    return fmt::format("\"{}\" holds {}, whose exponent lies beyond +/-{}: it cannot be compared exactly", keyword,
                       v.number_text(), kMaxExponent);
  }

  // A non-negative integer; beyond 64 bits it saturates (no instance is that long).
  // Draft 4 counts a number written with a fraction or an exponent as no
  // integer (1.0 included), as its "integer" type does.
  static std::expected<uint64_t, std::string> count(json::Node v, std::string_view keyword, Draft draft) {
    auto bad = [&] { return Fail(fmt::format("\"{}\" must be a non-negative integer", keyword)); };
    // A plain unsigned integer needs no further test in any draft.
    if (v.kind() == json::Node::Kind::Uint) return v.get_uint();
    if (v.kind() != json::Node::Kind::Float && v.kind() != json::Node::Kind::Int) return bad();
    // The test is on the spelling, not the value: 3.0 is refused here under draft 4 and gives 3
    // under the later drafts.
    if (draft == Draft::k4 && v.number_text().find_first_of(".eE") != std::string_view::npos) return bad();
    auto exact = ExactNumber::from_text(v.number_text());
    // Keeps the two refusals apart: a number whose exponent is out of range gets a message of its
    // own instead of being called no integer.
    if (!exact && !ExactNumber::in_range(v.number_text())) return Fail(out_of_range(keyword, v));
    if (!exact || !exact->is_integer() || *exact < ExactNumber::from_int(0)) return bad();
    if (v.kind() == json::Node::Kind::Int) return bad();
    // So 1e30 becomes 18446744073709551615 instead of overflowing in the cast below.
    if (*exact > ExactNumber::from_uint(std::numeric_limits<uint64_t>::max())) {
      return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(v.get_double());
  }

  // An empty list is accepted and repeated strings are kept; compile_node looks for repeats in
  // "required" itself.
  static std::expected<std::vector<std::string>, std::string> string_list(json::Node v, std::string_view keyword) {
    if (!v.is_array()) return Fail(fmt::format("\"{}\" must be a list of strings", keyword));
    std::vector<std::string> out;
    bool ok = true;
    v.for_each_element([&](json::Node s) {
      if (!s.is_string()) {
        ok = false;
      } else {
        out.push_back(s.str());
      }
    });
    if (!ok) return Fail(fmt::format("\"{}\" must be a list of strings", keyword));
    return out;
  }

  // Appends to one of the schema's tables and returns the index, which a Check then carries as its
  // argument. Indexes stay valid as the tables grow, which references into them do not.
  template <class T>
  uint32_t add(std::vector<T>& table, T value) {
    table.push_back(std::move(value));
    return static_cast<uint32_t>(table.size() - 1);
  }

  uint32_t add_number(Number n) { return add(out_.numbers, std::move(n)); }
  uint32_t add_count(uint64_t n) { return add(out_.counts, n); }

  // Takes the pattern from the shared cache and gives this use its own entry in regexes.
  // patternProperties does not come through here: its patterns are stored in the ObjectRule beside
  // their nodes.
  std::expected<uint32_t, std::string> add_regex(std::string pattern, std::string_view keyword) {
    auto re = PatternCache::shared().get(pattern);
    // The error names the pattern (cut when long).
    if (!re) return Fail(fmt::format("invalid \"{}\": {}", keyword, re.error()));
    return add(out_.regexes, std::move(*re));
  }

  // Compiles one queued position. One pass over the members turns keywords that stand alone into
  // checks and sets aside those whose meaning depends on a neighbour; the blocks after it combine
  // these. Finally the checks are sorted and copied into the schema's common list. On an error the
  // node is left without checks and the whole compilation ends.
  std::expected<void, std::string> compile_node(const Pending& p) {
    const json::Node n = res_.node(p.at);
    std::vector<Check> checks;
    const uint32_t resource = p.scope.resource;
    if (n.is_bool()) {
      // The schema true gets no check at all, so its node accepts everything; false gets the one
      // check that refuses.
      if (!n.get_bool()) checks.push_back({Op::kFalse, kAnyKind, 0});
      keep_checks(out_.nodes[p.id], checks);
      out_.nodes[p.id].resource = resource;
      return {};
    }
    const Draft draft = p.scope.draft;
    // Up to draft 7 a "$ref" replaces its neighbours, so they are neither compiled nor examined
    // for mistakes. Later drafts apply them beside the reference. The comparison relies on Draft
    // listing the drafts in order of age.
    const bool ref_alone = draft <= Draft::k7 && n.find("$ref").has_value();

    // Keywords read together.
    std::optional<json::Node> items, additional_items, prefix_items, contains, min_contains, max_contains;
    std::optional<json::Node> properties, pattern_properties, additional_properties;
    std::optional<json::Node> if_, then_, else_;
    std::optional<json::Node> maximum, minimum, exclusive_maximum, exclusive_minimum;
    bool collects = false;

    std::string error;
    n.for_each_member([&](json::Node key, json::Node v) {
      // The iteration cannot be stopped, so the first error is kept and the remaining members are
      // passed over.
      if (!error.empty()) return;
      const std::string name = key_text(key);
      const Keyword k = keyword_of(name, draft);
      if (ref_alone && k != Keyword::kRef) return;
      auto fail = [&](std::string e) { error = std::move(e); };
      switch (k) {
        case Keyword::kUnknown:
        case Keyword::kSchema:
        case Keyword::kId:
        case Keyword::kAnchor:
        case Keyword::kDynamicAnchor:
        case Keyword::kRecursiveAnchor:
        // Definitions get no node for merely being there: one is made when a reference leads to
        // them, so unused definitions add nothing to the compiled schema.
        case Keyword::kDefs:
        case Keyword::kContentSchema:
          return;
        case Keyword::kRef: {
          if (!v.is_string()) return fail("\"$ref\" must be a string");
          auto target = res_.resolve(p.scope, v.str());
          if (!target) return fail(target.error());
          // The target is only looked up or queued, so a reference back to a schema still being
          // compiled is no problem here. Cycles that consume nothing are found afterwards, over
          // the finished graph.
          auto id = node_for(target->at, target->scope);
          if (!id) return fail(id.error());
          checks.push_back({Op::kRef, kAnyKind, *id});
          return;
        }
        case Keyword::kDynamicRef:
        case Keyword::kRecursiveRef: {
          if (!v.is_string()) return fail(fmt::format("\"{}\" must be a string", name));
          const std::string text = v.str();
          auto target = res_.resolve(p.scope, text);
          if (!target) return fail(target.error());
          auto id = node_for(target->at, target->scope);
          if (!id) return fail(id.error());
          // Starts out as an ordinary reference to the target found statically, the fallback. It
          // becomes dynamic only if the target carries the matching anchor.
          DynamicRef ref{*id, 0, false, text};
          const json::Node t = res_.node(target->at);
          if (k == Keyword::kRecursiveRef) {
            if (out_.anchor_names.empty()) out_.anchor_names.emplace_back();  // name 0: the recursive anchor
            // A "$recursiveRef" is dynamic only when its target says "$recursiveAnchor": true; its
            // name index stays 0.
            auto flag = t.is_object() ? t.find("$recursiveAnchor") : std::nullopt;
            ref.dynamic = flag && flag->is_bool() && flag->get_bool();
          } else {
            // Entry 0 is reserved here too, so that a named anchor cannot receive the recursive
            // anchor's index, whichever kind of reference comes first.
            if (out_.anchor_names.empty()) out_.anchor_names.emplace_back();
            const std::size_t hash = text.find('#');
            const std::string fragment = hash == std::string::npos ? std::string() : text.substr(hash + 1);
            auto anchor = t.is_object() ? t.find("$dynamicAnchor") : std::nullopt;
            // "#node" is dynamic when the schema it leads to has "$dynamicAnchor": "node". A
            // pointer such as "#/$defs/node", a bare "#" or a reference to an ordinary anchor
            // stays with the fallback.
            if (!fragment.empty() && fragment.front() != '/' && anchor && anchor->is_string() &&
                anchor->str() == fragment) {
              ref.dynamic = true;
              ref.name = anchor_name(fragment);
            }
          }
          checks.push_back({Op::kDynamicRef, kAnyKind, add(out_.dynamic_refs, std::move(ref))});
          return;
        }
        case Keyword::kType: {
          // One bit per type name, passed directly as the check's argument: ["string", "null"]
          // gives kStringBit | kNullBit. Repeated names set the same bit again.
          uint8_t allowed = 0;
          auto bit = [&](json::Node t) -> bool {
            if (!t.is_string()) return false;
            const std::string s = t.str();
            if (s == "null") allowed |= kNullBit;
            else if (s == "boolean") allowed |= kBooleanBit;
            else if (s == "integer") allowed |= kIntegerBit;
            else if (s == "number") allowed |= kNumberBit;
            else if (s == "string") allowed |= kStringBit;
            else if (s == "array") allowed |= kArrayBit;
            else if (s == "object") allowed |= kObjectBit;
            else return false;
            return true;
          };
          bool ok = true;
          if (v.is_array()) {
            v.for_each_element([&](json::Node t) { ok = ok && bit(t); });
          } else {
            ok = bit(v);
          }
          if (!ok) return fail("\"type\" must hold type names (null, boolean, integer, number, string, array, object)");
          checks.push_back({Op::kType, kAnyKind, allowed});
          return;
        }
        case Keyword::kEnum:
        case Keyword::kConst: {
          // Holds canonical texts, so values that JSON Schema counts as equal fall together: 1 and
          // 1.0 both become "n1e0;".
          std::unordered_set<std::string> set;
          NameTable strings;
          bool exact = true;
          auto add_value = [&](json::Node c) {
            std::string text;
            exact = exact && append_canonical(c, text);
            set.insert(std::move(text));
            if (c.is_string()) strings.names.push_back(c.str());
          };
          if (k == Keyword::kEnum) {
            if (!v.is_array()) return fail("\"enum\" must be a list");
            v.for_each_element(add_value);
          } else {
            add_value(v);
          }
          if (!exact) {
            return fail(fmt::format("\"{}\" holds a number whose exponent lies beyond +/-{}: it cannot be "
                                    "compared exactly",
                                    name, kMaxExponent));
          }
          // A large set keeps its strings once, in the canonical set alone.
          if (strings.names.size() > kDecodedConstants) strings = NameTable{};
          if (!strings.names.empty()) strings.build();
          // Pushed even when empty, so that constant_strings and constants stay in step and one
          // index serves both.
          out_.constant_strings.push_back(std::move(strings));
          checks.push_back({k == Keyword::kEnum ? Op::kEnum : Op::kConst, kAnyKind, add(out_.constants, std::move(set))});
          return;
        }
        case Keyword::kMultipleOf: {
          auto num = number(v, name);
          if (!num) return fail(num.error());
          // Compared exactly, so a positive step too small for a double is not mistaken for 0.
          if (num->exact <= ExactNumber::from_int(0)) return fail("\"multipleOf\" must be greater than 0");
          checks.push_back({Op::kMultipleOf, kNumberBit, add_number(std::move(*num))});
          return;
        }
        // The four bounds wait until all members are read: under draft 4 the exclusive keywords
        // change the check made for the bound, and members may come in any order.
        case Keyword::kMaximum: maximum = v; return;
        case Keyword::kMinimum: minimum = v; return;
        case Keyword::kExclusiveMaximum: exclusive_maximum = v; return;
        case Keyword::kExclusiveMinimum: exclusive_minimum = v; return;
        case Keyword::kMaxLength:
        case Keyword::kMinLength:
        case Keyword::kMaxItems:
        case Keyword::kMinItems:
        case Keyword::kMaxProperties:
        case Keyword::kMinProperties: {
          auto c = count(v, name, draft);
          if (!c) return fail(c.error());
          const Op op = k == Keyword::kMaxLength    ? Op::kMaxLength
                        : k == Keyword::kMinLength  ? Op::kMinLength
                        : k == Keyword::kMaxItems   ? Op::kMaxItems
                        : k == Keyword::kMinItems   ? Op::kMinItems
                        : k == Keyword::kMaxProperties ? Op::kMaxProperties
                                                       : Op::kMinProperties;
          // The kinds of instance the check concerns. JSON Schema lets other kinds pass, so a
          // number satisfies any "maxLength".
          const uint8_t kinds = (op == Op::kMaxLength || op == Op::kMinLength) ? uint8_t{kStringBit}
                                : (op == Op::kMaxItems || op == Op::kMinItems) ? uint8_t{kArrayBit}
                                                                               : uint8_t{kObjectBit};
          checks.push_back({op, kinds, add_count(*c)});
          return;
        }
        case Keyword::kPattern: {
          if (!v.is_string()) return fail("\"pattern\" must be a string");
          auto re = add_regex(v.str(), "pattern");
          if (!re) return fail(re.error());
          checks.push_back({Op::kPattern, kStringBit, *re});
          return;
        }
        case Keyword::kFormat: {
          if (!v.is_string()) return fail("\"format\" must be a string");
          // A format for which asserted_format returns nothing leaves no check: it is accepted as
          // an annotation, not refused.
          if (auto f = asserted_format(v.str())) checks.push_back({Op::kFormat, kStringBit, static_cast<uint32_t>(*f)});
          return;
        }
        case Keyword::kItems: items = v; return;
        case Keyword::kAdditionalItems: additional_items = v; return;
        case Keyword::kPrefixItems: prefix_items = v; return;
        case Keyword::kContains: contains = v; return;
        case Keyword::kMinContains: min_contains = v; return;
        case Keyword::kMaxContains: max_contains = v; return;
        case Keyword::kUniqueItems:
          if (!v.is_bool()) return fail("\"uniqueItems\" must be a boolean");
          // "uniqueItems": false demands nothing, so it costs no check.
          if (v.get_bool()) checks.push_back({Op::kUniqueItems, kArrayBit, 0});
          return;
        case Keyword::kUnevaluatedItems:
        case Keyword::kUnevaluatedProperties:
        case Keyword::kPropertyNames:
        case Keyword::kNot: {
          auto id = child(v, p, name);
          if (!id) return fail(id.error());
          const Op op = k == Keyword::kUnevaluatedItems        ? Op::kUnevaluatedItems
                        : k == Keyword::kUnevaluatedProperties ? Op::kUnevaluatedProperties
                        : k == Keyword::kPropertyNames         ? Op::kPropertyNames
                                                               : Op::kNot;
          const uint8_t kinds = op == Op::kUnevaluatedItems ? uint8_t{kArrayBit}
                                : op == Op::kNot            ? kAnyKind
                                                            : uint8_t{kObjectBit};
          // These two need to know which items or members the node's other checks have covered, so
          // the node is marked as one that has to gather that.
          if (op == Op::kUnevaluatedItems || op == Op::kUnevaluatedProperties) collects = true;
          // The argument is the child's node id itself, not an index into a table as with most
          // other keywords that hold schemas.
          checks.push_back({op, kinds, *id});
          return;
        }
        case Keyword::kProperties: properties = v; return;
        case Keyword::kPatternProperties: pattern_properties = v; return;
        case Keyword::kAdditionalProperties: additional_properties = v; return;
        case Keyword::kRequired: {
          auto names = string_list(v, name);
          if (!names) return fail(names.error());
          if (!names->empty()) {
            checks.push_back({Op::kRequired, kObjectBit, add(out_.required, Schema::Required{std::move(*names)})});
          }
          return;
        }
        case Keyword::kDependencies:
        case Keyword::kDependentRequired:
        case Keyword::kDependentSchemas: {
          if (!v.is_object()) return fail(fmt::format("\"{}\" must be an object", name));
          // One "dependencies" object may mix both forms: {"a": ["b"], "c": {"type": "object"}}
          // gives a required rule for a and a schema for c, in two separate checks. The two newer
          // keywords accept one form each.
          DependentRequired required;
          std::vector<std::pair<std::string, NodeId>> schemas;
          v.for_each_member([&](json::Node dk, json::Node dv) {
            if (!error.empty()) return;
            if (k != Keyword::kDependentSchemas && dv.is_array()) {
              auto names = string_list(dv, name);
              if (!names) return fail(names.error());
              required.rules.emplace_back(dk.str(), std::move(*names));
            } else if (k != Keyword::kDependentRequired) {
              auto id = child(dv, p, name);
              if (!id) return fail(id.error());
              schemas.emplace_back(dk.str(), *id);
            } else {
              fail(fmt::format("\"{}\" must map names to lists of names", name));
            }
          });
          if (!error.empty()) return;
          if (!required.rules.empty()) {
            checks.push_back({Op::kDependentRequired, kObjectBit, add(out_.dependent_required, std::move(required))});
          }
          if (!schemas.empty()) {
            checks.push_back({Op::kDependentSchemas, kObjectBit, add(out_.dependent_schemas, std::move(schemas))});
          }
          return;
        }
        case Keyword::kAllOf:
        case Keyword::kAnyOf:
        case Keyword::kOneOf: {
          auto list = children(v, p, name, false);
          if (!list) return fail(list.error());
          const Op op = k == Keyword::kAllOf ? Op::kAllOf : k == Keyword::kAnyOf ? Op::kAnyOf : Op::kOneOf;
          checks.push_back({op, kAnyKind, add(out_.lists, std::move(*list))});
          return;
        }
        case Keyword::kIf: if_ = v; return;
        case Keyword::kThen: then_ = v; return;
        case Keyword::kElse: else_ = v; return;
      }
    });
    if (!error.empty()) return Fail(error);

    // Bounds. Draft 4's exclusive forms are flags on the bound beside them.
    auto bound = [&](std::optional<json::Node> v, std::string_view name, Op op) -> std::expected<void, std::string> {
      // An absent bound is no error and adds no check.
      if (!v) return {};
      auto num = number(*v, name);
      if (!num) return Fail(num.error());
      checks.push_back({op, kNumberBit, add_number(std::move(*num))});
      return {};
    };
    // {"maximum": 5, "exclusiveMaximum": true} becomes a single exclusive check against 5. A flag
    // without its bound must still be a boolean but has no other effect.
    if (draft == Draft::k4) {
      auto flag = [&](std::optional<json::Node> v, std::string_view name) -> std::expected<bool, std::string> {
        if (!v) return false;
        if (!v->is_bool()) return Fail(fmt::format("\"{}\" must be a boolean", name));
        return v->get_bool();
      };
      auto xmax = flag(exclusive_maximum, "exclusiveMaximum");
      if (!xmax) return Fail(xmax.error());
      auto xmin = flag(exclusive_minimum, "exclusiveMinimum");
      if (!xmin) return Fail(xmin.error());
      if (auto r = bound(maximum, "maximum", *xmax ? Op::kExclusiveMaximum : Op::kMaximum); !r) return r;
      if (auto r = bound(minimum, "minimum", *xmin ? Op::kExclusiveMinimum : Op::kMinimum); !r) return r;
    } else {
      // Here all four are bounds in their own right, so an inclusive and an exclusive one may
      // stand side by side, each with its own check.
      if (auto r = bound(maximum, "maximum", Op::kMaximum); !r) return r;
      if (auto r = bound(minimum, "minimum", Op::kMinimum); !r) return r;
      if (auto r = bound(exclusive_maximum, "exclusiveMaximum", Op::kExclusiveMaximum); !r) return r;
      if (auto r = bound(exclusive_minimum, "exclusiveMinimum", Op::kExclusiveMinimum); !r) return r;
    }

    // Items: before 2020-12 "items" is a schema for all items or a list for
    // the first ones, "additionalItems" then the rest; from 2020-12 on,
    // "prefixItems" lists the first ones and "items" holds the rest.
    {
      // Both spellings end in the same rule: items [A, B] with additionalItems C, and prefixItems
      // [A, B] with items C, each give the prefix A, B and the rest C.
      ArrayRule rule;
      bool any = false;
      if (prefix_items) {
        auto list = children(*prefix_items, p, "prefixItems", true);
        if (!list) return Fail(list.error());
        rule.prefix = std::move(*list);
        any = true;
      }
      if (items) {
        if (items->is_array() && !prefix_items) {
          auto list = children(*items, p, "items", true);
          if (!list) return Fail(list.error());
          rule.prefix = std::move(*list);
          any = true;
          // Read only beside the list form. Next to a single schema for all items, or without
          // "items", "additionalItems" has no effect and is not compiled.
          if (additional_items) {
            auto id = child(*additional_items, p, "additionalItems");
            if (!id) return Fail(id.error());
            rule.rest = *id;
          }
        } else {
          auto id = child(*items, p, "items");
          if (!id) return Fail(id.error());
          rule.rest = *id;
          any = true;
        }
      }
      if (any) checks.push_back({Op::kItems, kArrayBit, add(out_.arrays, std::move(rule))});
    }
    // "minContains" and "maxContains" mean nothing without "contains" and are then not looked at.
    if (contains) {
      auto id = child(*contains, p, "contains");
      if (!id) return Fail(id.error());
      // Without the two counts, at least one matching item is required and there is no upper
      // limit.
      ContainsRule rule{*id, 1, std::nullopt, draft == Draft::k2020};
      if (min_contains) {
        auto c = count(*min_contains, "minContains", draft);
        if (!c) return Fail(c.error());
        rule.min = *c;
      }
      if (max_contains) {
        auto c = count(*max_contains, "maxContains", draft);
        if (!c) return Fail(c.error());
        rule.max = *c;
      }
      checks.push_back({Op::kContains, kArrayBit, add(out_.contains, std::move(rule))});
    }

    // The three keywords share one rule because they depend on each other: "additionalProperties"
    // covers the members that neither of the other two has matched.
    if (properties || pattern_properties || additional_properties) {
      ObjectRule rule;
      std::string err;
      if (properties) {
        if (!properties->is_object()) return Fail("\"properties\" must be an object");
        properties->for_each_member([&](json::Node pk, json::Node pv) {
          if (!err.empty()) return;
          auto id = child(pv, p, "properties");
          if (!id) {
            err = id.error();
            return;
          }
          // Names and nodes grow together, so the position of a name in the table is also that of
          // its node, its required flag and its shortcut.
          rule.properties.names.push_back(pk.str());
          rule.properties.nodes.push_back(*id);
        });
        // Only after this can names be looked up, which the pass over "required" below relies on.
        rule.properties.build();
      }
      if (pattern_properties) {
        if (!pattern_properties->is_object()) return Fail("\"patternProperties\" must be an object");
        pattern_properties->for_each_member([&](json::Node pk, json::Node pv) {
          // Also true after an error among the properties, so the first error is the one reported.
          if (!err.empty()) return;
          std::string pattern = pk.str();
          auto re = PatternCache::shared().get(pattern);
          if (!re) {
            err = fmt::format("invalid \"patternProperties\": {}", re.error());
            return;
          }
          auto id = child(pv, p, "patternProperties");
          if (!id) {
            err = id.error();
            return;
          }
                rule.patterns.emplace_back(std::move(*re), *id);
        });
      }
      if (!err.empty()) return Fail(err);
      if (additional_properties) {
        // The common false is kept as a flag, which spares a node and its application to each
        // extra member. A true is compiled like any other schema.
        if (additional_properties->is_bool() && !additional_properties->get_bool()) {
          rule.additional_false = true;
        } else {
          auto id = child(*additional_properties, p, "additionalProperties");
          if (!id) return Fail(id.error());
          rule.additional = *id;
        }
      }
      // "required" names counted in the member pass (unique names: the
      // reader refuses repeated members).
      rule.required.assign(rule.properties.names.size(), 0);
      // The check for "required" is already in the list whatever the order of the members, because
      // this block runs after the pass over all of them.
      for (const Check& c : checks) {
        if (c.op != Op::kRequired) continue;
        Schema::Required& required = out_.required[c.arg];
        std::unordered_set<std::string_view> distinct(required.names.begin(), required.names.end());
        // Counting is valid only if the names are distinct and all are listed properties. With
        // properties a, b, c, required ["a", "b"] gives flags 1, 1, 0 and counts to 2. ["a", "a"]
        // has two names but one member to count, and ["a", "x"] has a name the flags cannot
        // represent; both leave counted false.
        required.counted = distinct.size() == required.names.size();
        for (const std::string& name : required.names) {
          const int64_t i = rule.properties.find(name);
          if (i < 0) required.counted = false;
          if (i >= 0) rule.required[static_cast<std::size_t>(i)] = 1;
        }
      }
      checks.push_back({Op::kObject, kObjectBit, add(out_.objects, std::move(rule))});
    }
    // "then" and "else" without "if" are ignored, as JSON Schema has it. With "if", an absent
    // branch stays kNoNode and applies nothing.
    if (if_) {
      auto c = child(*if_, p, "if");
      if (!c) return Fail(c.error());
      Condition cond{*c};
      if (then_) {
        auto t = child(*then_, p, "then");
        if (!t) return Fail(t.error());
        cond.then_node = *t;
      }
      if (else_) {
        auto e = child(*else_, p, "else");
        if (!e) return Fail(e.error());
        cond.else_node = *e;
      }
      checks.push_back({Op::kIfThenElse, kAnyKind, add(out_.conditions, cond)});
    }

    // Stable, so checks of equal rank keep the order in which they were made and a schema compiles
    // to the same sequence each time.
    std::stable_sort(checks.begin(), checks.end(), [](const Check& a, const Check& b) { return rank(a.op) < rank(b.op); });
    // The reference is taken only now: each child compiled above may have appended to nodes and
    // moved them.
    SchemaNode& node = out_.nodes[p.id];
    keep_checks(node, checks);
    node.resource = resource;
    node.collects = collects;
    // Also recorded for the schema as a whole, so one flag tells whether any node gathers at all.
    if (collects) out_.collects = true;
    return {};
  }

  // A node's checks lie side by side in one common list: with 10 checks already there, a node with
  // three gets first 10 and count 3. They must be in their final order here, since nothing sorts
  // them later.
  void keep_checks(SchemaNode& node, const std::vector<Check>& checks) {
    node.first = static_cast<uint32_t>(out_.checks.size());
    node.count = static_cast<uint32_t>(checks.size());
    out_.checks.insert(out_.checks.end(), checks.begin(), checks.end());
  }

  Resources& res_;
  Schema& out_;
  // From document and index to node id; it is what makes each position compile once and recursion
  // end.
  std::unordered_map<uint64_t, NodeId> ids_;
  std::unordered_map<std::string, uint32_t> anchor_ids_;  // index into Schema::anchor_names
  std::vector<Pending> pending_;
};

// Edges along which a node applies another to the same instance.
template <class F>
void same_instance_edges(const Schema& s, NodeId id, F&& f) {
  // Checks that step down to an item, a member or a member's name are left out, since they consume
  // part of the instance. A new Op that applies a node to the instance itself needs a case here,
  // or the cycle check and the cost count below would miss it.
  for (const Check& c : s.checks_of(s.nodes[id])) {
    switch (c.op) {
      case Op::kAllOf:
      case Op::kAnyOf:
      case Op::kOneOf:
        for (NodeId n : s.lists[c.arg]) f(n);
        break;
      case Op::kNot:
      case Op::kRef:
        f(c.arg);
        break;
      case Op::kIfThenElse: {
        const Condition& cond = s.conditions[c.arg];
        f(cond.if_node);
        if (cond.then_node != kNoNode) f(cond.then_node);
        if (cond.else_node != kNoNode) f(cond.else_node);
        break;
      }
      case Op::kDependentSchemas:
        for (const auto& [name, n] : s.dependent_schemas[c.arg]) f(n);
        break;
      case Op::kDynamicRef: {
        const DynamicRef& ref = s.dynamic_refs[c.arg];
        // Which anchor a dynamic reference reaches depends on the path taken during validation, so
        // the fallback and the anchors of that name in all resources count as edges. This may find
        // more than one walk can use, but misses none.
        f(ref.fallback);
        if (ref.dynamic) {
          for (const auto& table : s.resource_anchors) {
            for (const auto& [name, n] : table) {
              if (name == ref.name) f(n);
            }
          }
        }
        break;
      }
      default:
        break;
    }
  }
}

// A cycle of same-instance edges would apply a schema to one instance
// forever: such schemas are refused.
bool has_consumeless_cycle(const Schema& s) {
  // A depth-first walk with its own stack, so long chains of references cannot exhaust the
  // thread's. kActive marks nodes on the current path and kDone those known to lead to no cycle.
  // {"$ref": "#"} is a cycle; {"properties": {"a": {"$ref": "#"}}} is not, as the way back passes
  // through a member.
  enum : uint8_t { kNew, kActive, kDone };
  std::vector<uint8_t> mark(s.nodes.size(), kNew);
  struct Frame {
    NodeId id;
    std::vector<NodeId> next;
    std::size_t i = 0;
  };
  for (NodeId start = 0; start < s.nodes.size(); ++start) {
    if (mark[start] != kNew) continue;
    std::vector<Frame> stack;
    auto push = [&](NodeId id) {
      mark[id] = kActive;
      Frame f{id, {}, 0};
      // The edges are collected when the node is entered, so that the walk can leave it for a
      // child and later go on at position i.
      same_instance_edges(s, id, [&f](NodeId n) { f.next.push_back(n); });
      stack.push_back(std::move(f));
    };
    push(start);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.i == top.next.size()) {
        mark[top.id] = kDone;
        stack.pop_back();
        continue;
      }
      // Copied before push, which may move the frames and leave top dangling; top is not used
      // after that.
      const NodeId n = top.next[top.i++];
      // Meeting a node of the current path closes a cycle. A finished node met again is merely
      // shared, which is allowed.
      if (mark[n] == kActive) return true;
      if (mark[n] == kNew) push(n);
    }
  }
  return false;
}

// How many node applications one application of each node costs at one
// instance, along same-instance edges (saturating). A schema whose shared
// nodes multiply that beyond a small multiple of its size (allOf of two
// references to a node that does the same, and so on) would take time
// exponential in its depth: its shared nodes then keep their verdict per
// instance value, which keeps every walk linear in schema times instance.
void mark_memoized(Schema& s) {
  const std::size_t n = s.nodes.size();
  std::vector<uint32_t> indegree(n, 0);
  // Counts edges, not distinct sources: a node listed twice in one list gets 2.
  for (NodeId id = 0; id < n; ++id) same_instance_edges(s, id, [&](NodeId to) { ++indegree[to]; });
  // Stops the sums from wrapping; two capped values added still fit easily in 64 bits.
  constexpr uint64_t kCap = uint64_t{1} << 40;
  // 0 means not yet computed, which works because a computed cost is at least 1.
  std::vector<uint64_t> cost(n, 0);
  // Post-order over the edges (acyclic: checked before).
  std::vector<std::pair<NodeId, bool>> stack;
  for (NodeId start = 0; start < n; ++start) {
    if (cost[start] != 0) continue;
    stack.push_back({start, false});
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      stack.pop_back();
      if (cost[id] != 0) continue;
      if (!expanded) {
        // The node goes back under its targets and comes up again, marked as expanded, once they
        // all have their cost. This ends only because the graph has no cycle.
        stack.push_back({id, true});
        same_instance_edges(s, id, [&](NodeId to) {
          if (cost[to] == 0) stack.push_back({to, false});
        });
        continue;
      }
      // The node itself counts 1, plus the cost of each target once per edge. If each level is an
      // allOf of two references to the next, its cost is 3 plus twice the next one's: 1, 5, 13, 29
      // and so on from the bottom up.
      uint64_t c = 1;
      same_instance_edges(s, id, [&](NodeId to) { c = std::min(kCap, c + cost[to]); });
      cost[id] = c;
    }
  }
  // In that example nine levels have 28 nodes and cost 2045, above the limit of 1248, while eight
  // levels cost 1021 and stay below theirs of 1224. Ordinary schemas thus do without stored
  // verdicts.
  const uint64_t limit = 8 * uint64_t{n} + 1024;
  if (*std::max_element(cost.begin(), cost.end()) <= limit) return;
  s.multiplies = true;
  for (NodeId id = 0; id < n; ++id) {
    // A node reached along a single edge gains nothing from a stored verdict of its own, as the
    // repetition comes from a shared node above it.
    if (indegree[id] > 1) s.nodes[id].memoized = true;
  }
}

// A leaf is a node that applies no other node, so its checks can be run without descending
// further; one without checks is a leaf as well. Memoized nodes are excluded, so mark_memoized has
// to run first.
void mark_leaves(Schema& s) {
  auto applies_nothing = [](const Check& c) {
    switch (c.op) {
      case Op::kItems: case Op::kContains: case Op::kUnevaluatedItems: case Op::kObject:
      case Op::kDependentSchemas: case Op::kPropertyNames: case Op::kUnevaluatedProperties:
      case Op::kAllOf: case Op::kAnyOf: case Op::kOneOf: case Op::kNot: case Op::kIfThenElse:
      case Op::kRef: case Op::kDynamicRef:
        return false;
      // An Op missing from the list above counts as applying nothing, so a new one that holds a
      // schema must be added there.
      default:
        return true;
    }
  };
  for (SchemaNode& node : s.nodes) {
    const std::span<const Check> checks = s.checks_of(node);
    node.leaf = !node.memoized && std::all_of(checks.begin(), checks.end(), applies_nothing);
  }
}

// Fills the Shortcuts of properties and items (schema.h), once leaves are known.
void plan_members(Schema& s) {
  // Condenses a simple leaf to the kinds it accepts and at most one further check: {"type":
  // "string", "maxLength": 10} gives kStringBit with the length check as next. Other nodes get the
  // default Shortcut.
  auto shortcut = [&s](NodeId id) {
    Shortcut out;
    if (id == kNoNode || !s.nodes[id].leaf) return out;
    const SchemaNode& n = s.nodes[id];
    // No checks means that each kind is accepted, and there is nothing left to run.
    if (n.count == 0) {
      out.kinds = kAnyKind;
      return out;
    }
    const std::span<const Check> checks = s.checks_of(n);
    // The type check must come first, which rests on the order compile_node sorted the checks
    // into. A node with a lone "minLength", or with "type" and two more checks, gets no shortcut.
    if (checks.size() > 2 || checks[0].op != Op::kType) return out;
    out.kinds = static_cast<uint8_t>(checks[0].arg);
    if (checks.size() == 2) {
      out.has_next = true;
      out.next = checks[1];
    }
    return out;
  };
  for (ObjectRule& rule : s.objects) {
    // One per property, at the same position as its name and node.
    rule.shortcuts.resize(rule.properties.nodes.size());
    for (std::size_t p = 0; p < rule.properties.nodes.size(); ++p) {
      rule.shortcuts[p] = shortcut(rule.properties.nodes[p]);
    }
  }
  // Only the rest gets a shortcut, the prefix items none; kNoNode is allowed here and gives the
  // default.
  for (ArrayRule& rule : s.arrays) rule.rest_shortcut = shortcut(rule.rest);
}

// What a compiled schema holds, counted from its containers as they stand
// (capacities, heap texts, hash nodes, each allocation's own overhead) and
// each pattern's matching budget, so that the cache's byte bound is a bound
// on memory, not on an estimate of it.
constexpr std::size_t kPerAllocation = 16;

// A string of capacity up to 15 is taken to lie inside its own object and costs nothing extra.
// Capacity 30 counts 47: the characters, the terminator and the allocation's overhead.
std::size_t heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 + kPerAllocation : 0; }

// Counts the elements themselves but not what they own; held_bytes adds that in loops of its own.
template <class T>
std::size_t heap(const std::vector<T>& v) {
  return v.capacity() == 0 ? 0 : v.capacity() * sizeof(T) + kPerAllocation;
}

// Overload resolution prefers this to the template for lists of strings, and it includes the
// texts, so callers must not add those again.
std::size_t heap(const std::vector<std::string>& v) {
  std::size_t n = v.capacity() == 0 ? 0 : v.capacity() * sizeof(std::string) + kPerAllocation;
  for (const std::string& s : v) n += heap(s);
  return n;
}

// Adds up each table, then what its elements own. A container added to Schema or to one of its
// rules has to be counted here too, or the figure falls short of what is really held.
std::size_t held_bytes(const Schema& s) {
  std::size_t n = sizeof(Schema) + heap(s.nodes) + heap(s.counts) + heap(s.arrays) + heap(s.contains) +
                  heap(s.lists) + heap(s.conditions) + heap(s.anchor_names) + heap(s.resource_anchors);
  n += heap(s.checks);
  n += heap(s.numbers);
  // The decimal digits an exact number keeps are at most its text's.
  for (const Number& num : s.numbers) n += 2 * heap(num.text);
  n += heap(s.regexes);
  // Charged in full to each schema that uses the pattern, although PatternCache may hold and
  // charge the same one.
  for (const EcmaRegex& re : s.regexes) n += re.memory_bytes();
  for (const ArrayRule& a : s.arrays) n += heap(a.prefix);
  n += heap(s.objects);
  for (const ObjectRule& o : s.objects) {
    n += heap(o.properties.names) + heap(o.properties.nodes) + heap(o.properties.slots) + heap(o.required) +
         heap(o.shortcuts) + heap(o.patterns);
    for (const auto& [re, node] : o.patterns) n += re.memory_bytes();
  }
  n += heap(s.required);
  for (const Schema::Required& r : s.required) n += heap(r.names);
  n += heap(s.dependent_required);
  for (const DependentRequired& d : s.dependent_required) {
    n += heap(d.rules);
    for (const auto& [name, needed] : d.rules) n += heap(name) + heap(needed);
  }
  n += heap(s.dependent_schemas);
  for (const auto& d : s.dependent_schemas) {
    n += heap(d);
    for (const auto& [name, node] : d) n += heap(name);
  }
  for (const auto& l : s.lists) n += heap(l);
  n += heap(s.dynamic_refs);
  for (const DynamicRef& d : s.dynamic_refs) n += heap(d.text);
  for (const auto& a : s.resource_anchors) n += heap(a);
  n += heap(s.constants) + heap(s.constant_strings);
  for (const NameTable& t : s.constant_strings) n += heap(t.names) + heap(t.slots);
  for (const auto& set : s.constants) {
    // A hash node (next pointer, the string, its cached hash) per text, and the buckets.
    n += set.bucket_count() * sizeof(void*) + kPerAllocation;
    for (const std::string& text : set) n += sizeof(void*) + sizeof(std::string) + 8 + kPerAllocation + heap(text);
  }
  return n;
}

}  // namespace

// Compiles a schema text or returns the reason it cannot be used. The text is first read only to
// settle the draft, which Resources::open needs from the start; then the nodes are compiled, the
// finished graph is checked for cycles, and the marks and shortcuts that depend on it are added.
std::expected<std::shared_ptr<const Schema>, std::string> compile(std::string_view text) {
  json::Document probe;
  if (auto read = probe.read(text, json::ReadOptions{.wide_numbers = true}); !read) {
    return Fail(fmt::format("schema nested too deeply or unreadable: {}", read.error().message()));
  }
  const json::Node root = probe.root();
  std::optional<Draft> draft;
  if (root.is_object()) {
    // A "$schema" that is a string decides the draft, and one that draft_of_uri refuses ends the
    // compilation. Otherwise the draft is settled from the root as a whole.
    if (auto named = root.find("$schema"); named && named->is_string()) {
      auto d = draft_of_uri(named->str());
      if (!d) return Fail(d.error());
      draft = *d;
    }
  }
  if (!draft) draft = draft_without_schema_uri(root);
  auto resources = Resources::open(text, *draft);
  if (!resources) return Fail(resources.error());
  auto out = std::make_shared<Schema>();
  out->draft = *draft;
  Compiler compiler(*resources, *out);
  const Location at{0, 0};
  const Scope* scope = resources->scope_of(at);
  // Only queues the root, which as the first node gets id 0; run does the compiling.
  auto root_id = compiler.node_for(at, *scope);
  if (!root_id) return Fail(root_id.error());
  out->root = *root_id;
  if (auto r = compiler.run(); !r) return Fail(r.error());
  // Without dynamic references run leaves this table untouched. Sizing it here gives each resource
  // an entry, so that any node's resource is a valid index.
  out->resource_anchors.resize(resources->resource_count());
  // Has to come before mark_memoized, whose walk would not end on a cycle.
  if (has_consumeless_cycle(*out)) return Fail("reference cycle that never reaches a member or item");
  // The next three depend on each other in this order: leaves are chosen among nodes that are not
  // memoized, and shortcuts are made only for leaves.
  mark_memoized(*out);
  mark_leaves(*out);
  plan_members(*out);
  // Trimmed before the count, since held_bytes goes by capacity and would otherwise charge the
  // spare room.
  out->checks.shrink_to_fit();
  out->bytes = held_bytes(*out);
  return std::shared_ptr<const Schema>(std::move(out));
}

}  // namespace kavro::eval::json_schema
