// WasmSandbox: construction, health and JavaScript runs. The workspace
// operations' file-system work is in workspace_fs.cc.
#include "sandbox/providers/wasm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <expected>
#include <limits>
#include <span>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/fork.h"
#include "runtime/lock.h"
#include "runtime/timer.h"
#include "sandbox/providers/wasm_engine.h"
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
  // Absolute, whatever TMPDIR says: the process may change its directory
  // while the sandbox lives.
  fs::path base = fs::temp_directory_path(ec);
  if (!ec) base = fs::absolute(base, ec);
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

constexpr std::string_view kForkError =
    "the WebAssembly sandbox cannot run code in a process forked after code ran in its parent (the engine's WASI "
    "threads do not survive fork); run sandboxes only in the child, or create child processes with the \"spawn\" "
    "or \"forkserver\" start method";

std::string memory_text(uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

using Clock = std::chrono::steady_clock;

// `ms` after `from`; a budget beyond what the clock can count lasts for ever.
Clock::time_point deadline_after(Clock::time_point from, uint64_t ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from).count();
  if (ms >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return from + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::string timed_out_text(uint64_t timeout_ms) { return fmt::format("execution timed out ({}ms limit)", timeout_ms); }

// What the epoch-deadline callback of a run's store reads. While guests run
// the engine's epoch advances every tick (EpochTicking), and at once when a
// run is cancelled: every running store then comes here, and stops when it
// was cancelled or its time budget is spent.
struct RunClock {
  const wt::Api* api;
  std::stop_token token;
  Clock::time_point deadline;
  uint64_t timeout_ms;
  bool timed_out = false;
};

wt::wasmtime_error_t* on_epoch_deadline(wt::wasmtime_context_t*, void* data, uint64_t* delta, uint8_t* kind) {
  auto* run = static_cast<RunClock*>(data);
  if (run->token.stop_requested()) return run->api->wasmtime_error_new("run cancelled");
  if (Clock::now() >= run->deadline) {
    run->timed_out = true;
    return run->api->wasmtime_error_new(timed_out_text(run->timeout_ms).c_str());
  }
  *delta = 1;
  *kind = wt::kUpdateDeadlineContinue;
  return nullptr;
}

}  // namespace

namespace {

using Engine = CompiledModule;

// Turns a fresh instance into a started interpreter: grows its memory to the
// image's size and writes the pages start-up changed. When the memory may not
// grow that far (the store's limit), the instance is left as it is and the
// run starts the interpreter itself, meeting the same limit there.
void apply_image(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance) {
  if (e.image.size == 0) return;
  const wt::Api& a = *e.engine->api;
  wt::wasmtime_extern_t item{};
  std::span<uint8_t> memory = memory_of(a, ctx, instance, item);
  if (memory.empty() || memory.size() % kWasmPage != 0) return;
  if (memory.size() < e.image.size) {
    const auto* handle = reinterpret_cast<const wt::wasmtime_memory_t*>(&item.of);
    uint64_t previous = 0;
    if (auto* error = a.wasmtime_memory_grow(ctx, handle, (e.image.size - memory.size()) / kWasmPage, &previous)) {
      a.wasmtime_error_delete(error);
      return;
    }
    memory = memory_of(a, ctx, instance, item);
    if (memory.size() < e.image.size) return;
  }
  for (const auto& [offset, bytes] : e.image.pages) std::memcpy(memory.data() + offset, bytes.data(), bytes.size());
}

// Output in the guest's memory (see PreparedImage::capture_area): five
// little-endian 32-bit words, the capacity, the two sizes, the two addresses.
// Arms it in a fresh instance before the run.
void arm_capture(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance,
                 uint64_t capacity) {
  if (!e.image.capture_area) return;
  wt::wasmtime_extern_t item{};
  std::span<uint8_t> memory = memory_of(*e.engine->api, ctx, instance, item);
  const std::size_t at = *e.image.capture_area;
  if (memory.size() < at + kCaptureAreaBytes) return;
  const auto words = static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX));
  std::memcpy(memory.data() + at, &words, 4);
}

