// The strict decoder refuses a whole envelope when any part of it is
// malformed, and names where it went wrong.
#include "client/wire_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/v1/coordinator.pb.h"
#include "api/v1/engine.pb.h"
#include "client/proto_bytes.h"

namespace kavro::client {
namespace {

using ::testing::HasSubstr;
using testing::unhex;

// `bytes` is hex text that unhex turns into the encoded message, so a row can be read as protobuf
// keys and values; `what` only labels a failed check.
struct Refusal {
  const char* what;
  const char* bytes;
  const char* reason;  // a part of the error text
};

TEST(WireCheck, RefusesMalformedEnvelopes) {
  // A key is the field number times 8 plus the wire type: hex 12 is 18, so field 2 with wire type
  // 2, which the varint field message_type must not have. In "32 04 0a 05 61 62" the outer record
  // of field 6 has its 4 bytes in full, but field 1 inside it claims 5 bytes and finds 2, so
  // lengths have to be checked inside nested records as well as at the top.
  const Refusal cases[] = {
      {"message_type as a length-delimited record", "12 00",
       "wrong wire type 2 for field 2 (RuntimeMessage.message_type)"},
      {"worker_id as a varint", "08 01", "wrong wire type 0 for field 1 (RuntimeMessage.worker_id)"},
      {"metadata map as a varint", "18 01", "RuntimeMessage.metadata"},
      {"payload case as a varint", "30 01", "wrong wire type 0 for field 6 (RuntimeMessage.message_data)"},
      {"field number 0", "00 00", "field number 0"},
      {"field number 0 after a valid field", "0a 01 77 02 00", "field number 0"},
      {"record longer than the buffer", "0a 05 61", "truncated record"},
      {"length running past a nested record", "32 04 0a 05 61 62", "truncated record"},
      {"truncated varint", "10 ff", "truncated varint"},
      {"truncated key", "ff", "truncated field key"},
      {"eleven-byte varint", "10 ff ff ff ff ff ff ff ff ff ff 01", "truncated varint"},
      {"wire type 7 in an unknown field", "7f", "invalid wire type 7"},
      {"wire type 7 in a known field", "0f", "wrong wire type 7 for field 1"},
      {"wire type 6 in an unknown field", "7e", "invalid wire type 6"},
      {"end of group without a start", "7c", "unmatched end of group"},
      {"unterminated unknown group", "7b 08 01", "truncated group"},
      {"truncated fixed32", "7d 01 02", "truncated fixed32"},
      {"invalid UTF-8 in worker_id", "0a 01 ff", "invalid UTF-8 in field 1 (RuntimeMessage.worker_id)"},
      {"invalid UTF-8 in a map key", "1a 03 0a 01 ff", "inside RuntimeMessage.metadata"},
      {"wrong wire type inside a dispatch", "32 02 08 01",
       "wrong wire type 0 for field 1 (DispatchComponentRequest.invocation_id) inside "
       "RuntimeMessage.message_data"},
      {"double sent as varint inside a component", "2a 04 0a 02 60 01",
       "field 12 (ComponentInfo.backoff_multiplier) inside GetServiceComponents.components inside "
       "RuntimeMessage.message_data"},
      {"invalid UTF-8 in a response's request_id", "42 03 0a 01 ff",
       "invalid UTF-8 in field 1 (RuntimeServiceResponse.request_id) inside RuntimeMessage.message_data"},
      {"wrong wire type inside a result", "42 04 22 02 10 02",
       "field 2 (EntityStateLoadResult.state_json) inside RuntimeServiceResponse.result inside "
       "RuntimeMessage.message_data"},
      {"timestamp seconds as a record", "42 06 52 04 1a 02 0a 00",
       "field 1 (Timestamp.seconds) inside TaskSpawnResult.enqueued_at"},
  };
  for (const auto& c : cases) {
    auto msg = decode_runtime_message(unhex(c.bytes));
    // Stops the test at the first row that is wrongly accepted, because the checks below read
    // error(), which needs a refused result.
    ASSERT_FALSE(msg.has_value()) << c.what;
    EXPECT_EQ(msg.error().kind(), SdkError::Kind::InvalidMessage) << c.what;
    EXPECT_THAT(msg.error().to_string(), HasSubstr("Invalid message: Failed to decode RuntimeMessage: "))
        << c.what;
    // The row's own reason names the innermost field first and then each enclosing one after
    // "inside", so a nested row also checks the path out to the envelope.
    EXPECT_THAT(msg.error().to_string(), HasSubstr(c.reason)) << c.what;
  }
}

TEST(WireCheck, AcceptsWellFormedEnvelopes) {
  // The keys 78, 79, 7d, 7b and 7c are all field 15, with wire types 0, 1, 5, 3 and 4, so one row
  // takes an unknown field through five wire types. The key f8 01 is 248, field 31 as a varint.
  // Nine varint bytes carry 63 bits and the tenth the last one, which fills 64 bits; an eleventh
  // byte is refused in the table above.
  const struct {
    const char* what;
    const char* bytes;
  } cases[] = {
      {"empty envelope", ""},
      {"unknown varint, fixed64, fixed32 and group fields", "78 05 79 01 02 03 04 05 06 07 08 7d 01 02 03 04 7b 08 01 7c"},
      {"unknown field inside a dispatch", "32 03 f8 01 01"},
      {"maximal ten-byte varint", "10 ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    auto msg = decode_runtime_message(unhex(c.bytes));
    // The streamed text is evaluated only when the check fails, so error() is not read on an
    // accepted message.
    EXPECT_TRUE(msg.has_value()) << c.what << ": " << msg.error().to_string();
  }
}

TEST(WireCheck, PackedRepeatedNumbers) {
  // Field 1 of this type is a repeated number and field 2 a single one, so one descriptor serves
  // both the packed and the scalar checks.
  const auto& type = *api::v1::AppendBatchResponse::descriptor();
  // The record's two bytes are the elements 1 and 2. With ff in second place, the byte announces a
  // continuation that the record does not hold, so the last element is cut off.
  EXPECT_TRUE(check_wire_format(unhex("0a 02 01 02"), type).has_value());
  auto truncated = check_wire_format(unhex("0a 02 01 ff"), type);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_THAT(truncated.error().to_string(), HasSubstr("truncated packed element of field 1"));
  // A packed record is only allowed for repeated numbers.
  auto scalar = check_wire_format(unhex("12 01 05"), type);
  ASSERT_FALSE(scalar.has_value());
  EXPECT_THAT(scalar.error().to_string(), HasSubstr("AppendBatchResponse.written_count"));
}

// GetServiceComponents lies one level below the envelope, its ComponentInfo
// two, the input schema three; each `items` adds a level.
api::v1::RuntimeMessage nested_to(int level) {
  api::v1::RuntimeMessage m;
  auto* schema = m.mutable_get_components()->add_components()->mutable_input_schema();
  // Level 3 is reached before the loop: nested_to(8) adds five `items`, and an argument below 3
  // gives the same message as 3.
  for (int l = 3; l < level; ++l) schema = schema->mutable_items();
  schema->set_type("leaf");
  return m;
}

TEST(WireCheck, NestingLimitBelowTheEnvelope) {
  auto at_limit = decode_runtime_message(nested_to(kMaxNestingDepth).SerializeAsString());
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
  // Points into at_limit's own message, which therefore has to stay alive during the walk.
  const auto* s = &at_limit->get_components().components(0).input_schema();
  int levels = 3;
  // has_items has to be asked before each step, because items() on an unset field returns an empty
  // default message, not null, and the walk would never end.
  while (s->has_items()) {
    s = &s->items();
    ++levels;
  }
  EXPECT_EQ(levels, kMaxNestingDepth);
  EXPECT_EQ(s->type(), "leaf");

  // The expected text spells out 100 levels and does not follow kMaxNestingDepth, so a change of
  // the constant has to reach this string too.
  auto too_deep = decode_runtime_message(nested_to(kMaxNestingDepth + 1).SerializeAsString());
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_THAT(too_deep.error().to_string(), HasSubstr("nesting deeper than 100 levels"));
}

TEST(WireCheck, RoundTripsAFullDispatch) {
  api::v1::RuntimeMessage m;
  m.set_worker_id("worker-1");
  m.set_message_type(api::v1::RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION);
  (*m.mutable_metadata())["k"] = "v";
  auto* d = m.mutable_dispatch_component();
  d->set_invocation_id("run-1:step");
  d->set_component_type(10);
  // The explicit length keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty. The byte ff is not valid UTF-8, so input_data must not be
  // checked as text.
  d->set_input_data(std::string("\x00\xff", 2));
  d->set_journal_position(-5);
  (*d->mutable_metadata())["traceparent"] = "00-abc";
  auto* cp = d->add_step_checkpoints();
  cp->set_name("n");
  cp->set_attempt(2);
  cp->set_result("r");
  d->set_is_streaming(true);
  d->set_lease_id("lease");
  d->mutable_retry_policy()->set_max_attempts(3);

  auto back = decode_runtime_message(m.SerializeAsString());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Comparing encodings covers all fields at once. Each map holds a single entry, so protobuf's
  // unspecified map order cannot make the two differ.
  EXPECT_EQ(back->SerializeAsString(), m.SerializeAsString());
}

// What the fuzz target checks, over every truncation and a set of byte
// substitutions of valid envelopes: decoding never crashes, refuses only with
// InvalidMessage, and what it accepts survives a re-encode unchanged.
TEST(WireCheck, MutatedEnvelopesAreRefusedOrStable) {
  api::v1::RuntimeMessage dispatch;
  auto* d = dispatch.mutable_dispatch_component();
  d->set_invocation_id("run-1");
  d->set_flow_step(-1);
  (*d->mutable_metadata())["k"] = "v";
  d->add_step_checkpoints()->set_result("r");
  api::v1::RuntimeMessage components = nested_to(8);
  components.mutable_get_components()->mutable_components(0)->set_backoff_multiplier(2.5);
  api::v1::RuntimeMessage answer;
  answer.mutable_runtime_service_response()->mutable_message_list()->add_messages("m");
  answer.mutable_runtime_service_response()->set_request_id("r");

  int accepted = 0, refused = 0;
  // An ASSERT in this lambda leaves the lambda and not the test, so the loops go on with the next
  // mutation after a failure.
  auto check = [&](const std::string& bytes) {
    auto msg = decode_runtime_message(bytes);
    if (!msg) {
      ASSERT_EQ(msg.error().kind(), SdkError::Kind::InvalidMessage);
      ++refused;
      return;
    }
    ++accepted;
    std::string again = msg->SerializeAsString();
    // The second decode is compared with the first re-encoding and not with the input, since a
    // mutated input may be valid without being in the form the serializer writes.
    auto twice = decode_runtime_message(again);
    ASSERT_TRUE(twice.has_value()) << testing::hex(bytes);
    ASSERT_EQ(twice->SerializeAsString(), again) << testing::hex(bytes);
  };
  for (const auto* m : {&dispatch, &components, &answer}) {
    std::string base = m->SerializeAsString();
    // Runs from the empty prefix, which is a valid empty envelope, up to and including the
    // unmodified message.
    for (size_t n = 0; n <= base.size(); ++n) check(base.substr(0, n));
    for (size_t i = 0; i < base.size(); ++i) {
      // 80 and ff have the varint continuation bit set and swallow the byte after them, 7f is the
      // largest one-byte varint, and 00 in place of a key gives field number 0.
      for (unsigned char v : {0x00, 0x01, 0x07, 0x7f, 0x80, 0xff}) {
        std::string mutated = base;
        mutated[i] = static_cast<char>(v);
        check(mutated);
      }
    }
  }
  // Both counters must move, or the checks above would have covered just one of the two outcomes.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kavro::client
