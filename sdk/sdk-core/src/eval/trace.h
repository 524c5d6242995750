// Trace assertions judge how a run behaved (tokens, model calls, event order,
// memoised steps, failures, duration) from its list of TraceEvent, and
// trace_score folds their verdicts into one ScorerResult. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "eval/types.h"

namespace kavro::eval::trace {

struct AssertionResult {
  std::string label;
  std::string explanation;
  bool passed = false;
};

class TraceAssertion {
 public:
  struct MaxTokens {
    uint64_t max;
  };
  struct MaxLmCalls {
    uint32_t max;
  };
  struct EventSequence {
    std::vector<std::string> events;
  };
  struct StepMemoized {
    std::string step_name;
  };
  struct NoErrors {};
  struct DurationUnder {
    uint64_t max_ms;
  };
  struct EventCount {
    std::string event_type;
    uint32_t min;
  };
  // Made by no constructor of the system; always fails, since it can only be
  // evaluated outside.
  struct Custom {
    std::string name;
    std::string description;
  };
  using Kind = std::variant<MaxTokens, MaxLmCalls, EventSequence, StepMemoized, NoErrors,
                            DurationUnder, EventCount, Custom>;

  // Implicit from any kind, so a list of assertions reads as a list of kinds.
  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  TraceAssertion(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  const Kind& kind() const { return kind_; }
  AssertionResult check(const std::vector<TraceEvent>& events) const;

 private:
  Kind kind_;
};

ScorerResult trace_score(const ScorerInput& input, const std::vector<TraceAssertion>& assertions);

}  // namespace kavro::eval::trace
