// WasmSandbox: construction, health and JavaScript runs. The workspace
// operations' file-system work is in workspace_fs.cc.
#include "sandbox/providers/wasm.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/fork.h"
#include "sandbox/providers/wasmtime_api.h"
#include "sandbox/providers/workspace_fs.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::sandbox::providers::wasm {

namespace fs = std::filesystem;
namespace wt = kavro::sandbox::wasmtime;

namespace {

constexpr std::string_view kTarget = "kavro_sdk_core::sandbox::providers::wasm";

SdkError new_error(std::string message) { return sandbox_error(std::move(message), "new"); }
SdkError exec_error(std::string message, uint8_t kind = kKindGeneral) {
  return sandbox_error(std::move(message), "execute_code", kind);
}

// One captured output stream: the guest's writes land here until the
// capacity is reached; past it, writes fail inside the guest.
struct OutputPipe {
  std::string data;
  std::size_t capacity = 0;
};

ptrdiff_t pipe_write(void* data, const unsigned char* buf, size_t len) {
  auto* pipe = static_cast<OutputPipe*>(data);
  std::size_t room = pipe->capacity - std::min(pipe->capacity, pipe->data.size());
  if (len == 0) return 0;
  if (room == 0) return -1;
  std::size_t n = std::min(room, len);
  pipe->data.append(reinterpret_cast<const char*>(buf), n);
  return static_cast<ptrdiff_t>(n);
}

Result<fs::path> make_temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(new_error(fmt::format("failed to create workspace directory: {}", ec.message())));
  std::string pattern = (base / "kavro-sandbox-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::error_code err(errno, std::generic_category());
    return std::unexpected(new_error(fmt::format("failed to create workspace directory: {}", err.message())));
  }
  return fs::path(buf.data());
}

// The engine library keeps process-wide worker threads that fork() does not
// copy: a thread pool for parallel compilation, started by the first
// compilation, and an async runtime behind every WASI call, started by the
// first run. In a process forked after either started, a job handed to them
// would wait for ever. A forked child therefore compiles on its own thread,
// and cannot run code once its parent has: that fails with kForkError.
rt::StartedMark g_compile_pool;
rt::StartedMark g_wasi_runtime;
constexpr std::string_view kForkError =
    "the WebAssembly sandbox cannot run code in a process forked after code ran in its parent (the engine's WASI "
    "threads do not survive fork); run sandboxes only in the child, or create child processes with the \"spawn\" "
    "or \"forkserver\" start method";

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

struct WasmSandbox::Engine {
  const wt::Api* api = nullptr;
  wt::wasm_engine_t* engine = nullptr;
  wt::wasmtime_linker_t* linker = nullptr;
  wt::wasmtime_module_t* module = nullptr;

  ~Engine() {
    if (api == nullptr) return;
    if (module) api->wasmtime_module_delete(module);
    if (linker) api->wasmtime_linker_delete(linker);
    if (engine) api->wasm_engine_delete(engine);
  }
};

