// libFuzzer target: whatever bytes arrive from the coordinator, decoding either
// yields a message or an InvalidMessage error; it never crashes, hangs or reads
// out of bounds. A message that decodes must also survive a re-encode and a
// second decode unchanged. "Unchanged" is compared on deterministic encodings:
// plain ones write map entries in hash order, which differs between two
// instances, and comparing as messages would call a NaN unequal to itself.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/wire_check.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "decode_runtime_message: %s\n", what);
  std::abort();
}

std::string deterministic(const google::protobuf::MessageLite& msg) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  if (!msg.SerializeToCodedStream(&coded)) broken("message does not encode");
  coded.Trim();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto msg = kavro::client::decode_runtime_message(bytes);
  if (!msg) {
    if (msg.error().kind() != kavro::SdkError::Kind::InvalidMessage) broken("refusal is not InvalidMessage");
    return 0;
  }
  std::string again = msg->SerializeAsString();
  auto twice = kavro::client::decode_runtime_message(again);
  if (!twice) broken("re-encoded message refused");
  if (deterministic(*msg) != deterministic(*twice)) broken("re-encoded message decodes differently");
  return 0;
}
