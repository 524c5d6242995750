// How a platform call ends when it does not deliver a response: a gRPC status.
// The clients keep statuses as grpc::Status until they decide what to make of
// them (retry, log, SdkError), and print them with status_text.
#pragma once

#include <expected>
#include <string>

#include <grpcpp/support/status.h>

namespace kavro::client {

inline constexpr const char* kLogTarget = "kavro_sdk_core::client";

// A call's response, or the status it ended with.
template <class T>
using CallResult = std::expected<T, grpc::Status>;

// "Unavailable", "DeadlineExceeded", ... ("Code(n)" for numbers outside the table).
std::string status_code_name(grpc::StatusCode code);

// One-line text of a status: `status: Unavailable, message: "..."`, with the
// details appended when there are any.
std::string status_text(const grpc::Status& status);

// The status of a call that could not be sent because the channel is not usable.
grpc::Status not_ready_status(const std::string& channel_error);

// The status of a unary call that ended OK without a response message.
grpc::Status missing_response_status();

}  // namespace kavro::client
