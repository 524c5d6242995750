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
// ...", "Failed to create Sandbox(backend=\"remote\"): ...").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The engine releases whose C API the embedded sandbox binds to: majors
// kWasmtimeMajorFirst up to, not including, kWasmtimeMajorEnd (the `sandbox`
// extra of pyproject.toml asks for the same range).
inline constexpr unsigned kWasmtimeMajorFirst = 42;
inline constexpr unsigned kWasmtimeMajorEnd = 52;

// The engine library of the installed `wasmtime` package, and that package's
// version ("51.0.0"; empty when unknown).
struct PackagedEngine {
  std::string library;
  std::string version;
};

// Where the packaged engine would be, or nullopt. Asked only when the
// embedded sandbox is chosen and KAVRO_WASMTIME_LIBRARY names no library (a
// library the user named is used as named, and its failure is the user's to
// read: no install hint is added then). A packaged engine whose major version
// is outside the supported range is refused before it is loaded, with its
// version and the range in the error: another major may have changed the C
// API in ways that looking up its functions by name cannot see.
using EngineLocator = std::function<std::optional<PackagedEngine>()>;

// ">=42,<52": the supported range as the package's extra writes it.
std::string supported_wasmtime_range();
// Whether a `wasmtime` package version ("51.0.0") is in that range; true for
// a version whose major cannot be read.
bool supported_wasmtime_version(std::string_view version);

std::expected<std::shared_ptr<SandboxProvider>, SandboxBuildError> build_provider(SandboxSettings settings,
                                                                                 const EngineLocator& packaged_engine);

}  // namespace kavro::sandbox
