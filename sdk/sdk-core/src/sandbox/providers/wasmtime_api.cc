// Binding the engine's C API at run time: dlopen of the library, dlsym of every entry the sandbox uses, and the
// engine's error and trap texts.
#include "sandbox/providers/wasmtime_api.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "runtime/fork_mutex.h"
#include "util/env.h"

namespace kavro::sandbox::wasmtime {

namespace {

// Not held around fork(): loading runs the library's constructors, which may
// register fork handlers (and wait for a fork in progress). A child forked
// while another thread loads starts the load again; g_api is set only once
// the binding is whole.
rt::ChildRenewedMutex g_mutex;
// Null until one load has bound every entry. It is read and set only with g_mutex held, and a
// failed load leaves it null, so the next call starts over.
const Api* g_api = nullptr;  // never freed: the library stays loaded

// F is deduced from the member being filled, so one template serves every signature. An absent
// symbol leaves the slot as it was and adds its name to `missing`: two absent entries give
// "wasm_engine_delete, wasm_trap_delete".
template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  // dlsym returns an untyped address, so nothing checks it against the signature declared in Api.
  // A wrong declaration there still binds and goes wrong only when called.
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

// Consumes the error: the pointer is dead afterwards, so anything else wanted from it, such as its
// exit status, has to be read first. Null gives an empty string.
std::string Api::take_message(wasmtime_error_t* error) const {
  if (error == nullptr) return {};
  wasm_byte_vec_t text{0, nullptr};
  wasmtime_error_message(error, &text);
  // The length comes from the vector, not from a terminator, so trailing bytes are copied too and
  // then trimmed: the five bytes "bad\n\0" end as "bad".
  std::string out(text.data ? text.data : "", text.size);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\0')) out.pop_back();
  // The text belongs to the engine's allocator and goes back through the engine's own delete,
  // which is possible only now that `out` holds a copy.
  wasm_byte_vec_delete(&text);
  wasmtime_error_delete(error);
  return out;
}

// The same contract for a trap: it is deleted here, so its code must be read before this call.
std::string Api::take_message(wasm_trap_t* trap) const {
  if (trap == nullptr) return {};
  wasm_byte_vec_t text{0, nullptr};
  wasm_trap_message(trap, &text);
  std::string out(text.data ? text.data : "", text.size);
  // The message carries its terminator (and the engine ends chains with a line feed).
  while (!out.empty() && (out.back() == '\n' || out.back() == '\0')) out.pop_back();
  wasm_byte_vec_delete(&text);
  wasm_trap_delete(trap);
  return out;
}

// The lock is held for the whole load, so threads arriving together wait and then share one
// binding. Once that exists, `library` is ignored, even if it names another file.
std::expected<const Api*, std::string> load(const std::optional<std::string>& library) {
  std::lock_guard lock(g_mutex);
  if (g_api != nullptr) return g_api;
  std::string path = library ? *library : env::get_nonempty("KAVRO_WASMTIME_LIBRARY").value_or("libwasmtime.so");
  // c_str() would end at the NUL, so "a.so\0b" would open "a.so", a different file from the one
  // asked for.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("cannot load the wasmtime library {}: the path contains a NUL byte", path));
  }
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call;
  // RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read straight after the failure, since another dl call could replace or clear the text.
    const char* why = dlerror();
    return std::unexpected(fmt::format("cannot load the wasmtime library {}: {}", path, why ? why : "unknown error"));
  }
  // Value-initialised, so unbound slots are null, and owned here so that the failure return below
  // frees it.
  auto api = std::make_unique<Api>();
  std::string missing;
// The member's name doubles as the symbol looked up, so both must be spelt alike. A new entry
// needs its declaration in Api and a line here; without the line its pointer stays null. The
// result of bind is dropped so that the list runs to its end and one error names all absent
// entries.
#define KAVRO_BIND(name) bind(handle, #name, api->name, missing)
  KAVRO_BIND(wasm_config_new);
  KAVRO_BIND(wasmtime_config_epoch_interruption_set);
  KAVRO_BIND(wasmtime_pooling_allocation_config_new);
  KAVRO_BIND(wasmtime_pooling_allocation_config_delete);
  KAVRO_BIND(wasmtime_pooling_allocation_config_total_core_instances_set);
  KAVRO_BIND(wasmtime_pooling_allocation_config_total_memories_set);
  KAVRO_BIND(wasmtime_pooling_allocation_config_total_tables_set);
  KAVRO_BIND(wasmtime_pooling_allocation_config_max_memory_size_set);
  KAVRO_BIND(wasmtime_pooling_allocation_config_linear_memory_keep_resident_set);
  KAVRO_BIND(wasmtime_pooling_allocation_config_table_keep_resident_set);
  KAVRO_BIND(wasmtime_pooling_allocation_strategy_set);
  KAVRO_BIND(wasmtime_config_parallel_compilation_set);
  KAVRO_BIND(wasmtime_config_memory_init_cow_set);
  KAVRO_BIND(wasmtime_config_memory_reservation_set);
  KAVRO_BIND(wasmtime_config_memory_guard_size_set);
  KAVRO_BIND(wasmtime_config_memory_reservation_for_growth_set);
  KAVRO_BIND(wasmtime_config_max_wasm_stack_set);
  KAVRO_BIND(wasmtime_config_async_stack_size_set);
  KAVRO_BIND(wasmtime_pooling_allocation_config_total_stacks_set);
  KAVRO_BIND(wasm_engine_new_with_config);
  KAVRO_BIND(wasm_engine_delete);
  KAVRO_BIND(wasmtime_engine_increment_epoch);
  KAVRO_BIND(wasmtime_wat2wasm);
  KAVRO_BIND(wasmtime_module_validate);
  KAVRO_BIND(wasmtime_module_new);
  KAVRO_BIND(wasmtime_module_delete);
  KAVRO_BIND(wasmtime_linker_new);
  KAVRO_BIND(wasmtime_linker_define_wasi);
  KAVRO_BIND(wasmtime_linker_delete);
  KAVRO_BIND(wasmtime_linker_instantiate);
  KAVRO_BIND(wasmtime_linker_instantiate_pre);
  KAVRO_BIND(wasmtime_instance_pre_instantiate);
  KAVRO_BIND(wasmtime_instance_pre_delete);
  KAVRO_BIND(wasmtime_memory_data);
  KAVRO_BIND(wasmtime_memory_data_size);
  KAVRO_BIND(wasmtime_memory_grow);
  KAVRO_BIND(wasmtime_store_new);
  KAVRO_BIND(wasmtime_store_context);
  KAVRO_BIND(wasmtime_store_limiter);
  KAVRO_BIND(wasmtime_store_delete);
  KAVRO_BIND(wasmtime_context_set_epoch_deadline);
  KAVRO_BIND(wasmtime_store_epoch_deadline_callback);
  KAVRO_BIND(wasmtime_context_set_wasi);
  KAVRO_BIND(wasi_config_new);
  KAVRO_BIND(wasi_config_delete);
  KAVRO_BIND(wasi_config_set_argv);
  KAVRO_BIND(wasi_config_set_env);
  KAVRO_BIND(wasi_config_set_stdin_bytes);
  KAVRO_BIND(wasi_config_set_stdout_custom);
  KAVRO_BIND(wasi_config_set_stderr_custom);
  KAVRO_BIND(wasmtime_instance_export_get);
  KAVRO_BIND(wasmtime_func_type);
  KAVRO_BIND(wasm_functype_params);
  KAVRO_BIND(wasm_functype_results);
  KAVRO_BIND(wasm_functype_delete);
  KAVRO_BIND(wasmtime_func_call);
  KAVRO_BIND(wasmtime_error_new);
  KAVRO_BIND(wasmtime_error_message);
  KAVRO_BIND(wasmtime_error_exit_status);
  KAVRO_BIND(wasmtime_error_delete);
  KAVRO_BIND(wasm_trap_message);
  KAVRO_BIND(wasmtime_trap_code);
  KAVRO_BIND(wasm_trap_delete);
  KAVRO_BIND(wasm_byte_vec_new_empty);
  KAVRO_BIND(wasm_byte_vec_delete);
#undef KAVRO_BIND
  if (!missing.empty()) {
    // No pointer into the library outlives this return, so it can be unloaded and a later call may
    // try another path.
    dlclose(handle);
    return std::unexpected(fmt::format("the wasmtime library {} lacks {}", path, missing));
  }
  // Set last, after the check, so callers get a complete table. The handle is deliberately left
  // open, because the bound pointers lead into the library.
  g_api = api.release();
  return g_api;
}

}  // namespace kavro::sandbox::wasmtime
