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
#include "sandbox/providers/wasm_module.h"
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

struct StoreGuard {
  const wt::Api& a;
  wt::wasmtime_store_t* store;
  ~StoreGuard() { a.wasmtime_store_delete(store); }
};

// The function export `name` of `instance`, or nullopt.
std::optional<wt::wasmtime_func_t> export_func(const wt::Api& a, wt::wasmtime_context_t* ctx,
                                               const wt::wasmtime_instance_t& instance, std::string_view name) {
  wt::wasmtime_extern_t item{};
  if (!a.wasmtime_instance_export_get(ctx, &instance, name.data(), name.size(), &item) || item.kind != wt::kExternFunc) {
    return std::nullopt;
  }
  return item.of.func;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// The interpreter module is a few MiB; a file far beyond that is not one.
constexpr std::size_t kMaxModuleBytes = std::size_t{64} << 20;

// The module file's bytes. Only a regular file of at most kMaxModuleBytes is
// read: a directory, a device (/dev/zero never ends) or a FIFO (whose open
// would wait for a writer) is refused.
std::expected<std::string, std::string> read_module_file(const std::string& path) {
  auto os_error = [] { return std::error_code(errno, std::generic_category()).message(); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected("the path is a directory");
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  auto too_large = [] { return std::unexpected(fmt::format("the file is larger than {} MiB", kMaxModuleBytes >> 20)); };
  if (static_cast<uint64_t>(st.st_size) > kMaxModuleBytes) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxModuleBytes) return too_large();  // it grew meanwhile
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// The engine's error without the excerpt of the source that the text-format
// parser appends ("  1 | <the line>"): the file may be anything, a secret
// included, and this text ends up in exceptions and logs. The message and
// the position ("--> <anon>:1:1") stay.
std::string without_source_excerpt(const std::string& message) {
  std::string out;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    std::string_view line(message.data() + start, end - start);
    std::size_t i = line.find_first_not_of(' ');
    std::string_view rest = i == std::string_view::npos ? std::string_view() : line.substr(i);
    std::size_t digits = rest.find_first_not_of("0123456789");
    bool excerpt = rest.starts_with('|') || (digits != std::string_view::npos && digits > 0 &&
                                             rest.substr(digits).starts_with(" |"));
    if (!excerpt) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The threads every sandbox of the process runs its guests on, apart from the
// runtime's blocking pool: a guest computes for as long as its fuel lasts, and
// on the shared pool a handful of them would hold up every file, database and
// other blocking call of the process. Twice the cores: more guests than cores
// still all make progress (the system shares the cores among them), and past
// the bound runs wait for each other, never for anything else.
rt::BoundedPool& run_pool() {
  static rt::BoundedPool* pool = [] {
    unsigned hw = std::thread::hardware_concurrency();
    std::size_t threads = std::clamp<std::size_t>(2 * static_cast<std::size_t>(hw == 0 ? 2 : hw), 4, 32);
    return new rt::BoundedPool("kavro-sandbox", threads);  // never freed: its threads may outlive exit's destructors
  }();
  return *pool;
}

// What the epoch-deadline callback of a run's store reads. The engine's
// epoch moves only when some run of the engine is cancelled; every running
// store then comes here once, and only the cancelled one stops.
struct RunStop {
  const wt::Api* api;
  std::stop_token token;
};

wt::wasmtime_error_t* on_epoch_deadline(wt::wasmtime_context_t*, void* data, uint64_t* delta, uint8_t* kind) {
  auto* run = static_cast<RunStop*>(data);
  if (run->token.stop_requested()) return run->api->wasmtime_error_new("run cancelled");
  *delta = 1;
  *kind = wt::kUpdateDeadlineContinue;
  return nullptr;
}

}  // namespace

// The interpreter's linear memory as it stands once its start-up has run
// (see prepare_image): its size and the pages that start-up changed, as runs
// of whole pages. A fresh instance starts from the module's own image, so
// these bytes turn it into a started interpreter.
struct PreparedImage {
  std::size_t size = 0;  // bytes of linear memory; 0: no image, runs start up themselves
  std::vector<std::pair<std::size_t, std::string>> pages;
  // Where the interpreter keeps its output in memory when told a capacity
  // there (its export "kavro_capture_area"); nullopt: output goes through
  // WASI's streams only.
  std::optional<uint32_t> capture_area;
};

struct WasmSandbox::Engine {
  const wt::Api* api = nullptr;
  wt::wasm_engine_t* engine = nullptr;
  wt::wasmtime_linker_t* linker = nullptr;
  wt::wasmtime_module_t* module = nullptr;
  wt::wasmtime_instance_pre_t* pre = nullptr;  // null: instantiate through the linker
  // Instantiation runs no guest code (the module has no start function):
  // it only writes the module's data, which the engine charges as fuel,
  // about a unit per byte. Not the run's computation, so not its budget.
  bool instantiation_is_free = false;
  PreparedImage image;

  ~Engine() {
    if (api == nullptr) return;
    if (pre) api->wasmtime_instance_pre_delete(pre);
    if (module) api->wasmtime_module_delete(module);
    if (linker) api->wasmtime_linker_delete(linker);
    if (engine) api->wasm_engine_delete(engine);
  }
};

namespace {

using Engine = WasmSandbox::Engine;

constexpr std::size_t kWasmPage = 65536;
constexpr std::size_t kImagePage = 4096;
constexpr std::size_t kCaptureAreaBytes = 20;
static_assert(std::endian::native == std::endian::little, "guest memory is little-endian; words are copied as they are");
// Start-up of the interpreter takes about 2 million units.
constexpr uint64_t kPrepareFuel = 200'000'000;

// Instances come from a fixed set of slots that the engine keeps and resets
// in place: no mapping, unmapping (with its TLB shoot-down across the
// process's threads) per run. At reset the first kKeepResident bytes of a
// memory are zeroed in place and stay mapped; the rest is given back with
// one madvise, and a later run faults in the pages it writes. The kept part
// covers the interpreter's static data, which every instantiation writes.
// Above it lies the interpreter's 1 MiB stack, of which a run touches a few
// pages, then the heap: zeroing all of it in place each run (over 1.3 MiB)
// cost more than the faults of the few dozen pages a run writes there.
// There are slots for kSlots instances at once per sandbox: more than the
// run pool's threads (at most 32, see run_pool) plus the one that prepares
// the image; a run finding none free would fail to instantiate. Each slot
// reserves address space (4 GiB and a guard region), no memory.
constexpr uint32_t kSlots = 40;
constexpr std::size_t kKeepResident = 128 << 10;

void configure_instance_pool(const wt::Api& a, wt::wasm_config_t* config) {
  wt::wasmtime_pooling_allocation_config_t* pool = a.wasmtime_pooling_allocation_config_new();
  a.wasmtime_pooling_allocation_config_total_core_instances_set(pool, kSlots);
  a.wasmtime_pooling_allocation_config_total_memories_set(pool, kSlots);
  a.wasmtime_pooling_allocation_config_total_tables_set(pool, kSlots);
  // Slots as large as any 32-bit memory: a module that asks for more than
  // max_memory_bytes must still compile and fail each run at instantiation,
  // where the store's limiter holds every memory to max_memory_bytes.
  a.wasmtime_pooling_allocation_config_max_memory_size_set(pool, std::size_t{1} << 32);
  a.wasmtime_pooling_allocation_config_linear_memory_keep_resident_set(pool, kKeepResident);
  a.wasmtime_pooling_allocation_config_table_keep_resident_set(pool, 1 << 20);
  a.wasmtime_pooling_allocation_strategy_set(config, pool);
  // A module's data is copied into each instance, not mapped copy-on-write
  // from one image: a run reads a mapped page before it writes it often
  // enough (the kernel maps a read fault's neighbours too), and each such
  // write replaces the mapping with a TLB shoot-down that interrupts every
  // core running one of the process's threads. With eight runs at once that
  // took over twice the CPU per run of copying the data.
  a.wasmtime_config_memory_init_cow_set(config, false);
  a.wasmtime_pooling_allocation_config_delete(pool);
}

// A fresh instance of the module in `ctx`; the engine's message on failure.
std::optional<std::string> instantiate(const Engine& e, wt::wasmtime_context_t* ctx, wt::wasmtime_instance_t& out) {
  const wt::Api& a = *e.api;
  wt::wasm_trap_t* trap = nullptr;
  wt::wasmtime_error_t* error = e.pre != nullptr ? a.wasmtime_instance_pre_instantiate(e.pre, ctx, &out, &trap)
                                                 : a.wasmtime_linker_instantiate(e.linker, ctx, e.module, &out, &trap);
  if (error != nullptr) return a.take_message(error);
  if (trap != nullptr) return a.take_message(trap);
  return std::nullopt;
}

// The exported linear memory "memory" of `instance`: its bytes, or an empty span.
std::span<uint8_t> memory_of(const wt::Api& a, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance,
                             wt::wasmtime_extern_t& item) {
  if (!a.wasmtime_instance_export_get(ctx, &instance, "memory", 6, &item) || item.kind != wt::kExternMemory) return {};
  const auto* memory = reinterpret_cast<const wt::wasmtime_memory_t*>(&item.of);
  return {a.wasmtime_memory_data(ctx, memory), a.wasmtime_memory_data_size(ctx, memory)};
}

// Turns a fresh instance into a started interpreter: grows its memory to the
// image's size and writes the pages start-up changed. When the memory may not
// grow that far (the store's limit), the instance is left as it is and the
// run starts the interpreter itself, meeting the same limit there.
void apply_image(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance) {
  if (e.image.size == 0) return;
  const wt::Api& a = *e.api;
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

// Runs the interpreter's start-up once (the module's export "kavro_prepare":
// runtime, context, console) in a throw-away instance and keeps what it
// changed in the linear memory as the engine's image. Every run then starts
// from a fresh instance with a copy of that memory: the same isolation as a
// cold start, without its cost. A module without the export, or whose
// start-up fails, gets no image; its runs start up themselves.
void prepare_image(Engine& e) {
  const wt::Api& a = *e.api;
  StoreGuard guard{a, a.wasmtime_store_new(e.engine, nullptr, nullptr)};
  wt::wasmtime_context_t* ctx = a.wasmtime_store_context(guard.store);
  auto skip = [](std::string why) { log::debug(kTarget, "QuickJS start-up image not prepared: {}", why); };
  if (auto* error = a.wasmtime_context_set_fuel(ctx, kPrepareFuel)) return skip(a.take_message(error));
  // Nothing cancels start-up: a deadline no epoch reaches.
  a.wasmtime_context_set_epoch_deadline(ctx, std::numeric_limits<uint32_t>::max());
  wt::wasi_config_t* wasi = a.wasi_config_new();
  const char* argv[] = {"qjs"};
  a.wasi_config_set_argv(wasi, 1, argv);
  if (auto* error = a.wasmtime_context_set_wasi(ctx, wasi)) return skip(a.take_message(error));
  wt::wasmtime_instance_t instance{};
  if (auto why = instantiate(e, ctx, instance)) return skip(*why);
  auto prepare = export_func(a, ctx, instance, "kavro_prepare");
  if (!prepare) return skip("the module has no kavro_prepare export");
  wt::wasmtime_extern_t item{};
  const std::span<uint8_t> before = memory_of(a, ctx, instance, item);
  if (before.empty()) return skip("the module exports no memory");
  const std::string pristine(reinterpret_cast<const char*>(before.data()), before.size());

  wt::wasm_trap_t* trap = nullptr;
  wt::wasmtime_error_t* error = a.wasmtime_func_call(ctx, &*prepare, nullptr, 0, nullptr, 0, &trap);
  if (error != nullptr) return skip(a.take_message(error));
  if (trap != nullptr) return skip(a.take_message(trap));

  const std::span<uint8_t> after = memory_of(a, ctx, instance, item);
  if (after.size() % kWasmPage != 0 || after.size() < pristine.size()) return skip("unexpected memory size");
  PreparedImage image{after.size(), {}};
  static const std::string zeros(kImagePage, '\0');
  for (std::size_t at = 0; at < after.size(); at += kImagePage) {
    const std::string_view now(reinterpret_cast<const char*>(after.data()) + at, kImagePage);
    const std::string_view was = at < pristine.size() ? std::string_view(pristine).substr(at, kImagePage) : zeros;
    if (now == was) continue;
    if (!image.pages.empty() && image.pages.back().first + image.pages.back().second.size() == at) {
      image.pages.back().second.append(now);
    } else {
      image.pages.emplace_back(at, std::string(now));
    }
  }
  // The address of a static area, the same in every instance of the module.
  if (auto area = export_func(a, ctx, instance, "kavro_capture_area")) {
    wt::wasmtime_val_t result{};
    error = a.wasmtime_func_call(ctx, &*area, nullptr, 0, &result, 1, &trap);
    if (error != nullptr) a.wasmtime_error_delete(error);
    if (trap != nullptr) a.wasm_trap_delete(trap);
    const auto offset = static_cast<uint32_t>(result.of.i32);
    if (error == nullptr && trap == nullptr && result.kind == wt::kValI32 && offset != 0 &&
        uint64_t{offset} + kCaptureAreaBytes <= after.size()) {
      image.capture_area = offset;
    }
  }
  e.image = std::move(image);
}

// Output in the guest's memory (see PreparedImage::capture_area): five
// little-endian 32-bit words, the capacity, the two sizes, the two addresses.
// Arms it in a fresh instance before the run.
void arm_capture(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance,
                 uint64_t capacity) {
  if (!e.image.capture_area) return;
  wt::wasmtime_extern_t item{};
  std::span<uint8_t> memory = memory_of(*e.api, ctx, instance, item);
  const std::size_t at = *e.image.capture_area;
  if (memory.size() < at + kCaptureAreaBytes) return;
  const auto words = static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX));
  std::memcpy(memory.data() + at, &words, 4);
}

// After the run, however it ended: appends what the guest kept in its memory
// to the two pipes. The guest wrote the area, so every size and address is
// checked against its memory before anything is read.
void collect_capture(const Engine& e, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance,
                     OutputPipe& out, OutputPipe& err) {
  if (!e.image.capture_area) return;
  wt::wasmtime_extern_t item{};
  std::span<uint8_t> memory = memory_of(*e.api, ctx, instance, item);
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
  sandbox->workspace_dir_ = config.workspace_dir ? *config.workspace_dir : *temp;

  auto engine = std::make_shared<Engine>();
  auto api = wt::load(config.wasmtime_library);
  if (!api) return std::unexpected(new_error("failed to create WebAssembly engine: " + api.error()));
  engine->api = *api;
  const wt::Api& a = **api;
  wt::wasm_config_t* engine_config = a.wasm_config_new();
  if (engine_config == nullptr) return std::unexpected(new_error("failed to create WebAssembly engine: no configuration"));
  a.wasmtime_config_consume_fuel_set(engine_config, true);
  // How a cancelled run is stopped from another thread (see run_job).
  a.wasmtime_config_epoch_interruption_set(engine_config, true);
  configure_instance_pool(a, engine_config);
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
    // A path with a NUL names no file (a system call would read only the
    // text before it): like a missing file.
    if (path->find('\0') != std::string::npos || ::stat(path->c_str(), &st) != 0) {
      log::warn(kTarget, "QuickJS WASI binary not found at {}. execute_code will be unavailable.", *path);
    } else {
      auto fail = [&](std::string why) {
        return std::unexpected(new_error(fmt::format("failed to compile QuickJS module from {}: {}", *path, why)));
      };
      auto bytes = read_module_file(*path);
      if (!bytes) return fail(bytes.error());
      wt::wasm_byte_vec_t compiled{0, nullptr};
      bool is_binary = bytes->size() >= 4 && bytes->compare(0, 4, std::string_view("\0asm", 4)) == 0;
      if (!is_binary) {
        if (auto* err = a.wasmtime_wat2wasm(bytes->data(), bytes->size(), &compiled)) {
          return fail(without_source_excerpt(a.take_message(err)));
        }
      }
      const auto* data = reinterpret_cast<const uint8_t*>(is_binary ? bytes->data() : compiled.data);
      std::size_t size = is_binary ? bytes->size() : compiled.size;
      auto* err = a.wasmtime_module_new(engine->engine, data, size, &engine->module);
      engine->instantiation_is_free =
          !runs_code_when_instantiated(std::string_view(reinterpret_cast<const char*>(data), size));
      if (!is_binary) a.wasm_byte_vec_delete(&compiled);
      if (err) return fail(without_source_excerpt(a.take_message(err)));
      log::info(kTarget, "QuickJS WASI module loaded from {}", *path);
      // A module whose imports the linker cannot satisfy keeps failing each
      // run, with the engine's message, as it did before.
      if (auto* pre_err = a.wasmtime_linker_instantiate_pre(engine->linker, engine->module, &engine->pre)) {
        log::debug(kTarget, "QuickJS module not pre-linked: {}", a.take_message(pre_err));
        engine->pre = nullptr;
      }
      // Preparing the image runs the interpreter's start-up, WASI included:
      // a forked child whose parent already ran code skips it (its runs fail
      // with kForkError anyway), and a parent that prepares one has started
      // the engine's WASI threads as a run would.
      if (!g_wasi_runtime.inherited()) {
        g_wasi_runtime.mark();
        prepare_image(*engine);
      }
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

namespace {

// Languages this backend refuses before anything else, also without a module.
std::optional<SdkError> refused_language(Language language) {
  if (language == Language::Bash) {
    return exec_error("Bash execution is not supported in the Wasm backend. Use RemoteSandbox for shell commands.",
                      kKindUnsupported);
  }
  if (language == Language::Python) {
    return exec_error("Python execution is not yet supported in the Wasm backend. Use RemoteSandbox for Python.",
                      kKindUnsupported);
  }
  return std::nullopt;
}

// Refuses a run in a process forked after its parent started the engine's
// WASI threads (it would wait for ever); otherwise notes that they start.
std::optional<SdkError> refused_after_fork() {
  if (g_wasi_runtime.inherited()) return exec_error(std::string(kForkError));
  g_wasi_runtime.mark();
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

rt::Task<Result<ExecuteCodeResult>> WasmSandbox::execute_code(ExecuteCodeRequest request) const {
  if (auto refused = refused_run(request.language)) co_return std::unexpected(std::move(*refused));
  // The job holds the engine (not the sandbox): it may outlive the sandbox.
  // When this task goes away first (its awaitable cancelled or dropped), the
  // stop token fires and the guest stops at its next loop or call.
  auto job = [engine = engine_, limits = limits(), request = std::move(request)](std::stop_token stop) {
    return run_job(engine, limits, request, std::move(stop));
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
  if (auto refused = refused_run(request.language)) return done(std::unexpected(std::move(*refused)));
  run_pool().post([engine = engine_, limits = limits(), request = std::move(request), stop = std::move(stop),
                   done = std::move(done)]() mutable {
    if (stop.stop_requested()) return done(std::unexpected(exec_error("run cancelled")));
    Result<ExecuteCodeResult> result;
    try {
      result = run_job(engine, limits, request, stop);
    } catch (const std::exception& e) {
      result = std::unexpected(panicked(e));
    }
    done(std::move(result));
  });
}

WasmSandbox::RunLimits WasmSandbox::limits() const {
  return {config_.fuel_per_ms, config_.max_output_bytes, config_.max_memory_bytes};
}

Result<ExecuteCodeResult> WasmSandbox::run_job(const std::shared_ptr<const Engine>& engine, RunLimits limits,
                                               const ExecuteCodeRequest& request, std::stop_token stop) {
  if (!engine || !engine->module) {
    return std::unexpected(exec_error("QuickJS WASI module not loaded. Set KAVRO_QUICKJS_WASM_PATH.", kKindEngineUnavailable));
  }
  const Engine& e = *engine;
  const wt::Api& a = *e.api;
  uint64_t fuel = saturating_mul(request.timeout_ms, limits.fuel_per_ms);

  OutputPipe out{{}, static_cast<std::size_t>(std::min<uint64_t>(limits.max_output_bytes, SIZE_MAX))};
  OutputPipe err{{}, out.capacity};
  // Outlives the store, which points at it.
  RunStop run_stop{&a, stop};

  StoreGuard guard{a, a.wasmtime_store_new(e.engine, nullptr, nullptr)};
  // Guest linear memories (and tables, instances) may not grow past the limit.
  int64_t memory_limit = static_cast<int64_t>(std::min<uint64_t>(limits.max_memory_bytes, INT64_MAX));
  a.wasmtime_store_limiter(guard.store, memory_limit, -1, -1, -1, -1);
  wt::wasmtime_context_t* ctx = a.wasmtime_store_context(guard.store);
  if (auto* error = a.wasmtime_context_set_fuel(ctx, fuel)) {
    return std::unexpected(exec_error(fmt::format("failed to set fuel: {}", a.take_message(error))));
  }
  a.wasmtime_store_epoch_deadline_callback(guard.store, on_epoch_deadline, &run_stop, nullptr);
  a.wasmtime_context_set_epoch_deadline(ctx, 1);
  // Registered after the deadline is set: a stop requested from here on moves
  // the epoch past it. One requested before runs the callback at once, so
  // the check below never races with it.
  std::stop_callback interrupt(stop, [engine = e.engine, &a] { a.wasmtime_engine_increment_epoch(engine); });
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

  auto started = std::chrono::steady_clock::now();
  wt::wasmtime_instance_t instance{};
  // Without a start function instantiation only writes the module's data:
  // the run's budget is given after it (see Engine::instantiation_is_free).
  if (e.instantiation_is_free) {
    if (auto* error = a.wasmtime_context_set_fuel(ctx, std::numeric_limits<uint64_t>::max())) {
      a.wasmtime_error_delete(error);
    }
  }
  if (auto why = instantiate(e, ctx, instance)) {
    return std::unexpected(exec_error(fmt::format("failed to instantiate module: {}", *why)));
  }
  if (e.instantiation_is_free) {
    if (auto* error = a.wasmtime_context_set_fuel(ctx, fuel)) {
      return std::unexpected(exec_error(fmt::format("failed to set fuel: {}", a.take_message(error))));
    }
  }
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
  collect_capture(e, ctx, instance, out, err);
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
