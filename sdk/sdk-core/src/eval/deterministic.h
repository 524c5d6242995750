// The deterministic scorers: pure functions from a ScorerInput and a
// configuration to a ScorerResult. None of them fails or throws; a bad input
// or configuration is a result with score 0.0, passed false and a label that
// says why. The only state kept between calls is the shared caches of
// compiled regular expressions (eval/regex_cache.h) and schemas
// (eval/json_schema_check.h), which no result can observe.
#pragma once

#include <string>

#include "eval/json_schema_check.h"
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
// The same with the schema compiled beforehand (compile_json_schema), for
// callers that keep it across calls.
ScorerResult json_schema(const ScorerInput& input, const SchemaHandle& schema);
// The same for an output already read as a Document node (its numbers exact
// at any size); a string node is the output's JSON text, as in ScorerInput.
ScorerResult json_schema(json::Node output, const SchemaHandle& schema);
ScorerResult levenshtein(const ScorerInput& input, const LevenshteinConfig& config);
ScorerResult numeric_range(const ScorerInput& input, const NumericRangeConfig& config);

// Edit distance in Unicode characters (insert, delete, substitute cost 1).
// Time follows levenshtein_work; memory the two lengths.
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b);

// The steps levenshtein_distance takes for texts of `a` and `b` characters:
// the longer one's length times the shorter one's in 64-character blocks.
std::size_t levenshtein_work(std::size_t a, std::size_t b);
// Beyond it the levenshtein scorer does not compare the texts: it answers
// "input_error" at once. About a quarter of a second on one core of a
// current machine; any pair of texts up to 65,536 characters each fits.
inline constexpr std::size_t kLevenshteinMaxWork = std::size_t{1} << 26;

}  // namespace kavro::eval::deterministic
