// The part of the WebAssembly engine's C API (wasmtime) that the embedded
// sandbox calls, declared here from the engine's public C API documentation
// and bound at run time with dlopen: nothing links against the library and
// importing the extension never loads it. The first sandbox built loads it
// (see WasmtimeApi::load) and it stays loaded for the process.
//
// Only opaque handles and the few plain structs the calls fill are declared.
// The two structs whose layout the engine owns (an instance handle and an
// export item) are given room beyond their documented size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "error.h"

namespace kavro::sandbox::wasmtime {

struct wasm_config_t;
struct wasmtime_pooling_allocation_config_t;
struct wasm_engine_t;
struct wasm_trap_t;
struct wasm_functype_t;
struct wasm_valtype_t;
struct wasmtime_error_t;
struct wasmtime_module_t;
struct wasmtime_linker_t;
struct wasmtime_instance_pre_t;
struct wasmtime_store_t;
struct wasmtime_context_t;
struct wasi_config_t;

struct wasm_byte_vec_t {
  size_t size;
  char* data;
};
struct wasm_valtype_vec_t {
  size_t size;
  wasm_valtype_t** data;
};
// { uint64_t store_id; size_t private; }
struct wasmtime_func_t {
  uint64_t store_id;
  size_t opaque;
};
struct wasmtime_instance_t {
  uint64_t store_id;
  size_t opaque;
  unsigned char spare[16];
};
// { uint8_t kind; union { func, global, table, memory, ... } of; } with the
// union at offset 8; the largest documented member is 24 bytes.
struct wasmtime_extern_t {
  uint8_t kind;
  union {
    wasmtime_func_t func;
    alignas(8) unsigned char bytes[56];
  } of;
};
// { uint8_t kind; union { int32_t i32; int64_t i64; ...; uint8_t v128[16]; } of; }
// with the union at offset 8 (32 bytes in all); room is given beyond it.
struct wasmtime_val_t {
  uint8_t kind;
  union {
    int32_t i32;
    alignas(8) unsigned char bytes[56];
  } of;
};
inline constexpr uint8_t kValI32 = 0;
// { struct { uint64_t store_id; uint32_t private1; }; uint32_t private2; }:
// only ever pointed at, inside an export item's union.
struct wasmtime_memory_t;
inline constexpr uint8_t kExternFunc = 0;
inline constexpr uint8_t kExternMemory = 3;
// wasmtime_update_deadline_kind_t: go on at once with the deadline extended.
inline constexpr uint8_t kUpdateDeadlineContinue = 0;

using OutputCallback = ptrdiff_t (*)(void* data, const unsigned char* buf, size_t len);
using Finalizer = void (*)(void*);
// Called on the guest's thread when the engine's epoch passes the store's
// deadline: NULL with a new deadline (ticks from now) in `delta` to go on, or
// an error, which ends the guest's call with it.
using EpochDeadlineCallback = wasmtime_error_t* (*)(wasmtime_context_t*, void* data, uint64_t* delta,
                                                    uint8_t* update_kind);

struct Api {
  wasm_config_t* (*wasm_config_new)();
  void (*wasmtime_config_epoch_interruption_set)(wasm_config_t*, bool);
  // Instances from slots kept by the engine and reused, instead of memory
  // mapped and unmapped for each.
  wasmtime_pooling_allocation_config_t* (*wasmtime_pooling_allocation_config_new)();
  void (*wasmtime_pooling_allocation_config_delete)(wasmtime_pooling_allocation_config_t*);
  void (*wasmtime_pooling_allocation_config_total_core_instances_set)(wasmtime_pooling_allocation_config_t*, uint32_t);
  void (*wasmtime_pooling_allocation_config_total_memories_set)(wasmtime_pooling_allocation_config_t*, uint32_t);
  void (*wasmtime_pooling_allocation_config_total_tables_set)(wasmtime_pooling_allocation_config_t*, uint32_t);
  void (*wasmtime_pooling_allocation_config_max_memory_size_set)(wasmtime_pooling_allocation_config_t*, size_t);
  void (*wasmtime_pooling_allocation_config_linear_memory_keep_resident_set)(wasmtime_pooling_allocation_config_t*,
                                                                            size_t);
  void (*wasmtime_pooling_allocation_config_table_keep_resident_set)(wasmtime_pooling_allocation_config_t*, size_t);
  void (*wasmtime_pooling_allocation_strategy_set)(wasm_config_t*, const wasmtime_pooling_allocation_config_t*);
  void (*wasmtime_config_parallel_compilation_set)(wasm_config_t*, bool);
  void (*wasmtime_config_memory_init_cow_set)(wasm_config_t*, bool);
  // Address space reserved for each linear memory, the guard region behind
  // it, and the extra reserved for growth beyond the reservation.
  void (*wasmtime_config_memory_reservation_set)(wasm_config_t*, uint64_t);
  void (*wasmtime_config_memory_guard_size_set)(wasm_config_t*, uint64_t);
  void (*wasmtime_config_memory_reservation_for_growth_set)(wasm_config_t*, uint64_t);
  // The native stack a guest may use before it traps. The engine refuses one
  // larger than its stack for asynchronous calls, so that is raised with it
  // (this sandbox makes no asynchronous calls; the pool keeps one per slot).
  void (*wasmtime_config_max_wasm_stack_set)(wasm_config_t*, size_t);
  void (*wasmtime_config_async_stack_size_set)(wasm_config_t*, uint64_t);
  void (*wasmtime_pooling_allocation_config_total_stacks_set)(wasmtime_pooling_allocation_config_t*, uint32_t);
  wasm_engine_t* (*wasm_engine_new_with_config)(wasm_config_t*);
  void (*wasm_engine_delete)(wasm_engine_t*);
  // Safe from any thread.
  void (*wasmtime_engine_increment_epoch)(wasm_engine_t*);