// After the run, however it ended: appends what the guest kept in its memory
// to the two pipes. The guest wrote the area, so every size and address is
// checked against its memory before anything is read.
void collect_capture(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance,
                     OutputPipe& out, OutputPipe& err);

// After the run: why the interpreter says it failed, when it says.
FailureCause failure_cause(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance) {
  if (!e.image.failure_cause) return FailureCause::kNone;
  wt::wasmtime_extern_t item{};
  std::span<uint8_t> memory = memory_of(*e.engine->api, ctx, instance, item);
  const std::size_t at = *e.image.failure_cause;
  if (memory.size() < at + sizeof(uint32_t)) return FailureCause::kNone;
  uint32_t word = 0;
  std::memcpy(&word, memory.data() + at, sizeof word);
  switch (static_cast<FailureCause>(word)) {
    case FailureCause::kOutOfMemory:
    case FailureCause::kCodeTooLarge:
      return static_cast<FailureCause>(word);
    default:
      return FailureCause::kNone;
  }
}

// After the run: the first line of the report that ended it, when the
// interpreter noted one (standard error had no room left for it); its size
// is the guest's word, so it is checked against the area and the memory.
std::string failure_reason(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance) {
  if (!e.image.failure_reason) return {};
  wt::wasmtime_extern_t item{};
  std::span<uint8_t> memory = memory_of(*e.engine->api, ctx, instance, item);
  const std::size_t at = *e.image.failure_reason;
  if (memory.size() < at + sizeof(uint32_t) + kFailureReasonBytes) return {};
  uint32_t size = 0;
  std::memcpy(&size, memory.data() + at, sizeof size);
  if (size == 0 || size > kFailureReasonBytes) return {};
  return utf8::decode_lossy(
      std::string_view(reinterpret_cast<const char*>(memory.data()) + at + sizeof size, size));
}

void collect_capture(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance,
                     OutputPipe& out, OutputPipe& err) {
  if (!e.image.capture_area) return;
  wt::wasmtime_extern_t item{};
  std::span<uint8_t> memory = memory_of(*e.engine->api, ctx, instance, item);
  const std::size_t at = *e.image.capture_area;
  if (memory.size() < at + kCaptureAreaBytes) return;
  uint32_t word[5];
  std::memcpy(word, memory.data() + at, sizeof word);
  OutputPipe* pipes[2] = {&out, &err};
  for (int stream = 0; stream < 2; ++stream) {
    const uint64_t size = std::min(word[1 + stream], word[0]), address = word[3 + stream];
    if (size == 0 || address + size > memory.size()) continue;
    pipe_write(pipes[stream], memory.data() + address, static_cast<std::size_t>(size));
  }
}

}  // namespace

Result<std::shared_ptr<WasmSandbox>> WasmSandbox::create(WasmSandboxConfig config) {
  auto temp = make_temp_dir();
  if (!temp) return std::unexpected(temp.error());
  std::shared_ptr<WasmSandbox> sandbox(new WasmSandbox());
  // From here on the destructor removes the temporary directory, also when
  // construction fails.
  sandbox->temp_dir_ = *temp;
  sandbox->fork_generation_ = rt::fork_generation();
  // A sandbox still referenced when the process exits is never destroyed.
  remove_at_exit(*temp);
  sandbox->workspace_dir_ = *temp;
  if (config.workspace_dir) {
    std::error_code ec;
    sandbox->workspace_dir_ = fs::absolute(*config.workspace_dir, ec);
    if (ec) sandbox->workspace_dir_ = *config.workspace_dir;
  }

  auto engine = process_engine(config.wasmtime_library, config.max_memory_bytes);
  if (!engine) return std::unexpected(new_error(engine.error()));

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
    // A path with a NUL names no file (a system call would read only the
    // text before it): like a missing file.
    if (path->find('\0') != std::string::npos || ::stat(path->c_str(), &st) != 0) {
      log::warn(kTarget, "QuickJS WASI binary not found at {}. execute_code will be unavailable.", *path);
      sandbox->module_missing_ = fmt::format(
          "QuickJS WASI module not loaded: no file at {} (from {}).", *path,
          config.quickjs_wasm_path ? "quickjs_wasm_path" : "KAVRO_QUICKJS_WASM_PATH");
    } else {
      auto module = load_module(**engine, *path);
      if (!module) {
        return std::unexpected(new_error(fmt::format("failed to compile QuickJS module from {}: {}", *path, module.error())));
      }
      log::info(kTarget, "QuickJS WASI module loaded from {}", *path);
      sandbox->module_ = std::move(*module);
    }
  }

  sandbox->capabilities_.max_timeout_ms = config.default_timeout_ms;
  sandbox->capabilities_.max_memory_bytes = config.max_memory_bytes;
  if (sandbox->module_) sandbox->capabilities_.languages = {Language::JavaScript};
  sandbox->config_ = std::move(config);
  return sandbox;
}

