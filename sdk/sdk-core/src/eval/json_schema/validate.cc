#include "eval/json_schema/validate.h"

#include <cmath>
#include <compare>
#include <unordered_map>

#include <fmt/format.h>

#include "eval/json_schema/canonical.h"
#include "eval/json_schema/formats.h"

namespace kavro::eval::json_schema {
namespace {

using Kind = json::Node::Kind;

// Which members (by position) or items of one instance were evaluated, for
// "unevaluatedProperties" and "unevaluatedItems".
class Marks {
 public:
  void reset(std::size_t n) { bits_.assign((n + 63) / 64, 0); }
  void set(std::size_t i) { bits_[i / 64] |= uint64_t{1} << (i % 64); }
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void merge(const Marks& o) {
    for (std::size_t i = 0; i < bits_.size() && i < o.bits_.size(); ++i) bits_[i] |= o.bits_[i];
  }

 private:
  std::vector<uint64_t> bits_;
};

uint8_t kind_bit(json::Node v) {
  switch (v.kind()) {
    case Kind::Null: return kNullBit;
    case Kind::False:
    case Kind::True: return kBooleanBit;
    // A number read as an integer is one in every draft: "integer" holds for
    // it at once, like "number".
    case Kind::Int:
    case Kind::Uint: return kNumberBit | kIntegerBit;
    case Kind::Float: return kNumberBit;
    case Kind::String: return kStringBit;
    case Kind::Array: return kArrayBit;
    case Kind::Object: return kObjectBit;
  }
  return 0;
}

bool written_as_integer(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

// Code points of a UTF-8 text (the reader only hands out valid UTF-8).
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

class Walker {
 public:
  Walker(const Schema& s, bool collect) : s_(s), collect_(collect) {}

  bool apply(NodeId id, json::Node inst, Marks* marks) {
    const SchemaNode& n = s_.nodes[id];
    if (n.count == 0) return true;
    // Most nodes a walk meets check a value and apply nothing further.
    if (n.leaf && budget_ == 0 && here_ < kMaxNesting && depth_ < kMaxApplied) {
      return run_checks(n, inst, kind_bit(inst), marks);
    }
    // Under dynamic references a verdict depends on the scope as well: those
    // walks keep none and are held to a budget instead.
    if (n.memoized && s_.dynamic_refs.empty()) return apply_memoized(id, n, inst, marks);
    if (budget_ != 0 && ++applied_ > budget_) {
      if (!refused) refused = fmt::format("the schema applies its subschemas more than {} times", budget_);
      return false;
    }
    return apply_node(n, inst, marks);
  }

  // A node that many paths reach: its verdict at this value (and what it
  // evaluated there, when asked) is kept, and a second visit reports
  // nothing new.
  [[gnu::noinline]] bool apply_memoized(NodeId id, const SchemaNode& n, json::Node inst, Marks* marks) {
    // Verdicts and collected errors are kept apart: a verdict reached
    // without collecting (inside anyOf, say) must not stand in for the
    // errors a collecting visit has to report.
    auto& table = memos_[collect_];
    const uint64_t key = (uint64_t{id} << 32) | inst.index();
    auto [it, fresh] = table.try_emplace(key);
    Memo& memo = it->second;
    if (fresh || (marks != nullptr && !memo.has_marks)) {
      Marks mine;
      const bool wants_marks = marks != nullptr && (inst.is_object() || inst.is_array());
      if (wants_marks) mine.reset(inst.size());
      const bool ok = apply_node(n, inst, wants_marks ? &mine : nullptr);
      // apply_node may have grown the table: find the entry again.
      Memo& kept = table[key];
      kept.ok = ok;
      if (wants_marks) {
        kept.marks = std::move(mine);
        kept.has_marks = true;
      }
    }
    const Memo& kept = table[key];
    if (marks != nullptr && kept.has_marks) marks->merge(kept.marks);
    return kept.ok;
  }

  // Dynamic references make shared subschemas' verdicts depend on the scope:
  // a schema whose sharing multiplies the work is then held to this many
  // node applications (0: no bound).
  void set_budget(uint64_t budget) { budget_ = budget; }

  bool apply_node(const SchemaNode& n, json::Node inst, Marks* marks) {
    if (here_ >= kMaxNesting || depth_ >= kMaxApplied) {
      if (!refused) {
        refused = here_ >= kMaxNesting
                      ? fmt::format("the schema nests more than {} subschemas at one place", kMaxNesting)
                      : fmt::format("the schema nests more than {} subschemas along one path", kMaxApplied);
      }
      return false;
    }
    ++depth_;
    ++here_;
    // The dynamic scope is read by dynamic references alone.
    const bool enters = !s_.dynamic_refs.empty() && n.resource != UINT32_MAX &&
                        (scope_.empty() || scope_.back() != n.resource);
    if (enters) scope_.push_back(n.resource);
    const uint8_t kind = kind_bit(inst);
    const bool ok = n.collects && (kind & (kArrayBit | kObjectBit)) ? run_collecting(n, inst, kind, marks)
                                                                    : run_checks(n, inst, kind, marks);
    if (enters) scope_.pop_back();
    --depth_;
    --here_;
    return ok;
  }

  std::vector<std::string> errors;
  std::optional<std::string> refused;

 private:
  // A node that reads what its checks evaluated: they mark a set of its own,
  // which joins the caller's when the node holds.
  [[gnu::noinline]] bool run_collecting(const SchemaNode& n, json::Node inst, uint8_t kind, Marks* marks) {
    Marks local;
    local.reset(inst.size());
    const bool ok = run_checks(n, inst, kind, &local);
    if (marks != nullptr && ok) marks->merge(local);
    return ok;
  }

  bool run_checks(const SchemaNode& n, json::Node inst, uint8_t kind, Marks* m) {
    bool ok = true;
    for (const Check& c : s_.checks_of(n)) {
      if ((c.kinds & kind) == 0) continue;
      // A "type" the value meets, the most frequent check of all, costs no call.
      if (c.op == Op::kType && (c.arg & kind) != 0) continue;
      if (!check(c, inst, m)) {
        ok = false;
        if (!collect_ || refused) break;
      }
    }
    return ok;
  }

  struct Step {
    json::Node key;
    std::size_t index;
    bool is_index;
  };

  // Applies `id` with errors collection off (a verdict inside anyOf, oneOf,
  // not, if, contains, propertyNames).
  bool verdict(NodeId id, json::Node inst, Marks* marks) {
    const bool saved = collect_;
    collect_ = false;
    const bool ok = apply(id, inst, marks);
    collect_ = saved;
    return ok;
  }

  // The path is kept only while errors are collected: nothing else reads it.
  bool at_member(NodeId id, json::Node key, json::Node value, Marks* marks = nullptr) {
    const bool tracked = collect_;
    if (tracked) path_.push_back({key, 0, false});
    const bool ok = inside(id, value, marks);
    if (tracked) path_.pop_back();
    return ok;
  }
  bool at_item(NodeId id, std::size_t index, json::Node value) {
    const bool tracked = collect_;
    if (tracked) path_.push_back({value, index, true});
    const bool ok = inside(id, value, nullptr);
    if (tracked) path_.pop_back();
    return ok;
  }
  // Applies `id` to a value inside the current one: the count of subschemas
  // nested at one place starts again there.
  bool inside(NodeId id, json::Node value, Marks* marks) {
    const int saved = here_;
    here_ = 0;
    const bool ok = apply(id, value, marks);
    here_ = saved;
    return ok;
  }
  bool verdict_inside(NodeId id, json::Node value) {
    const int saved = here_;
    here_ = 0;
    const bool ok = verdict(id, value, nullptr);
    here_ = saved;
    return ok;
  }

  // Whether a member or item may be settled by its node's Shortcut instead
  // of applying the node: applying it would count nothing against a budget
  // and meet no nesting bound.
  bool settles_inline() const { return budget_ == 0 && depth_ < kMaxApplied; }

  // Whether `v` holds for the node of `cut` at a glance; false leaves the
  // verdict to applying the node. Only checks whose valid case is a compare
  // or two are taken here.
  bool passes(const Shortcut& cut, json::Node v) const {
    const uint8_t kind = kind_bit(v);
    if ((kind & cut.kinds) == 0) return false;
    if (!cut.has_next || (cut.next.kinds & kind) == 0) return true;
    const Check& c = cut.next;
    switch (c.op) {
      case Op::kMaxLength:
        // The text between the quotes is never shorter than the decoded text,
        // which has no more code points than bytes.
        return v.raw().size() <= s_.counts[c.arg];
      case Op::kMinLength:
        return !v.has_escapes() && s_.counts[c.arg] <= v.raw().size() / 4;
      case Op::kMinimum:
      case Op::kMaximum:
      case Op::kExclusiveMinimum:
      case Op::kExclusiveMaximum: {
        const Number& bound = s_.numbers[c.arg];
        if (!bound.small || v.kind() == Kind::Float) return false;
        // A Uint past INT64_MAX lies above every small bound.
        const bool above_all = v.kind() == Kind::Uint && v.get_uint() > uint64_t{INT64_MAX};
        const int64_t value = v.kind() == Kind::Int ? v.get_int() : static_cast<int64_t>(v.get_uint());
        const auto order = above_all ? std::strong_ordering::greater : value <=> *bound.small;
        switch (c.op) {
          case Op::kMinimum: return order >= 0;
          case Op::kMaximum: return order <= 0;
          case Op::kExclusiveMinimum: return order > 0;
          default: return order < 0;
        }
      }
      case Op::kEnum:
      case Op::kConst:
        return v.is_string() && !v.has_escapes() && s_.constant_strings[c.arg].find(v.raw()) >= 0;
      case Op::kPattern:
        return !v.has_escapes() && s_.regexes[c.arg].search(v.raw());
      default:
        return false;
    }
  }

  // The message is formatted only when errors are collected.
  template <class... Args>
  bool failf(fmt::format_string<Args...> format, Args&&... args) {
    if (!collect_) return false;
    return fail(fmt::format(format, std::forward<Args>(args)...));
  }

  bool fail(std::string_view message) {
    if (!collect_) return false;
    std::string e;
    for (const Step& step : path_) {
      e += '/';
      if (step.is_index) {
        fmt::format_to(std::back_inserter(e), "{}", step.index);
        continue;
      }
      for (char c : step.key.str()) {
        if (c == '~') {
          e += "~0";
        } else if (c == '/') {
          e += "~1";
        } else {
          e += c;
        }
      }
    }
    e += ": ";
    e += message;
    errors.push_back(std::move(e));
    return false;
  }

  std::string_view text_of(json::Node v) {
    if (!v.has_escapes()) return v.raw();
    scratch_.clear();
    v.str_into(scratch_);
    return scratch_;
  }

  // Nothing for a number whose exponent lies beyond what is held exactly.
  std::optional<bool> is_integer(json::Node v) const {
    if (v.kind() != Kind::Float) return true;
    const std::string_view text = v.number_text();
    if (written_as_integer(text)) return true;
    auto exact = ExactNumber::from_text(text);
    if (!exact) return std::nullopt;
    return s_.draft != Draft::k4 && exact->is_integer();
  }

  // A value holding such a number (at any depth) fails "enum", "const" and
  // "uniqueItems" the same way.
  bool out_of_range_within(json::Node v) {
    return failf("Value holds a number that cannot be compared exactly: its exponent lies beyond +/-{}.",
                 kMaxExponent);
  }

  // A number no check can compare exactly fails the check that needed it.
  bool out_of_range(json::Node v) {
    return failf("Number {} cannot be compared exactly: its exponent lies beyond +/-{}.", v.number_text(),
                 kMaxExponent);
  }

  // The sign of (instance - bound); nothing when the instance is out of range.
  static std::optional<int> compare(json::Node v, const Number& bound) {
    if (bound.small) {
      const int64_t b = *bound.small;
      if (v.kind() == Kind::Int) return v.get_int() < b ? -1 : v.get_int() > b ? 1 : 0;
      if (v.kind() == Kind::Uint) {
        if (v.get_uint() > uint64_t{INT64_MAX}) return 1;
        const auto u = static_cast<int64_t>(v.get_uint());
        return u < b ? -1 : u > b ? 1 : 0;
      }
      // A double that rounds the text strictly below or above an integer
      // that doubles hold exactly settles the comparison.
      constexpr int64_t kExact = int64_t{1} << 53;
      if (b > -kExact && b < kExact) {
        const double d = v.get_double();
        if (d < static_cast<double>(b)) return -1;
        if (d > static_cast<double>(b)) return 1;
      }
    }
    auto exact = ExactNumber::from_text(v.number_text());
    if (!exact) return std::nullopt;
    const auto order = *exact <=> bound.exact;
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }

  static std::optional<bool> multiple_of(json::Node v, const Number& divisor) {
    if (divisor.small && *divisor.small > 0) {
      const auto d = static_cast<uint64_t>(*divisor.small);
      if (v.kind() == Kind::Uint) return v.get_uint() % d == 0;
      if (v.kind() == Kind::Int) {
        const uint64_t magnitude = 0 - static_cast<uint64_t>(v.get_int());
        return magnitude % d == 0;
      }
    }
    auto exact = ExactNumber::from_text(v.number_text());
    if (!exact) return std::nullopt;
    return exact->is_multiple_of(divisor.exact);
  }

  // The cheap checks are decided here; the ones that loop, recurse or keep
  // state of their own are member functions kept out of line, so that this
  // one, which runs for every check of every node, needs no large frame.
  bool check(const Check& c, json::Node inst, Marks* m) {
    switch (c.op) {
      case Op::kFalse:
        return fail("No value is allowed here (the schema is false).");
      case Op::kType:
        if (static_cast<uint8_t>(c.arg) & kind_bit(inst)) return true;
        return check_type(static_cast<uint8_t>(c.arg), inst);
      case Op::kEnum:
      case Op::kConst:
        return check_constant(c, inst);
      case Op::kMinimum:
      case Op::kMaximum:
      case Op::kExclusiveMinimum:
      case Op::kExclusiveMaximum:
        return check_bound(c, inst);
      case Op::kMultipleOf:
        return check_multiple_of(c, inst);
      case Op::kMinLength: {
        const uint64_t min = s_.counts[c.arg];
        // At most four bytes a code point: a long enough text needs no count.
        if (!inst.has_escapes() && min <= inst.raw().size() / 4) return true;
        if (code_points(text_of(inst)) >= min) return true;
        return failf("String should be no fewer than {} characters in length.", min);
      }
      case Op::kMaxLength: {
        const uint64_t max = s_.counts[c.arg];
        if (inst.raw().size() <= max) return true;
        if (code_points(text_of(inst)) <= max) return true;
        return failf("String should be no more than {} characters in length.", max);
      }
      case Op::kPattern:
        if (s_.regexes[c.arg].search(text_of(inst))) return true;
        return fail("Failed to match regex specified by 'pattern' constraint.");
      case Op::kFormat:
        return check_format(static_cast<Format>(c.arg), inst);
      case Op::kItems:
        return check_items(s_.arrays[c.arg], inst, m);
      case Op::kMinItems:
        if (inst.size() >= s_.counts[c.arg]) return true;
        return failf("Array should contain no fewer than {} elements.", s_.counts[c.arg]);
      case Op::kMaxItems:
        if (inst.size() <= s_.counts[c.arg]) return true;
        return failf("Array should contain no more than {} elements.", s_.counts[c.arg]);
      case Op::kUniqueItems:
        return check_unique_items(inst);
      case Op::kContains:
        return check_contains(s_.contains[c.arg], inst, m);
      case Op::kUnevaluatedItems:
        return check_unevaluated_items(c.arg, inst, m);
      case Op::kObject:
        return check_object(s_.objects[c.arg], inst, m);
      case Op::kRequired: {
        const Schema::Required& rule = s_.required[c.arg];
        // The member pass just before has counted them (see ObjectRule).
        if (rule.counted && required_seen_ == rule.names.size()) return true;
        return check_required(rule, inst);
      }
      case Op::kMinProperties:
        if (inst.size() >= s_.counts[c.arg]) return true;
        return failf("Object should have no fewer than {} properties.", s_.counts[c.arg]);
      case Op::kMaxProperties:
        if (inst.size() <= s_.counts[c.arg]) return true;
        return failf("Object should have no more than {} properties.", s_.counts[c.arg]);
      case Op::kDependentRequired:
        return check_dependent_required(s_.dependent_required[c.arg], inst);
      case Op::kDependentSchemas:
        return check_dependent_schemas(s_.dependent_schemas[c.arg], inst, m);
      case Op::kPropertyNames:
        return check_property_names(c.arg, inst);
      case Op::kUnevaluatedProperties:
        return check_unevaluated_properties(c.arg, inst, m);
      case Op::kAllOf:
        return check_all_of(s_.lists[c.arg], inst, m);
      case Op::kAnyOf:
        return check_any_of(s_.lists[c.arg], inst, m);
      case Op::kOneOf:
        return check_one_of(s_.lists[c.arg], inst, m);
      case Op::kNot:
        if (!verdict(c.arg, inst, nullptr)) return true;
        return fail("Value should not validate against the 'not' schema.");
      case Op::kIfThenElse:
        return check_if_then_else(s_.conditions[c.arg], inst, m);
      case Op::kRef:
        return apply(c.arg, inst, m);
      case Op::kDynamicRef:
        return apply(dynamic_target(s_.dynamic_refs[c.arg]), inst, m);
    }
    return true;
  }

  // "type" after the instance's kind is not among the allowed ones: a number
  // may still be an integer.
  [[gnu::noinline]] bool check_type(uint8_t allowed, json::Node inst) {
    if (inst.kind() == Kind::Float && (allowed & kIntegerBit)) {
      const auto integer = is_integer(inst);
      if (!integer) return out_of_range(inst);
      if (*integer) return true;
    }
    return fail("Value type not permitted by 'type' constraint.");
  }

  [[gnu::noinline]] bool check_constant(const Check& c, json::Node inst) {
    if (inst.is_string() && s_.constant_strings[c.arg].find(text_of(inst)) >= 0) return true;
    key_.clear();
    if (!append_canonical(inst, key_)) return out_of_range_within(inst);
    if (s_.constants[c.arg].contains(key_)) return true;
    return fail(c.op == Op::kEnum ? "Failed to match against any enum values."
                                  : "Failed to match expected value set by 'const' constraint.");
  }

  [[gnu::noinline]] bool check_bound(const Check& c, json::Node inst) {
    const Number& bound = s_.numbers[c.arg];
    const auto order = compare(inst, bound);
    if (!order) return out_of_range(inst);
    switch (c.op) {
      case Op::kMinimum:
        if (*order >= 0) return true;
        return failf("Value is less than the minimum of {}.", bound.text);
      case Op::kMaximum:
        if (*order <= 0) return true;
        return failf("Value is greater than the maximum of {}.", bound.text);
      case Op::kExclusiveMinimum:
        if (*order > 0) return true;
        return failf("Value should be greater than {}.", bound.text);
      default:
        if (*order < 0) return true;
        return failf("Value should be less than {}.", bound.text);
    }
  }

  [[gnu::noinline]] bool check_multiple_of(const Check& c, json::Node inst) {
    const auto multiple = multiple_of(inst, s_.numbers[c.arg]);
    if (!multiple) return out_of_range(inst);
    if (*multiple) return true;
    return failf("Value should be a multiple of {}.", s_.numbers[c.arg].text);
  }

  [[gnu::noinline]] bool check_format(Format f, json::Node inst) {
    if (format_holds(f, text_of(inst))) return true;
    return failf("String should be a valid {}", format_name(f));
  }

  [[gnu::noinline]] bool check_items(const ArrayRule& rule, json::Node inst, Marks* m) {
    bool ok = true;
    std::size_t i = 0;
    const bool settles = settles_inline();
    inst.for_each_element([&](json::Node item) {
      if (!ok && !collect_) return;
      const bool in_prefix = i < rule.prefix.size();
      const NodeId target = in_prefix ? rule.prefix[i] : rule.rest;
      if (target != kNoNode) {
        const bool settled = settles && !in_prefix && passes(rule.rest_shortcut, item);
        if (!settled && !at_item(target, i, item)) ok = false;
        if (m != nullptr) m->set(i);
      }
      ++i;
    });
    return ok;
  }

  [[gnu::noinline]] bool check_unique_items(json::Node inst) {
    std::unordered_map<std::string, std::size_t> first;
    std::size_t i = 0;
    bool ok = true;
    inst.for_each_element([&](json::Node item) {
      if (!ok && !collect_) return;
      std::string key;
      if (!append_canonical(item, key)) {
        ok = false;
        out_of_range_within(item);
        ++i;
        return;
      }
      auto [it, inserted] = first.try_emplace(std::move(key), i);
      if (!inserted) {
        ok = false;
        failf("Elements at indexes #{} and #{} violate uniqueness constraint.", it->second, i);
      }
      ++i;
    });
    return ok;
  }

  [[gnu::noinline]] bool check_contains(const ContainsRule& rule, json::Node inst, Marks* m) {
    uint64_t matches = 0;
    std::size_t i = 0;
    const bool need_all = rule.max.has_value() || (rule.annotates && m != nullptr);
    inst.for_each_element([&](json::Node item) {
      if (!need_all && matches >= rule.min) return;
      if (verdict_inside(rule.node, item)) {
        ++matches;
        if (rule.annotates && m != nullptr) m->set(i);
      }
      ++i;
    });
    if (matches < rule.min) {
      if (rule.min == 1) return fail("Array does not contain an element that matches the 'contains' schema.");
      return failf("Array contains fewer than {} elements that match the 'contains' schema.", rule.min);
    }
    if (rule.max && matches > *rule.max) {
      return failf("Array contains more than {} elements that match the 'contains' schema.", *rule.max);
    }
    return true;
  }

  [[gnu::noinline]] bool check_unevaluated_items(NodeId node, json::Node inst, Marks* m) {
    bool ok = true;
    std::size_t i = 0;
    inst.for_each_element([&](json::Node item) {
      if ((!ok && !collect_) || (m != nullptr && m->test(i))) {
        ++i;
        return;
      }
      if (at_item(node, i, item)) {
        if (m != nullptr) m->set(i);
      } else {
        ok = false;
      }
      ++i;
    });
    return ok;
  }

  [[gnu::noinline]] bool check_object(const ObjectRule& rule, json::Node inst, Marks* m) {
    bool ok = true;
    std::size_t j = 0;
    std::size_t seen_required = 0;
    std::size_t next = 0;  // the property after the last one found
    const bool settles = settles_inline();
    inst.for_each_member([&](json::Node key, json::Node value) {
      if (!ok && !collect_) return;
      std::string_view name = key.raw();
      std::string decoded;
      if (key.has_escapes()) name = decoded = key.str();
      bool claimed = false;
      if (const int64_t p = rule.properties.find_from(next, name); p >= 0) {
        const auto at = static_cast<std::size_t>(p);
        next = at + 1;
        claimed = true;
        seen_required += rule.required[at];
        const bool settled = settles && passes(rule.shortcuts[at], value);
        if (!settled && !at_member(rule.properties.nodes[at], key, value)) ok = false;
      }
      for (const auto& [re, node] : rule.patterns) {
        if (!re.search(name)) continue;
        claimed = true;
        if (!at_member(node, key, value)) ok = false;
      }
      if (!claimed) {
        if (rule.additional_false) {
          ok = false;
          failf("Object contains a property that could not be validated using 'properties' or "
                "'additionalProperties' constraints: '{}'.",
                name);
        } else if (rule.additional != kNoNode) {
          claimed = true;
          if (!at_member(rule.additional, key, value)) ok = false;
        }
      }
      if (claimed && m != nullptr) m->set(j);
      ++j;
    });
    // Read by the kRequired check that follows (after the member walks,
    // which run checks of their own).
    required_seen_ = ok || collect_ ? seen_required : 0;
    return ok;
  }

  [[gnu::noinline]] bool check_required(const Schema::Required& rule, json::Node inst) {
    bool ok = true;
    for (const std::string& name : rule.names) {
      if (inst.find(name)) continue;
      ok = false;
      failf("Missing required property '{}'.", name);
      if (!collect_) break;
    }
    return ok;
  }

  [[gnu::noinline]] bool check_dependent_required(const DependentRequired& rule, json::Node inst) {
    bool ok = true;
    for (const auto& [name, needed] : rule.rules) {
      if (!inst.find(name)) continue;
      for (const std::string& other : needed) {
        if (inst.find(other)) continue;
        ok = false;
        failf("Missing property '{}', which property '{}' requires.", other, name);
        if (!collect_) return false;
      }
    }
    return ok;
  }

  [[gnu::noinline]] bool check_dependent_schemas(const std::vector<std::pair<std::string, NodeId>>& rules,
                                                 json::Node inst, Marks* m) {
    bool ok = true;
    for (const auto& [name, node] : rules) {
      if (!inst.find(name)) continue;
      if (!apply(node, inst, m)) {
        ok = false;
        if (!collect_) return false;
      }
    }
    return ok;
  }

  [[gnu::noinline]] bool check_property_names(NodeId node, json::Node inst) {
    bool ok = true;
    inst.for_each_member([&](json::Node key, json::Node) {
      if (!ok && !collect_) return;
      if (verdict_inside(node, key)) return;
      ok = false;
      failf("Property name '{}' is not allowed.", key.str());
    });
    return ok;
  }

  [[gnu::noinline]] bool check_unevaluated_properties(NodeId node, json::Node inst, Marks* m) {
    bool ok = true;
    std::size_t j = 0;
    inst.for_each_member([&](json::Node key, json::Node value) {
      if ((!ok && !collect_) || (m != nullptr && m->test(j))) {
        ++j;
        return;
      }
      if (at_member(node, key, value)) {
        if (m != nullptr) m->set(j);
      } else {
        ok = false;
      }
      ++j;
    });
    return ok;
  }

  [[gnu::noinline]] bool check_all_of(const std::vector<NodeId>& list, json::Node inst, Marks* m) {
    bool ok = true;
    for (NodeId n : list) {
      if (!apply(n, inst, m)) {
        ok = false;
        if (!collect_) return false;
      }
    }
    return ok;
  }

  [[gnu::noinline]] bool check_any_of(const std::vector<NodeId>& list, json::Node inst, Marks* m) {
    bool any = false;
    for (NodeId n : list) {
      if (m == nullptr) {
        if (verdict(n, inst, nullptr)) return true;
        continue;
      }
      // Every passing branch's evaluations count, so all are tried.
      Marks branch;
      branch.reset(inst.size());
      if (verdict(n, inst, &branch)) {
        any = true;
        m->merge(branch);
      }
    }
    return any || fail("Failed to validate against any schemas allowed by anyOf constraint.");
  }

  [[gnu::noinline]] bool check_one_of(const std::vector<NodeId>& list, json::Node inst, Marks* m) {
    int passing = 0;
    Marks branch, chosen;
    for (NodeId n : list) {
      if (m != nullptr) branch.reset(inst.size());
      if (verdict(n, inst, m != nullptr ? &branch : nullptr)) {
        if (++passing > 1) break;
        if (m != nullptr) chosen = branch;
      }
    }
    if (passing == 1) {
      if (m != nullptr) m->merge(chosen);
      return true;
    }
    return fail(passing == 0 ? "Failed to validate against any schemas allowed by oneOf constraint."
                             : "Failed to validate against exactly one schema of the oneOf constraint.");
  }

  [[gnu::noinline]] bool check_if_then_else(const Condition& cond, json::Node inst, Marks* m) {
    Marks taken;
    if (m != nullptr) taken.reset(inst.size());
    if (verdict(cond.if_node, inst, m != nullptr ? &taken : nullptr)) {
      if (m != nullptr) m->merge(taken);
      return cond.then_node == kNoNode || apply(cond.then_node, inst, m);
    }
    return cond.else_node == kNoNode || apply(cond.else_node, inst, m);
  }

  // The outermost resource in the dynamic scope that names the anchor, else
  // the reference's static target.
  NodeId dynamic_target(const DynamicRef& ref) const {
    if (!ref.dynamic) return ref.fallback;
    for (uint32_t r : scope_) {
      if (r >= s_.resource_anchors.size()) continue;
      for (const auto& [name, node] : s_.resource_anchors[r]) {
        if (name == ref.name) return node;
      }
    }
    return ref.fallback;
  }

  const Schema& s_;
  bool collect_;
  int depth_ = 0;  // subschemas applied along the current path
  std::vector<Step> path_;
  std::vector<uint32_t> scope_;
  std::string scratch_;
  std::string key_;
  struct Memo {
    bool ok = false;
    bool has_marks = false;
    Marks marks;
  };
  std::unordered_map<uint64_t, Memo> memos_[2];  // by collect_
  uint64_t budget_ = 0;
  uint64_t applied_ = 0;
  std::size_t required_seen_ = 0;
  // Of depth_, those at the current instance value. Not beside depth_: the
  // two are bumped together, and one wide load of the pair right after
  // inside() stored here_ alone waits for that store on every node.
  int here_ = 0;
};

}  // namespace

namespace {

std::size_t count_values(json::Node v) {
  std::size_t n = 1;
  if (v.is_array()) v.for_each_element([&n](json::Node item) { n += count_values(item); });
  if (v.is_object()) v.for_each_member([&n](json::Node, json::Node value) { n += count_values(value); });
  return n;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> validate(const Schema& schema, json::Node instance) {
  uint64_t budget = 0;
  if (schema.multiplies && !schema.dynamic_refs.empty()) {
    budget = 64 * (uint64_t{schema.nodes.size()} + 16) * count_values(instance);
  }
  {
    Walker quick(schema, false);
    quick.set_budget(budget);
    const bool ok = quick.apply(schema.root, instance, nullptr);
    if (quick.refused) return std::unexpected(*quick.refused);
    if (ok) return std::vector<std::string>{};
  }
  Walker full(schema, true);
  full.set_budget(budget);
  full.apply(schema.root, instance, nullptr);
  if (full.refused) return std::unexpected(*full.refused);
  if (full.errors.empty()) full.errors.emplace_back(": Value does not satisfy the schema.");
  return std::move(full.errors);
}

}  // namespace kavro::eval::json_schema
