// ScorerResult's constructors and its JSON form (types.h).
#include "eval/types.h"

#include <cmath>
#include <utility>

namespace kavro::eval {

// Builds verdicts at the two ends of the scale, 1.0 and 0.0, and writes any verdict as JSON with
// every key present.
ScorerResult ScorerResult::pass(std::string label) {
  ScorerResult r;
  r.score = 1.0;
  r.passed = true;
  r.label = std::move(label);
  return r;
}

ScorerResult ScorerResult::fail(std::string label, std::optional<std::string> explanation) {
  ScorerResult r;
  r.score = 0.0;
  r.passed = false;
  r.label = std::move(label);
  r.explanation = std::move(explanation);
  return r;
}

json::Record ScorerResult::to_json() const {
  json::Record out = json::Record::object();
  // JSON has no way to write NaN or infinity.
  out["score"] = std::isfinite(score) ? json::Record(score) : json::Record(nullptr);
  // The test asks whether a verdict is set, not what it is: a set false is written as false, not
  // null.
  out["passed"] = passed ? json::Record(*passed) : json::Record(nullptr);
  out["label"] = label ? json::Record(*label) : json::Record(nullptr);
  out["explanation"] = explanation ? json::Record(*explanation) : json::Record(nullptr);
  out["metadata"] = metadata ? json::Record(*metadata) : json::Record(nullptr);
  return out;
}

}  // namespace kavro::eval