WasmSandbox::~WasmSandbox() {
  // However deep the tree a guest's caller left there: removed without a
  // descriptor or a stack frame per level.
  if (!temp_dir_.empty() && fork_generation_ == rt::fork_generation()) {
    forget_at_exit(temp_dir_);
    (void)remove_tree(temp_dir_);
  }
}

bool WasmSandbox::module_loaded() const { return module_ != nullptr; }

rt::Task<Result<SandboxHealthResult>> WasmSandbox::health() const {
  co_return SandboxHealthResult{"ok", "wasm-embedded", 0, SandboxBackendKind::Wasm, std::nullopt};
}

namespace {

// Languages this backend refuses before anything else, also without a module.
std::optional<SdkError> refused_language(Language language) {
  if (language == Language::Bash) {
    return exec_error("Bash execution is not supported in the Wasm backend. Use Sandbox(backend=\"remote\") for shell commands.",
                      kKindUnsupported);
  }
  if (language == Language::Python) {
    return exec_error("Python execution is not yet supported in the Wasm backend. Use Sandbox(backend=\"remote\") for Python.",
                      kKindUnsupported);
  }
  return std::nullopt;
}

// Refuses a run in a process forked after its parent started the engine's
// WASI threads (it would wait for ever); otherwise notes that they start.
std::optional<SdkError> refused_after_fork() {
  if (!may_start_wasi()) return exec_error(std::string(kForkError));
  return std::nullopt;
}

// Why a run is refused before it is queued, if it is.
std::optional<SdkError> refused_run(Language language) {
  if (auto refused = refused_language(language)) return refused;
  return refused_after_fork();
}

SdkError panicked(const std::exception& e) {
  return exec_error(fmt::format("execution thread panicked: {}", e.what()));
}

}  // namespace

std::optional<SdkError> WasmSandbox::refused(Language language) const {
  if (auto r = refused_run(language)) return r;
  if (!module_ && !module_missing_.empty()) return exec_error(module_missing_, kKindEngineUnavailable);
  return std::nullopt;
}

rt::Task<Result<ExecuteCodeResult>> WasmSandbox::execute_code(ExecuteCodeRequest request) const {
  if (auto r = refused(request.language)) co_return std::unexpected(std::move(*r));
  // The job holds the engine (not the sandbox): it may outlive the sandbox.
  // When this task goes away first (its awaitable cancelled or dropped), the
  // stop token fires and the guest stops at its next loop or call.
  auto job = [module = module_, limits = limits(), request = std::move(request)](std::stop_token stop) {
    return run_job(module, limits, request, std::move(stop));
  };
  try {
    co_return co_await rt::spawn_blocking(run_pool(), std::move(job));
  } catch (const asio::system_error&) {
    throw;  // cancellation unwinds the awaiting task
  } catch (const std::exception& e) {
    co_return std::unexpected(panicked(e));
  }
}

void WasmSandbox::submit_code(ExecuteCodeRequest request, std::stop_token stop, CodeDone done) const {
  if (auto r = refused(request.language)) return done(std::unexpected(std::move(*r)));
  run_pool().post([module = module_, limits = limits(), request = std::move(request), stop = std::move(stop),
                   done = std::move(done)]() mutable {
    if (stop.stop_requested()) return done(std::unexpected(exec_error("run cancelled")));
    Result<ExecuteCodeResult> result;
    try {
      result = run_job(module, limits, request, stop);
    } catch (const std::exception& e) {
      result = std::unexpected(panicked(e));
    }
    done(std::move(result));
  });
}