Result<std::shared_ptr<WasmSandbox>> WasmSandbox::create(WasmSandboxConfig config) {
  auto temp = make_temp_dir();
  if (!temp) return std::unexpected(temp.error());
  std::shared_ptr<WasmSandbox> sandbox(new WasmSandbox());
  // From here on the destructor removes the temporary directory, also when
  // construction fails.
  sandbox->temp_dir_ = *temp;
  sandbox->fork_generation_ = rt::fork_generation();
  sandbox->workspace_dir_ = config.workspace_dir ? *config.workspace_dir : *temp;

  auto engine = std::make_shared<Engine>();
  auto api = wt::load(config.wasmtime_library);
  if (!api) return std::unexpected(new_error("failed to create WebAssembly engine: " + api.error()));
  engine->api = *api;
  const wt::Api& a = **api;
  wt::wasm_config_t* engine_config = a.wasm_config_new();
  if (engine_config == nullptr) return std::unexpected(new_error("failed to create WebAssembly engine: no configuration"));
  a.wasmtime_config_consume_fuel_set(engine_config, true);
  if (g_compile_pool.inherited()) {
    a.wasmtime_config_parallel_compilation_set(engine_config, false);
  } else {
    g_compile_pool.mark();
  }
  engine->engine = a.wasm_engine_new_with_config(engine_config);  // takes the configuration
  if (engine->engine == nullptr) {
    return std::unexpected(new_error("failed to create WebAssembly engine: the engine refused its configuration"));
  }
  engine->linker = a.wasmtime_linker_new(engine->engine);
  if (auto* err = a.wasmtime_linker_define_wasi(engine->linker)) {
    return std::unexpected(new_error(fmt::format("failed to link WASI functions: {}", a.take_message(err))));
  }

  std::optional<std::string> path;
  if (config.quickjs_wasm_path) {
    path = config.quickjs_wasm_path->string();
  } else if (auto v = env::get("KAVRO_QUICKJS_WASM_PATH")) {
    path = *v;
  }
  if (!path) {
    log::debug(kTarget,
               "No QuickJS WASI path configured. Set KAVRO_QUICKJS_WASM_PATH or pass quickjs_wasm_path in config.");
  } else {
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      log::warn(kTarget, "QuickJS WASI binary not found at {}. execute_code will be unavailable.", *path);
    } else {
      auto fail = [&](std::string why) {
        return std::unexpected(new_error(fmt::format("failed to compile QuickJS module from {}: {}", *path, why)));
      };
      std::ifstream in(*path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return fail(std::error_code(errno, std::generic_category()).message());
      wt::wasm_byte_vec_t compiled{0, nullptr};
      bool is_binary = bytes.size() >= 4 && bytes.compare(0, 4, std::string_view("\0asm", 4)) == 0;
      if (!is_binary) {
        if (auto* err = a.wasmtime_wat2wasm(bytes.data(), bytes.size(), &compiled)) return fail(a.take_message(err));
      }
      const auto* data = reinterpret_cast<const uint8_t*>(is_binary ? bytes.data() : compiled.data);
      std::size_t size = is_binary ? bytes.size() : compiled.size;
      auto* err = a.wasmtime_module_new(engine->engine, data, size, &engine->module);
      if (!is_binary) a.wasm_byte_vec_delete(&compiled);
      if (err) return fail(a.take_message(err));
      log::info(kTarget, "QuickJS WASI module loaded from {}", *path);
    }
  }

  sandbox->engine_ = std::move(engine);
  sandbox->capabilities_.max_timeout_ms = config.default_timeout_ms;
  sandbox->capabilities_.max_memory_bytes = config.max_memory_bytes;
  if (sandbox->engine_->module) sandbox->capabilities_.languages = {Language::JavaScript};
  sandbox->config_ = std::move(config);
  return sandbox;
}

WasmSandbox::~WasmSandbox() {
  if (!temp_dir_.empty() && fork_generation_ == rt::fork_generation()) {
    std::error_code ec;
    fs::remove_all(temp_dir_, ec);
  }
}

bool WasmSandbox::module_loaded() const { return engine_ && engine_->module; }

rt::Task<Result<SandboxHealthResult>> WasmSandbox::health() const {
  co_return SandboxHealthResult{"ok", "wasm-embedded", 0, SandboxBackendKind::Wasm, std::nullopt};
}

rt::Task<Result<ExecuteCodeResult>> WasmSandbox::execute_code(ExecuteCodeRequest request) const {
  if (request.language == Language::Bash) {
    co_return std::unexpected(exec_error(
        "Bash execution is not supported in the Wasm backend. Use RemoteSandbox for shell commands.", kKindUnsupported));
  }
  if (request.language == Language::Python) {
    co_return std::unexpected(exec_error(
        "Python execution is not yet supported in the Wasm backend. Use RemoteSandbox for Python.", kKindUnsupported));
  }
  if (g_wasi_runtime.inherited()) co_return std::unexpected(exec_error(std::string(kForkError)));
  g_wasi_runtime.mark();
  // The job holds the engine (not the sandbox): a run handed to the pool
  // finishes even when its caller went away.
  auto job = [engine = engine_, limits = limits(), request = std::move(request)]() {
    return run_job(engine, limits, request);
  };
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const asio::system_error&) {
    throw;  // cancellation unwinds the awaiting task
  } catch (const std::exception& e) {
    co_return std::unexpected(exec_error(fmt::format("execution thread panicked: {}", e.what())));
  }
}

