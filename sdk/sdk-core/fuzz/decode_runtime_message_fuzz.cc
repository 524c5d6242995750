// libFuzzer target: whatever bytes arrive from the coordinator, decoding either
// yields a message or an InvalidMessage error; it never crashes, hangs or reads
// out of bounds. A message that decodes must also survive a re-encode and a
// second decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/wire_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto msg = kavro::client::decode_runtime_message(bytes);
  if (!msg) {
    if (msg.error().kind() != kavro::SdkError::Kind::InvalidMessage) std::abort();
    return 0;
  }
  std::string again = msg->SerializeAsString();
  auto twice = kavro::client::decode_runtime_message(again);
  if (!twice || twice->SerializeAsString() != again) std::abort();
  return 0;
}
