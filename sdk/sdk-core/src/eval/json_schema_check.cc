// valijson reports schema faults by exception only when this is set; without
// it a malformed schema from a caller would abort the process.
#define VALIJSON_USE_EXCEPTIONS 1

#include "eval/json_schema_check.h"
#include "eval/regex_cache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <optional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <re2/re2.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/adapters/std_string_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "util/percent.h"

namespace kavro::eval {
namespace {

RE2::Options re2_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// The compiled "patternProperties" regexes of the schema being checked on this
// thread, keyed by pattern text: valijson's visitor has no room for them, so
// check_json_schema publishes its schema's table for the length of the call.
using PatternTable = std::unordered_map<std::string, std::shared_ptr<const RE2>>;
thread_local const PatternTable* checking_patterns = nullptr;

std::shared_ptr<const RE2> pattern_property_regex(const std::string& pattern) {
  if (checking_patterns != nullptr) {
    if (auto it = checking_patterns->find(pattern); it != checking_patterns->end()) return it->second;
  }
  auto re = RegexCache::shared().get(pattern, re2_options());
  if (!re->ok()) throw std::runtime_error("invalid 'patternProperties' regex " + pattern + ": " + re->error());
  return re;
}

}  // namespace
}  // namespace kavro::eval

// "properties", "patternProperties" and "additionalProperties" for the JSON
// values the scorer checks. valijson's own version matches member names with
// std::regex, which backtracks: a nested quantifier such as "^(a|a)*$" takes
// time exponential in the length of a name. This one matches with RE2 (linear
// in the name) and is otherwise the same rule: a member is checked against the
// subschema of its name under "properties" and of every pattern that finds a
// match in its name; a member that neither claims is checked against
// "additionalProperties". Unlike valijson's, a failing pattern does not stop
// the other patterns when errors are collected, so every failure is reported.
// Objects reach this constraint only through this adapter: the names checked
// under "propertyNames" go through valijson's string adapter, for which the
// constraint passes at once.
template <>
bool valijson::ValidationVisitor<valijson::adapters::NlohmannJsonAdapter>::visit(
    const valijson::constraints::PropertiesConstraint& constraint) {
  if ((m_strictTypes && !m_target.isObject()) || !m_target.maybeObject()) return true;
  const auto object = m_target.asObject();
  bool valid = true;
  std::unordered_set<std::string> claimed;

  // Checks one member against `schema`: true when it fails, after noting the
  // failure (and `message`, when errors are collected).
  auto member_fails = [&](const std::string& name, const valijson::adapters::NlohmannJsonAdapter& value,
                          const Subschema& schema, const std::string& message) {
    std::vector<std::string> context = m_context;
    context.push_back("[" + name + "]");
    ValidationVisitor member(value, std::move(context), m_strictTypes, m_results, m_regexesCache);
    if (member.validateSchema(schema)) return false;
    valid = false;
    if (m_results != nullptr) m_results->pushError(m_context, message);
    return true;
  };

  constraint.applyToProperties([&](const auto& key, const Subschema* schema) {
    const std::string name(key.c_str());
    const auto it = object.find(name);
    if (it == object.end()) return true;
    claimed.insert(name);
    // Without an error list, the first failure ends the walk.
    return !member_fails(name, it->second, *schema,
                         "Failed to validate against schema associated with property name '" + name + "'.") ||
           m_results != nullptr;
  });
  if (!valid && m_results == nullptr) return false;

  constraint.applyToPatternProperties([&](const auto& key, const Subschema* schema) {
    const std::string pattern(key.c_str());
    const auto re = kavro::eval::pattern_property_regex(pattern);
    for (const auto& member : object) {
      if (!RE2::PartialMatch(member.first, *re)) continue;
      claimed.insert(member.first);
      if (member_fails(member.first, member.second, *schema,
                       "Failed to validate against schema associated with pattern '" + pattern + "'.") &&
          m_results == nullptr) {
        return false;
      }
    }
    return true;
  });
  if (!valid && m_results == nullptr) return false;

  const Subschema* additional = constraint.getAdditionalPropertiesSubschema();
  for (const auto& member : object) {
    if (claimed.contains(member.first)) continue;
    if (additional == nullptr) {
      // "additionalProperties": false
      if (m_results != nullptr) {
        m_results->pushError(m_context,
                             "Object contains a property that could not be validated using 'properties' or "
                             "'additionalProperties' constraints: '" +
                                 member.first + "'.");
      }
      return false;
    }
    if (member_fails(member.first, member.second, *additional,
                     "Failed to validate against additional properties schema") &&
        m_results == nullptr) {
      return false;
    }
  }
  return valid;
}

