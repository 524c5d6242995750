// Choosing and building a sandbox provider from what a caller passed (the
// keyword arguments of the Python Sandbox constructor).
//
// Selection: backend "auto" (or none) means the remote sandbox when an
// endpoint is given and the embedded WebAssembly sandbox otherwise; "wasm"
// and "remote" pick one outright (exactly these texts, case-sensitive).
//
// Failures carry their stage: a refused setting (unknown backend, remote
// without endpoint) is Configuration, shown to Python as ValueError; a
// provider that could not be built is Build (RuntimeError). The texts are
// final ("Unknown backend: 'x'. Use 'remote', 'wasm', or 'auto'.",
// "endpoint is required for remote backend", "Failed to create WasmSandbox:
// ...", "Failed to create RemoteSandbox: ...").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sandbox/types.h"

namespace kavro::sandbox {

struct SandboxSettings {
  std::optional<std::string> backend;
  std::optional<std::string> endpoint;
  std::optional<std::string> sandbox_id;  // "default" when absent
  std::optional<std::string> api_key;     // wins over bearer_token
  std::optional<std::string> bearer_token;
  std::optional<uint64_t> timeout_secs;   // 300 when absent
  std::optional<std::string> api_prefix;
  std::optional<std::string> quickjs_wasm_path;
};

struct SandboxBuildError {
  enum class Stage : uint8_t { Configuration, Build } stage = Stage::Build;
  std::string text;
  const std::string& to_string() const { return text; }
};

// Where the packaged engine library would be, or nullopt. Asked only when
// the embedded sandbox is chosen and KAVRO_WASMTIME_LIBRARY names no library
// (a library the user named is used as named, and its failure is the
// user's to read: no install hint is added then).
using EngineLocator = std::function<std::optional<std::string>()>;

std::expected<std::shared_ptr<SandboxProvider>, SandboxBuildError> build_provider(SandboxSettings settings,
                                                                                 const EngineLocator& packaged_engine);

}  // namespace kavro::sandbox
