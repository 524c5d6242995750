// Evaluation records shared by every scorer: what is scored (ScorerInput),
// the verdict (ScorerResult), the events of a run (TraceEvent) and the scorer
// configurations. Plain values; scorers only read inputs and return results
// by value, and never fail: every problem is reported inside the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace kavro::eval {

struct TraceEvent {
  std::string event_type;
  std::string event_id;
  std::string correlation_id;
  std::optional<std::string> parent_correlation_id;
  int64_t timestamp_ns = 0;
  json::Value data = json::Value::object();
  std::optional<std::string> name;
};

struct ScorerInput {
  json::Value output;  // null when the caller has none
  std::optional<json::Value> expected;
  std::optional<json::Value> input;  // carried, read by no scorer
  std::optional<std::vector<TraceEvent>> trace;
};

struct ScorerResult {
  double score = 0.0;
  std::optional<bool> passed;
  std::optional<std::string> label;
  std::optional<std::string> explanation;
  std::optional<json::Value> metadata;

  static ScorerResult pass(std::string label);
  static ScorerResult fail(std::string label, std::optional<std::string> explanation = {});

  // {"score":..,"passed":..,"label":..,"explanation":..,"metadata":..} in this
  // order; absent fields and a non-finite score are null.
  json::Record to_json() const;
};

struct ContainsConfig {
  std::string pattern;
  std::optional<bool> case_sensitive;
};

struct RegexConfig {
  std::string pattern;
};

struct ExactMatchConfig {
  std::optional<bool> case_sensitive;
};

struct JsonSchemaConfig {
  json::Value schema;
};

struct LevenshteinConfig {
  std::optional<double> threshold;
};

struct NumericRangeConfig {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<bool> inclusive;
};

}  // namespace kavro::eval
