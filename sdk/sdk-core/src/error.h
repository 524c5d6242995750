// SdkError: the one error type of the core. Every fallible operation returns
// Result<T> (std::expected<T, SdkError>). An error decides two things that
// callers rely on: its one-line text (what logs and Python exceptions show) and
// whether it is worth retrying.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kavro {

class SdkError {
 public:
  // The order is the kind number.
  enum class Kind : uint8_t {
    GrpcTransport = 0,
    GrpcStatus,
    Serialization,
    Other,
    Connection,
    Registration,
    InvalidConfiguration,
    FunctionInvocation,
    StateManagement,
    Timeout,
    InvalidMessage,
    ExecutionSuspended,
    Replay,
    ServiceCall,
    Telemetry,
    Internal,
    ServiceUnavailable,
    InvalidArgument,
    LmApi,
    Sandbox,
  };

  // Constructors, one per kind. Optional payloads are absent rather than empty.
  static SdkError GrpcTransport(std::string transport_error);
  // A gRPC status: `code` is grpc::StatusCode as an int; `text` is the status's own display text.
  static SdkError GrpcStatus(int code, std::string message, std::string details = {});
  static SdkError Serialization(std::string json_error);
  static SdkError Other(std::string text);
  static SdkError Connection(std::string message, uint8_t code = 0,
                             std::optional<std::string> source = std::nullopt);
  static SdkError Registration(std::string message);
  static SdkError InvalidConfiguration(std::string message,
                                       std::optional<std::string> key = std::nullopt);
  static SdkError FunctionInvocation(std::string message,
                                     std::optional<std::string> detail = std::nullopt);
  static SdkError StateManagement(std::string message, uint8_t code = 0);
  static SdkError Timeout(std::string message, std::string operation);
  static SdkError InvalidMessage(std::string message,
                                 std::optional<std::string> detail = std::nullopt);
  static SdkError ExecutionSuspended(std::string message, std::string detail);
  static SdkError Replay(std::string message, std::optional<std::string> detail = std::nullopt);
  static SdkError ServiceCall(std::string message, std::string detail);
  static SdkError Telemetry(std::string message);
  static SdkError Internal(std::string message);
  static SdkError ServiceUnavailable(std::string message,
                                     std::optional<std::string> service = std::nullopt);
  static SdkError InvalidArgument(std::string message,
                                  std::optional<std::string> field = std::nullopt);
  static SdkError LmApi(std::string provider, std::string message, uint16_t status,
                        std::optional<std::string> request_id = std::nullopt);
  static SdkError Sandbox(std::string message, std::string operation, uint8_t code);

  Kind kind() const { return kind_; }
  // The payload's main text: `message` for most kinds, the wrapped error's text
  // for GrpcTransport, GrpcStatus, Serialization and Other.
  const std::string& message() const { return message_; }
  // The secondary text of the kind: detail, key, service, field, operation,
  // source or provider, depending on the kind; absent when the kind has none.
  const std::optional<std::string>& detail() const { return detail_; }
  // Classification code (Connection, StateManagement, Sandbox) or gRPC status code.
  int code() const { return code_; }
  // LmApi only.
  uint16_t status() const { return status_; }
  const std::optional<std::string>& request_id() const { return request_id_; }
  const std::string& provider() const { return provider_; }

  // The one-line display text, e.g. "Invalid configuration: missing key".
  std::string to_string() const;
  bool is_retryable() const;

  // The same error with `f` (std::string -> std::string) applied to its
  // texts: how a text built from a peer's bytes is redacted after the fact.
  template <class F>
  SdkError map_texts(F&& f) && {
    message_ = f(std::move(message_));
    if (detail_) detail_ = f(std::move(*detail_));
    return std::move(*this);
  }

  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  SdkError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string> detail_;
  int code_ = 0;
  uint16_t status_ = 0;
  std::optional<std::string> request_id_;
  std::string provider_;
};

template <class T>
using Result = std::expected<T, SdkError>;
using Status = Result<void>;

inline std::unexpected<SdkError> fail(SdkError e) { return std::unexpected<SdkError>(std::move(e)); }

}  // namespace kavro

// Early return for any std::expected (Result<T>, or an expected with a plain
// text error): evaluates `expr` once; on error returns that error from the
// enclosing function, else assigns the value to `target`, which may be a
// declaration:
//     KAVRO_TRY(auto n, json::field<uint64_t>(o, "size"));
//     KAVRO_TRY(r.path, json::field<std::string>(o, "path"));
// Several statements: brace it after an unbraced if/else; one per line (the
// temporary is named after the line). Not for coroutines (it uses `return`).
#define KAVRO_TRY_CAT2(a, b) a##b
#define KAVRO_TRY_CAT(a, b) KAVRO_TRY_CAT2(a, b)
#define KAVRO_TRY(target, expr) KAVRO_TRY_IMPL(KAVRO_TRY_CAT(kavro_try_, __LINE__), target, expr)
#define KAVRO_TRY_IMPL(tmp, target, expr)                              \
  auto tmp = (expr);                                                   \
  if (!tmp) return std::unexpected(std::move(tmp.error()));           \
  target = std::move(*tmp)
// The same for an expected<void, E> (Status): returns its error, if any.
#define KAVRO_TRY_VOID(expr)                                                 \
  do {                                                                       \
    if (auto kavro_try_status = (expr); !kavro_try_status) {                 \
      return std::unexpected(std::move(kavro_try_status.error()));           \
    }                                                                        \
  } while (0)
