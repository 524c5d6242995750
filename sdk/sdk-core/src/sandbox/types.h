// The code sandbox's shared vocabulary: the language and backend kinds, the
// request and result records, the two interfaces every provider implements
// (SandboxExecutor runs code, SandboxWorkspace manages files) and the kind
// bytes of its errors.
//
// Failures of an operation are SdkError::Sandbox values carrying the
// operation text and a kind byte. A code run that fails inside the sandbox
// (time budget, non-zero exit, trap) is a result with `error` set, never an
// error of the operation.
//
// Providers are shared (std::shared_ptr) between their owner and every
// operation still running, and must be safe to call from several threads at
// once. An operation's task refers to the provider: keep the provider alive
// until the task completes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "runtime/runtime.h"

namespace kavro::sandbox {

enum class Language : uint8_t { Python = 0, JavaScript = 1, Bash = 2 };
enum class SandboxBackendKind : uint8_t { Wasm = 0, Remote = 1 };

// "python", "javascript", "bash" / "wasm", "remote".
std::string_view to_text(Language language);
std::string_view to_text(SandboxBackendKind kind);
// Exactly "wasm" or "remote"; anything else is nullopt.
std::optional<SandboxBackendKind> parse_backend_kind(std::string_view text);

// Kind bytes of SdkError::Sandbox.
inline constexpr uint8_t kKindTimeout = 6;
inline constexpr uint8_t kKindBadPath = 8;
inline constexpr uint8_t kKindEngineUnavailable = 14;
inline constexpr uint8_t kKindGeneral = 15;
inline constexpr uint8_t kKindTransient = 16;
inline constexpr uint8_t kKindUnsupported = 17;

// An environment in its iteration order (sorted by name).
using EnvMap = std::map<std::string, std::string>;

struct ExecuteCodeRequest {
  std::string code;
  Language language = Language::JavaScript;
  uint64_t timeout_ms = 30000;
  std::optional<EnvMap> env;
  std::optional<std::string> work_dir;
};

struct ExecuteCodeResult {
  std::string stdout_text;
  std::string stderr_text;
  int32_t exit_code = 0;
  uint64_t execution_time_ms = 0;
  std::optional<std::string> error;
};

struct SandboxHealthResult {
  std::string status;
  std::string sandbox_id;
  uint64_t uptime_ms = 0;
  SandboxBackendKind backend_kind = SandboxBackendKind::Wasm;
  std::optional<std::string> error;
};

struct SandboxCapabilities {
  std::vector<Language> languages;
  uint64_t max_timeout_ms = 0;
  uint64_t max_memory_bytes = 0;
  bool supports_commands = false;
  bool supports_streaming = false;
  bool supports_git = false;
  bool supports_preview_url = false;
  bool supports_snapshots = false;
  bool has_network_access = false;
};

struct FileInfo {
  std::string name;
  std::string path;
  uint64_t size = 0;
  bool is_dir = false;
  uint32_t mode = 0;
  int64_t mod_time = 0;
};

struct ListFilesResult {
  std::string path;
  std::vector<FileInfo> files;
  uint64_t total = 0;
  std::optional<std::string> error;
};

// The bytes a write puts in a file, shared rather than copied: held here, or
// a view of memory that `keep` holds alive and that nobody changes meanwhile
// (a caller's immutable buffer), so a large write costs its caller no copy.
class WriteContent {
 public:
  WriteContent() = default;
  WriteContent(std::string bytes) {  // NOLINT: implicit, as the plain string it replaces
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    view_ = *owned;
    keep_ = std::move(owned);
  }
  WriteContent(const char* bytes) : WriteContent(std::string(bytes)) {}  // NOLINT
  WriteContent(std::string_view view, std::shared_ptr<const void> keep) : keep_(std::move(keep)), view_(view) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT
  const char* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }

 private:
  std::shared_ptr<const void> keep_;
  std::string_view view_;
};

struct WriteFileRequest {
  std::string path;
  WriteContent content;  // bytes
  uint32_t mode = 0644;
};

// Memory a read fills in place, sized once to the file's size by whoever
// hands the content on (the Python binding: the bytes object its caller
// gets), so that the content is neither grown in steps nor copied after.
class ContentBuffer {
 public:
  virtual ~ContentBuffer() = default;
  virtual char* data() = 0;
  virtual std::size_t size() const = 0;
};
// Makes a buffer of exactly the given size; nullptr when it cannot (the read
// then keeps the content in ReadFileResult::content). Called on the thread
// that reads, which may block.
using ContentAllocator = std::function<std::shared_ptr<ContentBuffer>(std::size_t)>;

struct WriteFileResult {
  bool success = false;
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> error;
};

struct ReadFileResult {
  std::string path;
  std::string content;  // bytes, unless `buffer` holds them
  // Set when a ContentAllocator's buffer holds the whole content (`content`
  // is then empty).
  std::shared_ptr<ContentBuffer> buffer;
  uint64_t size = 0;
  uint32_t mode = 0;
  bool is_dir = false;
  std::optional<std::string> error;
};

class SandboxExecutor {
 public:
  virtual ~SandboxExecutor() = default;
  virtual SandboxBackendKind backend_kind() const = 0;
  // Built with the provider; the same record for its whole life.
  virtual const SandboxCapabilities& capabilities() const = 0;
  virtual rt::Task<Result<ExecuteCodeResult>> execute_code(ExecuteCodeRequest request) const = 0;
  virtual rt::Task<Result<SandboxHealthResult>> health() const = 0;
};

// Paths are relative to the workspace root; how they are confined is the
// provider's.
class SandboxWorkspace {
 public:
  virtual ~SandboxWorkspace() = default;
  virtual rt::Task<Result<WriteFileResult>> write_file(WriteFileRequest request) const = 0;
  virtual rt::Task<Result<ReadFileResult>> read_file(std::string path) const = 0;
  // True when something was deleted.
  virtual rt::Task<Result<bool>> delete_file(std::string path, bool recursive) const = 0;
  virtual rt::Task<Result<ListFilesResult>> list_files(std::string path, bool recursive) const = 0;
};

// Both interfaces in one object, as every provider is.
class SandboxProvider : public SandboxExecutor, public SandboxWorkspace {};

inline SdkError sandbox_error(std::string message, std::string_view operation, uint8_t kind = kKindGeneral) {
  return SdkError::Sandbox(std::move(message), std::string(operation), kind);
}

}  // namespace kavro::sandbox
