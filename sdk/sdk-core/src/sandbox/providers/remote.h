// RemoteSandbox: the sandbox provider that delegates every operation to a
// remote sandbox service over its HTTP JSON API, one request per operation:
//   POST {base}/execute, GET {base}/health, GET {base}/files/list,
//   POST {base}/files, GET {base}/files, DELETE {base}/files.
// The base is the endpoint without trailing "/" plus the optional prefix.
//
// Transport failures, non-2xx statuses and malformed answers become
// SdkError::Sandbox values (kinds 6, 15, 16 by status or failure); nothing is
// retried. The authentication header goes only to the configured endpoint:
// redirects are never followed (a 3xx answer is an error of the operation),
// and the credential never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "http/body.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/status.h"
#include "sandbox/types.h"

namespace kavro::sandbox::providers::remote {

struct SandboxAuthNone {};
struct SandboxAuthApiKey {
  std::string key;
};
struct SandboxAuthBearer {
  std::string token;
};
struct SandboxAuthCustomHeader {
  std::string name;
  std::string value;
};
using SandboxAuth = std::variant<SandboxAuthNone, SandboxAuthApiKey, SandboxAuthBearer, SandboxAuthCustomHeader>;

struct RemoteSandboxConfig {
  std::string endpoint;
  std::string sandbox_id = "default";  // kept, never sent
  std::string api_prefix;
  SandboxAuth auth = SandboxAuthNone{};
  std::chrono::nanoseconds timeout = std::chrono::seconds(300);
};

class RemoteSandbox final : public SandboxProvider {
 public:
  static Result<std::shared_ptr<RemoteSandbox>> create(RemoteSandboxConfig config);

  SandboxBackendKind backend_kind() const override { return SandboxBackendKind::Remote; }
  const SandboxCapabilities& capabilities() const override { return capabilities_; }
  rt::Task<Result<ExecuteCodeResult>> execute_code(ExecuteCodeRequest request) const override;
  rt::Task<Result<SandboxHealthResult>> health() const override;
  rt::Task<Result<WriteFileResult>> write_file(WriteFileRequest request) const override;
  rt::Task<Result<ReadFileResult>> read_file(std::string path) const override;
  rt::Task<Result<bool>> delete_file(std::string path, bool recursive) const override;
  rt::Task<Result<ListFilesResult>> list_files(std::string path, bool recursive) const override;

  const std::string& base_url() const { return base_url_; }
  const RemoteSandboxConfig& config() const { return config_; }

  // "HTTP {status reason} — {body}" with the kind chosen by the status.
  static SdkError map_http_error(std::string_view operation, uint16_t status, std::string_view body);

 private:
  RemoteSandbox() = default;
  // Sends `request` and returns the 2xx body, or the operation's error.
  rt::Task<Result<std::string>> send_request(std::string_view operation, http::HttpRequest request) const;
  // `text` without the credential, in any spelling the server may have
  // echoed it in.
  std::string redact(std::string text) const;
  // `r`, with its error's text (a reader's message may quote the answer)
  // as the operation's parse error, redacted.
  template <class T>
  Result<T> parsed(std::string_view operation, Result<T> r) const;

  RemoteSandboxConfig config_;
  SandboxCapabilities capabilities_;
  std::string base_url_;
  http::Headers auth_headers_;
  http::HttpClient client_;
};

// Helpers of the wire format, public for tests.
std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding required, nothing else allowed.
std::expected<std::string, std::string> base64_decode(std::string_view text);
// application/x-www-form-urlencoded value.
std::string form_encode(std::string_view text);

}  // namespace kavro::sandbox::providers::remote
