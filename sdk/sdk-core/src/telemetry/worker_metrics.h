// The worker's seven metric instruments (meter "kavro-sdk-core") and their
// recording functions. Each instrument is made on its first use from the
// meter provider in force then and kept for the process's life, so a first use
// before set-up leaves it a no-op for good. Recording never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/attributes.h"

namespace kavro::telemetry {

void update_connection_state(int64_t state);  // 0 disconnected, 1 connecting, 2 connected
void record_reconnection_attempt(bool success);
void record_reconnection_duration(double seconds);
void record_checkpoint(std::string_view checkpoint_type, bool success,
                       std::optional<std::string_view> experiment_id, double duration_seconds);
void record_execution_request(std::string_view component_name, std::string_view component_type);
void record_worker_memory_bytes(std::string_view language, std::string_view phase,
                                std::string_view component_name, std::string_view component_type,
                                std::string_view memory_kind, uint64_t bytes);
// The identity attributes of the connection metrics.
Attributes reconnection_attrs();

}  // namespace kavro::telemetry