WasmSandbox::RunLimits WasmSandbox::limits() const {
  return {config_.max_output_bytes, config_.max_memory_bytes};
}

Result<ExecuteCodeResult> WasmSandbox::run_job(const std::shared_ptr<const ModuleHandle>& module, RunLimits limits,
                                               const ExecuteCodeRequest& request, std::stop_token stop) {
  if (!module) {
    return std::unexpected(exec_error("QuickJS WASI module not loaded. Set KAVRO_QUICKJS_WASM_PATH.", kKindEngineUnavailable));
  }
  // The first runs of a new module wait here for its compilation.
  const ModuleHandle::Outcome& compiled = module->wait();
  if (!compiled) return std::unexpected(exec_error(compiled.error()));
  const CompiledModule& e = **compiled;
  const wt::Api& a = *e.engine->api;

  OutputPipe out{{}, static_cast<std::size_t>(std::min<uint64_t>(limits.max_output_bytes, SIZE_MAX))};
  OutputPipe err{{}, out.capacity};
  // Outlives the store, which points at it; the deadline is set when the
  // guest's clock starts.
  RunClock run_clock{&a, stop, Clock::time_point::max(), request.timeout_ms};
  EpochTicking ticking(*e.engine);
  if (!ticking.ticking()) return std::unexpected(exec_error("cannot start the sandbox's clock"));

  // Instances made on demand under a `ulimit -v`: a run waits here, within
  // its time-out, for the room its memory needs, and one that cannot have it
  // fails here, before the engine's own allocations can. Admitted runs count
  // until their store is gone.
  RunRoom room(*e.engine);
  {
    std::string why;
    const auto deadline = deadline_after(Clock::now(), request.timeout_ms);
    switch (room.admit(stop, deadline, why)) {
      case RunRoom::Refusal::kNone:
        break;
      case RunRoom::Refusal::kCancelled:
        return std::unexpected(exec_error("run cancelled"));
      case RunRoom::Refusal::kNoRoom:
        return std::unexpected(exec_error(fmt::format("failed to instantiate module: {}", why)));
    }
  }

  StoreGuard guard{a, a.wasmtime_store_new(e.engine->engine, nullptr, nullptr)};
  // Guest linear memories (and tables, instances) may not grow past the limit.
  int64_t memory_limit = static_cast<int64_t>(std::min<uint64_t>(limits.max_memory_bytes, INT64_MAX));
  a.wasmtime_store_limiter(guard.store, memory_limit, -1, -1, -1, -1);
  wt::wasmtime_context_t* ctx = a.wasmtime_store_context(guard.store);
  a.wasmtime_store_epoch_deadline_callback(guard.store, on_epoch_deadline, &run_clock, nullptr);
  a.wasmtime_context_set_epoch_deadline(ctx, 1);
  // Registered after the deadline is set: a stop requested from here on moves
  // the epoch past it. One requested before runs the callback at once, so
  // the check below never races with it.
  std::stop_callback interrupt(stop, [engine = e.engine->engine, &a] { a.wasmtime_engine_increment_epoch(engine); });
  if (stop.stop_requested()) return std::unexpected(exec_error("run cancelled"));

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

  // The time budget counts from here: a module's start function, if it has
  // one, is the guest's code too. Waiting for a thread or for room does not
  // count.
  const auto started = Clock::now();
  run_clock.deadline = deadline_after(started, request.timeout_ms);
  wt::wasmtime_instance_t instance{};
  auto not_instantiated = instantiate(e, ctx, instance);
  room.settled();
  if (not_instantiated) {
    // The deadline passed while the instance was made (a small budget on a
    // busy machine): the budget is spent, which is a result like any other.
    if (run_clock.timed_out) {
      ExecuteCodeResult result;
      result.exit_code = -1;
      result.error = timed_out_text(request.timeout_ms);
      result.execution_time_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      return result;
    }
    return std::unexpected(exec_error(fmt::format("failed to instantiate module: {}", *not_instantiated)));
  }
  // A budget of nothing stops the guest at its first check. Set only now:
  // instantiating checks the deadline too, and writing a module's data is
  // no part of the guest's run.
  if (request.timeout_ms == 0) a.wasmtime_context_set_epoch_deadline(ctx, 0);
  apply_image(e, ctx, instance);
  arm_capture(e, ctx, instance, limits.max_output_bytes);

  auto start = export_func(a, ctx, instance, "_start");
  if (!start) {
    return std::unexpected(exec_error("QuickJS module missing _start function: failed to find function export `_start`"));
  }
  wt::wasm_functype_t* type = a.wasmtime_func_type(ctx, &*start);
  bool nullary = a.wasm_functype_params(type)->size == 0 && a.wasm_functype_results(type)->size == 0;
  a.wasm_functype_delete(type);
  if (!nullary) {
    return std::unexpected(exec_error("QuickJS module missing _start function: type mismatch: expected () -> ()"));
  }

  ExecuteCodeResult result;
  wt::wasm_trap_t* trap = nullptr;
  wt::wasmtime_error_t* error = a.wasmtime_func_call(ctx, &*start, nullptr, 0, nullptr, 0, &trap);
  int status = 0;
  if (error == nullptr && trap == nullptr) {
    result.exit_code = 0;
  } else if (run_clock.timed_out) {
    if (error != nullptr) a.wasmtime_error_delete(error);
    if (trap != nullptr) a.wasm_trap_delete(trap);
    result.exit_code = -1;
    result.error = timed_out_text(request.timeout_ms);
  } else if (error != nullptr && a.wasmtime_error_exit_status(error, &status)) {
    a.wasmtime_error_delete(error);
    result.exit_code = status;
    if (status != 0) result.error = fmt::format("process exited with code {}", status);
  } else {
    std::string message = error ? a.take_message(error) : a.take_message(trap);
    result.exit_code = 1;
    result.error = fmt::format("execution error: {}", message);
  }
  collect_capture(e, ctx, instance, out, err);
  // Why it failed, as the interpreter tells it (never read from the script's
  // output, which the script writes as it likes). Its memory cannot grow past
  // the sandbox's limit, so an allocation it was refused ran into that.
  if (result.exit_code > 0) {
    switch (failure_cause(e, ctx, instance)) {
      case FailureCause::kOutOfMemory:
        result.error = fmt::format("{}: out of memory (the sandbox's memory limit is {})", *result.error,
                                   memory_text(limits.max_memory_bytes));
        break;
      case FailureCause::kCodeTooLarge:
        result.error = fmt::format("{}: the code ({} bytes) does not fit in the sandbox's memory (its limit is {})",
                                   *result.error, request.code.size(), memory_text(limits.max_memory_bytes));
        break;
      case FailureCause::kNone:
        // The reason, when standard error was too full to keep it.
        if (auto reason = failure_reason(e, ctx, instance); !reason.empty()) {
          result.error = fmt::format("{}: {}", *result.error, reason);
        }
        break;
    }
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

namespace {

// The error of a write that waited `started` on for the lock of `file`,
// naming who holds it (read on the blocking pool).
rt::Task<SdkError> lock_wait_error(std::shared_ptr<InPlaceWrite> file, std::string path, Clock::time_point started) {
  const auto waited = Clock::now() - started;
  auto holder = co_await on_pool<std::string>([file] { return Result<std::string>(file->holder()); }, "write_file");
  co_return lock_wait_gave_up(path, waited, holder ? *holder : "another program");
}

// Asks for the lock of `file` until the write is done, kInPlaceLockWait has
// passed since `started` (the wait for the file's turn behind other writes
// of this process included), or `gate` is cancelled: each attempt a short
// job on the blocking pool, pauses on the runtime's timer between them that
// double from 1 ms to kLockRetryMax.
rt::Task<Result<WriteFileResult>> wait_for_lock(std::shared_ptr<InPlaceWrite> file,
                                                std::shared_ptr<const WriteFileRequest> request,
                                                std::shared_ptr<rt::CancelGate> gate, Clock::time_point started) {
  // A turn had at once: the lock was found taken just now, so the first
  // attempt waits a moment. One waited for: the write before just ended.
  bool pause_first = true;
  if (auto turn = file->turn().try_lock()) {
    file->take_turn(std::move(*turn));
  } else {
    auto waited = co_await rt::timeout(kInPlaceLockWait - (Clock::now() - started), file->turn().lock());
    if (!waited) co_return std::unexpected(co_await lock_wait_error(file, request->path, started));
    file->take_turn(std::move(*waited));
    pause_first = false;
  }
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (pause_first) {
      const auto waited = Clock::now() - started;
      if (waited >= kInPlaceLockWait) co_return std::unexpected(co_await lock_wait_error(file, request->path, started));
      co_await rt::sleep_for(std::min<Clock::duration>(pause, kInPlaceLockWait - waited));
      pause = std::min(pause * 2, kLockRetryMax);
    }
    pause_first = true;
    if (gate->cancelled()) co_return std::unexpected(write_cancelled());
    auto attempt = [file, request, gate] { return file->attempt(*request, *gate); };
    auto done = co_await on_pool<std::optional<WriteFileResult>>(std::move(attempt), "write_file");
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) co_return std::move(**done);
  }
}

// Cancels its gate when the task that holds it goes away (its awaitable
// cancelled or dropped), also after the work ended, when nothing reads it.
struct CancelOnExit {
  std::shared_ptr<rt::CancelGate> gate = std::make_shared<rt::CancelGate>();
  ~CancelOnExit() { gate->cancel(); }
};

}  // namespace

