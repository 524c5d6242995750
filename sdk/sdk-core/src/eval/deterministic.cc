// The deterministic scorers (deterministic.h) and the text and number
// helpers they share (decimal parsing, display forms).
#include "eval/deterministic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "eval/json_schema_check.h"
#include "eval/regex_cache.h"
#include "util/numfmt.h"
#include "util/utf8.h"

namespace kavro::eval::deterministic {
namespace {

std::string output_text(const ScorerInput& in) { return value_to_string(in.output); }

std::string expected_text(const ScorerInput& in) {
  return in.expected ? value_to_string(*in.expected) : std::string();
}

std::string display_value(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return numfmt::display(x);
}

std::string debug_bound(const std::optional<double>& x) {
  return x ? fmt::format("Some({})", numfmt::debug(*x)) : std::string("None");
}

}  // namespace

std::string value_to_string(const json::Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json::write(value);
}

ScorerResult exact_match(const ScorerInput& input, const ExactMatchConfig& config) {
  std::string out = output_text(input);
  std::string exp = expected_text(input);
  if (config.case_sensitive == false) {
    out = utf8::to_lower(out);
    exp = utf8::to_lower(exp);
  }
  return out == exp ? ScorerResult::pass("match") : ScorerResult::fail("mismatch");
}

ScorerResult contains(const ScorerInput& input, const ContainsConfig& config) {
  std::string out = output_text(input);
  std::string pattern = config.pattern;
  if (config.case_sensitive == false) {
    out = utf8::to_lower(out);
    pattern = utf8::to_lower(pattern);
  }
  return out.find(pattern) != std::string::npos ? ScorerResult::pass("found")
                                                 : ScorerResult::fail("not_found");
}

ScorerResult regex_match(const ScorerInput& input, const RegexConfig& config) {
  RE2::Options options;
  options.set_log_errors(false);  // the error is reported in the result
  const auto re = RegexCache::shared().get(config.pattern, options);
  if (!re->ok()) return ScorerResult::fail("error", fmt::format("Invalid regex: {}", re->error()));
  return RE2::PartialMatch(output_text(input), *re) ? ScorerResult::pass("match")
                                                    : ScorerResult::fail("no_match");
}

ScorerResult json_schema(const ScorerInput& input, const JsonSchemaConfig& config) {
  return json_schema(input, compile_json_schema(config.schema));
}

// Outputs up to this size are read with a reader each thread keeps.
constexpr std::size_t kKeptReaderBytes = std::size_t{1} << 20;

namespace {

// How both scorers that read JSON read an output's text: as the JSON grammar
// has it, so that they agree on what is JSON. A name given twice in one
// object is JSON (the last member counts, as a reader that builds a map takes
// it); a number beyond a double's range is JSON (compared by its text like any
// other); nesting is bounded by kOutputDepth, which every reader and walk over
// the output keeps well within a thread's stack (about 256 bytes a level).
constexpr std::size_t kOutputDepth = 1024;
const json::ReadOptions kOutputReader{
    .max_depth = kOutputDepth, .last_wins = true, .wide_numbers = true, .drop_replaced = true};

ScorerResult schema_verdict(const SchemaHandle& schema, json::Node instance) {
  auto errors = check_json_schema(schema, instance);
  if (!errors) {
    return ScorerResult::fail("config_error", fmt::format("invalid schema: {}", errors.error()));
  }
  if (errors->empty()) return ScorerResult::pass("valid");
  ScorerResult r = ScorerResult::fail("invalid", errors->front());
  json::Value list = json::Value::array();
  for (auto& e : *errors) list.push_back(std::move(e));
  r.metadata = json::Value::object({{"errors", std::move(list)}});
  return r;
}

// Readers each thread keeps for outputs up to kKeptReaderBytes, so a call
// allocates no tokens; a thread keeps no big buffers.
struct KeptReader {
  json::Document doc;
  std::string storage;
  void trim() {
    if (storage.capacity() > kKeptReaderBytes || doc.kept_bytes() > 4 * kKeptReaderBytes) {
      doc = json::Document();
      storage = std::string();
    }
  }
};

KeptReader& kept_reader() {
  thread_local KeptReader kept;
  return kept;
}

ScorerResult schema_verdict_of_text(const SchemaHandle& schema, std::string_view text, KeptReader& kept) {
  json::Document large;
  json::Document& doc = text.size() > kKeptReaderBytes ? large : kept.doc;
  if (auto read = doc.read(text, kOutputReader); !read) {
    return ScorerResult::fail("parse_error", fmt::format("output is not valid JSON: {}", read.error().message()));
  }
  return schema_verdict(schema, doc.root());
}

}  // namespace

ScorerResult json_valid(const ScorerInput& input) {
  if (!input.output.is_string()) return ScorerResult::pass("valid");
  const std::string& text = input.output.get_ref<const std::string&>();
  KeptReader& kept = kept_reader();
  struct Trim {
    KeptReader& kept;
    ~Trim() { kept.trim(); }
  } trim{kept};
  json::Document large;
  json::Document& doc = text.size() > kKeptReaderBytes ? large : kept.doc;
  return doc.read(text, kOutputReader) ? ScorerResult::pass("valid") : ScorerResult::fail("invalid");
}

ScorerResult json_schema(const ScorerInput& input, const SchemaHandle& schema) {
  // The instance is a Document, which keeps every number's text, so integers
  // of any size and long decimals compare exactly. A free value is taken into
  // one as read() of its JSON text would (what json::Value kept of its
  // numbers), without writing the text.
  KeptReader& kept = kept_reader();
  struct Trim {
    KeptReader& kept;
    ~Trim() { kept.trim(); }
  } trim{kept};
  if (input.output.is_string()) {
    return schema_verdict_of_text(schema, input.output.get_ref<const std::string&>(), kept);
  }
  if (!kept.doc.assign(input.output, kept.storage, kOutputDepth)) {
    // Nested deeper than the reader takes: the reader names the fault.
    const std::string written = json::write(input.output);
    return schema_verdict_of_text(schema, written, kept);
  }
  return schema_verdict(schema, kept.doc.root());
}

ScorerResult json_schema(json::Node output, const SchemaHandle& schema) {
  if (!output.is_string()) return schema_verdict(schema, output);
  KeptReader& kept = kept_reader();
  struct Trim {
    KeptReader& kept;
    ~Trim() { kept.trim(); }
  } trim{kept};
  if (!output.has_escapes()) return schema_verdict_of_text(schema, output.raw(), kept);
  const std::string text = output.str();
  return schema_verdict_of_text(schema, text, kept);
}

std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

ScorerResult levenshtein(const ScorerInput& input, const LevenshteinConfig& config) {
  const std::u32string out = utf8::to_u32(output_text(input));
  const std::u32string exp = utf8::to_u32(expected_text(input));
  const std::size_t distance = levenshtein_distance(out, exp);
  const std::size_t longest = std::max(out.size(), exp.size());
  const double similarity =
      longest == 0 ? 1.0 : 1.0 - static_cast<double>(distance) / static_cast<double>(longest);
  ScorerResult r;
  r.score = similarity;
  r.passed = similarity >= config.threshold.value_or(0.0);
  r.explanation = fmt::format("Similarity: {}%, Distance: {}", numfmt::fixed(similarity * 100.0, 2),
                              distance);
  return r;
}

ScorerResult numeric_range(const ScorerInput& input, const NumericRangeConfig& config) {
  if (!config.min && !config.max) {
    return ScorerResult::fail("config_error",
                              "numeric_range requires at least one of `min` or `max`");
  }
  std::optional<double> value;
  if (input.output.is_number()) {
    value = input.output.get<double>();
  } else if (input.output.is_string()) {
    value = numfmt::parse_decimal(utf8::trim(input.output.get_ref<const std::string&>()));
  }
  if (!value) {
    return ScorerResult::fail("parse_error",
                              fmt::format("output is not numeric: {}", json::write(input.output)));
  }
  const bool inclusive = config.inclusive.value_or(true);
  const double v = *value;
  bool in_range = !std::isnan(v);
  if (config.min) in_range = in_range && (inclusive ? v >= *config.min : v > *config.min);
  if (config.max) in_range = in_range && (inclusive ? v <= *config.max : v < *config.max);
  ScorerResult r = in_range ? ScorerResult::pass("in_range") : ScorerResult::fail("out_of_range");
  r.explanation = fmt::format("value={}, min={}, max={}, inclusive={}", display_value(v),
                              debug_bound(config.min), debug_bound(config.max), inclusive);
  return r;
}

}  // namespace kavro::eval::deterministic