namespace kavro::eval {
namespace {

enum class Draft : uint8_t { Draft3, Draft4, Draft6, Draft7 };

valijson::SchemaParser::Version parser_version(Draft d) {
  switch (d) {
    case Draft::Draft3:
      return valijson::SchemaParser::kDraft3;
    case Draft::Draft4:
      return valijson::SchemaParser::kDraft4;
    case Draft::Draft6:
    case Draft::Draft7:
      break;
  }
  // Draft 7 only adds keywords to draft 6 (if/then/else, content annotations).
  return valijson::SchemaParser::kDraft7;
}

std::optional<std::string> later_draft_keyword(const json::Value& root);

// The draft a schema's "$schema" names. Drafts 2019-09 and 2020-12 are
// refused: read as draft 7, their new keywords ("prefixItems",
// "dependentRequired", "unevaluatedProperties", ...) would be ignored and
// output they forbid would pass. A schema that names no known draft is read as
// draft 7 unless it uses one of those keywords, which is refused the same way.
std::expected<Draft, std::string> draft_of(const json::Value& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string()) {
      const auto& uri = it->get_ref<const std::string&>();
      if (uri.find("draft-03") != std::string::npos) return Draft::Draft3;
      if (uri.find("draft-04") != std::string::npos) return Draft::Draft4;
      if (uri.find("draft-06") != std::string::npos) return Draft::Draft6;
      if (uri.find("draft-07") != std::string::npos) return Draft::Draft7;
      if (uri.find("2019-09") != std::string::npos || uri.find("2020-12") != std::string::npos) {
        return std::unexpected(fmt::format("unsupported \"$schema\" {} (drafts 3, 4, 6 and 7 are supported)", uri));
      }
    }
  }
  if (auto keyword = later_draft_keyword(schema)) {
    return std::unexpected(fmt::format(
        "keyword \"{}\" belongs to drafts 2019-09 and 2020-12, which are not supported "
        "(drafts 3, 4, 6 and 7 are)",
        *keyword));
  }
  return Draft::Draft7;
}

void append_escaped(std::string& out, std::string_view token) {
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

// valijson's context is {"<root>", "[member]", "[index]", ...}.
std::string json_pointer(const std::vector<std::string>& context) {
  std::string out;
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view part = context[i];
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
      part = part.substr(1, part.size() - 2);
    }
    out += '/';
    append_escaped(out, part);
  }
  return out;
}


// --- reference screening -------------------------------------------------------
// valijson follows "$ref" chains and same-instance subschemas by plain
// recursion, so a schema whose references loop without descending into the
// instance ({"$ref":"#"}, {"allOf":[{"$ref":"#"}]}) overflows the stack. The
// schema comes from the caller, so such schemas, and references the validator
// could only resolve by fetching, are refused up front.

// Values under these keywords are data, not schemas.
bool is_data_keyword(std::string_view key) {
  return key == "enum" || key == "const" || key == "default" || key == "examples";
}

// Resolves a same-document reference ("#" or "#/json/pointer").
const json::Value* resolve_local(const json::Value& root, std::string_view ref) {
  if (!ref.starts_with('#')) return nullptr;
  auto pointer = percent::decode(ref.substr(1));
  if (!pointer) return nullptr;
  const json::Value* node = &root;
  std::string_view rest = *pointer;
  if (rest.empty()) return node;
  if (rest.front() != '/') return nullptr;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::size_t end = rest.find('/');
    std::string token;
    for (std::size_t i = 0; i < std::min(end, rest.size()); ++i) {
      if (rest[i] == '~' && i + 1 < rest.size() && (rest[i + 1] == '0' || rest[i + 1] == '1')) {
        token += rest[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += rest[i];
      }
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (token.empty() || ec != std::errc() || p != token.data() + token.size() ||
          index >= node->size()) {
        return nullptr;
      }
      node = &(*node)[index];
    } else {
      return nullptr;
    }
  }
  return node;
}

struct RefScan {
  bool has_ref = false;
  bool nested_id = false;
  std::optional<std::string> bad_ref;
};

void scan(const json::Value& node, bool is_root, RefScan& out) {
  if (node.is_array()) {
    for (const auto& v : node) scan(v, false, out);
    return;
  }
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (is_data_keyword(it.key())) continue;
    if (it.key() == "$ref" && it->is_string()) {
      out.has_ref = true;
      if (!it->get_ref<const std::string&>().starts_with('#') && !out.bad_ref) {
        out.bad_ref = it->get<std::string>();
      }
    }
    if (it.key() == "id" && it->is_string() && !is_root) out.nested_id = true;
    scan(*it, false, out);
  }
}

