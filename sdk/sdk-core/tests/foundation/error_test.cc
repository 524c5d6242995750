/*
 * Pins down which SDK errors may be retried, how they print, and how the KAVRO_TRY macros pass
 * them up. The first two are tables of errors made by the SdkError factories and checked row by
 * row. For the macros, small functions build on number, which fails on negative input and counts
 * its calls in an int owned by the test. That count shows whether a later expression still ran
 * after a failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "error.h"

namespace kavro {
namespace {

struct RetryCase {
  const char* name;
  SdkError error;
  bool retryable;
};

TEST(SdkErrorTest, RetryPredicate) {
  // For some kinds the answer depends on the code as well: a connection error is retryable with 1
  // or 2, but not with 0 or 9. Rows beside an accepted code rule out a range test: sandbox 15 and
  // 17 are refused around 16, and 501 is refused between 500 and 502.
  const RetryCase cases[] = {
      {"transport", SdkError::GrpcTransport("refused"), true},
      {"status", SdkError::GrpcStatus(14, "unavailable"), true},
      {"timeout", SdkError::Timeout("slow", "lm_request"), true},
      {"service call", SdkError::ServiceCall("x", "y"), true},
      {"unavailable", SdkError::ServiceUnavailable("x", "memory"), true},
      {"connection 0", SdkError::Connection("x", 0), false},
      {"connection 1", SdkError::Connection("x", 1), true},
      {"connection 2", SdkError::Connection("x", 2), true},
      {"connection 9", SdkError::Connection("x", 9), false},
      {"state 11", SdkError::StateManagement("x", 11), true},
      {"state 13", SdkError::StateManagement("x", 13), false},
      {"sandbox 16", SdkError::Sandbox("x", "execute", 16), true},
      {"sandbox 6", SdkError::Sandbox("x", "execute", 6), false},
      {"sandbox 15", SdkError::Sandbox("x", "execute", 15), false},
      {"sandbox 17", SdkError::Sandbox("x", "execute", 17), false},
      {"lm 408", SdkError::LmApi("openai", "x", 408), true},
      {"lm 429", SdkError::LmApi("openai", "x", 429), true},
      {"lm 500", SdkError::LmApi("openai", "x", 500), true},
      {"lm 502", SdkError::LmApi("openai", "x", 502), true},
      {"lm 503", SdkError::LmApi("openai", "x", 503), true},
      {"lm 504", SdkError::LmApi("openai", "x", 504), true},
      {"lm 529", SdkError::LmApi("openai", "x", 529), true},
      {"lm 501", SdkError::LmApi("openai", "x", 501), false},
      {"lm 505", SdkError::LmApi("openai", "x", 505), false},
      {"lm 409", SdkError::LmApi("openai", "x", 409), false},
      {"serialization", SdkError::Serialization("x"), false},
      {"config", SdkError::InvalidConfiguration("x", "auth"), false},
      {"argument", SdkError::InvalidArgument("x", "field"), false},
      {"internal", SdkError::Internal("x"), false},
      {"other", SdkError::Other("x"), false},
      {"registration", SdkError::Registration("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.name;
}

TEST(SdkErrorTest, DisplayTexts) {
  // The text is a prefix for the kind, then the message. Other arguments, such as a source, a
  // detail or the gRPC code, stay out, with two exceptions: LmApi shows its status and Sandbox its
  // operation.
  const std::pair<SdkError, const char*> cases[] = {
      {SdkError::GrpcTransport("t"), "gRPC transport error: t"},
      {SdkError::GrpcStatus(2, "s"), "gRPC status error: s"},
      {SdkError::Serialization("j"), "Serialization error: j"},
      {SdkError::Other("o"), "Other error: o"},
      {SdkError::Connection("c", 1, "src"), "Connection error: c"},
      {SdkError::Registration("r"), "Worker registration failed: r"},
      {SdkError::InvalidConfiguration("bad", "auth"), "Invalid configuration: bad"},
      {SdkError::FunctionInvocation("f", "d"), "Function invocation error: f"},
      {SdkError::StateManagement("m", 11), "State management error: m"},
      {SdkError::Timeout("t", "op"), "Timeout error: t"},
      {SdkError::InvalidMessage("m", "d"), "Invalid message: m"},
      {SdkError::ExecutionSuspended("e", "d"), "Execution suspended: e"},
      {SdkError::Replay("r"), "Replay error: r"},
      {SdkError::ServiceCall("s", "d"), "Service call error: s"},
      {SdkError::Telemetry("t"), "Telemetry error: t"},
      {SdkError::Internal("i"), "Internal error: i"},
      {SdkError::ServiceUnavailable("u", "memory"), "Service unavailable: u"},
      {SdkError::InvalidArgument("a", "f"), "Invalid argument: a"},
      {SdkError::LmApi("openai", "overloaded", 503, "req_1"), "LM API error (503): overloaded"},
      {SdkError::Sandbox("boom", "execute", 15), "Sandbox error (execute): boom"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// KAVRO_TRY: the first failure is returned unchanged and stops the function
// (the later expressions never run); values land in declarations and members.
struct Pair {
  int a = 0;
  std::string b;
};

Result<int> number(int v, int& calls) {
  // Counted before the check, so a failing call counts too.
  ++calls;
  if (v < 0) return fail(SdkError::Other("negative " + std::to_string(v)));
  return v;
}

Result<Pair> build(int a, int b, int& calls) {
  Pair p;
  // Assigns to a member that already exists. A failure returns here, and the half-filled p is
  // dropped.
  KAVRO_TRY(p.a, number(a, calls));
  // second must land in this function's own scope, because the next line reads it; an expansion
  // wrapped in its own block would not compile here.
  KAVRO_TRY(auto second, number(b, calls));
  p.b = std::to_string(second);
  return p;
}

// Turns a Result<int> into a Status: the value is dropped and the error handed on, so the message
// still names the number that failed.
Status non_negative(int v, int& calls) {
  if (auto n = number(v, calls); !n) return fail(n.error());
  return {};
}

// Succeeds only when v is 10 or more, since v and v - 10 must both be non-negative. 20 tests 20
// and 10; 5 passes the first step and fails the second as -5.
Status check(int v, int& calls) {
  KAVRO_TRY_VOID(non_negative(v, calls));
  KAVRO_TRY_VOID(non_negative(v - 10, calls));
  return {};
}

// The error type is a plain string, not SdkError, so plus_one shows the macro also works with
// other std::expected types.
std::expected<int, std::string> text_error(bool ok) {
  if (!ok) return std::unexpected(std::string("no"));
  return 1;
}

std::expected<int, std::string> plus_one(bool ok) {
  // With true, v is 1 and the result 2; with false, "no" is returned and the addition never runs.
  KAVRO_TRY(int v, text_error(ok));
  return v + 1;
}

TEST(TryMacroTest, ReturnsTheFirstErrorAndSkipsTheRest) {
  int calls = 0;
  auto ok = build(1, 2, calls);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->a, 1);
  EXPECT_EQ(ok->b, "2");
  EXPECT_EQ(calls, 2);

  // number only adds to the counter, so without this reset the two calls above would be counted
  // again.
  calls = 0;
  // Both arguments would fail, so the message tells which was tried first.
  auto first = build(-1, -2, calls);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "negative -1");
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_EQ(build(1, -2, calls).error().message(), "negative -2");

  calls = 0;
  EXPECT_TRUE(check(20, calls).has_value());
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_EQ(check(5, calls).error().message(), "negative -5");
  calls = 0;
  // Had the second step run, it would have failed on -13; the message with -3 and the count of 1
  // show that it did not.
  EXPECT_EQ(check(-3, calls).error().message(), "negative -3");
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(plus_one(true), 2);
  EXPECT_EQ(plus_one(false).error(), "no");
}

}  // namespace
}  // namespace kavro
