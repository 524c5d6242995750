// The process's one WebAssembly engine and its cache of compiled interpreter
// modules, shared by every WasmSandbox.
//
// Engine. Made by the first sandbox and kept until the process ends (a forked
// child makes its own: the parent's engine threads are not in it). Epoch
// interruption on (the runs' clock, see EpochTicking), no fuel metering;
// instances come from a pool of slots that the engine
// keeps and resets in place, one slot for every run that can be in flight
// (the run pool's threads) and one for preparing a start-up image: about a
// hundred mappings for the process, however many sandboxes it holds. The
// first layout whose address space can be reserved is used; under a
// `ulimit -v` a pool only when it leaves at least as much again (2 GiB at
// the least) under the limit for compiling, running and the application:
//   1. slots spanning the 4 GiB a 32-bit memory can address, plus a guard
//      region (about 68 GiB of address space, no memory): compiled code
//      then needs no bounds check on memory accesses;
//   2. slots holding the memory limit plus the guard (1.4 GiB on 2 cores,
//      about 5 GiB on 8); every access is checked, compute-bound scripts
//      run about a third slower;
//   3. no pool: each instance reserves the memory limit when it is made
//      (under a `ulimit -v`, runs are admitted by the room actually left and
//      wait, within their time-out, for runs in flight to make room; a run
//      that cannot have its memory fails with an error and the process goes
//      on; see RunRoom).
// When none can be had, the error names each reservation and why it was
// refused. Whatever the layout, no memory grows past the sandbox's limit
// (the store's limiter).
//
// Modules. A module file is known by its identity (device, inode, size,
// modification time): every sandbox naming the same unchanged file shares one
// compiled module, and a changed file is compiled afresh. Loading reads and
// validates the file on the calling thread (milliseconds), then compiles it
// and prepares its start-up image on a thread of its own, so building a
// sandbox never waits for the compiler; a run waits for its module instead.
//
// Threads: everything here is safe from any thread. A module's compiled
// state never changes once published.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "runtime/pool.h"
#include "sandbox/providers/wasmtime_api.h"

