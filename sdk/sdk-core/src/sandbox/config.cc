// Provider selection for the sandbox: reads a caller's settings, picks the
// embedded or the remote provider, builds it and words its failure. Owns the
// embedded sandbox's fixed limits and the remote timeout's clamp.
#include "sandbox/config.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "sandbox/providers/remote.h"
#include "sandbox/providers/wasm.h"
#include "sandbox/providers/wasmtime_api.h"

namespace kavro::sandbox {
namespace {

using BuildResult = std::expected<std::shared_ptr<SandboxProvider>, SandboxBuildError>;

SandboxBuildError build_error(std::string text) { return {SandboxBuildError::Stage::Build, std::move(text)}; }
SandboxBuildError configuration_error(std::string text) {
  return {SandboxBuildError::Stage::Configuration, std::move(text)};
}

}  // namespace

std::string supported_wasmtime_range() {
  return fmt::format(">={},<{}", kWasmtimeMajorFirst, kWasmtimeMajorEnd);
}

namespace {

// The package is installed from its wheel file, not from an index: the hint
// names that wheel's extra and what the extra installs.
std::string install_hint() {
  return fmt::format("; the embedded sandbox needs the wasmtime engine: install the kavro_core wheel with its extra "
                     "('kavro_core-<version>-<tags>.whl[sandbox]'), or pip install 'wasmtime{}'",
                     supported_wasmtime_range());
}

}  // namespace

bool supported_wasmtime_version(std::string_view version) {
  // The major is the leading number; a version without one is not judged here
  // (loading the library then decides).
  unsigned major = 0;
  const char* end = version.data() + version.size();
  auto [next, ec] = std::from_chars(version.data(), end, major);
  if (ec != std::errc() || next == version.data()) return true;
  return major >= kWasmtimeMajorFirst && major < kWasmtimeMajorEnd;
}

namespace {

BuildResult build_wasm(std::optional<std::string> quickjs_wasm_path, const EngineLocator& packaged_engine) {
  providers::wasm::WasmSandboxConfig config;
  if (quickjs_wasm_path) config.quickjs_wasm_path = *quickjs_wasm_path;
  config.max_memory_bytes = 268435456;
  config.default_timeout_ms = 30000;
  config.max_output_bytes = 1048576;
  const char* explicit_library = std::getenv("KAVRO_WASMTIME_LIBRARY");
  const bool engine_named = explicit_library != nullptr && *explicit_library != '\0';
  std::optional<PackagedEngine> packaged;
  if (!engine_named && packaged_engine) packaged = packaged_engine();
  if (packaged) {
    if (!supported_wasmtime_version(packaged->version)) {
      return std::unexpected(build_error(fmt::format(
          "Failed to create WasmSandbox: the installed wasmtime {} is outside the supported range {}{}",
          packaged->version, supported_wasmtime_range(), install_hint())));
    }
    config.wasmtime_library = packaged->library;
  }
  const std::optional<std::string> engine = config.wasmtime_library;
  auto sandbox = providers::wasm::WasmSandbox::create(std::move(config));
  if (!sandbox) {
    std::string text = fmt::format("Failed to create WasmSandbox: {}", sandbox.error().to_string());
    // The engine comes with the package's extra; when neither that nor the
    // system gives a usable one, say what to install.
    if (!engine_named && !wasmtime::load(engine)) text += install_hint();
    return std::unexpected(build_error(std::move(text)));
  }
  return std::shared_ptr<SandboxProvider>(std::move(*sandbox));
}

BuildResult build_remote(SandboxSettings s) {
  if (!s.endpoint) return std::unexpected(configuration_error("endpoint is required for remote backend"));
  providers::remote::RemoteSandboxConfig config;
  config.endpoint = std::move(*s.endpoint);
  config.sandbox_id = s.sandbox_id.value_or("default");
  config.api_prefix = s.api_prefix.value_or("");
  if (s.api_key) {
    config.auth = providers::remote::SandboxAuthApiKey{std::move(*s.api_key)};
  } else if (s.bearer_token) {
    config.auth = providers::remote::SandboxAuthBearer{std::move(*s.bearer_token)};
  }
  // Seconds beyond what a nanosecond count holds (about 292 years) mean "no practical limit".
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(INT64_MAX / 1000000000);
  config.timeout = std::chrono::seconds(std::min<uint64_t>(s.timeout_secs.value_or(300), kMaxSecs));
  auto remote = providers::remote::RemoteSandbox::create(std::move(config));
  if (!remote) {
    // Named as the caller asks for it: the provider's class is not one of the module's.
    return std::unexpected(
        build_error(fmt::format("Failed to create Sandbox(backend=\"remote\"): {}", remote.error().to_string())));
  }
  return std::shared_ptr<SandboxProvider>(std::move(*remote));
}

}  // namespace

BuildResult build_provider(SandboxSettings settings, const EngineLocator& packaged_engine) {
  const std::string which = settings.backend.value_or("auto");
  std::optional<SandboxBackendKind> kind = parse_backend_kind(which);
  if (which == "auto") kind = settings.endpoint ? SandboxBackendKind::Remote : SandboxBackendKind::Wasm;
  if (!kind) {
    return std::unexpected(configuration_error(
        fmt::format("Unknown backend: '{}'. Use 'remote', 'wasm', or 'auto'.", settings.backend.value_or(""))));
  }
  switch (*kind) {
    case SandboxBackendKind::Wasm: return build_wasm(std::move(settings.quickjs_wasm_path), packaged_engine);
    case SandboxBackendKind::Remote: return build_remote(std::move(settings));
  }
  return std::unexpected(configuration_error("unreachable backend kind"));
}

}  // namespace kavro::sandbox