// Subschemas applied to the same instance as `node` (no descent into members
// or items, which ends with the instance).
std::vector<const json::Value*> same_instance_edges(const json::Value& root,
                                                    const json::Value& node, bool& unresolved) {
  std::vector<const json::Value*> out;
  if (!node.is_object()) return out;
  auto add = [&](const json::Value& v) {
    if (v.is_object() || v.is_boolean()) out.push_back(&v);
  };
  if (auto it = node.find("$ref"); it != node.end() && it->is_string()) {
    const json::Value* target = resolve_local(root, it->get_ref<const std::string&>());
    if (target == nullptr) {
      unresolved = true;
    } else {
      out.push_back(target);
    }
  }
  for (const char* key : {"allOf", "anyOf", "oneOf", "extends"}) {
    if (auto it = node.find(key); it != node.end()) {
      if (it->is_array()) {
        for (const auto& v : *it) add(v);
      } else {
        add(*it);
      }
    }
  }
  for (const char* key : {"not", "if", "then", "else"}) {
    if (auto it = node.find(key); it != node.end()) add(*it);
  }
  if (auto it = node.find("dependencies"); it != node.end() && it->is_object()) {
    for (const auto& v : *it) add(v);
  }
  return out;
}

// Why the schema's references cannot be used safely, or nothing.
std::optional<std::string> screen_references(const json::Value& schema) {
  RefScan found;
  scan(schema, true, found);
  if (found.bad_ref) {
    return fmt::format("only same-document references are supported, got \"{}\"", *found.bad_ref);
  }
  if (!found.has_ref) return std::nullopt;
  if (found.nested_id) return std::string("references inside a schema with a nested \"id\" are not supported");

  // Depth-first search over every schema node for a same-instance cycle.
  // Iterative, so a deep schema cannot exhaust the stack here either.
  enum class Mark : uint8_t { Active, Done };
  std::unordered_map<const json::Value*, Mark> marks;
  std::vector<const json::Value*> roots;
  std::vector<const json::Value*> pending = {&schema};
  while (!pending.empty()) {
    const json::Value* n = pending.back();
    pending.pop_back();
    roots.push_back(n);
    if (n->is_object() || n->is_array()) {
      for (auto it = n->begin(); it != n->end(); ++it) {
        if (n->is_object() && is_data_keyword(it.key())) continue;
        pending.push_back(&*it);
      }
    }
  }
  bool unresolved = false;
  for (const json::Value* start : roots) {
    if (marks.contains(start)) continue;
    struct Frame {
      const json::Value* node;
      std::vector<const json::Value*> edges;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({start, same_instance_edges(schema, *start, unresolved)});
    marks[start] = Mark::Active;
    while (!stack.empty()) {
      if (unresolved) return std::string("unresolvable reference");
      Frame& top = stack.back();
      if (top.next == top.edges.size()) {
        marks[top.node] = Mark::Done;
        stack.pop_back();
        continue;
      }
      const json::Value* child = top.edges[top.next++];
      auto m = marks.find(child);
      if (m != marks.end()) {
        if (m->second == Mark::Active) {
          return std::string("reference cycle that never reaches a member or item");
        }
        continue;
      }
      marks[child] = Mark::Active;
      stack.push_back({child, same_instance_edges(schema, *child, unresolved)});
    }
  }
  return std::nullopt;
}


// --- schema positions -------------------------------------------------------------
// Which values are schemas depends on the keyword that holds them: the member
// "prefixItems" of "properties" is a property, not a keyword. The walk below
// knows the keywords of drafts 3 to 7 that hold schemas, and follows
// same-document references, so every node the validator reads as a schema is
// visited once.

struct SchemaNode {
  const json::Value* node;
  std::string_view holder;  // the keyword whose value (or member) it is; empty for the root
};

// Keywords whose value is a schema, a list of schemas, or a map to schemas.
constexpr std::string_view kSingle[] = {"additionalItems", "additionalProperties", "contains", "propertyNames",
                                        "not", "if", "then", "else", "items", "extends"};
constexpr std::string_view kList[] = {"allOf", "anyOf", "oneOf", "items", "extends"};
constexpr std::string_view kMap[] = {"properties", "patternProperties", "definitions", "$defs", "dependencies"};

// Calls `f(child, keyword)` for each schema directly below the schema object
// `obj` (references not followed).
template <typename Json, typename F>
void for_each_child(Json& obj, F&& f) {
  auto schema = [](const json::Value& v) { return v.is_object() || v.is_boolean(); };
  for (std::string_view key : kSingle) {
    if (auto it = obj.find(std::string(key)); it != obj.end() && schema(*it)) f(*it, key);
  }
  for (std::string_view key : kList) {
    if (auto it = obj.find(std::string(key)); it != obj.end() && it->is_array()) {
      for (auto& v : *it) {
        if (schema(v)) f(v, key);
      }
    }
  }
  for (std::string_view key : kMap) {
    if (auto it = obj.find(std::string(key)); it != obj.end() && it->is_object()) {
      for (auto& v : *it) {
        if (schema(v)) f(v, key);
      }
    }
  }
}

std::vector<SchemaNode> schema_nodes(const json::Value& root) {
  std::vector<SchemaNode> out;
  std::unordered_set<const json::Value*> seen;
  std::vector<SchemaNode> pending = {{&root, {}}};
  auto push = [&](const json::Value& v, std::string_view holder) {
    if (v.is_object() || v.is_boolean()) pending.push_back({&v, holder});
  };
  while (!pending.empty()) {
    const SchemaNode n = pending.back();
    pending.pop_back();
    if (!seen.insert(n.node).second) continue;
    out.push_back(n);
    if (!n.node->is_object()) continue;
    const json::Value& obj = *n.node;
    for_each_child(obj, push);
    if (auto it = obj.find("$ref"); it != obj.end() && it->is_string()) {
      if (const json::Value* target = resolve_local(root, it->get_ref<const std::string&>())) push(*target, "$ref");
    }
  }
  return out;
}

// The first keyword of drafts 2019-09 and 2020-12 that changes what is valid
// and that a draft 7 validator would silently skip. "$defs" is not one: draft 7
// schemas use it widely as a plain container for same-document references,
// which resolve the same way under every draft; the anchors ("$anchor",
// "$dynamicAnchor", "$recursiveAnchor") only name a location and assert nothing.
std::optional<std::string> later_draft_keyword(const json::Value& root) {
  static constexpr std::string_view kLater[] = {
      "prefixItems",     "unevaluatedProperties", "unevaluatedItems", "dependentRequired",
      "dependentSchemas", "$dynamicRef",          "$recursiveRef",    "maxContains",
      "minContains"};
  for (const SchemaNode& n : schema_nodes(root)) {
    if (!n.node->is_object()) continue;
    for (std::string_view key : kLater) {
      if (n.node->contains(std::string(key))) return std::string(key);
    }
  }
  return std::nullopt;
}


// --- regular expressions through RE2 ---------------------------------------------
// valijson evaluates "pattern" and the date/time formats with std::regex, whose
// backtracking recursion grows with the subject: a long output string
// overflows the stack. Those keywords are renamed in the schema handed to
// valijson and served by these RE2 constraints instead (linear time, no
// recursion on the subject). Keys starting with a control character do not
// occur in real schemas, so the renamed keywords cannot collide. The regexes
// of "patternProperties" run on RE2 too, in the visitor above.
constexpr std::string_view kPatternKey = "\x01kavro:pattern";
constexpr std::string_view kFormatKey = "\x01kavro:format";

class Re2PatternConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit Re2PatternConstraint(const std::string& pattern)
      : re_(RegexCache::shared().get(pattern, re2_options())) {
    if (!re_->ok()) throw std::runtime_error("invalid 'pattern' " + pattern + ": " + re_->error());
  }

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    if (RE2::PartialMatch(target.asString(), *re_)) return true;
    if (results != nullptr) {
      results->pushError(context, "Failed to match regex specified by 'pattern' constraint.");
    }
    return false;
  }

 private:
  Constraint* cloneInto(void* where) const override { return new (where) Re2PatternConstraint(*this); }
  size_t sizeOf() const override { return sizeof(Re2PatternConstraint); }

  std::shared_ptr<const RE2> re_;
};

