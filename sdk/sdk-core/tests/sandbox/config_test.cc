// Provider selection from a caller's settings: which provider is built, the
// stage of each failure, and when the packaged engine is looked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sandbox/config.h"

namespace kavro::sandbox {
namespace {

// Sets or clears one variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using Stage = SandboxBuildError::Stage;

TEST(SandboxConfig, SelectionAndFailureStages) {
  // An engine that cannot load: the embedded choice fails at Build, which
  // shows that it was the one chosen without needing a working engine (no
  // test of this binary loads one; a loaded engine stays for the process).
  EnvVar engine("KAVRO_WASMTIME_LIBRARY", "/nonexistent/libwasmtime.so");
  int located = 0;
  const EngineLocator locator = [&located] {
    ++located;
    return std::optional<PackagedEngine>({"/nonexistent/packaged.so", "51.0.0"});
  };
  struct Case {
    SandboxSettings settings;
    std::optional<SandboxBackendKind> built;  // nullopt: fails
    Stage stage;
    const char* text_start;
  };
  const Case cases[] = {
      {{.endpoint = "http://127.0.0.1:9"}, SandboxBackendKind::Remote, Stage::Build, ""},
      {{.backend = "auto", .endpoint = ""}, SandboxBackendKind::Remote, Stage::Build, ""},
      {{.backend = "remote", .endpoint = "http://127.0.0.1:9", .api_key = "k", .timeout_secs = UINT64_MAX},
       SandboxBackendKind::Remote, Stage::Build, ""},
      {{}, std::nullopt, Stage::Build, "Failed to create WasmSandbox: "},
      {{.backend = "wasm", .endpoint = "http://127.0.0.1:9"}, std::nullopt, Stage::Build,
       "Failed to create WasmSandbox: "},
      {{.backend = "WASM"}, std::nullopt, Stage::Configuration,
       "Unknown backend: 'WASM'. Use 'remote', 'wasm', or 'auto'."},
      {{.backend = ""}, std::nullopt, Stage::Configuration, "Unknown backend: ''. Use 'remote', 'wasm', or 'auto'."},
      {{.backend = "remote"}, std::nullopt, Stage::Configuration, "endpoint is required for remote backend"},
      {{.endpoint = "http://127.0.0.1:9", .api_key = "a\nb"}, std::nullopt, Stage::Build,
       "Failed to create Sandbox(backend=\"remote\"): Invalid configuration: invalid API key header value"},
  };
  for (const auto& c : cases) {
    auto r = build_provider(c.settings, locator);
    const std::string what = c.settings.backend.value_or("<none>") + " / " + c.settings.endpoint.value_or("<none>");
    if (c.built) {
      ASSERT_TRUE(r) << what << ": " << r.error().text;
      EXPECT_EQ((*r)->backend_kind(), *c.built) << what;
      continue;
    }
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().stage, c.stage) << what;
    EXPECT_EQ(r.error().text.rfind(c.text_start, 0), 0u) << what << ": " << r.error().text;
    // A library the user named is used as named: no install advice.
    EXPECT_EQ(r.error().text.find("pip install"), std::string::npos) << r.error().text;
  }
  // The user named the engine: the packaged one is never looked for.
  EXPECT_EQ(located, 0);
}

TEST(SandboxConfig, PackagedEngineIsLookedForOnlyForTheEmbeddedSandbox) {
  EnvVar engine("KAVRO_WASMTIME_LIBRARY", nullptr);
  int located = 0;
  const EngineLocator locator = [&located] {
    ++located;
    return std::optional<PackagedEngine>({"/nonexistent/packaged.so", "51.0.0"});
  };
  ASSERT_TRUE(build_provider({.endpoint = "http://127.0.0.1:9"}, locator));
  ASSERT_FALSE(build_provider({.backend = "remote"}, locator));
  EXPECT_EQ(located, 0);
  auto r = build_provider({.backend = "wasm"}, locator);
  EXPECT_EQ(located, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::Build);
  EXPECT_NE(r.error().text.find("/nonexistent/packaged.so"), std::string::npos) << r.error().text;
}

TEST(SandboxConfig, PackagedEngineOutsideTheSupportedRangeIsRefusedBeforeLoading) {
  EnvVar engine("KAVRO_WASMTIME_LIBRARY", nullptr);
  struct Case {
    const char* version;
    bool refused;
  };
  const Case cases[] = {
      {"41.0.1", true},   {"52.0.0", true},  {"7.0.0", true},   {"100.0.0", true},
      {"42.0.0", false},  {"51.0.0", false}, {"51.0.0.dev1", false},
      {"", false},  // unknown: loading decides
      {"dev", false},
  };
  for (const auto& c : cases) {
    const EngineLocator locator = [&c] { return std::optional<PackagedEngine>({"/nonexistent/packaged.so", c.version}); };
    auto r = build_provider({.backend = "wasm"}, locator);
    ASSERT_FALSE(r) << c.version;
    EXPECT_EQ(r.error().stage, Stage::Build);
    const std::string& text = r.error().text;
    if (c.refused) {
      EXPECT_EQ(text, fmt::format("Failed to create WasmSandbox: the installed wasmtime {} is outside the supported "
                                  "range >=42,<52; the embedded sandbox needs the wasmtime engine: install the "
                                  "kavro_core wheel with its extra ('kavro_core-<version>-<tags>.whl[sandbox]'), "
                                  "or pip install 'wasmtime>=42,<52'",
                                  c.version));
    } else {
      // Tried: the failure is the missing library's, with the install hint.
      EXPECT_NE(text.find("/nonexistent/packaged.so"), std::string::npos) << text;
      EXPECT_EQ(text.find("outside the supported range"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with(".whl[sandbox]'), or pip install 'wasmtime>=42,<52'")) << text;
    }
  }
  EXPECT_EQ(supported_wasmtime_range(), ">=42,<52");
}

}  // namespace
}  // namespace kavro::sandbox
