// Encodings that the platform relies on byte for byte: presence of optional
// fields at their default, oneof cases that are set but empty, negative int32
// as ten-byte varints, fields that are always written, and how repeated
// occurrences merge on decode.
#include <gtest/gtest.h>

#include <string>

#include "api/v1/component.pb.h"
#include "api/v1/coordinator.pb.h"
#include "api/v1/engine.pb.h"
#include "api/v1/runtime_registry.pb.h"
#include "api/v1/runtime_service.pb.h"
#include "client/proto_bytes.h"
#include "client/wire_check.h"

namespace kavro::client {
namespace {

using testing::hex;
using testing::unhex;

// Pins encodings in both directions: messages built with the generated setters go through encode()
// and are compared as hex text, while handwritten bytes go through unhex() into
// decode_runtime_message() or ParseFromString(). In the hex, a field starts with a tag equal to
// its number times 8 plus its wire type, so 10 is field 2 as a varint and 0a is field 1 with a
// length. Changing a field's number, type or presence in the schema therefore breaks these
// strings.
std::string encode(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

TEST(ProtoGolden, PresentButDefaultFieldsAreWritten) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* want;
  };
  api::v1::HealthCheck idle;
  idle.set_status(1);
  idle.set_message("Worker healthy");
  // The explicit zero has to appear as the trailing 28 00, which is field 5 with value 0; without
  // presence tracking it would be dropped.
  idle.set_active_invocations(0);

  api::v1::ComponentInfo empty_definition;
  empty_definition.set_definition("");
  api::v1::ComponentInfo zero_attempts;
  zero_attempts.set_max_attempts(0);
  // A double takes eight fixed bytes, so the zero becomes tag 61 (field 12) followed by eight 00
  // bytes.
  zero_attempts.set_backoff_multiplier(0.0);

  api::v1::PollJobsRequest empty_deployment;
  empty_deployment.set_deployment_id("");
  api::v1::PollJobsRequest no_deployment;
  // 300000 is written in groups of seven bits, lowest first: 96 + 39 * 128 + 18 * 16384, giving e0
  // a7 12 with the continuation bit set on the first two. No 2a tag may appear, since the
  // deployment id was never set.
  no_deployment.set_lease_duration_ms(300000);

  api::v1::ComponentSchema no_description;
  no_description.set_type("object");
  api::v1::ComponentSchema empty_description;
  empty_description.set_description("");

  const Case cases[] = {
      {"idle heartbeat", encode(idle), "10 01 22 0e 57 6f 72 6b 65 72 20 68 65 61 6c 74 68 79 28 00"},
      {"empty definition", encode(empty_definition), "3a 00"},
      {"no definition", encode(api::v1::ComponentInfo()), ""},
      {"zero retry settings", encode(zero_attempts), "40 00 61 00 00 00 00 00 00 00 00"},
      {"empty deployment id", encode(empty_deployment), "2a 00"},
      {"unset deployment id", encode(no_deployment), "30 e0 a7 12"},
      {"schema without description", encode(no_description), "0a 06 6f 62 6a 65 63 74"},
      {"schema with empty description", encode(empty_description), "2a 00"},
  };
  // The row's name is added to the failure message, and a mismatch does not stop the remaining
  // rows.
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.want) << c.what;
}

TEST(ProtoGolden, OneofCasesAndEmptyMessages) {
  api::v1::ToolGetRequest neither;
  api::v1::ToolGetRequest by_empty_id;
  by_empty_id.set_tool_id("");
  api::v1::ToolGetRequest by_empty_selector;
  // Calling the mutable accessor is enough to select the oneof case; nothing has to be set inside
  // it, and the result is a tag with length 0.
  by_empty_selector.mutable_name_version();

  api::v1::AgentRegisterRequest bare;
  api::v1::AgentRegisterRequest spare;
  spare.set_spare_3(true);

  api::v1::ServiceMessage heartbeat_only;
  heartbeat_only.mutable_health_check();

  api::v1::RuntimeServiceRequest no_operation;
  no_operation.set_request_id("r");
  no_operation.set_session_id("s");

  api::v1::DispatchComponentResponse failed;
  failed.set_invocation_id("i");
  // This field has no presence, so an explicit false leaves no bytes: the expected string goes
  // from field 1 straight to field 6.
  failed.set_success(false);
  failed.set_error_message("boom");

  EXPECT_EQ(hex(encode(neither)), "");
  EXPECT_EQ(hex(encode(by_empty_id)), "0a 00");
  EXPECT_EQ(hex(encode(by_empty_selector)), "12 00");
  EXPECT_EQ(hex(encode(bare)), "");
  EXPECT_EQ(hex(encode(spare)), "18 01");
  EXPECT_EQ(hex(encode(heartbeat_only)), "32 00");
  EXPECT_EQ(hex(encode(no_operation)), "0a 01 72 12 01 73");
  EXPECT_EQ(hex(encode(failed)), "0a 01 69 32 04 62 6f 6f 6d");
}

