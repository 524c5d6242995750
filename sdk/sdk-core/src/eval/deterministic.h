// The deterministic scorers: pure functions from a ScorerInput and a
// configuration to a ScorerResult. None of them fails or throws; a bad input
// or configuration is a result with score 0.0, passed false and a label that
// says why. The only state kept between calls is the shared caches of
// compiled regular expressions (eval/regex_cache.h) and schemas
// (eval/json_schema_check.h), which no result can observe.
#pragma once

#include <optional>
#include <string>

#include "eval/json_schema_check.h"
#include "eval/types.h"
#include "json/write_sorted.h"

namespace kavro::eval::deterministic {

// The text the text scorers compare: null gives "", a string its own text,
// anything else its compact JSON text with sorted keys.
std::string value_to_string(const json::Value& value);
// What the text scorers compare of a ScorerInput whose output or expected
// value holds an integer beyond 64 bits, which its json::Value holds as the
// nearest double: that value's text with every digit (exact_text). A caller
// that read the value with its digits (from JSON text, or from Python's
// ints) passes them; absent, the Value's text is compared.
struct ExactTexts {
  std::optional<std::string> output, expected;
};
// value_to_string of `v`.to_value() with every digit of an integer beyond 64
// bits; nothing for a string or null, whose text holds no number.
std::optional<std::string> exact_text(json::Node v);

ScorerResult json_valid(const ScorerInput& input);
ScorerResult exact_match(const ScorerInput& input, const ExactMatchConfig& config, const ExactTexts& exact = {});
ScorerResult contains(const ScorerInput& input, const ContainsConfig& config, const ExactTexts& exact = {});
ScorerResult regex_match(const ScorerInput& input, const RegexConfig& config, const ExactTexts& exact = {});
ScorerResult json_schema(const ScorerInput& input, const JsonSchemaConfig& config);
// The same with the schema compiled beforehand (compile_json_schema), for
// callers that keep it across calls.
ScorerResult json_schema(const ScorerInput& input, const SchemaHandle& schema);
// The same for an output already read as a Document node (its numbers exact
// at any size); a string node is the output's JSON text, as in ScorerInput.
ScorerResult json_schema(json::Node output, const SchemaHandle& schema);
ScorerResult levenshtein(const ScorerInput& input, const LevenshteinConfig& config, const ExactTexts& exact = {});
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
