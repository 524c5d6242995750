// The strict decoder of what the coordinator sends. protobuf's own parser is
// lenient where this protocol is not: it files a known field that arrives with
// the wrong wire type among the unknown fields instead of failing. So before
// the bytes reach the parser, the wire format is walked against the generated
// descriptors, and a whole envelope is refused when anything in it is
// malformed. A refused envelope is never partly delivered.
//
// Refused: a known field with the wrong wire type (repeated numbers may come
// packed or not), field number 0, an invalid wire type, a varint over ten
// bytes, a record or group that runs past its end, a proto3 string field that
// is not UTF-8, and a message nested more than 100 levels below the envelope
// (a map entry counts as one level, as it does in protobuf's parser).
// Accepted and skipped: fields of numbers the message does not define.
#pragma once

#include <string_view>

#include "api/v1/coordinator.pb.h"
#include "error.h"

namespace google::protobuf {
class Descriptor;
}

namespace kavro::client {

// Deepest nesting below the envelope that decoding accepts.
inline constexpr int kMaxNestingDepth = 100;

// Walks `bytes` as an encoding of `type`. On failure the error is
// SdkError::InvalidMessage naming the field, innermost first, e.g.
// "wrong wire type 2 for field 2 (RuntimeMessage.message_type)".
Status check_wire_format(std::string_view bytes, const google::protobuf::Descriptor& type);

// Decodes one complete gRPC message body from the coordinator.
Result<api::v1::RuntimeMessage> decode_runtime_message(std::string_view bytes);

}  // namespace kavro::client
