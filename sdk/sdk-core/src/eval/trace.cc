// Trace assertions over a run's events and their fold into one score
// (trace.h).
#include "eval/trace.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kavro::eval::trace {
namespace {

// TraceAssertion::check judges one assertion by visiting its variant and reading the events
// without changing them; it returns a label, an explanation and a verdict. trace_score calls it
// for each assertion in turn, without stopping at a failure, and turns the verdicts into the
// fraction that passed. Event types are matched as exact strings. The position of events in the
// list matters only to the sequence assertion, while the duration goes by timestamps.
constexpr std::string_view kLmCallCompleted = "lm.call.completed";
constexpr std::string_view kStepCompleted = "workflow.step.completed";
// Only these types count for NoErrors; a failure event of another type passes unnoticed until it
// is added here and the array size raised.
constexpr std::array<std::string_view, 5> kErrorTypes = {
    "run.failed", "workflow.step.failed", "agent.failed", "lm.call.failed", "function.failed"};

// Joins the lambdas into one overload set, so std::visit picks the branch by the alternative's
// type and a Kind without a branch does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

uint32_t count_type(const std::vector<TraceEvent>& events, std::string_view type) {
  uint32_t n = 0;
  for (const auto& e : events) {
    if (e.event_type == type) ++n;
  }
  return n;
}

// Truncated toward zero, as the integer division of the difference in ns.
uint64_t duration_ms(const std::vector<TraceEvent>& events) {
  // On an empty range minmax_element returns end iterators, which the code below must not
  // dereference.
  if (events.empty()) return 0;
  // The events need not be in time order: the span runs from the smallest to the largest
  // timestamp, so a single event gives 0.
  auto [lo, hi] = std::minmax_element(
      events.begin(), events.end(),
      [](const TraceEvent& a, const TraceEvent& b) { return a.timestamp_ns < b.timestamp_ns; });
  // The span of two int64 values always fits uint64.
  const uint64_t span_ns = static_cast<uint64_t>(hi->timestamp_ns) -
                           static_cast<uint64_t>(lo->timestamp_ns);
  // For example, 1,999,999 ns becomes 1 ms and still passes a DurationUnder of 1.
  return span_ns / 1'000'000;
}

}  // namespace