// "date", "date-time" and "time" as RFC 3339 texts; other formats are
// annotations and always pass.
class Re2FormatConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit Re2FormatConstraint(std::string format) : format_(std::move(format)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    static const RE2 kDate("([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])", re2_options());
    static const RE2 kTime(
        "([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)(\\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9])",
        re2_options());
    static const RE2 kDateTime(
        "([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])[Tt]([01][0-9]|2[0-3]):([0-5][0-9]):"
        "([0-5][0-9]|60)(\\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9])",
        re2_options());
    const std::string text = target.asString();
    bool ok = true;
    int month = 0, day = 0;
    if (format_ == "date") {
      ok = RE2::FullMatch(text, kDate, nullptr, &month, &day) && day_fits(month, day);
    } else if (format_ == "date-time") {
      ok = RE2::FullMatch(text, kDateTime, nullptr, &month, &day) && day_fits(month, day);
    } else if (format_ == "time") {
      ok = RE2::FullMatch(text, kTime);
    }
    if (!ok && results != nullptr) {
      results->pushError(context, "String should be a valid " + format_);
    }
    return ok;
  }

 private:
  // Without the year, 29 February is accepted.
  static bool day_fits(int month, int day) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month >= 1 && month <= 12 && day <= kDays[month - 1];
  }
  Constraint* cloneInto(void* where) const override { return new (where) Re2FormatConstraint(*this); }
  size_t sizeOf() const override { return sizeof(Re2FormatConstraint); }

  std::string format_;
};

class PatternBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    std::string pattern;
    if (!value.asString(pattern)) throw std::runtime_error("'pattern' must be a string");
    return new Re2PatternConstraint(pattern);
  }
};

class FormatBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    std::string format;
    if (!value.asString(format)) throw std::runtime_error("'format' must be a string");
    return new Re2FormatConstraint(std::move(format));
  }
};

// --- keywords served beside valijson ------------------------------------------------
// valijson leaves a few rules out, so their keywords are renamed in the schema
// handed to it and served by the constraints below:
//  - a `false` subschema makes valijson fail without recording an error, so
//    the failure was invisible to callers that read the error list;
//  - "type": "integer" ignores the draft's rule for floats with a zero
//    fraction;
//  - "uniqueItems" compares every pair of items (quadratic, and one error per
//    pair).
constexpr std::string_view kFalseKey = "\x01kavro:false";
constexpr std::string_view kTypeKey = "\x01kavro:type";
constexpr std::string_view kUniqueKey = "\x01kavro:uniqueItems";

class FalseConstraint final : public valijson::constraints::PolyConstraint {
 public:
  bool validate(const valijson::adapters::Adapter&, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (results != nullptr) results->pushError(context, "No value is allowed here (the schema is false).");
    return false;
  }

 private:
  Constraint* cloneInto(void* where) const override { return new (where) FalseConstraint(*this); }
  size_t sizeOf() const override { return sizeof(FalseConstraint); }
};

// Floats whose value is a whole number: an integer from draft 6 on. Draft 4
// counts only numbers written without fraction or exponent; the reader keeps
// every such number that fits 64 bits as an integer, so a whole float beyond
// that range can only have been written as a (big) integer.
bool float_is_integer(double d, Draft draft) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (draft != Draft::Draft4) return true;
  return d < -0x1p63 || d >= 0x1p64;
}

class TypeConstraint final : public valijson::constraints::PolyConstraint {
 public:
  enum Bit : uint8_t { kNull = 1, kBoolean = 2, kInteger = 4, kNumber = 8, kString = 16, kArray = 32, kObject = 64 };
  static constexpr uint8_t kAny = 127;

  TypeConstraint(uint8_t allowed, Draft draft) : allowed_(allowed), draft_(draft) {}

  static uint8_t bit(const std::string& name) {
    static constexpr std::pair<std::string_view, uint8_t> kNames[] = {
        {"null", kNull},     {"boolean", kBoolean}, {"integer", kInteger}, {"number", kNumber},
        {"string", kString}, {"array", kArray},     {"object", kObject},   {"any", kAny}};
    for (const auto& [n, b] : kNames) {
      if (n == name) return b;
    }
    throw std::runtime_error("Unrecognised JSON type name '" + name + "'");
  }

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    uint8_t is = 0;
    if (target.isNull()) {
      is = kNull;
    } else if (target.isBool()) {
      is = kBoolean;
    } else if (target.isInteger()) {
      is = kInteger | kNumber;
    } else if (target.isDouble()) {
      is = float_is_integer(target.getDouble(), draft_) ? kInteger | kNumber : kNumber;
    } else if (target.isString()) {
      is = kString;
    } else if (target.isArray()) {
      is = kArray;
    } else if (target.isObject()) {
      is = kObject;
    }
    if ((is & allowed_) != 0) return true;
    if (results != nullptr) results->pushError(context, "Value type not permitted by 'type' constraint.");
    return false;
  }

 private:
  Constraint* cloneInto(void* where) const override { return new (where) TypeConstraint(*this); }
  size_t sizeOf() const override { return sizeof(TypeConstraint); }

  uint8_t allowed_;
  Draft draft_;
};

