/*
 * Pins down how worker binding data is translated between protobuf messages, plain structs and
 * text, with most cases aimed at values that are empty, unknown or malformed. Dispatch requests
 * are turned into ExecuteRequest and ExecuteResponse back into dispatch responses, while component
 * declarations pass through the schema and retry-setting rules on their way to protobuf. The
 * recurring question is whether an empty or unreadable value becomes absent, stays present but
 * empty, or falls back to a default. The tests share no state and need no order.
 */
#include "worker_binding/types.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kavro::worker_binding {
namespace {

// Unknown numbers become "function", yet unknown names become 0, so a round trip through both can
// change a value: 42 gives "function", not 42. Name lookup is case-sensitive.
TEST(ComponentTypes, NamesAndNumbersAreNotSymmetricForUnknowns) {
  EXPECT_EQ(component_type_name(0), "unspecified");
  EXPECT_EQ(component_type_name(10), "scorer");
  for (int32_t n : {11, 42, -1}) EXPECT_EQ(component_type_name(n), "function") << n;
  EXPECT_EQ(component_type_number("workflow"), 5);
  for (const char* t : {"Workflow", "WORKFLOW", "unspecified", ""}) EXPECT_EQ(component_type_number(t), 0) << t;
}

TEST(RequestFromDispatch, EmptyTextsBecomeAbsentAndLeaseStaysBehind) {
  api::v1::DispatchComponentRequest r;
  r.set_invocation_id("run-1");
  r.set_component_type(99);
  r.set_flow_step(0);
  r.set_lease_id("lease-7");
  (*r.mutable_metadata())["k"] = "v";
  auto* c = r.add_step_checkpoints();
  c->set_name("s");
  c->set_attempt(2);
  ExecuteRequest out = request_from_dispatch(r);
  EXPECT_EQ(out.invocation_id, "run-1");
  EXPECT_EQ(out.component_type, "function");
  // Text fields never set on the message read as empty strings, and each of these must turn into
  // an absent optional.
  EXPECT_FALSE(out.object_id || out.method_name || out.flow_instance_id || out.session_id || out.user_id);
  // Step 0 was set explicitly but still counts as absent; the step 3 set further down survives.
  EXPECT_FALSE(out.flow_step);
  EXPECT_EQ(out.state_snapshot, "");
  EXPECT_EQ(out.metadata.at("k"), "v");
  ASSERT_EQ(out.step_checkpoints.size(), 1u);
  EXPECT_FALSE(out.step_checkpoints[0].key);
  EXPECT_FALSE(out.step_checkpoints[0].updated_at);
  EXPECT_EQ(out.step_checkpoints[0].attempt, 2);
  r.set_flow_step(3);
  EXPECT_EQ(request_from_dispatch(r).flow_step, 3);
}

TEST(ResponseToDispatch, ResultCases) {
  // On failure both the output and the state update are dropped, so no result case is set even
  // though the response holds both.
  ExecuteResponse failed{.invocation_id = "a", .success = false, .output_data = "out"};
  failed.state_update = StateUpdate{"s", {}, "B"};
  auto f = response_to_dispatch(failed);
  EXPECT_EQ(f.result_case(), api::v1::DispatchComponentResponse::RESULT_NOT_SET);
  EXPECT_EQ(f.error_message(), "");
  EXPECT_EQ(f.lease_id(), "");
  EXPECT_EQ(f.source_timestamp_ns(), 0);

  ExecuteResponse empty{.invocation_id = "b", .success = true};
  auto e = response_to_dispatch(empty);
  EXPECT_EQ(e.result_case(), api::v1::DispatchComponentResponse::kOutputData);
  // An explicitly present empty output is written on the wire.
  EXPECT_NE(e.SerializeAsString().find(std::string("\x1a\x00", 2)), std::string::npos);

  ExecuteResponse with_state{.invocation_id = "c", .success = true, .output_data = "A"};
  // The two outputs differ on purpose: when a state update is present it becomes the result, and
  // its own output "B" is sent instead of "A".
  with_state.state_update = StateUpdate{"new", {StateTransition{"set", "k", "", "v", 5}}, "B"};
  auto s = response_to_dispatch(with_state);
  ASSERT_EQ(s.result_case(), api::v1::DispatchComponentResponse::kStateUpdate);
  EXPECT_EQ(s.state_update().output_data(), "B");
  ASSERT_EQ(s.state_update().transitions_size(), 1);
  EXPECT_EQ(s.state_update().transitions(0).timestamp(), 5);
}

TEST(Schema, ReadsTheSubsetAndSkipsTheRest) {
  // Entries of the wrong kind are skipped one by one without failing the schema: a list as type
  // reads as empty, required keeps "x" and "y", enum keeps only "p", and property "b" is dropped
  // because it is not an object.
  auto s = schema_from_text(R"({"type":["a","b"],"required":["x",1,"y"],"enum":["p",2,true],
      "properties":{"o":{"type":"string"},"b":true},"items":{"properties":{"n":{"type":"number"}}},"title":"t"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type(), "");
  ASSERT_EQ(s->required_size(), 2);
  EXPECT_EQ(s->required(1), "y");
  ASSERT_EQ(s->enum_values_size(), 1);
  EXPECT_EQ(s->properties_size(), 1);
  EXPECT_EQ(s->properties().at("o").type(), "string");
  ASSERT_TRUE(s->has_items());
  EXPECT_EQ(s->items().properties().at("n").type(), "number");
  for (const char* bad : {"{", "{} {}", "[1]", "3"}) EXPECT_FALSE(schema_from_text(bad)) << bad;
  // A list under items is ignored while the schema itself still parses, unlike the inputs above,
  // which are refused whole.
  EXPECT_FALSE(schema_from_text(R"({"items":[{"type":"a"}]})")->has_items());
}

TEST(RetrySettings, IntegerAndFloatGrammar) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  // The whole text must be an integer that fits 32 bits. 2147483648 is one too large and gives
  // nothing instead of being clamped, while the lowest value is still accepted.
  for (auto c : {Case{"3", 3}, Case{"+3", 3}, Case{"-1", -1}, Case{" 3", {}}, Case{"3.0", {}}, Case{"x", {}},
                 Case{"2147483648", {}}, Case{"-2147483648", INT32_MIN}, Case{"", {}}, Case{"+", {}}}) {
    EXPECT_EQ(parse_config_i32(c.text), c.want) << c.text;
  }
  EXPECT_EQ(parse_config_f64("2.5"), 2.5);
  EXPECT_EQ(parse_config_f64("1e1"), 10.0);
  EXPECT_EQ(parse_config_f64(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*parse_config_f64("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_config_f64("NaN")));
  for (const char* bad : {"word", "", "1e", "e1", " 1", "0x10", "."}) EXPECT_FALSE(parse_config_f64(bad)) << bad;
}

TEST(ComponentInfo, ConversionFillsRetryFieldsAndKeepsConfig) {
  ComponentDecl d{.name = "greet", .component_type = "workflow"};
  // Covers a readable number, an empty text, a word and a number with a leading space. Only the
  // first two produce retry fields, but all four entries stay in the config map.
  d.config = {{"max_attempts", "3"}, {"backoff_type", ""}, {"backoff_multiplier", "word"},
              {"initial_interval_ms", " 5"}};
  d.definition = "";
  d.triggers.push_back(TriggerSpec{.trigger_id = "t", .batch_window_ms = 9});
  auto c = component_info_to_proto(d);
  EXPECT_EQ(c.component_type(), 5);
  EXPECT_EQ(c.max_attempts(), 3);
  EXPECT_FALSE(c.has_initial_interval_ms());
  EXPECT_TRUE(c.has_backoff_type());
  EXPECT_FALSE(c.has_backoff_multiplier());
  // An empty definition was given, so it is present; the input schema was never given, so it is
  // absent.
  EXPECT_TRUE(c.has_definition());
  EXPECT_FALSE(c.has_input_schema());
  EXPECT_EQ(c.config().size(), 4u);
  ASSERT_EQ(c.triggers_size(), 1);
  EXPECT_EQ(c.triggers(0).batch_window_ms(), 9);
}

}  // namespace
}  // namespace kavro::worker_binding
