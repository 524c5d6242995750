// Conversions between gRPC byte buffers and encoded messages. The platform
// calls go through gRPC's generic stub so that every received message is
// decoded by our strict decoder rather than by gRPC's lenient one.
#pragma once

#include <string>

#include <grpcpp/support/byte_buffer.h>

namespace kavro::client {

grpc::ByteBuffer to_byte_buffer(const std::string& bytes);
std::string from_byte_buffer(const grpc::ByteBuffer& buffer);

template <class Msg>
grpc::ByteBuffer encode_message(const Msg& msg) {
  std::string bytes;
  msg.SerializeToString(&bytes);
  return to_byte_buffer(bytes);
}

}  // namespace kavro::client