  wasmtime_error_t* (*wasmtime_wat2wasm)(const char* wat, size_t len, wasm_byte_vec_t* out);
  wasmtime_error_t* (*wasmtime_module_validate)(wasm_engine_t*, const uint8_t* wasm, size_t len);
  wasmtime_error_t* (*wasmtime_module_new)(wasm_engine_t*, const uint8_t* wasm, size_t len, wasmtime_module_t** out);
  void (*wasmtime_module_delete)(wasmtime_module_t*);

  wasmtime_linker_t* (*wasmtime_linker_new)(wasm_engine_t*);
  wasmtime_error_t* (*wasmtime_linker_define_wasi)(wasmtime_linker_t*);
  void (*wasmtime_linker_delete)(wasmtime_linker_t*);
  wasmtime_error_t* (*wasmtime_linker_instantiate)(const wasmtime_linker_t*, wasmtime_context_t*,
                                                   const wasmtime_module_t*, wasmtime_instance_t*, wasm_trap_t**);

  // Imports resolved once per module; instantiation then only builds the instance.
  wasmtime_error_t* (*wasmtime_linker_instantiate_pre)(const wasmtime_linker_t*, const wasmtime_module_t*,
                                                       wasmtime_instance_pre_t** out);
  wasmtime_error_t* (*wasmtime_instance_pre_instantiate)(const wasmtime_instance_pre_t*, wasmtime_context_t*,
                                                         wasmtime_instance_t*, wasm_trap_t**);
  void (*wasmtime_instance_pre_delete)(wasmtime_instance_pre_t*);
  uint8_t* (*wasmtime_memory_data)(const wasmtime_context_t*, const wasmtime_memory_t*);
  size_t (*wasmtime_memory_data_size)(const wasmtime_context_t*, const wasmtime_memory_t*);
  wasmtime_error_t* (*wasmtime_memory_grow)(wasmtime_context_t*, const wasmtime_memory_t*, uint64_t delta,
                                            uint64_t* previous_pages);

  wasmtime_store_t* (*wasmtime_store_new)(wasm_engine_t*, void* data, Finalizer);
  wasmtime_context_t* (*wasmtime_store_context)(wasmtime_store_t*);
  void (*wasmtime_store_limiter)(wasmtime_store_t*, int64_t memory_size, int64_t table_elements, int64_t instances,
                                 int64_t tables, int64_t memories);
  void (*wasmtime_store_delete)(wasmtime_store_t*);
  void (*wasmtime_context_set_epoch_deadline)(wasmtime_context_t*, uint64_t ticks_beyond_current);
  void (*wasmtime_store_epoch_deadline_callback)(wasmtime_store_t*, EpochDeadlineCallback, void* data, Finalizer);
  wasmtime_error_t* (*wasmtime_context_set_wasi)(wasmtime_context_t*, wasi_config_t*);

  wasi_config_t* (*wasi_config_new)();
  void (*wasi_config_delete)(wasi_config_t*);
  bool (*wasi_config_set_argv)(wasi_config_t*, size_t argc, const char* argv[]);
  bool (*wasi_config_set_env)(wasi_config_t*, size_t envc, const char* names[], const char* values[]);
  void (*wasi_config_set_stdin_bytes)(wasi_config_t*, wasm_byte_vec_t*);
  void (*wasi_config_set_stdout_custom)(wasi_config_t*, OutputCallback, void*, Finalizer);
  void (*wasi_config_set_stderr_custom)(wasi_config_t*, OutputCallback, void*, Finalizer);

  bool (*wasmtime_instance_export_get)(wasmtime_context_t*, const wasmtime_instance_t*, const char* name, size_t len,
                                       wasmtime_extern_t* out);
  wasm_functype_t* (*wasmtime_func_type)(const wasmtime_context_t*, const wasmtime_func_t*);
  const wasm_valtype_vec_t* (*wasm_functype_params)(const wasm_functype_t*);
  const wasm_valtype_vec_t* (*wasm_functype_results)(const wasm_functype_t*);
  void (*wasm_functype_delete)(wasm_functype_t*);
  wasmtime_error_t* (*wasmtime_func_call)(wasmtime_context_t*, const wasmtime_func_t*, const void* args, size_t nargs,
                                          void* results, size_t nresults, wasm_trap_t** trap);

  wasmtime_error_t* (*wasmtime_error_new)(const char* message);
  void (*wasmtime_error_message)(const wasmtime_error_t*, wasm_byte_vec_t* out);
  bool (*wasmtime_error_exit_status)(const wasmtime_error_t*, int* status);
  void (*wasmtime_error_delete)(wasmtime_error_t*);
  void (*wasm_trap_message)(const wasm_trap_t*, wasm_byte_vec_t* out);
  bool (*wasmtime_trap_code)(const wasm_trap_t*, uint8_t* code);
  void (*wasm_trap_delete)(wasm_trap_t*);
  void (*wasm_byte_vec_new_empty)(wasm_byte_vec_t*);
  void (*wasm_byte_vec_delete)(wasm_byte_vec_t*);

  // Takes (and frees) the error; returns its message.
  std::string take_message(wasmtime_error_t* error) const;
  std::string take_message(wasm_trap_t* trap) const;
};

// The engine's library, loaded once per process. Where it comes from, first
// that is set: `library` (the Python layer passes the wasmtime wheel's
// library), the variable KAVRO_WASMTIME_LIBRARY, then "libwasmtime.so" on
// the system's search path. A later call returns the library already loaded.
// Failure: the text says which file could not be loaded and why.
std::expected<const Api*, std::string> load(const std::optional<std::string>& library);

}  // namespace kavro::sandbox::wasmtime
