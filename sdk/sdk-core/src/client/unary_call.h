// One unary platform call, awaited from the async runtime. The call goes out
// through gRPC's asynchronous API and completes on the client's completion
// queue thread (client/completion_queue.h), which resumes the awaiting task;
// no runtime thread waits. Abandoning the await cancels the call.
//
// The call sequence every platform client shares:
//   1. a channel that cannot take a call ends it with Unknown "Service was not ready: {}";
//   2. the request goes out with the channel's 30 s request time-out (or the
//      caller's deadline when it is earlier);
//   3. a non-OK status ends the call with that status;
//   4. an OK status without a response message ends it with Internal
//      "Missing response message."; a response that does not decode ends it
//      with Internal naming the message and the field.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/channel.h>

#include "client/call_status.h"
#include "client/wire_check.h"
#include "runtime/runtime.h"

namespace kavro::client {

using Deadline = std::chrono::system_clock::time_point;

// The raw form: request bytes in, response bytes out.
rt::Task<CallResult<std::string>> unary_call_bytes(std::shared_ptr<grpc::Channel> channel, std::string method,
                                                   std::string request, std::optional<Deadline> deadline);

// Strictly decodes a response body of type Resp.
template <class Resp>
CallResult<Resp> decode_response(const std::string& bytes) {
  if (auto ok = check_wire_format(bytes, *Resp::descriptor()); !ok) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, ok.error().message()));
  }
  Resp resp;
  if (!resp.ParseFromString(bytes)) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL,
                                        "Failed to decode " + Resp::descriptor()->name()));
  }
  return resp;
}

template <class Resp, class Req>
rt::Task<CallResult<Resp>> unary_call(std::shared_ptr<grpc::Channel> channel, std::string method, Req request,
                                      std::optional<Deadline> deadline = std::nullopt) {
  std::string bytes;
  request.SerializeToString(&bytes);
  auto raw = co_await unary_call_bytes(std::move(channel), std::move(method), std::move(bytes), deadline);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return decode_response<Resp>(*raw);
}

}  // namespace kavro::client