AssertionResult TraceAssertion::check(const std::vector<TraceEvent>& events) const {
  return std::visit(
      Overloaded{
          [&](const MaxTokens& a) {
            uint64_t sum = 0;
            for (const auto& e : events) {
              // Events skipped here or below add nothing, so a trace that reports no usage has a
              // sum of 0 and passes.
              if (e.event_type != kLmCallCompleted || !e.data.is_object()) continue;
              auto it = e.data.find("total_tokens");
              // Only non-negative integers count: the reader stores those as unsigned.
              if (it == e.data.end() || !it->is_number_unsigned()) continue;
              // Saturate: a wrapped sum would turn a huge usage into a pass.
              const uint64_t v = it->get<uint64_t>();
              // The room left is compared before adding, so the addition cannot wrap: with sum at
              // UINT64_MAX - 5 and v at 10, 10 > 5 gives UINT64_MAX.
              sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v;
            }
            return AssertionResult{fmt::format("max_tokens({})", a.max),
                                   fmt::format("Token usage: {} (max: {})", sum, a.max),
                                   sum <= a.max};
          },
          [&](const MaxLmCalls& a) {
            const uint32_t n = count_type(events, kLmCallCompleted);
            return AssertionResult{fmt::format("max_lm_calls({})", a.max),
                                   fmt::format("LLM calls: {} (max: {})", n, a.max), n <= a.max};
          },
          [&](const EventSequence& a) {
            std::vector<std::string_view> types;
            types.reserve(events.size());
            for (const auto& e : events) types.push_back(e.event_type);
            // The search only moves forward, so other events may stand between the expected ones.
            // Expecting A, B passes on A, C, B; on B, A it fails, naming B as missing.
            auto cursor = types.begin();
            for (const auto& expected : a.events) {
              auto found = std::find(cursor, types.end(), expected);
              if (found == types.end()) {
                return AssertionResult{"event_sequence",
                                       fmt::format("Missing event '{}' in sequence", expected),
                                       false};
              }
              // Stepping past the match keeps one event from serving two entries: expecting A, A
              // needs two A events.
              cursor = found + 1;
            }
            return AssertionResult{"event_sequence", "All events found in expected order", true};
          },
          [&](const StepMemoized& a) {
            // One memoized completion is enough, even if the same step also completed without it.
            // An event with no name matches no step.
            const bool memoized = std::any_of(events.begin(), events.end(), [&](const auto& e) {
              if (e.event_type != kStepCompleted || e.name != a.step_name) return false;
              if (!e.data.is_object()) return false;
              auto it = e.data.find("is_memoized");
              return it != e.data.end() && it->is_boolean() && it->template get<bool>();
            });
            return AssertionResult{
                fmt::format("step_memoized({})", a.step_name),
                memoized ? fmt::format("Step '{}' was memoized", a.step_name)
                         : fmt::format("Step '{}' was NOT memoized", a.step_name),
                memoized};
          },
          [&](const NoErrors&) {
            uint32_t n = 0;
            for (const auto& e : events) {
              if (std::find(kErrorTypes.begin(), kErrorTypes.end(), e.event_type) !=
                  kErrorTypes.end()) {
                ++n;
              }
            }
            return AssertionResult{
                "no_errors",
                n == 0 ? std::string("No error events found")
                       : fmt::format("Found {} error event(s)", n),
                n == 0};
          },
          [&](const DurationUnder& a) {
            const uint64_t ms = duration_ms(events);
            return AssertionResult{fmt::format("duration_under({}ms)", a.max_ms),
                                   fmt::format("Duration: {}ms (max: {}ms)", ms, a.max_ms),
                                   ms <= a.max_ms};
          },
          [&](const EventCount& a) {
            // A min of 0 passes on any trace.
            const uint32_t n = count_type(events, a.event_type);
            return AssertionResult{
                fmt::format("event_count({}, min={})", a.event_type, a.min),
                fmt::format("Event '{}' occurred {} times (min: {})", a.event_type, n, a.min),
                n >= a.min};
          },
          [&](const Custom& a) {
            // The verdict is fixed, so one Custom in a list keeps trace_score from passing as a
            // whole.
            return AssertionResult{
                a.name, fmt::format("Custom assertion '{}' must be evaluated externally",
                                    a.description),
                false};
          },
      },
      kind_);
}

ScorerResult trace_score(const ScorerInput& input, const std::vector<TraceAssertion>& assertions) {
  // A missing trace fails, but a present and empty one is still judged by the assertions.
  if (!input.trace) {
    return ScorerResult::fail("error", "No trace provided for glassbox scoring");
  }
  // This return also keeps the score below from dividing by zero.
  if (assertions.empty()) {
    ScorerResult r = ScorerResult::pass("pass");
    r.explanation = "No assertions to check";
    return r;
  }
  std::vector<AssertionResult> results;
  results.reserve(assertions.size());
  for (const auto& a : assertions) results.push_back(a.check(*input.trace));

  std::size_t passed = 0;
  std::string failures = "Failed assertions:";
  for (const auto& r : results) {
    if (r.passed) {
      ++passed;
    } else {
      failures += fmt::format("\n- {}: {}", r.label, r.explanation);
    }
  }
  const bool all = passed == results.size();
  ScorerResult r;
  // The score gives partial credit but the verdict does not: 3 of 4 gives 0.75 with label "fail".
  r.score = static_cast<double>(passed) / static_cast<double>(results.size());
  r.passed = all;
  r.label = all ? "pass" : "fail";
  r.explanation = all ? std::string("All assertions passed") : std::move(failures);
  return r;
}

}  // namespace kavro::eval::trace