WasmSandbox::RunLimits WasmSandbox::limits() const {
  return {config_.fuel_per_ms, config_.max_output_bytes, config_.max_memory_bytes};
}

Result<ExecuteCodeResult> WasmSandbox::run_job(const std::shared_ptr<const Engine>& engine, RunLimits limits,
                                               const ExecuteCodeRequest& request) {
  if (!engine || !engine->module) {
    return std::unexpected(exec_error("QuickJS WASI module not loaded. Set KAVRO_QUICKJS_WASM_PATH.", kKindEngineUnavailable));
  }
  const Engine& e = *engine;
  const wt::Api& a = *e.api;
  uint64_t fuel = saturating_mul(request.timeout_ms, limits.fuel_per_ms);

  OutputPipe out{{}, static_cast<std::size_t>(std::min<uint64_t>(limits.max_output_bytes, SIZE_MAX))};
  OutputPipe err{{}, out.capacity};

  struct StoreGuard {
    const wt::Api& a;
    wt::wasmtime_store_t* store;
    ~StoreGuard() { a.wasmtime_store_delete(store); }
  } guard{a, a.wasmtime_store_new(e.engine, nullptr, nullptr)};
  // Guest linear memories (and tables, instances) may not grow past the limit.
  int64_t memory_limit = static_cast<int64_t>(std::min<uint64_t>(limits.max_memory_bytes, INT64_MAX));
  a.wasmtime_store_limiter(guard.store, memory_limit, -1, -1, -1, -1);
  wt::wasmtime_context_t* ctx = a.wasmtime_store_context(guard.store);
  if (auto* error = a.wasmtime_context_set_fuel(ctx, fuel)) {
    return std::unexpected(exec_error(fmt::format("failed to set fuel: {}", a.take_message(error))));
  }

  // WASI hands arguments and variables over as NUL-terminated strings: an
  // embedded NUL would silently cut the code short, so refuse it.
  bool has_nul = request.code.find('\0') != std::string::npos;
  if (request.env) {
    for (const auto& [k, v] : *request.env) {
      has_nul = has_nul || k.find('\0') != std::string::npos || v.find('\0') != std::string::npos;
    }
  }
  if (has_nul) {
    return std::unexpected(exec_error("failed to instantiate module: arguments and environment cannot contain NUL bytes"));
  }

  wt::wasi_config_t* wasi = a.wasi_config_new();
  const char* argv[] = {"qjs", "--eval", request.code.c_str()};
  bool ok = a.wasi_config_set_argv(wasi, 3, argv);
  std::vector<const char*> names, values;
  if (request.env) {
    for (const auto& [k, v] : *request.env) {
      names.push_back(k.c_str());
      values.push_back(v.c_str());
    }
  }
  ok = ok && a.wasi_config_set_env(wasi, names.size(), names.data(), values.data());
  if (!ok) {
    a.wasi_config_delete(wasi);
    return std::unexpected(exec_error("failed to instantiate module: arguments or environment are not valid UTF-8"));
  }
  wt::wasm_byte_vec_t empty{0, nullptr};
  a.wasm_byte_vec_new_empty(&empty);
  a.wasi_config_set_stdin_bytes(wasi, &empty);
  a.wasi_config_set_stdout_custom(wasi, pipe_write, &out, nullptr);
  a.wasi_config_set_stderr_custom(wasi, pipe_write, &err, nullptr);
  if (auto* error = a.wasmtime_context_set_wasi(ctx, wasi)) {
    return std::unexpected(exec_error(fmt::format("failed to instantiate module: {}", a.take_message(error))));
  }

  auto started = std::chrono::steady_clock::now();
  wt::wasmtime_instance_t instance{};
  wt::wasm_trap_t* trap = nullptr;
  if (auto* error = a.wasmtime_linker_instantiate(e.linker, ctx, e.module, &instance, &trap)) {
    return std::unexpected(exec_error(fmt::format("failed to instantiate module: {}", a.take_message(error))));
  }
  if (trap) return std::unexpected(exec_error(fmt::format("failed to instantiate module: {}", a.take_message(trap))));

  wt::wasmtime_extern_t item{};
  if (!a.wasmtime_instance_export_get(ctx, &instance, "_start", 6, &item) || item.kind != wt::kExternFunc) {
    return std::unexpected(exec_error("QuickJS module missing _start function: failed to find function export `_start`"));
  }
  wt::wasm_functype_t* type = a.wasmtime_func_type(ctx, &item.of.func);
  bool nullary = a.wasm_functype_params(type)->size == 0 && a.wasm_functype_results(type)->size == 0;
  a.wasm_functype_delete(type);
  if (!nullary) {
    return std::unexpected(exec_error("QuickJS module missing _start function: type mismatch: expected () -> ()"));
  }

  ExecuteCodeResult result;
  wt::wasmtime_error_t* error = a.wasmtime_func_call(ctx, &item.of.func, nullptr, 0, nullptr, 0, &trap);
  uint8_t code = 0;
  int status = 0;
  if (error == nullptr && trap == nullptr) {
    result.exit_code = 0;
  } else if (trap != nullptr && a.wasmtime_trap_code(trap, &code) && code == wt::kTrapCodeOutOfFuel) {
    a.wasm_trap_delete(trap);
    result.exit_code = -1;
    result.error = fmt::format("execution timed out ({}ms limit)", request.timeout_ms);
  } else if (error != nullptr && a.wasmtime_error_exit_status(error, &status)) {
    a.wasmtime_error_delete(error);
    result.exit_code = status;
    if (status != 0) result.error = fmt::format("process exited with code {}", status);
  } else {
    std::string message = error ? a.take_message(error) : a.take_message(trap);
    result.exit_code = 1;
    result.error = fmt::format("execution error: {}", message);
  }
  result.stdout_text = utf8::decode_lossy(out.data);
  result.stderr_text = utf8::decode_lossy(err.data);
  result.execution_time_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return result;
}

