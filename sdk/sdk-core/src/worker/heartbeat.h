// Liveness of a registered worker: the heartbeat (a HealthCheck at once and
// then every 30 seconds on the coordinator stream, with the active-invocation
// count) and the health marker, an empty file "worker_{id}.txt" in the health
// directory that exists while the worker is registered.
//
// The coordinator answers each HealthCheck; a coordinator that has answered
// once and then stays silent for kSilentPeriods heartbeat periods is taken
// for frozen or half-open, and the connection is dropped as lost.
//
// The marker is only ever created inside the health directory: ids that could
// name another place ("/", "..", NUL) get no marker, and the file is opened
// relative to the directory without following a symbolic link.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/v1/coordinator.pb.h"

namespace kavro::worker {

// The period is WorkerConfig::heartbeat_interval (30 s).
inline constexpr int kSilentPeriods = 2;

api::v1::ServiceMessage build_health_check(const std::string& worker_id, uint32_t active_invocations);

// KAVRO_HEALTH_DIR, "/tmp/health" when unset.
std::string health_dir();
// "{dir}/worker_{id}.txt", as logged.
std::string health_marker_path(std::string_view dir, std::string_view worker_id);
// False for ids that are not a plain file-name part.
bool is_safe_marker_id(std::string_view worker_id);

}  // namespace kavro::worker