rt::Task<Result<WriteFileResult>> WasmSandbox::write_file(WriteFileRequest request) const {
  CancelOnExit guard;
  co_return co_await write_file(std::move(request), guard.gate);
}

rt::Task<Result<WriteFileResult>> WasmSandbox::write_file(WriteFileRequest request,
                                                          std::shared_ptr<rt::CancelGate> gate) const {
  // Shared with the blocking jobs, which may outlive this task.
  const auto started = Clock::now();
  auto shared = std::make_shared<const WriteFileRequest>(std::move(request));
  auto body = [dir = workspace_dir_, shared, gate] { return workspace_write(dir, *shared, *gate); };
  auto step = co_await on_pool<WriteStep>(std::move(body), "write_file");
  if (!step) co_return std::unexpected(std::move(step.error()));
  if (auto* done = std::get_if<WriteFileResult>(&*step)) co_return std::move(*done);
  co_return co_await wait_for_lock(std::get<std::shared_ptr<InPlaceWrite>>(std::move(*step)), std::move(shared),
                                   std::move(gate), started);
}

rt::Task<Result<ReadFileResult>> WasmSandbox::read_file(std::string path) const {
  co_return co_await read_file(std::move(path), ContentAllocator{});
}

rt::Task<Result<ReadFileResult>> WasmSandbox::read_file(std::string path, ContentAllocator allocate) const {
  auto body = [dir = workspace_dir_, path = std::move(path), allocate = std::move(allocate)] {
    return workspace_read(dir, path, &allocate);
  };
  co_return co_await on_pool<ReadFileResult>(std::move(body), "read_file");
}

rt::Task<Result<bool>> WasmSandbox::delete_file(std::string path, bool recursive) const {
  CancelOnExit guard;
  co_return co_await delete_file(std::move(path), recursive, guard.gate);
}

rt::Task<Result<bool>> WasmSandbox::delete_file(std::string path, bool recursive,
                                                std::shared_ptr<rt::CancelGate> gate) const {
  auto body = [dir = workspace_dir_, path = std::move(path), recursive, gate] {
    return workspace_delete(dir, path, recursive, *gate);
  };
  co_return co_await on_pool<bool>(std::move(body), "delete_file");
}

rt::Task<Result<ListFilesResult>> WasmSandbox::list_files(std::string path, bool recursive) const {
  auto body = [dir = workspace_dir_, path = std::move(path), recursive] { return workspace_list(dir, path, recursive); };
  co_return co_await on_pool<ListFilesResult>(std::move(body), "list_files");
}

}  // namespace kavro::sandbox::providers::wasm