// A text that two JSON values share exactly when JSON Schema counts them
// equal: numbers by value (1 and 1.0 are equal), object members in any order.
// Every part is self-delimiting, so distinct values cannot run together.
void append_canonical(const valijson::adapters::Adapter& v, std::string& out) {
  if (v.isNull()) {
    out += 'n';
  } else if (v.isBool()) {
    out += v.getBool() ? 't' : 'f';
  } else if (v.isString()) {
    const std::string text = v.getString();
    fmt::format_to(std::back_inserter(out), "s{}:", text.size());
    out += text;
  } else if (v.isInteger()) {
    fmt::format_to(std::back_inserter(out), "i{};", v.getInteger());
  } else if (v.isDouble()) {
    const double d = v.getDouble();
    if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
      fmt::format_to(std::back_inserter(out), "i{};", static_cast<int64_t>(d));
    } else {
      fmt::format_to(std::back_inserter(out), "d{};", d);
    }
  } else if (v.isArray()) {
    out += '[';
    v.applyToArray([&out](const valijson::adapters::Adapter& item) {
      append_canonical(item, out);
      return true;
    });
    out += ']';
  } else if (v.isObject()) {
    std::vector<std::pair<std::string, std::string>> members;
    v.applyToObject([&members](const std::string& name, const valijson::adapters::Adapter& value) {
      members.emplace_back(name, std::string());
      append_canonical(value, members.back().second);
      return true;
    });
    std::sort(members.begin(), members.end());
    out += '{';
    for (const auto& [name, value] : members) {
      fmt::format_to(std::back_inserter(out), "s{}:", name.size());
      out += name;
      out += value;
    }
    out += '}';
  }
}

// One hash lookup per item; each repeated item is reported once, with the
// index of its first occurrence.
class UniqueItemsConstraint final : public valijson::constraints::PolyConstraint {
 public:
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isArray()) return true;
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(target.getArraySize());
    std::size_t index = 0;
    bool unique = true;
    std::string key;
    target.applyToArray([&](const valijson::adapters::Adapter& item) {
      key.clear();
      append_canonical(item, key);
      auto [it, inserted] = first.try_emplace(key, index);
      if (!inserted) {
        unique = false;
        if (results == nullptr) return false;
        results->pushError(context, fmt::format("Elements at indexes #{} and #{} violate uniqueness constraint.",
                                                it->second, index));
      }
      ++index;
      return true;
    });
    return unique;
  }

 private:
  Constraint* cloneInto(void* where) const override { return new (where) UniqueItemsConstraint(*this); }
  size_t sizeOf() const override { return sizeof(UniqueItemsConstraint); }
};

class FalseBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter&) const override {
    return new FalseConstraint;
  }
};

class TypeBuilder final : public valijson::ConstraintBuilder {
 public:
  explicit TypeBuilder(Draft draft) : draft_(draft) {}
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    uint8_t allowed = 0;
    if (value.isString()) {
      allowed = TypeConstraint::bit(value.getString());
    } else {
      value.applyToArray([&allowed](const valijson::adapters::Adapter& name) {
        if (!name.isString()) throw std::runtime_error("'type' must hold type names");
        allowed |= TypeConstraint::bit(name.getString());
        return true;
      });
    }
    return new TypeConstraint(allowed, draft_);
  }

 private:
  Draft draft_;
};

class UniqueItemsBuilder final : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter&) const override {
    return new UniqueItemsConstraint;
  }
};

constexpr std::string_view kPropertyNamesKey = "\x01kavro:propertyNames";

bool has_reference(const json::Value& node) {
  RefScan found;
  scan(node, false, found);
  return found.has_ref;
}

// Moves each "propertyNames" subschema without references to `names`, leaving
// its index. Nothing below a moved subschema is visited: it is compiled on its
// own, with its own table.
void move_out_property_names(json::Value& node, std::vector<json::Value>& names) {
  if (!node.is_object()) return;
  if (auto it = node.find("propertyNames");
      it != node.end() && (it->is_object() || it->is_boolean()) && !has_reference(*it)) {
    names.push_back(std::move(*it));
    node.erase(it);
    node[std::string(kPropertyNamesKey)] = names.size() - 1;
  }
  for_each_child(node, [&names](json::Value& child, std::string_view) { move_out_property_names(child, names); });
}

