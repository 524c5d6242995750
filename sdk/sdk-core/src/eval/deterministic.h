// The deterministic scorers: pure functions from a ScorerInput and a
// configuration to a ScorerResult. None of them fails or throws; a bad input
// or configuration is a result with score 0.0, passed false and a label that
// says why. The only state kept between calls is the shared cache of compiled
// regular expressions (eval/regex_cache.h), which no result can observe.
#pragma once

#include <string>

#include "eval/types.h"

namespace kavro::eval::deterministic {

// The text the text scorers compare: null gives "", a string its own text,
// anything else its compact JSON text with sorted keys.
std::string value_to_string(const json::Value& value);

ScorerResult json_valid(const ScorerInput& input);
ScorerResult exact_match(const ScorerInput& input, const ExactMatchConfig& config);
ScorerResult contains(const ScorerInput& input, const ContainsConfig& config);
ScorerResult regex_match(const ScorerInput& input, const RegexConfig& config);
ScorerResult json_schema(const ScorerInput& input, const JsonSchemaConfig& config);
ScorerResult levenshtein(const ScorerInput& input, const LevenshteinConfig& config);
ScorerResult numeric_range(const ScorerInput& input, const NumericRangeConfig& config);

// Edit distance in Unicode characters (insert, delete, substitute cost 1).
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b);

}  // namespace kavro::eval::deterministic
