// One connection of the worker to the coordinator (Worker::try_connect_and_run):
// connect, register on the worker stream, start the connection's tasks, route
// the coordinator's messages and the run's pool replies in the main loop, and
// stop everything along one clean-up path whatever ended the loop.
//
// The main loop waits on one merged queue of events fed by small pumps
// (inbound stream, response channel, shutdown broadcast, liveness check), so
// no message is ever taken from a source and then lost to a lost race. The
// inbound pump waits for the loop to finish each message before reading the
// next, so a full pool queue still holds back the coordinator stream.
//
// The clean-up depends on how the loop ended: a stop (shutdown, replaced)
// waits for every run and sends its reply, a coordinator's drain waits for the
// runs in progress, and a lost stream (ended, refusing replies, or silent
// after answering heartbeats) waits for nothing: the call is cancelled and
// every reply not yet written stays with the pool for the next connection.
#pragma once

#include <cstdint>
#include <string>

#include "api/v1/coordinator.pb.h"
#include "worker/worker.h"

namespace kavro::worker {

inline constexpr uint32_t kDefaultConcurrency = 100;

// KAVRO_WORKER_MODE is exactly "pull" or "PULL".
bool pull_mode_from_env();
// max_concurrency, 100 when absent; 0 is raised to 1 (a pool without tasks
// would never take a dispatch).
uint32_t concurrency_limit(const WorkerConfig& config);
// The registration the worker sends first on every connection.
api::v1::RegisterService build_registration(const Worker& worker, bool pull_mode, uint32_t limit);

}  // namespace kavro::worker
