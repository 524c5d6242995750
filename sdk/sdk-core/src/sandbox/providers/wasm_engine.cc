// The process engine (its configuration, the instance pool and the on-demand
// fallback) and the module cache: reading, validating, compiling and
// preparing the start-up image of an interpreter module.
#include "sandbox/providers/wasm_engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "runtime/fork.h"
#include "runtime/pool.h"
#include "log/log.h"

namespace kavro::sandbox::providers::wasm {

namespace {

constexpr std::size_t kImagePage = 4096;
static_assert(std::endian::native == std::endian::little, "guest memory is little-endian; words are copied as they are");
// The interpreter's start-up takes milliseconds; a module whose start-up
// runs past this gets no image (its runs start up themselves, each within
// its own time budget).
constexpr std::chrono::seconds kPrepareTime{60};
// How long the epoch's thread stays after the last run: runs one after
// another share one thread instead of starting one each.
constexpr std::chrono::seconds kTickerLinger{5};
// The interpreter module is a few MiB; a file far beyond that is not one.
constexpr std::size_t kMaxModuleBytes = std::size_t{64} << 20;
// What a 32-bit memory can address: with this much reserved (and the guard
// region behind it) compiled code needs no bounds check on memory accesses.
constexpr uint64_t kFullReservation = uint64_t{1} << 32;
// Behind every linear memory: accesses at a constant offset below this from
// a checked address need no check of their own.
constexpr std::size_t kGuardBytes = std::size_t{32} << 20;
// At reset the first kKeepResident bytes of a slot's memory are zeroed in
// place and stay mapped; the rest is given back with one madvise, and a later
// run faults in the pages it writes. The kept part covers the interpreter's
// static data, which every instantiation writes. Above it lies the
// interpreter's stack, of which a run touches a few pages, then the heap:
// zeroing all of it in place each run cost more than the faults of the few
// dozen pages a run writes there.
constexpr std::size_t kKeepResident = 128 << 10;
// Modules kept compiled while no sandbox uses them: the files a process
// switches between (an upgrade, a test's fixtures), not every file it saw.
constexpr std::size_t kKeptModules = 4;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// The engine's compiler keeps a thread pool of its own, started by the first
// compilation; a forked child of a process that compiled must compile on its
// own thread. The WASI runtime likewise (see may_start_wasi).
rt::StartedMark g_compile_pool;
rt::StartedMark g_wasi_runtime;

// Whether `bytes` of address space can be reserved now (no memory is
// committed); the system's reason when not.
std::optional<std::string> reservation_refused(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return os_error(errno);
  ::munmap(p, bytes);
  return std::nullopt;
}

// Under a `ulimit -v` an instance pool is taken only when what it reserves
// leaves at least as much again, and never less than this, for everything
// else: the engine compiles and runs with plain allocations (and aborts the
// process when one fails), and the application keeps growing too.
constexpr uint64_t kMinRoomBeside = uint64_t{2} << 30;
// What a run made on demand needs under a `ulimit -v` beyond its memory's
// reservation: the engine's own allocations while it instantiates and runs.
constexpr uint64_t kRunRoom = uint64_t{256} << 20;

}  // namespace

std::optional<AddressSpace> address_space() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  AddressSpace out{static_cast<uint64_t>(rl.rlim_cur), 0};
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) {
      out.used = std::strtoull(line.c_str() + 7, nullptr, 10) << 10;  // kB
      break;
    }
  }
  return out;
}

