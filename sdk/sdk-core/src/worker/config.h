// WorkerConfig: what a worker knows before it connects -- the service it
// serves, its own id, the platform endpoints and its two limits -- read from
// the process environment when built. A plain value: copies share nothing.
//
// Also the registration's report of the process: the KAVRO_ variables that do
// not look like secrets, plus the host name, operating system and processor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/uuid.h"

namespace kavro::worker {

inline constexpr std::string_view kLogTarget = "kavro_sdk_core::worker";
inline constexpr std::string_view kDefaultCoordinatorEndpoint = "http://127.0.0.1:34186";
inline constexpr uint32_t kDefaultMaxRetries = 5;

struct WorkerConfig {
  std::string service_name;
  std::string service_version;
  std::string service_type;
  std::string worker_id;
  std::string coordinator_endpoint;
  std::string ee_endpoint;
  std::optional<std::string> engine_url;
  std::optional<uint32_t> max_concurrency;
  uint32_t max_retries = kDefaultMaxRetries;
  // Not read from the environment: what the coordinator expects, kept here
  // so that embedding code and tests can change it.
  std::chrono::milliseconds heartbeat_interval{30000};
  // The largest message the coordinator takes (its gRPC receive limit).
  std::size_t coordinator_max_message_bytes = 4 * 1024 * 1024;

  // Never fails: unset, non-Unicode or unparsable variables give the defaults.
  static WorkerConfig create(std::string service_name, std::string service_version, std::string service_type);

  std::string resolved_coordinator_endpoint() const { return coordinator_endpoint; }
};

using EnvMap = std::unordered_map<std::string, std::string>;

// True when any underscore-separated word of the upper-cased name is a secret
// word (KEY, SECRET, TOKEN, PASSWORD, PASSWD, CREDENTIAL, each also plural), so
// KAVRO_API_KEY, KAVRO_KEY_FILE and KAVRO_TOKEN_TTL are all kept back.
bool is_sensitive_env_var(std::string_view name);

// The KAVRO_ variables of the process that are not sensitive, then
// KAVRO_SYS_HOSTNAME (when readable), KAVRO_SYS_OS and KAVRO_SYS_ARCH.
EnvMap collect_kavro_env_vars();

// The platform the process runs on: "linux", "macos", ... and "x86_64",
// "aarch64", ... (the names of the running system, not of the build host).
std::string current_os();
std::string current_arch();

// Kept under this name for the callers that mint ids through the worker.
using util::new_uuid_v4;

}  // namespace kavro::worker
