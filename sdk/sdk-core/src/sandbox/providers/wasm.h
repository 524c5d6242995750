// WasmSandbox: the embedded sandbox. JavaScript runs in a QuickJS
// interpreter compiled to a WASI preview-1 module, inside this process, on the
// wasmtime engine with fuel metering; the workspace is a host directory whose
// files the four workspace operations manage.
//
// A run gets exactly its arguments ("qjs", "--eval", code), the request's
// environment, an empty stdin and two captured output streams of
// max_output_bytes each: no pre-opened directory, nothing of the host's
// environment or streams. Its linear memory may not grow beyond
// max_memory_bytes. A run is stopped once its wall-clock time, counted from
// the moment its guest's code can start, passes the request's timeout_ms
// (the engine's epoch, see EpochTicking in wasm_engine.h).
//
// Workspace confinement: every path is first checked lexically
// (resolve_path), then walked from an open descriptor of the workspace root
// with openat(O_NOFOLLOW), one component at a time. Symbolic links met on the
// way are resolved by the walk itself and must stay inside the workspace, so
// a link pointing outside is refused by every operation, and a component
// swapped for a link between check and use cannot redirect the operation.
//
// Engine, linker and compiled module belong to the process and are shared
// by every sandbox (see wasm_engine.h); each run has its own store. Runs
// execute on a bounded pool of threads of their own, shared by every sandbox
// of the process (at most twice the cores run at once, the rest queue in
// order), so that guests never hold the runtime's blocking pool, where the
// file operations run. A run whose caller goes away (the awaitable cancelled
// or dropped) is stopped through the engine's epoch and frees its thread; one
// still queued never starts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/cancel_gate.h"
#include "sandbox/types.h"

namespace kavro::sandbox::providers::wasm {

class ModuleHandle;

struct WasmSandboxConfig {
  std::optional<std::filesystem::path> workspace_dir;
  std::optional<std::filesystem::path> quickjs_wasm_path;
  uint64_t max_memory_bytes = 268435456;
  uint64_t default_timeout_ms = 30000;
  uint64_t max_output_bytes = 1048576;
  // The engine's shared library; see wasmtime::load for the fallbacks.
  std::optional<std::string> wasmtime_library;
};

class WasmSandbox final : public SandboxProvider {
 public:
  static Result<std::shared_ptr<WasmSandbox>> create(WasmSandboxConfig config);
  ~WasmSandbox() override;

  SandboxBackendKind backend_kind() const override { return SandboxBackendKind::Wasm; }
  const SandboxCapabilities& capabilities() const override { return capabilities_; }
  rt::Task<Result<ExecuteCodeResult>> execute_code(ExecuteCodeRequest request) const override;
  // execute_code without the runtime in between: the run is queued on the run
  // pool from the calling thread and `done` is called once, on the thread
  // that ran it (on the calling thread for a language refused at once). A
  // stop requested through `stop` ends the run as a dropped awaitable does;
  // `done` then still gets an error, which nobody needs to read.
  using CodeDone = std::move_only_function<void(Result<ExecuteCodeResult>) noexcept>;
  void submit_code(ExecuteCodeRequest request, std::stop_token stop, CodeDone done) const;
  rt::Task<Result<SandboxHealthResult>> health() const override;

  rt::Task<Result<WriteFileResult>> write_file(WriteFileRequest request) const override;
  // write_file that `gate` cancels: a write cancelled before its content is
  // put in place changes nothing (see workspace_write), and a wait for a
  // file's lock ends at the next attempt; once the content goes in place the
  // write commits and the gate refuses a later cancel. A write waiting for a
  // lock another program holds asks for it again on a timer of the shared
  // runtime (each attempt a short blocking call, the pauses growing to
  // kLockRetryMax), for at most kInPlaceLockWait: it holds no thread
  // meanwhile. The Python class passes the gate its awaitable's cancel()
  // cancels; write_file(request) cancels one when its task goes away.
  rt::Task<Result<WriteFileResult>> write_file(WriteFileRequest request, std::shared_ptr<rt::CancelGate> gate) const;
  rt::Task<Result<ReadFileResult>> read_file(std::string path) const override;
  // read_file into a buffer that `allocate` makes, sized to the file (see
  // ContentAllocator): the Python class reads into the bytes its caller gets.
  rt::Task<Result<ReadFileResult>> read_file(std::string path, ContentAllocator allocate) const;
  rt::Task<Result<bool>> delete_file(std::string path, bool recursive) const override;
  // delete_file that `gate` cancels: a recursive delete ends between two
  // entries, and the named entry goes only after a commit (see
  // workspace_delete). delete_file(path, recursive) cancels one when its task
  // goes away.
  rt::Task<Result<bool>> delete_file(std::string path, bool recursive, std::shared_ptr<rt::CancelGate> gate) const;
  rt::Task<Result<ListFilesResult>> list_files(std::string path, bool recursive) const override;

  // The absolute host path of `path` inside the workspace, checked lexically
  // (the operations then walk it; see workspace_fs.h).
  Result<std::filesystem::path> resolve_path(std::string_view path) const;
  const std::filesystem::path& workspace_dir() const { return workspace_dir_; }
  bool module_loaded() const;


 private:
  struct RunLimits {
    uint64_t max_output_bytes, max_memory_bytes;
  };
  RunLimits limits() const;
  // Why a run is refused before it is queued (its language, a fork, a
  // configured module path that named no file), if it is.
  std::optional<SdkError> refused(Language language) const;
  // A run needs only the shared engine and the limits, never the sandbox:
  // it may outlive the sandbox when its caller went away.
  static Result<ExecuteCodeResult> run_job(const std::shared_ptr<const ModuleHandle>& module, RunLimits limits,
                                           const ExecuteCodeRequest& request, std::stop_token stop);

  WasmSandbox() = default;

  WasmSandboxConfig config_;
  SandboxCapabilities capabilities_;
  std::filesystem::path workspace_dir_;
  std::filesystem::path temp_dir_;
  // The temporary directory is removed only by the process that made it:
  // a forked child that inherited the sandbox leaves the parent's in place.
  uint64_t fork_generation_ = 0;
  // The interpreter module, shared with every sandbox naming the same file;
  // null when none was configured or found.
  std::shared_ptr<const ModuleHandle> module_;
  // Why module_ is null when a path was configured: the path, named in the
  // error of every run (the environment variable may well be set).
  std::string module_missing_;
};

}  // namespace kavro::sandbox::providers::wasm