TEST(ProtoGolden, SignalWaitAlwaysCarriesSpareEight) {
  api::v1::SignalWaitRequest wait;
  wait.set_spare_8(true);
  EXPECT_EQ(hex(encode(wait)), "40 01");

  // Inside its envelope the operation follows request_id and session_id.
  api::v1::ServiceMessage envelope;
  auto* req = envelope.mutable_runtime_service_request();
  req->set_request_id("r");
  req->mutable_signal_wait()->set_spare_8(true);
  // Length 07 covers three bytes of request_id (0a 01 72) and four of the operation (3a 02 40 01).
  // The session id was not set and adds nothing.
  EXPECT_EQ(hex(encode(envelope)), "42 07 0a 01 72 3a 02 40 01");
}

TEST(ProtoGolden, NegativeInt32IsTenByteVarint) {
  api::v1::DispatchComponentResponse r;
  r.set_content_index(-1);
  // The value is sign-extended to 64 bits before encoding, and 64 bits in groups of seven need ten
  // bytes: nine ff and a final 01.
  EXPECT_EQ(hex(encode(r)), "48 ff ff ff ff ff ff ff ff ff 01");

  api::v1::DispatchComponentResponse back;
  ASSERT_TRUE(back.ParseFromString(encode(r)));
  EXPECT_EQ(back.content_index(), -1);

  // Field 2 is an enum here, and -1 must survive decoding as a number instead of being rejected or
  // reset to 0.
  auto msg = decode_runtime_message(unhex("10 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(msg.has_value()) << msg.error().to_string();
  EXPECT_EQ(static_cast<int>(msg->message_type()), -1);
}

TEST(ProtoGolden, FieldsAreWrittenInAscendingOrder) {
  api::v1::ServiceMessage m;
  // Set before worker_id on purpose: the output must follow field numbers (1, then 7), not the
  // order of the calls. Length 11 is 17 in decimal, two bytes of header plus the 15 characters of
  // the reason.
  m.mutable_worker_shutdown()->set_reason("Worker shutdown");
  m.set_worker_id("w");
  EXPECT_EQ(hex(encode(m)), "0a 01 77 3a 11 0a 0f 57 6f 72 6b 65 72 20 73 68 75 74 64 6f 77 6e");
}

// protobuf C++ writes a map entry's key and value even when they are empty;
// the platform reads either form, and an entry record of length 0 must
// decode to an empty key with an empty value.
TEST(ProtoGolden, EmptyMapEntry) {
  api::v1::ServiceMessage m;
  (*m.mutable_metadata())[""] = "";
  // The entry's length is 4: an empty key (0a 00) and an empty value (12 00).
  EXPECT_EQ(hex(encode(m)), "12 04 0a 00 12 00");

  auto msg = decode_runtime_message(unhex("1a 00"));
  ASSERT_TRUE(msg.has_value()) << msg.error().to_string();
  ASSERT_EQ(msg->metadata().size(), 1u);
  EXPECT_EQ(msg->metadata().at(""), "");
}

TEST(ProtoGolden, SchemaPropertyWithDefaultSchemaRoundTrips) {
  api::v1::ComponentSchema s;
  s.set_type("object");
  (*s.mutable_properties())["a"];
  api::v1::ComponentSchema back;
  ASSERT_TRUE(back.ParseFromString(encode(s)));
  // Asserted before at() is used, because at() on a missing key ends the test program instead of
  // failing one check.
  ASSERT_EQ(back.properties().count("a"), 1u);
  EXPECT_EQ(encode(back.properties().at("a")), "");

  // An entry holding only the key decodes to the default schema too.
  ASSERT_TRUE(back.ParseFromString(unhex("12 03 0a 01 62")));
  // ParseFromString clears the message first, so "b" comes from the new bytes alone. The entry 12
  // 03 0a 01 62 has a key but no field 2 for its value.
  ASSERT_EQ(back.properties().count("b"), 1u);
  EXPECT_FALSE(back.properties().at("b").has_items());
}

TEST(ProtoGolden, RepeatedOneofCasesMergeOrReplace) {
  // Case 6 then case 9: only the cancel request remains.
  auto replaced = decode_runtime_message(unhex("32 03 0a 01 61 4a 03 0a 01 62"));
  // Tag 32 is field 6 with id "a" and tag 4a is field 9 with id "b"; both belong to one oneof, so
  // the later one clears the earlier.
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  ASSERT_TRUE(replaced->has_cancel_execution());
  EXPECT_EQ(replaced->cancel_execution().invocation_id(), "b");

  // Case 6 twice: one request, later scalars win, repeated fields accumulate.
  api::v1::RuntimeMessage first;
  first.mutable_dispatch_component()->set_invocation_id("a");
  first.mutable_dispatch_component()->set_component_name("c");
  first.mutable_dispatch_component()->add_step_checkpoints()->set_name("s1");
  api::v1::RuntimeMessage second;
  second.mutable_dispatch_component()->set_invocation_id("b");
  second.mutable_dispatch_component()->add_step_checkpoints()->set_name("s2");
  // Joining two encodings is the same as merging the messages, which puts the dispatch case on the
  // wire twice.
  auto merged = decode_runtime_message(encode(first) + encode(second));
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  const auto& d = merged->dispatch_component();
  EXPECT_EQ(d.invocation_id(), "b");
  // The second message never wrote a component name, so the first one's "c" stays.
  EXPECT_EQ(d.component_name(), "c");
  ASSERT_EQ(d.step_checkpoints_size(), 2);
  EXPECT_EQ(d.step_checkpoints(0).name(), "s1");
  EXPECT_EQ(d.step_checkpoints(1).name(), "s2");

  // The same holds for runtime-service results.
  api::v1::RuntimeMessage a;
  auto* ra = a.mutable_runtime_service_response();
  ra->mutable_message_list()->add_messages("m1");
  ra->mutable_message_list()->set_has_more(true);
  api::v1::RuntimeMessage b;
  b.mutable_runtime_service_response()->mutable_message_list()->add_messages("m2");
  auto list = decode_runtime_message(encode(a) + encode(b));
  ASSERT_TRUE(list.has_value());
  const auto& ml = list->runtime_service_response().message_list();
  ASSERT_EQ(ml.messages_size(), 2);
  EXPECT_EQ(ml.messages(1), "m2");
  // The second list did not write has_more, so the value from the first is kept.
  EXPECT_TRUE(ml.has_more());

  api::v1::RuntimeMessage c;
  c.mutable_runtime_service_response()->mutable_session_create()->set_session_id("x");
  // The outer response is merged, but the inner result now has a different case, so session_create
  // replaces message_list entirely.
  auto last = decode_runtime_message(encode(a) + encode(c));
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->runtime_service_response().has_session_create());
  EXPECT_FALSE(last->runtime_service_response().has_message_list());
}

TEST(ProtoGolden, TolerantDecoding) {
  // Unknown field numbers are skipped, at the envelope and inside a result.
  auto unknown = decode_runtime_message(unhex("0a 01 77 7a 02 68 69 42 04 d2 01 01 00"));
  // Two fields are unknown here: 7a is field 15 holding "hi", and d2 01 is a two-byte tag, 210 =
  // 26 * 8 + 2, so field 26 inside the response. The response contains nothing else yet must count
  // as present.
  ASSERT_TRUE(unknown.has_value()) << unknown.error().to_string();
  EXPECT_EQ(unknown->worker_id(), "w");
  EXPECT_TRUE(unknown->has_runtime_service_response());

  // An empty RunFail result case is still a present case.
  auto run_fail = decode_runtime_message(unhex("42 04 10 01 3a 00"));
  ASSERT_TRUE(run_fail.has_value());
  // Inside the four-byte response, 10 01 is success and 3a 00 is field 7 with length 0.
  EXPECT_TRUE(run_fail->runtime_service_response().success());
  EXPECT_TRUE(run_fail->runtime_service_response().has_run_fail());

  // bytes fields take any octets.
  auto raw = decode_runtime_message(unhex("42 06 22 04 12 02 ff fe"));
  ASSERT_TRUE(raw.has_value()) << raw.error().to_string();
  // The octets ff fe are not valid UTF-8, so a UTF-8 check like the one for string fields would
  // refuse them.
  EXPECT_EQ(raw->runtime_service_response().entity_state_load().state_json(), "\xff\xfe");

  // An absent timestamp stays absent rather than becoming the epoch.
  api::v1::ToolDefinitionData def;
  ASSERT_TRUE(def.ParseFromString(unhex("0a 01 74")));
  EXPECT_FALSE(def.has_created_at());

  // Repeated numbers arrive packed or one at a time.
  api::v1::AppendBatchResponse packed, unpacked;
  std::string packed_bytes = unhex("0a 03 01 02 03 10 03");
  std::string unpacked_bytes = unhex("08 01 08 02 08 03 10 03");
  // The wire check must accept both forms as well: 0a 03 holds three numbers under one length,
  // while 08 repeats its tag before each number.
  ASSERT_TRUE(check_wire_format(packed_bytes, *packed.GetDescriptor()).has_value());
  ASSERT_TRUE(check_wire_format(unpacked_bytes, *unpacked.GetDescriptor()).has_value());
  ASSERT_TRUE(packed.ParseFromString(packed_bytes));
  ASSERT_TRUE(unpacked.ParseFromString(unpacked_bytes));
  // Equal output shows that both inputs gave the same message, whichever form arrived.
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
  EXPECT_EQ(packed.offsets_size(), 3);
}

}  // namespace
}  // namespace kavro::client