// --- workspace -------------------------------------------------------------------

Result<fs::path> WasmSandbox::resolve_path(std::string_view path) const {
  return resolve_in_workspace(workspace_dir_, path);
}


namespace {

// Runs a workspace body on the blocking pool. The job holds its own copy of
// the workspace path, never the sandbox.
template <class T, class F>
rt::Task<Result<T>> on_pool(F body, std::string_view operation) {
  try {
    co_return co_await rt::spawn_blocking(std::move(body));
  } catch (const asio::system_error&) {
    throw;
  } catch (const std::exception& e) {
    co_return std::unexpected(sandbox_error(e.what(), operation));
  }
}

}  // namespace

rt::Task<Result<WriteFileResult>> WasmSandbox::write_file(WriteFileRequest request) const {
  auto body = [dir = workspace_dir_, request = std::move(request)] { return workspace_write(dir, request); };
  co_return co_await on_pool<WriteFileResult>(std::move(body), "write_file");
}

rt::Task<Result<ReadFileResult>> WasmSandbox::read_file(std::string path) const {
  auto body = [dir = workspace_dir_, path = std::move(path)] { return workspace_read(dir, path); };
  co_return co_await on_pool<ReadFileResult>(std::move(body), "read_file");
}

rt::Task<Result<bool>> WasmSandbox::delete_file(std::string path, bool recursive) const {
  auto body = [dir = workspace_dir_, path = std::move(path), recursive] { return workspace_delete(dir, path, recursive); };
  co_return co_await on_pool<bool>(std::move(body), "delete_file");
}

rt::Task<Result<ListFilesResult>> WasmSandbox::list_files(std::string path, bool recursive) const {
  auto body = [dir = workspace_dir_, path = std::move(path), recursive] { return workspace_list(dir, path, recursive); };
  co_return co_await on_pool<ListFilesResult>(std::move(body), "list_files");
}

}  // namespace kavro::sandbox::providers::wasm