namespace kavro::sandbox::providers::wasm {

namespace wt = kavro::sandbox::wasmtime;

// The interpreter's linear memory as it stands once its start-up has run
// (see prepare_image in the .cc): its size and the pages that start-up
// changed, as runs of whole pages. A fresh instance starts from the module's
// own image, so these bytes turn it into a started interpreter.
struct PreparedImage {
  std::size_t size = 0;  // bytes of linear memory; 0: no image, runs start up themselves
  std::vector<std::pair<std::size_t, std::string>> pages;
  // Where the interpreter keeps its output in memory when told a capacity
  // there (its export "kavro_capture_area"); nullopt: output goes through
  // WASI's streams only.
  std::optional<uint32_t> capture_area;
  // Where the interpreter says why a run failed, when that was its own
  // doing rather than the script's (its export "kavro_failure_cause": one
  // 32-bit word, one of the FailureCause values); nullopt: it does not say.
  std::optional<uint32_t> failure_cause;
  // Where the interpreter notes the first line of the report that ended a
  // run when standard error had no room left for it (its export
  // "kavro_failure_reason": a 32-bit size, then up to kFailureReasonBytes
  // of text); nullopt: it does not note one.
  std::optional<uint32_t> failure_reason;
};

// The interpreter's word on why a run failed (PreparedImage::failure_cause).
// A script cannot write it: only the interpreter's own code does.
enum class FailureCause : uint32_t {
  kNone = 0,
  kOutOfMemory = 1,   // an allocation failed and its error ended the run
  kCodeTooLarge = 2,  // the code itself did not fit in the guest's memory
};

// The size of a WebAssembly page, the unit in which linear memories grow.
inline constexpr std::size_t kWasmPage = 65536;
// The interpreter's output area (see PreparedImage::capture_area): five
// 32-bit words.
inline constexpr std::size_t kCaptureAreaBytes = 20;
// The text room of PreparedImage::failure_reason.
inline constexpr std::size_t kFailureReasonBytes = 1024;

// Deletes a store when it goes out of scope.
struct StoreGuard {
  const wt::Api& a;
  wt::wasmtime_store_t* store;
  ~StoreGuard() { a.wasmtime_store_delete(store); }
};

struct ProcessEngine {
  const wt::Api* api = nullptr;
  wt::wasm_engine_t* engine = nullptr;
  wt::wasmtime_linker_t* linker = nullptr;
  // Bytes reserved for each linear memory: 4 GiB, or the first sandbox's
  // memory limit in whole WebAssembly pages; no memory grows past it.
  uint64_t memory_reservation = 0;
  // Instances come from the pool (true) or are made on demand (false).
  bool pooled = false;
  // The process had an address-space limit when the engine was made.
  bool address_limited = false;
  // Instances on demand under that limit are admitted one at a time by the
  // room they need (see RunRoom); null: no limit, or a pool (bounded by its
  // slots).
  struct RoomGate* room = nullptr;
  uint32_t slots = 0;
  // Advances the engine's epoch while guests run (see EpochTicking).
  struct EpochTicker* ticker = nullptr;
};

// How often the engine's epoch advances while guests run: how late past its
// deadline a guest is stopped, at most, beside the system's scheduling.
inline constexpr std::chrono::milliseconds kEpochTick{1};

// Wall-clock time for an engine's guests. While at least one of these is
// alive for an engine, one thread of the process (per engine, never one per
// run) advances the engine's epoch every kEpochTick; a running store whose
// epoch deadline is reached calls its deadline callback, which reads the
// clock. The thread stays a few seconds after the last holder is gone (runs
// one after another do not start one each), then leaves; it is stopped at
// exit, and a child forked meanwhile starts its own on its first run.
class EpochTicking {
 public:
  explicit EpochTicking(const ProcessEngine& engine);
  ~EpochTicking();
  EpochTicking(const EpochTicking&) = delete;
  EpochTicking& operator=(const EpochTicking&) = delete;
  // False when no thread could be started for it (or the process is
  // exiting): deadlines are then never reached.
  bool ticking() const { return ticker_ != nullptr; }

 private:
  EpochTicker* ticker_ = nullptr;
};

// One interpreter module compiled for the process engine.
struct CompiledModule {
  const ProcessEngine* engine = nullptr;
  wt::wasmtime_module_t* module = nullptr;
  wt::wasmtime_instance_pre_t* pre = nullptr;  // null: instantiate through the linker
  PreparedImage image;

  CompiledModule() = default;
  CompiledModule(const CompiledModule&) = delete;
  CompiledModule& operator=(const CompiledModule&) = delete;
  ~CompiledModule();
};

// A module being compiled, or compiled. wait() blocks until the compiler
// is done: the module, or "failed to compile QuickJS module from {path}: {why}".
// In a process forked while the module was still being compiled (the
// compiling thread did not come along), wait() compiles the file again, on
// an engine of that process's own.
class ModuleHandle {
 public:
  using Outcome = std::expected<std::shared_ptr<const CompiledModule>, std::string>;
  virtual ~ModuleHandle() = default;
  virtual const Outcome& wait() const = 0;
};

// The process's address-space limit (`ulimit -v`) and what it uses now
// (VmSize); nullopt when it has no limit.
struct AddressSpace {
  uint64_t limit = 0;
  uint64_t used = 0;
  uint64_t left() const { return limit > used ? limit - used : 0; }
};
std::optional<AddressSpace> address_space();

// Address-space room for a run whose instance is made on demand under a
// `ulimit -v`. Runs are admitted one at a time: an admitted run holds the
// admission until its instance exists (its memory is then reserved and shows
// in the process's size), so the room one run was admitted by cannot be
// taken by another meanwhile. A run that does not fit waits for runs in
// flight to end, re-reading the room left each time, until its deadline;
// one that could not fit with no run in flight fails at once. Nothing is
// waited for or counted without a limit, or with a pool.
class RunRoom {
 public:
  explicit RunRoom(const ProcessEngine& engine) : engine_(engine) {}
  ~RunRoom();
  RunRoom(const RunRoom&) = delete;
  RunRoom& operator=(const RunRoom&) = delete;