// Moves the keywords above to their own names in every schema position. From
// draft 6 on, each "propertyNames" subschema without references is moved out
// to `name_schemas` (its place holds the index), to be compiled on its own so
// that a refused name is reported; one with references stays with valijson,
// which decides the verdict without saying why.
void rewrite_served_keywords(json::Value& schema, Draft draft, std::vector<json::Value>& name_schemas) {
  const auto nodes = schema_nodes(schema);
  // Booleans first: replacing one in place frees nothing. valijson reports a
  // `false` under additionalItems and additionalProperties itself.
  if (draft == Draft::Draft6 || draft == Draft::Draft7) {
    for (const SchemaNode& n : nodes) {
      if (n.node->is_boolean() && !n.node->get<bool>() && n.holder != "additionalItems" &&
          n.holder != "additionalProperties") {
        *const_cast<json::Value*>(n.node) = json::Value::object({{std::string(kFalseKey), true}});
      }
    }
  }
  // Renaming frees only the keyword values it moves (texts, arrays of texts,
  // booleans), never a schema object, so the objects are listed first.
  std::vector<json::Value*> objects;
  for (const SchemaNode& n : nodes) {
    if (n.node->is_object()) objects.push_back(const_cast<json::Value*>(n.node));
  }
  for (json::Value* obj : objects) {
    // valijson tests a nested "id" against a URN pattern with std::regex, whose
    // recursion grows with the text: a long one overflows the stack. A nested
    // id only sets the scope that references resolve in, and the reference
    // screen refuses schemas that have both, so here it is inert and goes.
    if (obj != &schema) {
      if (auto it = obj->find("id"); it != obj->end() && it->is_string()) obj->erase(it);
    }
    if (draft != Draft::Draft3) {
      auto it = obj->find("type");
      if (it != obj->end() && (it->is_string() || (it->is_array() && !it->empty()))) {
        json::Value moved = std::move(*it);
        obj->erase(it);
        (*obj)[std::string(kTypeKey)] = std::move(moved);
      }
    }
    auto it = obj->find("uniqueItems");
    if (it != obj->end() && it->is_boolean()) {
      const bool on = it->get<bool>();
      obj->erase(it);
      if (on) (*obj)[std::string(kUniqueKey)] = true;
    }
  }
  // Last, as moving a subschema out frees the nodes listed inside it.
  if (draft == Draft::Draft6 || draft == Draft::Draft7) move_out_property_names(schema, name_schemas);
}

struct Rewritten {
  json::Value schema;
  PatternTable name_patterns;  // the "patternProperties" regexes, compiled
  std::optional<std::string> refused;
};

// Moves "pattern" and "format" to the RE2 keywords and compiles the regexes of
// "patternProperties", in every schema position (data keywords are left alone).
void rewrite(json::Value& node, Rewritten& out) {
  if (node.is_array()) {
    for (auto& v : node) rewrite(v, out);
    return;
  }
  if (!node.is_object()) return;
  for (const char* key : {"pattern", "format"}) {
    auto it = node.find(key);
    if (it != node.end() && it->is_string()) {
      json::Value moved = std::move(*it);
      node.erase(it);
      node[std::string(key[0] == 'p' ? kPatternKey : kFormatKey)] = std::move(moved);
    }
  }
  if (auto it = node.find("patternProperties"); it != node.end() && it->is_object()) {
    for (auto p = it->begin(); p != it->end() && !out.refused; ++p) {
      auto re = RegexCache::shared().get(p.key(), re2_options());
      if (!re->ok()) {
        out.refused = "invalid 'patternProperties' regex " + p.key() + ": " + re->error();
      } else {
        out.name_patterns.emplace(p.key(), std::move(re));
      }
    }
  }
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!is_data_keyword(it.key())) rewrite(*it, out);
  }
}

}  // namespace

// A schema ready to validate with: screened, rewritten and compiled once.
// Immutable after construction, so concurrent validations share it.
struct CompiledSchema {
  json::Value rewritten;  // kept alive beside the compiled form that was read from it
  valijson::Schema compiled;
  PatternTable name_patterns;
};

namespace {
using CompileResult = SchemaHandle;

CompileResult compile_as(const json::Value& schema, Draft draft);

// Every member name of an object is checked against a subschema compiled on
// its own; a refused name is reported at the object's location.
class PropertyNamesConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit PropertyNamesConstraint(std::shared_ptr<const CompiledSchema> names) : names_(std::move(names)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isObject()) return true;
    bool valid = true;
    target.applyToObject([&](const std::string& name, const valijson::adapters::Adapter&) {
      valijson::Validator validator;
      valijson::ValidationResults reasons;
      valijson::adapters::StdStringAdapter subject(name);
      if (validator.validate(names_->compiled, subject, results != nullptr ? &reasons : nullptr)) return true;
      valid = false;
      if (results == nullptr) return false;
      valijson::ValidationResults::Error reason;
      results->pushError(context, reasons.popError(reason)
                                      ? fmt::format("Property name '{}' is not allowed: {}", name, reason.description)
                                      : fmt::format("Property name '{}' is not allowed.", name));
      return true;
    });
    return valid;
  }

 private:
  Constraint* cloneInto(void* where) const override { return new (where) PropertyNamesConstraint(*this); }
  size_t sizeOf() const override { return sizeof(PropertyNamesConstraint); }

  std::shared_ptr<const CompiledSchema> names_;
};

