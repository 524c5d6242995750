/*
 * Checks the trace assertions one by one, then the score built from several of them. The helpers
 * build event lists in memory; an assertion's check reads such a list and gives a label, an
 * explanation and a pass flag, which are compared as exact text. trace_score folds the results for
 * one ScorerInput into a single score, label and explanation.
 */
#include "eval/trace.h"

#include <gtest/gtest.h>

namespace kavro::eval::trace {
namespace {

using A = TraceAssertion;

// The defaults give time 0, an empty JSON object and no name at all, so a case spells out only
// what it depends on.
TraceEvent ev(std::string type, int64_t ts = 0, json::Value data = json::Value::object(),
              std::optional<std::string> name = std::nullopt) {
  TraceEvent e;
  e.event_type = std::move(type);
  e.timestamp_ns = ts;
  e.data = std::move(data);
  e.name = std::move(name);
  return e;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value J(std::string_view text) { return *json::parse(text); }

TEST(TraceAssertion, Checks) {
  const std::vector<TraceEvent> empty;
  // Only the first event adds tokens: 40.0 is a float, -5 is negative, [1] is no object and the
  // last event has another type. The total is 60, yet the call count is 4, since a completed call
  // counts whatever its data holds.
  const std::vector<TraceEvent> lm = {
      ev("lm.call.completed", 0, J(R"({"total_tokens":60})")),
      ev("lm.call.completed", 0, J(R"({"total_tokens":40.0})")),
      ev("lm.call.completed", 0, J(R"({"total_tokens":-5})")),
      ev("lm.call.completed", 0, J(R"([1])")),
      ev("other", 0, J(R"({"total_tokens":1000})")),
  };
  // Sequences match in order, with gaps allowed, and an event is used once: A,A takes the first
  // and third, while B,B finds a single B and fails.
  const std::vector<TraceEvent> aba = {ev("A"), ev("B"), ev("A")};
  // The later time comes first, so a plain last minus first would be negative. The span is
  // 2,999,999 - 1,000,000 = 1,999,999 ns, cut to 1 ms, which passes a limit of 1.
  const std::vector<TraceEvent> timed = {ev("x", 2'999'999), ev("y", 1'000'000)};
  // Step s carries the string "true", not the boolean, and the unnamed event must not stand in for
  // it.
  const std::vector<TraceEvent> steps = {
      ev("workflow.step.completed", 0, J(R"({"is_memoized":"true"})"), "s"),
      ev("workflow.step.completed", 0, J(R"({"is_memoized":true})"), "t"),
      ev("workflow.step.completed", 0, J(R"({"is_memoized":true})")),
  };
  // Three of these four count as errors; a test for the ending ".failed" alone would give 4.
  const std::vector<TraceEvent> failures = {ev("run.failed"), ev("lm.call.failed"), ev("Run.failed"),
                                            ev("function.failed")};

  struct Case {
    const char* name;
    TraceAssertion assertion;
    // Points at one of the vectors above, which must outlive the table; cases share a list without
    // copying it.
    const std::vector<TraceEvent>* events;
    AssertionResult want;
  };
  // Limits are inclusive: 60 tokens pass a maximum of 60 and fail 59. An empty list meets maximums
  // and minimums of 0, but not a minimum of 1.
  const Case cases[] = {
      {"no errors, empty", A::NoErrors{}, &empty, {"no_errors", "No error events found", true}},
      {"max tokens 0, empty", A::MaxTokens{0}, &empty, {"max_tokens(0)", "Token usage: 0 (max: 0)", true}},
      {"max calls 0, empty", A::MaxLmCalls{0}, &empty, {"max_lm_calls(0)", "LLM calls: 0 (max: 0)", true}},
      {"duration 0, empty", A::DurationUnder{0}, &empty, {"duration_under(0ms)", "Duration: 0ms (max: 0ms)", true}},
      {"count min 0", A::EventCount{"x", 0}, &empty, {"event_count(x, min=0)", "Event 'x' occurred 0 times (min: 0)", true}},
      {"count min 1", A::EventCount{"x", 1}, &empty, {"event_count(x, min=1)", "Event 'x' occurred 0 times (min: 1)", false}},
      {"memoized, empty", A::StepMemoized{"s"}, &empty, {"step_memoized(s)", "Step 's' was NOT memoized", false}},
      {"tokens count only unsigned ints", A::MaxTokens{60}, &lm, {"max_tokens(60)", "Token usage: 60 (max: 60)", true}},
      {"tokens over", A::MaxTokens{59}, &lm, {"max_tokens(59)", "Token usage: 60 (max: 59)", false}},
      {"lm calls", A::MaxLmCalls{3}, &lm, {"max_lm_calls(3)", "LLM calls: 4 (max: 3)", false}},
      {"sequence A,A", A::EventSequence{{"A", "A"}}, &aba, {"event_sequence", "All events found in expected order", true}},
      {"sequence B,B", A::EventSequence{{"B", "B"}}, &aba, {"event_sequence", "Missing event 'B' in sequence", false}},
      {"sequence B,A", A::EventSequence{{"B", "A"}}, &aba, {"event_sequence", "All events found in expected order", true}},
      {"sequence empty", A::EventSequence{{}}, &empty, {"event_sequence", "All events found in expected order", true}},
      {"duration truncates", A::DurationUnder{1}, &timed, {"duration_under(1ms)", "Duration: 1ms (max: 1ms)", true}},
      {"duration over", A::DurationUnder{0}, &timed, {"duration_under(0ms)", "Duration: 1ms (max: 0ms)", false}},
      {"memoized needs JSON true", A::StepMemoized{"s"}, &steps, {"step_memoized(s)", "Step 's' was NOT memoized", false}},
      {"memoized", A::StepMemoized{"t"}, &steps, {"step_memoized(t)", "Step 't' was memoized", true}},
      {"errors counted exactly", A::NoErrors{}, &failures, {"no_errors", "Found 3 error event(s)", false}},
      {"custom", A::Custom{"judge", "tone is polite"}, &empty,
       {"judge", "Custom assertion 'tone is polite' must be evaluated externally", false}},
  };
  for (const auto& c : cases) {
    const AssertionResult got = c.assertion.check(*c.events);
    EXPECT_EQ(got.label, c.want.label) << c.name;
    EXPECT_EQ(got.explanation, c.want.explanation) << c.name;
    EXPECT_EQ(got.passed, c.want.passed) << c.name;
  }
}

TEST(TraceAssertion, ExtremesDoNotWrap) {
  // The span is 2^64 - 1 ns, too large for int64_t but just within uint64_t. Divided by 1,000,000
  // and truncated, it gives the 18446744073709 ms expected below.
  const std::vector<TraceEvent> far = {ev("a", INT64_MIN), ev("b", INT64_MAX)};
  EXPECT_EQ(A(A::DurationUnder{UINT64_MAX}).check(far).explanation,
            "Duration: 18446744073709ms (max: 18446744073709551615ms)");
  // A wrapped 64-bit sum would be 1, which would pass the limit of 1000.
  const std::vector<TraceEvent> huge = {
      ev("lm.call.completed", 0, J(R"({"total_tokens":18446744073709551615})")),
      ev("lm.call.completed", 0, J(R"({"total_tokens":2})")),
  };
  EXPECT_FALSE(A(A::MaxTokens{1000}).check(huge).passed);
}

TEST(TraceScore, Folding) {
  // An unset trace is an error even with nothing to check, whereas the set but empty trace below
  // passes with 1.0.
  ScorerInput no_trace;
  auto r = trace_score(no_trace, {});
  EXPECT_EQ(r.label, "error");
  EXPECT_EQ(r.explanation, "No trace provided for glassbox scoring");
  EXPECT_EQ(r.passed, false);
  EXPECT_EQ(r.score, 0.0);

  ScorerInput traced;
  traced.trace = std::vector<TraceEvent>{};
  r = trace_score(traced, {});
  EXPECT_EQ(r.label, "pass");
  EXPECT_EQ(r.explanation, "No assertions to check");
  EXPECT_EQ(r.score, 1.0);

  traced.trace->push_back(ev("lm.call.completed", 0, J(R"({"total_tokens":150})")));
  // The score is the share of assertions that hold: 150 tokens break the limit of 100 and the
  // other two pass, so 2/3. One failure is enough for "fail", and only failures are listed.
  r = trace_score(traced, {A::NoErrors{}, A::MaxTokens{100}, A::MaxLmCalls{1}});
  EXPECT_DOUBLE_EQ(r.score, 2.0 / 3.0);
  EXPECT_EQ(r.passed, false);
  EXPECT_EQ(r.label, "fail");
  EXPECT_EQ(r.explanation, "Failed assertions:\n- max_tokens(100): Token usage: 150 (max: 100)");
  EXPECT_FALSE(r.metadata.has_value());

  r = trace_score(traced, {A::NoErrors{}, A::MaxLmCalls{1}});
  EXPECT_EQ(r.label, "pass");
  EXPECT_EQ(r.explanation, "All assertions passed");
  EXPECT_EQ(r.score, 1.0);

  // A custom assertion is not decided here and counts as failed, so 0 of 2 hold. Failures are
  // listed in the order the assertions were given.
  r = trace_score(traced, {A::MaxTokens{1}, A::Custom{"c", "d"}});
  EXPECT_EQ(r.score, 0.0);
  EXPECT_EQ(r.explanation,
            "Failed assertions:\n- max_tokens(1): Token usage: 150 (max: 1)\n"
            "- c: Custom assertion 'd' must be evaluated externally");
}

}  // namespace
}  // namespace kavro::eval::trace
