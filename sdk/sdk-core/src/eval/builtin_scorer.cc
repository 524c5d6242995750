// The worker's built-in scorers (builtin_scorer.h): reading the scorer-input
// document and each scorer's configuration, then running it.
#include "eval/builtin_scorer.h"

#include <array>
#include <expected>

#include <fmt/format.h>

#include "eval/deterministic.h"

namespace kavro::eval::builtin_scorer {
namespace {

using json::Value;
template <class T>
using Read = std::expected<T, std::string>;

constexpr std::array<std::string_view, 7> kBuiltins = {
    "contains", "json_valid", "exact_match", "regex_match", "json_schema", "levenshtein",
    "numeric_range"};

std::unexpected<std::string> invalid_type(const Value& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", json::type_name(v), expected));
}

// The members of a configuration, read by name from an object or by position
// from an array with exactly one element per field.
class Fields {
 public:
  static Read<Fields> open(const Value& config, std::string_view type, std::size_t count) {
    if (config.is_array() && config.size() != count) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         config.size(), type, count));
    }
    if (!config.is_object() && !config.is_array()) {
      return invalid_type(config, fmt::format("struct {}", type));
    }
    return Fields(config);
  }

  // nullptr when the member is missing.
  const Value* at(std::size_t index, std::string_view key) const {
    if (config_->is_array()) return &(*config_)[index];
    auto it = config_->find(key);
    return it == config_->end() ? nullptr : &*it;
  }

 private:
  explicit Fields(const Value& config) : config_(&config) {}
  const Value* config_;
};

Read<std::optional<bool>> opt_bool(const Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  return v->get<bool>();
}

Read<std::optional<double>> opt_number(const Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) return invalid_type(*v, "f64");
  return v->get<double>();
}

Read<std::string> req_string(const Value* v, std::string_view key) {
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return invalid_type(*v, "a string");
  return v->get<std::string>();
}