class PropertyNamesBuilder final : public valijson::ConstraintBuilder {
 public:
  PropertyNamesBuilder(const std::vector<json::Value>& schemas, Draft draft) : schemas_(schemas), draft_(draft) {}
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    const auto index = static_cast<std::size_t>(value.getInteger());
    if (index >= schemas_.size()) throw std::runtime_error("unusable 'propertyNames'");
    auto names = compile_as(schemas_[index], draft_);
    if (!names) throw std::runtime_error(names.error());
    return new PropertyNamesConstraint(std::move(*names));
  }

 private:
  const std::vector<json::Value>& schemas_;
  Draft draft_;
};

CompileResult compile(const json::Value& schema) {
  auto draft = draft_of(schema);
  if (!draft) return std::unexpected(draft.error());
  return compile_as(schema, *draft);
}

CompileResult compile_as(const json::Value& schema, Draft draft) {
  if (auto refused = screen_references(schema)) return std::unexpected(*refused);
  Rewritten rewritten{schema};
  std::vector<json::Value> name_schemas;
  rewrite_served_keywords(rewritten.schema, draft, name_schemas);
  rewrite(rewritten.schema, rewritten);
  if (rewritten.refused) return std::unexpected(*rewritten.refused);
  try {
    auto out = std::make_shared<CompiledSchema>();
    out->rewritten = std::move(rewritten.schema);
    out->name_patterns = std::move(rewritten.name_patterns);
    valijson::SchemaParser parser(parser_version(draft));
    // The parser takes ownership of its builders.
    parser.addConstraintBuilder(std::string(kPatternKey), new PatternBuilder);
    parser.addConstraintBuilder(std::string(kFormatKey), new FormatBuilder);
    parser.addConstraintBuilder(std::string(kFalseKey), new FalseBuilder);
    parser.addConstraintBuilder(std::string(kTypeKey), new TypeBuilder(draft));
    parser.addConstraintBuilder(std::string(kUniqueKey), new UniqueItemsBuilder);
    parser.addConstraintBuilder(std::string(kPropertyNamesKey), new PropertyNamesBuilder(name_schemas, draft));
    valijson::adapters::NlohmannJsonAdapter schema_adapter(out->rewritten);
    // No fetch callbacks: a remote "$ref" makes the parser throw.
    parser.populateSchema(schema_adapter, out->compiled);
    return std::shared_ptr<const CompiledSchema>(std::move(out));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unusable schema"));
  }
}

// Compiled schemas (and the reasons schemas were refused) by the schema's
// canonical text: free values write their keys sorted, so equal schemas have
// equal texts. Bounded; the least recently used entry goes first.
class SchemaCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  static SchemaCache& shared() {
    static auto* cache = new SchemaCache;  // never destroyed: scorers may run during exit
    return *cache;
  }

  CompileResult get(const json::Value& schema) {
    // The key is written into a buffer each thread keeps, so a hit allocates nothing.
    thread_local std::string buffer;
    buffer.clear();
    json::write_to(buffer, schema);
    {
      std::lock_guard g(m_);
      if (auto it = index_.find(std::string_view(buffer)); it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    std::string key = buffer;
    // Compiled outside the lock: a slow schema does not hold up other callers.
    CompileResult made = compile(schema);
    std::lock_guard g(m_);
    if (auto it = index_.find(key); it != index_.end()) return it->second->second;
    order_.emplace_front(std::move(key), made);
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() > kCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return made;
  }

 private:
  using Entry = std::pair<std::string, CompileResult>;
  std::mutex m_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of order_'s keys
};

}  // namespace

SchemaHandle compile_json_schema(const json::Value& schema) { return SchemaCache::shared().get(schema); }

std::expected<std::vector<std::string>, std::string> check_json_schema(const json::Value& schema,
                                                                       const json::Value& instance) {
  return check_json_schema(compile_json_schema(schema), instance);
}

std::expected<std::vector<std::string>, std::string> check_json_schema(const SchemaHandle& schema,
                                                                       const json::Value& instance) {
  if (!schema) return std::unexpected(schema.error());
  const CompiledSchema& c = **schema;
  struct Publish {
    const PatternTable* outer = checking_patterns;
    explicit Publish(const PatternTable& table) { checking_patterns = &table; }
    ~Publish() { checking_patterns = outer; }
  } publish(c.name_patterns);
  try {
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(instance);
    const bool valid = validator.validate(c.compiled, target, &results);

    std::vector<std::string> errors;
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
      errors.push_back(json_pointer(error.context) + ": " + error.description);
    }
    // Some failures reach the verdict without an error of their own (a
    // failing "propertyNames" at the top, for one); the verdict decides.
    if (!valid && errors.empty()) errors.emplace_back(": Value does not satisfy the schema.");
    return errors;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unusable schema"));
  }
}

}  // namespace kavro::eval
