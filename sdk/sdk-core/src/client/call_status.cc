// gRPC status texts and the statuses the clients make themselves (a channel
// not ready, a call without a response); see call_status.h.
#include "client/call_status.h"

#include <fmt/format.h>

namespace kavro::client {

// Turns gRPC statuses into log text and makes the statuses for calls that ended without a usable
// one from the peer. The made statuses are ordinary grpc::Status values, so status_text prints
// them like any other, taking the code's name from the table here.
std::string status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Status codes can arrive as numbers outside the enum; 42 prints as "Code(42)".
    default: return fmt::format("Code({})", static_cast<int>(code));
  }
}

std::string status_text(const grpc::Status& status) {
  std::string out = fmt::format("status: {}, message: \"{}\"", status_code_name(status.error_code()),
                                status.error_message());
  // Details may be binary, so only their size is printed: 12 bytes add ", details: 12 bytes".
  if (!status.error_details().empty()) out += fmt::format(", details: {} bytes", status.error_details().size());
  return out;
}

grpc::Status not_ready_status(const std::string& channel_error) {
  // The code is UNKNOWN, not UNAVAILABLE, so code that decides by status code sees this case as
  // "Unknown".
  return grpc::Status(grpc::StatusCode::UNKNOWN, fmt::format("Service was not ready: {}", channel_error));
}

grpc::Status missing_response_status() {
  // An OK status would carry no sign that the response is absent, so the call is turned into a
  // failure.
  return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
}

}  // namespace kavro::client