Read<ContainsConfig> read_contains(const Value& config) {
  auto f = Fields::open(config, "ContainsConfig", 2);
  if (!f) return std::unexpected(f.error());
  auto pattern = req_string(f->at(0, "pattern"), "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  auto cs = opt_bool(f->at(1, "case_sensitive"));
  if (!cs) return std::unexpected(cs.error());
  return ContainsConfig{std::move(*pattern), *cs};
}

Read<RegexConfig> read_regex(const Value& config) {
  auto f = Fields::open(config, "RegexConfig", 1);
  if (!f) return std::unexpected(f.error());
  auto pattern = req_string(f->at(0, "pattern"), "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  return RegexConfig{std::move(*pattern)};
}

Read<ExactMatchConfig> read_exact_match(const Value& config) {
  auto f = Fields::open(config, "ExactMatchConfig", 1);
  if (!f) return std::unexpected(f.error());
  auto cs = opt_bool(f->at(0, "case_sensitive"));
  if (!cs) return std::unexpected(cs.error());
  return ExactMatchConfig{*cs};
}

Read<JsonSchemaConfig> read_json_schema(const Value& config) {
  auto f = Fields::open(config, "JsonSchemaConfig", 1);
  if (!f) return std::unexpected(f.error());
  const Value* schema = f->at(0, "schema");
  if (schema == nullptr) return std::unexpected(std::string("missing field `schema`"));
  return JsonSchemaConfig{*schema};
}

Read<LevenshteinConfig> read_levenshtein(const Value& config) {
  auto f = Fields::open(config, "LevenshteinConfig", 1);
  if (!f) return std::unexpected(f.error());
  auto threshold = opt_number(f->at(0, "threshold"));
  if (!threshold) return std::unexpected(threshold.error());
  return LevenshteinConfig{*threshold};
}

Read<NumericRangeConfig> read_numeric_range(const Value& config) {
  auto f = Fields::open(config, "NumericRangeConfig", 3);
  if (!f) return std::unexpected(f.error());
  auto min = opt_number(f->at(0, "min"));
  if (!min) return std::unexpected(min.error());
  auto max = opt_number(f->at(1, "max"));
  if (!max) return std::unexpected(max.error());
  auto inclusive = opt_bool(f->at(2, "inclusive"));
  if (!inclusive) return std::unexpected(inclusive.error());
  return NumericRangeConfig{*min, *max, *inclusive};
}

// For scorers whose fields are all optional, no configuration (missing or
// null) means the defaults. A configuration that is present but unreadable is
// reported rather than replaced by defaults: a threshold sent as text must not
// silently become "no threshold", which would pass every output.
template <class Config, class Reader>
Read<Config> read_optional_config(const Value& config, Reader reader) {
  if (config.is_null()) return Config{};
  return reader(config);
}

ScorerResult config_error(std::string explanation) {
  return ScorerResult::fail("config_error", std::move(explanation));
}

ScorerResult run(std::string_view name, const ScorerInput& input, const deterministic::ExactTexts& exact,
                 const Value& config) {
  namespace d = deterministic;
  if (name == "json_valid") return d::json_valid(input);
  if (name == "contains") {
    auto c = read_contains(config);
    if (!c) return config_error(fmt::format("Invalid contains config: {}", c.error()));
    if (c->pattern.empty()) return config_error("contains requires a non-empty `pattern`");
    return d::contains(input, *c, exact);
  }
  if (name == "regex_match") {
    auto c = read_regex(config);
    if (!c) {
      return ScorerResult::fail("error", fmt::format("Invalid regex_match config: {}", c.error()));
    }
    return d::regex_match(input, *c, exact);
  }
  if (name == "json_schema") {
    auto c = read_json_schema(config);
    if (!c) {
      return config_error(fmt::format("json_schema requires `schema` in config: {}", c.error()));
    }
    return d::json_schema(input, *c);
  }
  if (name == "exact_match") {
    auto c = read_optional_config<ExactMatchConfig>(config, read_exact_match);
    if (!c) return config_error(fmt::format("Invalid exact_match config: {}", c.error()));
    return d::exact_match(input, *c, exact);
  }
  if (name == "levenshtein") {
    auto c = read_optional_config<LevenshteinConfig>(config, read_levenshtein);
    if (!c) return config_error(fmt::format("Invalid levenshtein config: {}", c.error()));
    return d::levenshtein(input, *c, exact);
  }
  // numeric_range
  auto c = read_optional_config<NumericRangeConfig>(config, read_numeric_range);
  if (!c) return config_error(fmt::format("Invalid numeric_range config: {}", c.error()));
  return d::numeric_range(input, *c);
}

}  // namespace

bool can_execute_locally(std::string_view name) {
  for (auto b : kBuiltins) {
    if (name == b) return true;
  }
  return false;
}

namespace {

// json_schema reads its input as a Document, not a json::Value, so that the
// schema's numbers and the output's keep every digit they were written with
// (a Value holds a 64-bit integer or a double). Same faults and messages as
// the other scorers' reading.
ScorerResult execute_json_schema(std::string_view input) {
  json::Document doc;
  if (auto read = doc.read(input, json::ReadOptions{.wide_numbers = true}); !read) {
    return ScorerResult::fail("input_error", fmt::format("Invalid scorer input JSON: {}", read.error().message()));
  }
  const json::Node root = doc.root();
  auto member = [&](std::string_view key) -> std::optional<json::Node> {
    return root.is_object() ? root.find(key) : std::nullopt;
  };
  auto config_fault = [](std::string what) {
    return config_error(fmt::format("json_schema requires `schema` in config: {}", what));
  };
  const std::optional<json::Node> config = member("config");
  std::optional<json::Node> schema;
  if (!config) return config_fault("invalid type: null, expected struct JsonSchemaConfig");
  if (config->is_array()) {
    if (config->size() != 1) {
      return config_fault(
          fmt::format("invalid length {}, expected struct JsonSchemaConfig with 1 elements", config->size()));
    }
    config->for_each_element([&](json::Node item) { schema = item; });
  } else if (config->is_object()) {
    schema = config->find("schema");
    if (!schema) return config_fault("missing field `schema`");
  } else {
    return config_fault(fmt::format("invalid type: {}, expected struct JsonSchemaConfig", config->type_name()));
  }
  std::string schema_text;
  json::write_to(schema_text, *schema);
  const SchemaHandle handle = compile_json_schema_text(schema_text);
  if (const std::optional<json::Node> output = member("output")) return deterministic::json_schema(*output, handle);
  return deterministic::json_schema(ScorerInput{}, handle);
}

// An integer beyond 64 bits is written with at least 19 digits: a text
// without such a run of digits holds none.
bool may_hold_wide_integer(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

}  // namespace

std::optional<ScorerResult> execute(std::string_view name, std::string_view input) {
  if (!can_execute_locally(name)) return std::nullopt;
  if (name == "json_schema") return execute_json_schema(input);
  auto doc = json::parse(input);
  if (!doc) {
    return ScorerResult::fail("input_error",
                              fmt::format("Invalid scorer input JSON: {}", doc.error().message()));
  }
  // A document that is not an object counts as one with every member missing.
  const Value empty = Value::object();
  const Value& root = doc->is_object() ? *doc : empty;
  auto member = [&](std::string_view key) -> std::optional<Value> {
    auto it = root.find(key);
    if (it == root.end()) return std::nullopt;
    return *it;
  };
  ScorerInput scorer_input;
  scorer_input.output = member("output").value_or(Value());
  scorer_input.expected = member("expected");
  scorer_input.input = member("input");
  deterministic::ExactTexts exact;
  if (may_hold_wide_integer(input) && doc->is_object()) {
    // The Value holds an integer beyond 64 bits as its nearest double: the
    // text scorers compare the text with every digit, read again here.
    json::Document digits;
    if (digits.read(input)) {
      if (auto node = digits.root().find("output")) exact.output = deterministic::exact_text(*node);
      if (auto node = digits.root().find("expected")) exact.expected = deterministic::exact_text(*node);
    }
  }
  const Value config = member("config").value_or(Value());
  return run(name, scorer_input, exact, config);
}

}  // namespace kavro::eval::builtin_scorer
