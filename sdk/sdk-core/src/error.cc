// SdkError's constructors, display texts and retry classification (error.h).
#include "error.h"

#include <fmt/format.h>

namespace kavro {

// Builds errors of each kind and derives their display text and retry verdict from the stored
// fields. Every factory goes through the private constructor, which sets kind and main text, and
// then fills whatever extra fields its kind uses. Those fields are shared: detail_ and code_ mean
// different things for different kinds, so they can be read only together with kind_. The text and
// the verdict are both computed on demand by a switch over the kind.
SdkError SdkError::GrpcTransport(std::string transport_error) {
  return SdkError(Kind::GrpcTransport, std::move(transport_error));
}

SdkError SdkError::GrpcStatus(int code, std::string message, std::string details) {
  SdkError e(Kind::GrpcStatus, std::move(message));
  e.code_ = code;
  // An empty string is stored as no detail at all. Equality compares the optional too, so an error
  // with an empty detail would differ from one without.
  if (!details.empty()) e.detail_ = std::move(details);
  return e;
}

SdkError SdkError::Serialization(std::string json_error) {
  return SdkError(Kind::Serialization, std::move(json_error));
}

SdkError SdkError::Other(std::string text) { return SdkError(Kind::Other, std::move(text)); }

SdkError SdkError::Connection(std::string message, uint8_t code, std::optional<std::string> source) {
  SdkError e(Kind::Connection, std::move(message));
  // This code decides whether the error is retryable: is_retryable() accepts 1 and 2, so the
  // default of 0 means no retry.
  e.code_ = code;
  e.detail_ = std::move(source);
  return e;
}

SdkError SdkError::Registration(std::string message) {
  return SdkError(Kind::Registration, std::move(message));
}

SdkError SdkError::InvalidConfiguration(std::string message, std::optional<std::string> key) {
  SdkError e(Kind::InvalidConfiguration, std::move(message));
  e.detail_ = std::move(key);
  return e;
}

SdkError SdkError::FunctionInvocation(std::string message, std::optional<std::string> detail) {
  SdkError e(Kind::FunctionInvocation, std::move(message));
  e.detail_ = std::move(detail);
  return e;
}

SdkError SdkError::StateManagement(std::string message, uint8_t code) {
  SdkError e(Kind::StateManagement, std::move(message));
  // Only code 11 makes this kind retryable; the default of 0 does not.
  e.code_ = code;
  return e;
}

SdkError SdkError::Timeout(std::string message, std::string operation) {
  SdkError e(Kind::Timeout, std::move(message));
  // The operation is a plain string, so the detail is present here even when it is empty.
  e.detail_ = std::move(operation);
  return e;
}

SdkError SdkError::InvalidMessage(std::string message, std::optional<std::string> detail) {
  SdkError e(Kind::InvalidMessage, std::move(message));
  e.detail_ = std::move(detail);
  return e;
}

SdkError SdkError::ExecutionSuspended(std::string message, std::string detail) {
  SdkError e(Kind::ExecutionSuspended, std::move(message));
  e.detail_ = std::move(detail);
  return e;
}

SdkError SdkError::Replay(std::string message, std::optional<std::string> detail) {
  SdkError e(Kind::Replay, std::move(message));
  e.detail_ = std::move(detail);
  return e;
}

SdkError SdkError::ServiceCall(std::string message, std::string detail) {
  SdkError e(Kind::ServiceCall, std::move(message));
  e.detail_ = std::move(detail);
  return e;
}

SdkError SdkError::Telemetry(std::string message) { return SdkError(Kind::Telemetry, std::move(message)); }

SdkError SdkError::Internal(std::string message) { return SdkError(Kind::Internal, std::move(message)); }

SdkError SdkError::ServiceUnavailable(std::string message, std::optional<std::string> service) {
  SdkError e(Kind::ServiceUnavailable, std::move(message));
  e.detail_ = std::move(service);
  return e;
}

SdkError SdkError::InvalidArgument(std::string message, std::optional<std::string> field) {
  SdkError e(Kind::InvalidArgument, std::move(message));
  e.detail_ = std::move(field);
  return e;
}

SdkError SdkError::LmApi(std::string provider, std::string message, uint16_t status,
                         std::optional<std::string> request_id) {
  SdkError e(Kind::LmApi, std::move(message));
  // The provider has a field of its own, so detail_ stays absent for this kind.
  e.provider_ = std::move(provider);
  // Kept apart from code_, which stays 0 here. is_retryable() and the display text both read
  // status_.
  e.status_ = status;
  e.request_id_ = std::move(request_id);
  return e;
}

SdkError SdkError::Sandbox(std::string message, std::string operation, uint8_t code) {
  SdkError e(Kind::Sandbox, std::move(message));
  // The display text shows the operation in parentheses, so it is part of what the user sees,
  // unlike the code.
  e.detail_ = std::move(operation);
  e.code_ = code;
  return e;
}

std::string SdkError::to_string() const {
  // There is no default case, so a compiler with switch warnings on can point out a kind that
  // lacks a text. The return after the switch covers a value outside the enum.
  switch (kind_) {
    case Kind::GrpcTransport: return fmt::format("gRPC transport error: {}", message_);
    // Neither the status code nor the details appear in the text; callers that need them read
    // code() and detail().
    case Kind::GrpcStatus: return fmt::format("gRPC status error: {}", message_);
    case Kind::Serialization: return fmt::format("Serialization error: {}", message_);
    case Kind::Other: return fmt::format("Other error: {}", message_);
    case Kind::Connection: return fmt::format("Connection error: {}", message_);
    case Kind::Registration: return fmt::format("Worker registration failed: {}", message_);
    case Kind::InvalidConfiguration: return fmt::format("Invalid configuration: {}", message_);
    case Kind::FunctionInvocation: return fmt::format("Function invocation error: {}", message_);
    case Kind::StateManagement: return fmt::format("State management error: {}", message_);
    case Kind::Timeout: return fmt::format("Timeout error: {}", message_);
    case Kind::InvalidMessage: return fmt::format("Invalid message: {}", message_);
    case Kind::ExecutionSuspended: return fmt::format("Execution suspended: {}", message_);
    case Kind::Replay: return fmt::format("Replay error: {}", message_);
    case Kind::ServiceCall: return fmt::format("Service call error: {}", message_);
    case Kind::Telemetry: return fmt::format("Telemetry error: {}", message_);
    case Kind::Internal: return fmt::format("Internal error: {}", message_);
    case Kind::ServiceUnavailable: return fmt::format("Service unavailable: {}", message_);
    case Kind::InvalidArgument: return fmt::format("Invalid argument: {}", message_);
    // Shows the status but not the provider: status 429 with message "slow down" gives "LM API
    // error (429): slow down".
    case Kind::LmApi: return fmt::format("LM API error ({}): {}", status_, message_);
    // An operation "create" with message "no space" gives "Sandbox error (create): no space". The
    // fallback to an empty string avoids reading an absent optional.
    case Kind::Sandbox: return fmt::format("Sandbox error ({}): {}", detail_.value_or(""), message_);
  }
  return message_;
}

// Judges by kind first, and by a stored number only for the kinds whose failures are mixed. The
// message text plays no part, so rewording an error cannot change its verdict.
bool SdkError::is_retryable() const {
  switch (kind_) {
    case Kind::GrpcTransport:
    // Retryable whatever gRPC code is stored; code_ is not consulted for this kind.
    case Kind::GrpcStatus:
    case Kind::Timeout:
    case Kind::ServiceCall:
    case Kind::ServiceUnavailable:
      return true;
    case Kind::Connection: return code_ == 1 || code_ == 2;
    case Kind::StateManagement: return code_ == 11;
    case Kind::Sandbox: return code_ == 16;
    case Kind::LmApi:
      // HTTP statuses worth another attempt, such as 429 (too many requests) and 503 (service
      // unavailable). Others, such as 400 or 401, give false, as does a status of 0. Both branches
      // return, so control cannot fall through to the outer default.
      switch (status_) {
        case 408: case 429: case 500: case 502: case 503: case 504: case 529: return true;
        default: return false;
      }
    // A kind not named above is final, so a newly added kind is not retried until it gets a case
    // here.
    default: return false;
  }
}

}  // namespace kavro
