// Pull mode: the poll task claims jobs from the engine's queue (PollJobs at the
// coordinator's endpoint) with exponential back-off, never more than the pool
// has room for, and feeds them to the pool queue as dispatches; each reply is
// then reported with its own CompleteJob call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/v1/coordinator.pb.h"
#include "api/v1/engine.pb.h"
#include "worker/worker.h"

namespace kavro::worker {

struct PollSettings {
  std::string project_id;                    // KAVRO_PROJECT_ID; empty disables polling
  std::optional<std::string> deployment_id;  // KAVRO_DEPLOYMENT_ID, present when set
  std::chrono::milliseconds initial_backoff{1000};  // KAVRO_POLL_INITIAL_BACKOFF_MS
  std::chrono::milliseconds max_backoff{30000};     // KAVRO_POLL_MAX_BACKOFF_MS
  static PollSettings from_env();
};

inline constexpr int64_t kPollLeaseDurationMs = 300000;
inline constexpr uint32_t kMaxJobsPerPoll = 10;

// The registered component names (non-empty, first occurrence), then the
// locally executable built-in scorers not yet listed.
std::vector<std::string> advertised_component_names(const Components& components);

// Jobs to ask for: min(limit - queued, 10); 0 means the pool is full.
uint32_t poll_max_jobs(uint32_t limit, std::size_t queued);

// The dispatch a claimed job runs as.
api::v1::RuntimeMessage job_to_runtime_message(const api::v1::JobAssignment& job);

// The CompleteJob request for one reply; nothing when the reply carries no
// dispatch response or no job id.
std::optional<api::v1::CompleteJobRequest> build_complete_job_request(const api::v1::ServiceMessage& reply,
                                                                      const std::string& worker_id,
                                                                      const std::string& tenant_id);

}  // namespace kavro::worker
