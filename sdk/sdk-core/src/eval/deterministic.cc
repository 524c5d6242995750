// The deterministic scorers (deterministic.h) and the text and number
// helpers they share (decimal parsing, display forms).
#include "eval/deterministic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "eval/json_schema_check.h"
#include "eval/regex_cache.h"
#include "util/numfmt.h"
#include "util/utf8.h"

namespace kavro::eval::deterministic {
namespace {

std::string output_text(const ScorerInput& in, const ExactTexts& exact) {
  return exact.output ? *exact.output : value_to_string(in.output);
}

std::string expected_text(const ScorerInput& in, const ExactTexts& exact) {
  if (exact.expected) return *exact.expected;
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

std::optional<std::string> exact_text(json::Node v) {
  if (v.is_string() || v.is_null()) return std::nullopt;
  return json::write_sorted(v);
}

ScorerResult exact_match(const ScorerInput& input, const ExactMatchConfig& config, const ExactTexts& exact) {
  std::string out = output_text(input, exact);
  std::string exp = expected_text(input, exact);
  if (config.case_sensitive == false) {
    out = utf8::to_lower(out);
    exp = utf8::to_lower(exp);
  }
  return out == exp ? ScorerResult::pass("match") : ScorerResult::fail("mismatch");
}

ScorerResult contains(const ScorerInput& input, const ContainsConfig& config, const ExactTexts& exact) {
  std::string out = output_text(input, exact);
  std::string pattern = config.pattern;
  if (config.case_sensitive == false) {
    out = utf8::to_lower(out);
    pattern = utf8::to_lower(pattern);
  }
  return out.find(pattern) != std::string::npos ? ScorerResult::pass("found")
                                                 : ScorerResult::fail("not_found");
}

ScorerResult regex_match(const ScorerInput& input, const RegexConfig& config, const ExactTexts& exact) {
  RE2::Options options;
  options.set_log_errors(false);  // the error is reported in the result
  const auto re = RegexCache::shared().get(config.pattern, options);
  if (!re->ok()) return ScorerResult::fail("error", fmt::format("Invalid regex: {}", re->error()));
  return RE2::PartialMatch(output_text(input, exact), *re) ? ScorerResult::pass("match")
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
// other); a \u escape of an unpaired surrogate is JSON (the grammar allows
// any four hex digits; it reads as U+FFFD, as UTF-8 cannot hold it); nesting
// is bounded by kOutputDepth, which every reader and walk over the output
// keeps well within a thread's stack (about 256 bytes a level).
constexpr std::size_t kOutputDepth = 1024;
const json::ReadOptions kOutputReader{.max_depth = kOutputDepth,
                                      .last_wins = true,
                                      .wide_numbers = true,
                                      .lone_surrogates = true,
                                      .drop_replaced = true};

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

namespace {

// Where each character of the pattern (the shorter text) stands, as 64-row
// blocks: per character, the blocks it occurs in (ascending) and its rows
// there as a bit mask. Memory follows the pattern's length, whatever its
// alphabet.
class PatternBits {
 public:
  explicit PatternBits(std::u32string_view pattern) : blocks_((pattern.size() + 63) / 64) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      auto& at = rows_[pattern[i]];
      const auto block = static_cast<uint32_t>(i / 64);
      if (at.empty() || at.back().first != block) at.emplace_back(block, 0);
      at.back().second |= uint64_t{1} << (i % 64);
    }
  }
  std::size_t blocks() const { return blocks_; }
  // The rows of `c` per block; empty when the pattern lacks it.
  const std::vector<std::pair<uint32_t, uint64_t>>& of(char32_t c) const {
    auto it = rows_.find(c);
    return it == rows_.end() ? none_ : it->second;
  }

 private:
  std::size_t blocks_;
  std::unordered_map<char32_t, std::vector<std::pair<uint32_t, uint64_t>>> rows_;
  std::vector<std::pair<uint32_t, uint64_t>> none_;
};

// One 64-row block of the distance table advanced by one column (Myers'
// bit-vector algorithm, in Hyyro's form for blocks): `pv`/`mv` hold the
// block's vertical deltas (+1/-1), `eq` the rows equal to the column's
// character, `h_in` the horizontal delta entering the block's top row. The
// horizontal delta leaving row `last` (the block's bottom row in the table)
// is returned.
int advance_block(uint64_t& pv, uint64_t& mv, uint64_t eq, int h_in, unsigned last) {
  const uint64_t xv = eq | mv;
  if (h_in < 0) eq |= 1;
  const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
  uint64_t ph = mv | ~(xh | pv);
  uint64_t mh = pv & xh;
  const uint64_t bottom = uint64_t{1} << last;
  const int h_out = (ph & bottom) ? 1 : (mh & bottom) ? -1 : 0;
  ph <<= 1;
  mh <<= 1;
  if (h_in < 0) {
    mh |= 1;
  } else if (h_in > 0) {
    ph |= 1;
  }
  pv = mh | ~(xv | ph);
  mv = ph & xv;
  return h_out;
}

}  // namespace

std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b) {
  // The shorter text is the pattern (rows), the longer one is read column by
  // column: each column costs one step per 64 rows.
  std::u32string_view pattern = a.size() <= b.size() ? a : b;
  std::u32string_view text = a.size() <= b.size() ? b : a;
  if (pattern.empty()) return text.size();
  const PatternBits bits(pattern);
  const std::size_t blocks = bits.blocks();
  std::vector<uint64_t> pv(blocks, ~uint64_t{0}), mv(blocks, 0);
  const auto last_row = static_cast<unsigned>((pattern.size() - 1) % 64);
  std::size_t distance = pattern.size();  // the bottom row's cell, column by column
  for (char32_t c : text) {
    const auto& rows = bits.of(c);
    std::size_t next = 0;
    int h = 1;  // the top row (the empty pattern) grows by one per column
    for (std::size_t k = 0; k < blocks; ++k) {
      uint64_t eq = 0;
      if (next < rows.size() && rows[next].first == k) eq = rows[next++].second;
      h = advance_block(pv[k], mv[k], eq, h, k + 1 == blocks ? last_row : 63);
    }
    if (h > 0) {
      ++distance;
    } else if (h < 0) {
      --distance;
    }
  }
  return distance;
}

ScorerResult levenshtein(const ScorerInput& input, const LevenshteinConfig& config, const ExactTexts& exact) {
  const std::u32string out = utf8::to_u32(output_text(input, exact));
  const std::u32string exp = utf8::to_u32(expected_text(input, exact));
  if (levenshtein_work(out.size(), exp.size()) > kLevenshteinMaxWork) {
    return ScorerResult::fail(
        "input_error", fmt::format("levenshtein: the texts are too long to compare ({} and {} characters; the "
                                   "shorter one's length in 64-character blocks times the longer one's may be at "
                                   "most {})",
                                   out.size(), exp.size(), kLevenshteinMaxWork));
  }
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

std::size_t levenshtein_work(std::size_t a, std::size_t b) {
  const std::size_t shorter = std::min(a, b), longer = std::max(a, b);
  return (shorter + 63) / 64 * longer;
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
