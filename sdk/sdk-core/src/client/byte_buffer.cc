// Copies between gRPC byte buffers and message bytes (byte_buffer.h).
#include "client/byte_buffer.h"

#include <vector>

#include <grpcpp/support/slice.h>

namespace kavro::client {

// Wraps encoded bytes in a single-slice gRPC buffer and joins a received buffer's slices back into
// one string.
grpc::ByteBuffer to_byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string from_byte_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // An invalid buffer or a failed dump gives an empty string, just as an empty message does.
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace kavro::client