  enum class Refusal { kNone, kNoRoom, kCancelled };
  // Waits for room; kNoRoom sets `why` to "not enough address space for the
  // run's memory: …". On kNone the admission is held until settled().
  Refusal admit(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline, std::string& why);
  // The run's instance is made (or failed): the next run may be admitted.
  // The run counts as in flight until this object is destroyed, which must
  // be after its store.
  void settled();

 private:
  std::string no_room() const;

  const ProcessEngine& engine_;
  std::unique_lock<std::timed_mutex> admission_;
  bool counted_ = false;
};

// The process engine, made by the first call. `library` and `memory_limit`
// count only then: later calls get the engine as it was made. The error is
// the whole message: "failed to create WebAssembly engine: {why}" or
// "failed to link WASI functions: {why}".
std::expected<const ProcessEngine*, std::string> process_engine(const std::optional<std::string>& library,
                                                                uint64_t memory_limit);

// The module in the file `path`: the cached one when the file is unchanged,
// else a new one whose compilation starts now. A file that is unreadable,
// not a regular file, too large, bad text or an invalid module is refused at
// once with the reason (the text after "failed to compile QuickJS module
// from {}: ").
std::expected<std::shared_ptr<const ModuleHandle>, std::string> load_module(const ProcessEngine& engine,
                                                                            const std::string& path);

// A fresh instance of `module` in `ctx`; the engine's message on failure.
std::optional<std::string> instantiate(const CompiledModule& module, wt::wasmtime_context_t* ctx,
                                       wt::wasmtime_instance_t& out);

// The function export `name` of `instance`, or nullopt.
std::optional<wt::wasmtime_func_t> export_func(const wt::Api& a, wt::wasmtime_context_t* ctx,
                                               const wt::wasmtime_instance_t& instance, std::string_view name);

// The exported linear memory "memory" of `instance`: its bytes, or an empty span.
std::span<uint8_t> memory_of(const wt::Api& a, wt::wasmtime_context_t* ctx, const wt::wasmtime_instance_t& instance,
                             wt::wasmtime_extern_t& item);

// The engine library keeps process-wide worker threads that fork() does not
// copy: an async runtime behind WASI's streams, started by the first stream
// write of the process (a run's). In a process forked after it started, a
// run would wait for ever. True when this process may start WASI work (and
// notes that it does); false in such a child. Only a run notes it: building a
// sandbox and preparing its module's image (clock and random calls, no stream
// write) start none of those threads.
bool may_start_wasi();
// Whether this process was forked after its parent started them (notes nothing).
bool wasi_runtime_inherited();

// The threads every sandbox of the process runs its guests on, apart from the
// runtime's blocking pool: a guest computes for as long as its time budget lasts, and
// on the shared pool a handful of them would hold up every file, database and
// other blocking call of the process. Twice the cores (4 to 32): more guests
// than cores still all make progress (the system shares the cores among
// them), and past the bound runs wait for each other, never for anything
// else. The engine's instance pool has a slot for each of these threads.
rt::BoundedPool& run_pool();

// The largest native stack a guest may use, and what a thread running
// guests must have beyond it for the host's own frames. The interpreter
// throws a catchable RangeError when its own 2 MiB stack runs low, but the
// compiled code's native frames are far larger than the interpreter's: per
// level of nesting up to 19 times as much (the parser on nested literals,
// `JSON.parse`, `JSON.stringify`), about 33 MiB at the interpreter's limit.
// Room for that with a margin means the interpreter's check always comes
// first, never the uncatchable trap at this bound. It is address space, not
// memory: a run touches what it uses, and the run pool's threads give back
// what a deep run touched (rt::BoundedPool).
inline constexpr std::size_t kMaxWasmStack = std::size_t{48} << 20;
inline constexpr std::size_t kGuestThreadStack = kMaxWasmStack + (std::size_t{2} << 20);

}  // namespace kavro::sandbox::providers::wasm
