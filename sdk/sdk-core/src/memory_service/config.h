// Memory settings and the memory runtime.
//
// MemoryRuntimeConfig is read from six KAVRO_MEMORY_ variables each time a
// runtime is built. Unlike most settings of the system, a value that is set
// but cannot be read is an error (InvalidConfiguration carrying the variable's
// name), never silently replaced by the default: memory that is meant to be on
// must not quietly run with other limits.
//
// MemoryRuntime is immutable once built: it holds either a working
// MemoryService or the reason why memory is unavailable, and applies the
// failure policy to every operation. Under BestEffort memory never breaks the
// caller: failures are logged as warnings (target
// kavro_sdk_core::memory_service::config, field `error`; with no log layer,
// the first of each cause goes to standard error) and answered with an empty
// result. Under RequireMemoryOrFail they are returned. The policy covers
// building the embedder and the store; configuration checks (the settings, an
// embedder of dimension 0) are always reported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "lm/providers/openai/embedder.h"
#include "memory_service/memory_service.h"
#include "runtime/runtime.h"

namespace kavro::memory_service::config {

enum class MemoryProviderKind : uint8_t {
  Disabled = 0,
  LibSql = 1,
};
enum class MemoryFailurePolicy : uint8_t {
  BestEffort = 0,
  RequireMemoryOrFail = 1,
};

Result<MemoryProviderKind> parse_provider_kind(std::string_view text);
Result<MemoryFailurePolicy> parse_failure_policy(std::string_view text);

inline constexpr std::string_view kDefaultDbPath = ".kavro/memory.db";
inline constexpr std::string_view kDisabledReason = "memory disabled by configuration";
inline constexpr uint32_t kDefaultSearchCacheMib = 1024;

struct MemoryRuntimeConfig {
  bool enabled = false;
  MemoryProviderKind provider = MemoryProviderKind::LibSql;
  std::string db_path = std::string(kDefaultDbPath);
  uint32_t search_top_k = 5;
  std::optional<float> min_score;
  MemoryFailurePolicy failure_policy = MemoryFailurePolicy::BestEffort;
  // MiB that the in-memory search vectors of all stores of the process may
  // hold; 0 runs every search in SQL.
  uint32_t search_cache_mib = kDefaultSearchCacheMib;

  // Reads KAVRO_MEMORY_ENABLED, _PROVIDER, _DB_PATH, _SEARCH_TOP_K,
  // _MIN_SCORE, _FAILURE_POLICY and _SEARCH_CACHE_MB in this order, stops at
  // the first error, then validates.
  static Result<MemoryRuntimeConfig> from_env();
  Status validate() const;
};

// SdkError::InvalidConfiguration with `key` (the setting's name, not shown).
SdkError configuration_error(std::string key, std::string message);
// SdkError::ServiceUnavailable for the service "memory".
SdkError memory_unavailable_error(const std::optional<std::string>& reason);
// Creates the missing parent directories of `path` with mode 0700 (not for
// ":memory:" or a bare file name). A path holding a NUL byte is refused.
Status ensure_parent_dir(std::string_view path);

class MemoryRuntime {
 public:
  static std::shared_ptr<const MemoryRuntime> disabled(MemoryRuntimeConfig config, std::string reason);
  static std::shared_ptr<const MemoryRuntime> working(MemoryRuntimeConfig config,
                                                      std::shared_ptr<const MemoryService> service);

  const MemoryRuntimeConfig& config() const { return config_; }
  const std::shared_ptr<const MemoryService>& service() const { return service_; }
  const std::optional<std::string>& unavailable_reason() const { return unavailable_reason_; }
  std::optional<std::string> provider_name() const;

  // The answers of a runtime without a service.
  Result<std::optional<MemoryRecord>> unavailable_save_result() const;
  Result<std::vector<MemorySearchResult>> unavailable_search_result() const;
  Result<uint64_t> unavailable_delete_result() const;

  // The operations hold `self` for their whole run.
  static rt::Task<Result<std::optional<MemoryRecord>>> save_memory(std::shared_ptr<const MemoryRuntime> self,
                                                                   SaveMemoryRequest request);
  static rt::Task<Result<std::vector<MemorySearchResult>>> search_memory(std::shared_ptr<const MemoryRuntime> self,
                                                                         SearchMemoryRequest request);
  static rt::Task<Result<uint64_t>> delete_memory(std::shared_ptr<const MemoryRuntime> self,
                                                  DeleteMemoryRequest request);

 private:
  MemoryRuntimeConfig config_;
  std::shared_ptr<const MemoryService> service_;
  std::optional<std::string> unavailable_reason_;
};

using RuntimeHandle = std::shared_ptr<const MemoryRuntime>;

// Why a build from the environment failed: the settings (shown to Python as
// ValueError) or building the runtime (RuntimeError).
struct MemoryBuildError {
  enum class Stage : uint8_t { Configuration, Build } stage = Stage::Build;
  SdkError error;
  std::string to_string() const { return error.to_string(); }
};

// Reads the configuration, builds the OpenAI embedder from the environment
// and then the runtime (MemoryServiceFactory::from_config).
rt::Task<std::expected<RuntimeHandle, MemoryBuildError>> build_runtime_from_env();

struct MemoryServiceFactory {
  static rt::Task<Result<RuntimeHandle>> from_config(MemoryRuntimeConfig config,
                                                     std::shared_ptr<lm::embedder::Embedder> embedder);
};

rt::Task<Result<RuntimeHandle>> build_libsql_runtime(MemoryRuntimeConfig config,
                                                     std::shared_ptr<lm::embedder::Embedder> embedder);
rt::Task<Result<std::shared_ptr<const MemoryService>>> build_libsql_service(
    MemoryRuntimeConfig config, std::shared_ptr<lm::embedder::Embedder> embedder);

}  // namespace kavro::memory_service::config