namespace {

std::string gib(std::size_t bytes) { return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1 << 30)); }
std::string mib(std::size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

wt::wasm_config_t* base_config(const wt::Api& a, uint64_t reservation) {
  wt::wasm_config_t* config = a.wasm_config_new();
  if (config == nullptr) return nullptr;
  // A run's time budget and its cancellation both come through the epoch
  // (see EpochTicking and run_job): checks at function entries and loop
  // heads that cost far less than counting instructions would.
  a.wasmtime_config_epoch_interruption_set(config, true);
  a.wasmtime_config_memory_reservation_set(config, reservation);
  a.wasmtime_config_memory_guard_size_set(config, kGuardBytes);
  // A memory that outgrows its reservation fails to grow rather than being
  // moved into a larger one: the reservation is the limit.
  a.wasmtime_config_memory_reservation_for_growth_set(config, 0);
  a.wasmtime_config_max_wasm_stack_set(config, kMaxWasmStack);
  a.wasmtime_config_async_stack_size_set(config, kMaxWasmStack + (std::size_t{1} << 20));
  // A module's data is copied into each instance, not mapped copy-on-write
  // from one image: a run reads a mapped page before it writes it often
  // enough (the kernel maps a read fault's neighbours too), and each such
  // write replaces the mapping with a TLB shoot-down that interrupts every
  // core running one of the process's threads. With eight runs at once that
  // took over twice the CPU per run of copying the data.
  a.wasmtime_config_memory_init_cow_set(config, false);
  if (g_compile_pool.inherited()) {
    a.wasmtime_config_parallel_compilation_set(config, false);
  } else {
    g_compile_pool.mark();
  }
  return config;
}

void configure_pool(const wt::Api& a, wt::wasm_config_t* config, uint32_t slots, uint64_t reservation) {
  wt::wasmtime_pooling_allocation_config_t* pool = a.wasmtime_pooling_allocation_config_new();
  a.wasmtime_pooling_allocation_config_total_core_instances_set(pool, slots);
  a.wasmtime_pooling_allocation_config_total_memories_set(pool, slots);
  a.wasmtime_pooling_allocation_config_total_tables_set(pool, slots);
  a.wasmtime_pooling_allocation_config_total_stacks_set(pool, slots);
  a.wasmtime_pooling_allocation_config_max_memory_size_set(pool, reservation);
  a.wasmtime_pooling_allocation_config_linear_memory_keep_resident_set(pool, kKeepResident);
  a.wasmtime_pooling_allocation_config_table_keep_resident_set(pool, 1 << 20);
  a.wasmtime_pooling_allocation_strategy_set(config, pool);
  a.wasmtime_pooling_allocation_config_delete(pool);
}

struct EngineState;

// The module cache of one engine. Entries are weak: a module lives while a
// sandbox (or one of the kKeptModules most recently loaded) holds it.
struct ModuleCache {
  using Identity = std::tuple<dev_t, ino_t, off_t, int64_t, long>;
  std::mutex m;
  std::map<Identity, std::weak_ptr<const ModuleHandle>> entries;
  std::deque<std::shared_ptr<const ModuleHandle>> kept;
  // Start-up images are prepared one at a time: the pool has one slot for it.
  std::mutex prepare;
};

struct EngineState : ProcessEngine {
  ModuleCache cache;
  uint64_t generation = 0;
  // What it was made from: a forked child makes its own engine alike.
  std::optional<std::string> library;
  uint64_t memory_limit = 0;
};

std::mutex g_engine_mutex;
EngineState* g_engine = nullptr;  // never freed: compile threads and runs may outlive exit's destructors

// Every ProcessEngine is the base of an EngineState.
EngineState* state_of(const ProcessEngine& engine) {
  return static_cast<EngineState*>(const_cast<ProcessEngine*>(&engine));
}

class Handle final : public ModuleHandle {
 public:
  Handle(const ProcessEngine& engine, std::string path) : engine_(&engine), path_(std::move(path)) {}

  const Outcome& wait() const override {
    if (generation_ != rt::fork_generation()) [[unlikely]] {
      // Forked: published before the fork, the outcome is whole here (the
      // flag is set after it); otherwise the compiling thread did not come
      // along, and nobody may take m_, which it may have held.
      if (published_.load(std::memory_order_acquire)) return *outcome_;
      return compiled_here();
    }
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return outcome_.has_value(); });
    return *outcome_;
  }
  void publish(Outcome outcome) {
    {
      std::lock_guard lk(m_);
      outcome_.emplace(std::move(outcome));
      published_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

 private:
  // The module compiled again in this (forked) process, on its own engine,
  // made alike; once per process.
  const Outcome& compiled_here() const {
    static auto* forked = [] {
      auto* made = new std::mutex();  // never freed: runs may outlive exit's destructors
      (void)rt::register_fork_hooks({[made] { made->lock(); }, [made] { made->unlock(); },
                                     [made] { new (made) std::mutex(); }});
      return made;
    }();
    std::lock_guard lk(*forked);
    if (!here_ || here_generation_ != rt::fork_generation()) {
      const EngineState& parent = *state_of(*engine_);
      std::shared_ptr<const ModuleHandle> handle;
      if (auto engine = process_engine(parent.library, parent.memory_limit); !engine) {
        auto failed = std::make_shared<Handle>(*engine_, path_);
        failed->publish(std::unexpected(engine.error()));
        handle = std::move(failed);
      } else if (auto loaded = load_module(**engine, path_); !loaded) {
        auto failed = std::make_shared<Handle>(**engine, path_);
        failed->publish(std::unexpected(fmt::format("failed to compile QuickJS module from {}: {}", path_,
                                                    loaded.error())));
        handle = std::move(failed);
      } else {
        handle = std::move(*loaded);
      }
      here_ = std::move(handle);
      here_generation_ = rt::fork_generation();
    }
    return here_->wait();
  }

  const ProcessEngine* engine_;
  const std::string path_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::optional<Outcome> outcome_;
  std::atomic<bool> published_{false};
  const uint64_t generation_ = rt::fork_generation();
  // In a forked child: its own handle of the same file (see compiled_here).
  mutable std::shared_ptr<const ModuleHandle> here_;
  mutable uint64_t here_generation_ = 0;
};

// Runs the interpreter's start-up once (the module's export "kavro_prepare":
// runtime, context, console) in a throw-away instance and keeps what it
// changed in the linear memory as the module's image. Every run then starts
// from a fresh instance with a copy of that memory: the same isolation as a
// cold start, without its cost. A module without the export, or whose
// start-up fails, gets no image; its runs start up themselves.
void prepare_image(CompiledModule& m) {
  const wt::Api& a = *m.engine->api;
  // Under a `ulimit -v` without a pool, start-up takes its turn for room
  // like a run; with none to be had, the module goes without an image.
  EpochTicking ticking(*m.engine);
  if (!ticking.ticking()) return;
  RunRoom room(*m.engine);
  std::string no_room;
  if (room.admit(std::stop_token(), std::chrono::steady_clock::now() + std::chrono::seconds(60), no_room) !=
      RunRoom::Refusal::kNone) {
    return;
  }
  StoreGuard guard{a, a.wasmtime_store_new(m.engine->engine, nullptr, nullptr)};
  wt::wasmtime_context_t* ctx = a.wasmtime_store_context(guard.store);
  // Without a deadline callback, reaching the deadline traps: start-up fails.
  a.wasmtime_context_set_epoch_deadline(ctx, static_cast<uint64_t>(kPrepareTime / kEpochTick));
  wt::wasi_config_t* wasi = a.wasi_config_new();
  const char* argv[] = {"qjs"};
  a.wasi_config_set_argv(wasi, 1, argv);
  if (auto* error = a.wasmtime_context_set_wasi(ctx, wasi)) return a.wasmtime_error_delete(error);
  wt::wasmtime_instance_t instance{};
  const bool not_instantiated = instantiate(m, ctx, instance).has_value();
  room.settled();
  if (not_instantiated) return;
  auto prepare = export_func(a, ctx, instance, "kavro_prepare");
  if (!prepare) return;
  wt::wasmtime_extern_t item{};
  const std::span<uint8_t> before = memory_of(a, ctx, instance, item);
  if (before.empty()) return;
  const std::string pristine(reinterpret_cast<const char*>(before.data()), before.size());

  wt::wasm_trap_t* trap = nullptr;
  wt::wasmtime_error_t* error = a.wasmtime_func_call(ctx, &*prepare, nullptr, 0, nullptr, 0, &trap);
  if (error != nullptr) return a.wasmtime_error_delete(error);
  if (trap != nullptr) return a.wasm_trap_delete(trap);

  const std::span<uint8_t> after = memory_of(a, ctx, instance, item);
  const std::size_t after_size = after.size();
  if (after_size % kWasmPage != 0 || after_size < pristine.size()) return;
  PreparedImage image{after_size, {}, std::nullopt, std::nullopt, std::nullopt};
  static const std::string zeros(kImagePage, '\0');
  for (std::size_t at = 0; at < after_size; at += kImagePage) {
    const std::string_view now(reinterpret_cast<const char*>(after.data()) + at, kImagePage);
    const std::string_view was = at < pristine.size() ? std::string_view(pristine).substr(at, kImagePage) : zeros;
    if (now == was) continue;
    if (!image.pages.empty() && image.pages.back().first + image.pages.back().second.size() == at) {
      image.pages.back().second.append(now);
    } else {
      image.pages.emplace_back(at, std::string(now));
    }
  }
  // Addresses of static areas, the same in every instance of the module.
  auto static_area = [&](const char* name, std::size_t bytes) -> std::optional<uint32_t> {
    auto area = export_func(a, ctx, instance, name);
    if (!area) return std::nullopt;
    wt::wasmtime_val_t result{};
    error = a.wasmtime_func_call(ctx, &*area, nullptr, 0, &result, 1, &trap);
    if (error != nullptr) a.wasmtime_error_delete(error);
    if (trap != nullptr) a.wasm_trap_delete(trap);
    const auto offset = static_cast<uint32_t>(result.of.i32);
    if (error != nullptr || trap != nullptr || result.kind != wt::kValI32 || offset == 0 ||
        uint64_t{offset} + bytes > after_size) {
      return std::nullopt;
    }
    return offset;
  };
  image.capture_area = static_area("kavro_capture_area", kCaptureAreaBytes);
  image.failure_cause = static_area("kavro_failure_cause", sizeof(uint32_t));
  image.failure_reason = static_area("kavro_failure_reason", sizeof(uint32_t) + kFailureReasonBytes);
  m.image = std::move(image);
}

// The module file's bytes and identity. Only a regular file of at most
// kMaxModuleBytes is read: a directory, a device (/dev/zero never ends) or a
// FIFO (whose open would wait for a writer) is refused.
struct ModuleFile {
  ModuleCache::Identity identity;
  int fd = -1;
  ~ModuleFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> open_module_file(const std::string& path, ModuleFile& out) {
  out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (out.fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected("the path is a directory");
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxModuleBytes) {
    return std::unexpected(fmt::format("the file is larger than {} MiB", kMaxModuleBytes >> 20));
  }
  out.identity = {st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  return {};
}

std::expected<std::string, std::string> read_all(int fd) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxModuleBytes) {  // it grew meanwhile
      return std::unexpected(fmt::format("the file is larger than {} MiB", kMaxModuleBytes >> 20));
    }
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

// Compiles validated bytes and prepares the image; on the compile thread.
ModuleHandle::Outcome compile(const ProcessEngine& engine, const std::string& path, const std::string& wasm) {
  const wt::Api& a = *engine.api;
  auto module = std::make_shared<CompiledModule>();
  module->engine = &engine;
  if (auto* err = a.wasmtime_module_new(engine.engine, reinterpret_cast<const uint8_t*>(wasm.data()), wasm.size(),
                                        &module->module)) {
    return std::unexpected(
        fmt::format("failed to compile QuickJS module from {}: {}", path, without_source_excerpt(a.take_message(err))));
  }
  // A module whose imports the linker cannot satisfy keeps failing each run,
  // with the engine's message.
  if (auto* pre_err = a.wasmtime_linker_instantiate_pre(engine.linker, module->module, &module->pre)) {
    a.wasmtime_error_delete(pre_err);
    module->pre = nullptr;
  }
  // Preparing the image runs the interpreter's start-up, which asks WASI for
  // the clock and random bytes but writes to no stream: the WASI runtime's
  // threads start with the first stream write, so preparing starts none and
  // a child forked afterwards runs its sandboxes. A forked child whose parent
  // already ran code skips it (its runs are refused anyway).
  if (!wasi_runtime_inherited()) {
    std::lock_guard lk(state_of(engine)->cache.prepare);
    prepare_image(*module);
  }
  return module;
}

// Runs `job` on a thread of its own whose stack can hold a guest's.
bool start_thread(std::move_only_function<void()> job) {
  return rt::start_detached("kavro-wasm-cc", kGuestThreadStack, std::move(job));
}

}  // namespace

CompiledModule::~CompiledModule() {
  if (engine == nullptr) return;
  const wt::Api& a = *engine->api;
  if (pre) a.wasmtime_instance_pre_delete(pre);
  if (module) a.wasmtime_module_delete(module);
}

rt::BoundedPool& run_pool() {
  static rt::BoundedPool* pool = [] {
    unsigned hw = std::thread::hardware_concurrency();
    std::size_t threads = std::clamp<std::size_t>(2 * static_cast<std::size_t>(hw == 0 ? 2 : hw), 4, 32);
    // Never freed: its threads may outlive exit's destructors.
    return new rt::BoundedPool("kavro-sandbox", threads, std::chrono::seconds(10), kGuestThreadStack);
  }();
  return *pool;
}

struct EpochTicker {
  const wt::Api* api = nullptr;
  wt::wasm_engine_t* engine = nullptr;
  std::mutex m;
  std::condition_variable cv;
  uint32_t holders = 0;   // live EpochTicking objects of this process
  bool running = false;   // this process has the ticking thread
  bool stopped = false;   // the process is exiting: no thread starts any more
  EpochTicker* next = nullptr;  // the process's list of tickers (see g_tickers)
};

namespace {

// Every ticker of the process (the engine's, and in a forked child its own
// and the parent's), for the exit hook: a list that only grows, pushed to
// without a lock (a fork can never leave one held). Never freed, like the
// engines.
std::atomic<EpochTicker*> g_tickers{nullptr};
std::atomic<bool> g_tickers_hooked{false};

// Ticks on while nobody holds the ticker, until kTickerLinger has passed
// so: a run that starts meanwhile finds it ticking and wakes no thread (a
// wake-up per run cost runs one after another a tenth of their time).
void tick_loop(EpochTicker& t) {
  std::unique_lock lk(t.m);
  auto last_held = std::chrono::steady_clock::now();
  while (!t.cv.wait_for(lk, kEpochTick, [&] { return t.stopped; })) {
    // A late tick (a busy machine) only makes deadlines late, never early:
    // each store's callback reads the clock.
    t.api->wasmtime_engine_increment_epoch(t.engine);
    const auto now = std::chrono::steady_clock::now();
    if (t.holders > 0) {
      last_held = now;
    } else if (now - last_held >= kTickerLinger) {
      break;
    }
  }
  t.running = false;
  t.cv.notify_all();
}

// At exit: each ticking thread is told to stop and waited for (briefly: it
// only sleeps between ticks), so none touches the engine while the process
// tears down. Runs still going then are no longer stopped by their clock.
void stop_tickers() {
  for (EpochTicker* t = g_tickers.load(); t != nullptr; t = t->next) {
    std::unique_lock lk(t->m);
    t->stopped = true;
    t->cv.notify_all();
    t->cv.wait_for(lk, std::chrono::seconds(1), [&] { return !t->running; });
  }
}

EpochTicker* make_ticker(const wt::Api& a, wt::wasm_engine_t* engine) {
  auto* t = new EpochTicker();  // never freed, as the engine
  t->api = &a;
  t->engine = engine;
  rt::register_fork_hooks({[t] { t->m.lock(); }, [t] { t->m.unlock(); }, [t] {
                             // Only the forking thread is in the child: the
                             // parent's thread and its runs are not.
                             new (&t->m) std::mutex();
                             new (&t->cv) std::condition_variable();
                             t->holders = 0;
                             t->running = false;
                           }});
  t->next = g_tickers.load();
  while (!g_tickers.compare_exchange_weak(t->next, t)) {
  }
  if (!g_tickers_hooked.exchange(true)) std::atexit(stop_tickers);
  return t;
}

}  // namespace

EpochTicking::EpochTicking(const ProcessEngine& engine) {
  EpochTicker* t = engine.ticker;
  std::lock_guard lk(t->m);
  if (t->stopped) return;
  if (!t->running) {
    t->running = rt::start_detached("kavro-wasm-tick", 0, [t] { tick_loop(*t); });
    if (!t->running) {
      log::warn("kavro_sdk_core::sandbox::providers::wasm", "cannot start the sandbox's clock thread");
      return;
    }
  }
  ++t->holders;
  ticker_ = t;
}

EpochTicking::~EpochTicking() {
  if (ticker_ == nullptr) return;
  std::lock_guard lk(ticker_->m);
  --ticker_->holders;
}

struct RoomGate {
  std::timed_mutex admission;  // held by the run being admitted, until its instance exists
  std::mutex m;          // guards the counts
  std::condition_variable_any ended;
  uint32_t in_flight = 0;
  uint64_t ends = 0;  // runs ended so far
};

namespace {

uint64_t room_needed(const ProcessEngine& engine) { return engine.memory_reservation + kGuardBytes + kRunRoom; }

}  // namespace

std::string RunRoom::no_room() const {
  const uint64_t needed = room_needed(engine_);
  const AddressSpace space = address_space().value_or(AddressSpace{});
  return fmt::format("not enough address space for the run's memory: it needs {} and {} are left under the process's "
                     "address-space limit of {}",
                     mib(needed), mib(space.left()), gib(space.limit));
}

RunRoom::Refusal RunRoom::admit(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
                                std::string& why) {
  RoomGate* gate = engine_.room;
  if (gate == nullptr) return Refusal::kNone;
  const uint64_t needed = room_needed(engine_);
  // One run is admitted at a time, each by what is left once the runs before
  // it have reserved their memory.
  std::unique_lock admission(gate->admission, std::defer_lock);
  // Waiting for the run ahead is bounded by this run's own deadline and stop.
  while (!admission.try_lock_for(std::chrono::milliseconds(50))) {
    if (stop.stop_requested()) return Refusal::kCancelled;
    if (std::chrono::steady_clock::now() >= deadline) {
      why = no_room();
      return Refusal::kNoRoom;
    }
  }
  std::unique_lock lock(gate->m);
  for (;;) {
    const std::optional<AddressSpace> space = address_space();
    if (!space || space->left() >= needed) break;
    // With nothing in flight, no run ending will make room: this run alone
    // cannot have its memory. Otherwise its turn comes when one ends.
    if (gate->in_flight == 0 || std::chrono::steady_clock::now() >= deadline) {
      why = no_room();
      return Refusal::kNoRoom;
    }
    if (stop.stop_requested()) return Refusal::kCancelled;
    // Woken when a run ends or this one is cancelled; the deadline bounds it.
    const uint64_t seen = gate->ends;
    gate->ended.wait_until(lock, stop, deadline, [&] { return gate->ends != seen; });
  }
  ++gate->in_flight;
  counted_ = true;
  admission_ = std::move(admission);
  return Refusal::kNone;
}

void RunRoom::settled() {
  if (admission_.owns_lock()) admission_.unlock();
}

RunRoom::~RunRoom() {
  settled();
  if (!counted_) return;
  RoomGate* gate = engine_.room;
  {
    std::lock_guard lock(gate->m);
    --gate->in_flight;
    ++gate->ends;
  }
  gate->ended.notify_all();
}

bool wasi_runtime_inherited() { return g_wasi_runtime.inherited(); }

bool may_start_wasi() {
  if (g_wasi_runtime.inherited()) return false;
  g_wasi_runtime.mark();
  return true;
}

std::expected<const ProcessEngine*, std::string> process_engine(const std::optional<std::string>& library,
                                                                uint64_t memory_limit) {
  std::lock_guard lk(g_engine_mutex);
  // A forked child gets an engine of its own; the parent's stays as it is.
  if (g_engine != nullptr && g_engine->generation == rt::fork_generation()) return g_engine;
  auto engine_error = [](std::string why) { return std::unexpected("failed to create WebAssembly engine: " + why); };
  auto api = wt::load(library);
  if (!api) return engine_error(api.error());
  const wt::Api& a = **api;

  // Whole pages, at least one, at most what a 32-bit memory can address.
  const uint64_t limit = std::clamp<uint64_t>(memory_limit, kWasmPage, kFullReservation);
  const uint64_t bounded = (limit + kWasmPage - 1) / kWasmPage * kWasmPage;
  // One slot per run in flight, and one for preparing a start-up image.
  const auto slots = static_cast<uint32_t>(run_pool().max_threads() + 1);

  auto state = std::make_unique<EngineState>();
  state->generation = rt::fork_generation();
  state->library = library;
  state->memory_limit = memory_limit;
  ProcessEngine& e = *state;
  e.api = &a;

  // The layouts tried, best first: a pool whose slots span what a 32-bit
  // memory can address (the compiled code then checks no memory access: a
  // third faster on compute-bound scripts); a pool whose slots hold the
  // memory limit (every access checked); instances on demand, each
  // reserving the memory limit when it is made.
  struct Layout {
    uint64_t reservation;
    bool pooled;
  };
  const Layout layouts[] = {{kFullReservation, true}, {bounded, true}, {bounded, false}};
  // Under a `ulimit -v`, what the process may still take.
  const std::optional<AddressSpace> space = address_space();
  const uint64_t left = space ? space->left() : 0;
  std::string refusals;
  for (const Layout& layout : layouts) {
    if (layout.reservation == kFullReservation && bounded == kFullReservation && !refusals.empty()) continue;
    const std::size_t per_slot = layout.reservation + kGuardBytes;
    const std::size_t wanted = layout.pooled ? per_slot * slots + kGuardBytes : per_slot;
    const std::string what = layout.pooled ? fmt::format("an instance pool of {} slots of {}", slots, mib(per_slot))
                                           : fmt::format("one instance of {}", mib(per_slot));
    auto refuse = [&](std::string why) {
      refusals += fmt::format("{}{} needs {} ({})", refusals.empty() ? "" : "; ", what, gib(wanted), why);
    };
    // A pool that would fit but leave the process little room is no choice:
    // compiling, running and the application's own data need it.
    if (layout.pooled && space && wanted + std::max<uint64_t>(wanted, kMinRoomBeside) > left) {
      refuse(fmt::format("{} left under the address-space limit of {}", gib(left), gib(space->limit)));
      continue;
    }
    if (auto refused = reservation_refused(wanted)) {
      refuse(*refused);
      continue;
    }
    wt::wasm_config_t* config = base_config(a, layout.reservation);
    if (config == nullptr) return engine_error("no configuration");
    if (layout.pooled) configure_pool(a, config, slots, layout.reservation);
    e.engine = a.wasm_engine_new_with_config(config);  // takes the configuration
    if (e.engine == nullptr) {
      refuse("the engine refused the configuration");
      continue;
    }
    e.memory_reservation = layout.reservation;
    e.address_limited = space.has_value();
    // Instances on demand under a limit are admitted by the room left when
    // each is made (RunRoom).
    if (space && !layout.pooled) e.room = new RoomGate();  // never freed, as the engine
    e.pooled = layout.pooled;
    e.slots = layout.pooled ? slots : 0;
    break;
  }
  if (e.engine == nullptr) {
    return engine_error("cannot reserve address space for WebAssembly memories: " + refusals);
  }
  e.linker = a.wasmtime_linker_new(e.engine);
  if (auto* err = a.wasmtime_linker_define_wasi(e.linker)) {
    std::string why = a.take_message(err);
    a.wasmtime_linker_delete(e.linker);
    a.wasm_engine_delete(e.engine);
    return std::unexpected(fmt::format("failed to link WASI functions: {}", why));
  }
  e.ticker = make_ticker(a, e.engine);
  g_engine = state.release();
  return g_engine;
}

std::expected<std::shared_ptr<const ModuleHandle>, std::string> load_module(const ProcessEngine& engine,
                                                                            const std::string& path) {
  ModuleFile file;
  if (auto opened = open_module_file(path, file); !opened) return std::unexpected(opened.error());
  ModuleCache& cache = state_of(engine)->cache;
  {
    std::lock_guard lk(cache.m);
    auto it = cache.entries.find(file.identity);
    if (it != cache.entries.end()) {
      if (auto found = it->second.lock()) return found;
    }
  }
  auto bytes = read_all(file.fd);
  if (!bytes) return std::unexpected(bytes.error());
  const wt::Api& a = *engine.api;
  std::string wasm;
  bool is_binary = bytes->size() >= 4 && bytes->compare(0, 4, std::string_view("\0asm", 4)) == 0;
  if (is_binary) {
    wasm = std::move(*bytes);
  } else {
    wt::wasm_byte_vec_t compiled{0, nullptr};
    if (auto* err = a.wasmtime_wat2wasm(bytes->data(), bytes->size(), &compiled)) {
      return std::unexpected(without_source_excerpt(a.take_message(err)));
    }
    wasm.assign(compiled.data, compiled.size);
    a.wasm_byte_vec_delete(&compiled);
  }
  // Validation is quick next to compilation: an invalid module fails the
  // sandbox's construction, as it always did; only the compiler's work moves.
  if (auto* err = a.wasmtime_module_validate(engine.engine, reinterpret_cast<const uint8_t*>(wasm.data()), wasm.size())) {
    return std::unexpected(without_source_excerpt(a.take_message(err)));
  }

  auto handle = std::make_shared<Handle>(engine, path);
  {
    std::lock_guard lk(cache.m);
    // Another thread may have loaded the same file meanwhile: one compile.
    auto& slot = cache.entries[file.identity];
    if (auto found = slot.lock()) return found;
    slot = handle;
    cache.kept.push_back(handle);
    if (cache.kept.size() > kKeptModules) cache.kept.pop_front();
    std::erase_if(cache.entries, [](const auto& entry) { return entry.second.expired(); });
  }
  auto code = std::make_shared<const std::string>(std::move(wasm));
  auto job = [&engine, path, code, handle] {
    ModuleHandle::Outcome outcome;
    try {
      outcome = compile(engine, path, *code);
    } catch (const std::exception& e) {
      outcome = std::unexpected(fmt::format("failed to compile QuickJS module from {}: {}", path, e.what()));
    }
    handle->publish(std::move(outcome));
  };
  if (!start_thread(job)) job();  // no thread to be had: compile here rather than not at all
  return handle;
}

std::optional<std::string> instantiate(const CompiledModule& m, wt::wasmtime_context_t* ctx,
                                       wt::wasmtime_instance_t& out) {
  const wt::Api& a = *m.engine->api;
  wt::wasm_trap_t* trap = nullptr;
  wt::wasmtime_error_t* error = m.pre != nullptr
                                    ? a.wasmtime_instance_pre_instantiate(m.pre, ctx, &out, &trap)
                                    : a.wasmtime_linker_instantiate(m.engine->linker, ctx, m.module, &out, &trap);
  if (error != nullptr) return a.take_message(error);
  if (trap != nullptr) return a.take_message(trap);
  return std::nullopt;
}

std::optional<wt::wasmtime_func_t> export_func(const wt::Api& a, wt::wasmtime_context_t* ctx,
                                               const wt::wasmtime_instance_t& instance, std::string_view name) {
  wt::wasmtime_extern_t item{};
  if (!a.wasmtime_instance_export_get(ctx, &instance, name.data(), name.size(), &item) || item.kind != wt::kExternFunc) {
    return std::nullopt;
  }
  return item.of.func;
}

std::span<uint8_t> memory_of(const wt::Api& a, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance,
                             wt::wasmtime_extern_t& item) {
  if (!a.wasmtime_instance_export_get(ctx, &instance, "memory", 6, &item) || item.kind != wt::kExternMemory) return {};
  const auto* memory = reinterpret_cast<const wt::wasmtime_memory_t*>(&item.of);
  return {a.wasmtime_memory_data(ctx, memory), a.wasmtime_memory_data_size(ctx, memory)};
}

}  // namespace kavro::sandbox::providers::wasm
