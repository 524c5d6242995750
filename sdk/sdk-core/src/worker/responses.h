// Replies on their way out: lease attachment and run forgetting for every
// reply (forward_worker_response, in worker.h), the worker's own answer to a
// built-in scorer dispatch, and the metadata helpers the journal shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/v1/coordinator.pb.h"
#include "eval/types.h"
#include "journal/metadata.h"
#include "worker/worker.h"

namespace kavro::worker {

// The component_type of a dispatch that names a built-in scorer (the wire
// field is a plain number).
inline constexpr int32_t kBuiltinScorerComponentType = 10;

// The reply a built-in scorer dispatch gets: run.completed with the result's
// JSON as output, the dispatch's metadata and lease.
api::v1::ServiceMessage build_builtin_scorer_reply(const std::string& worker_id,
                                                   const api::v1::DispatchComponentRequest& request,
                                                   const std::string& result_json);

struct BuiltinScorerReply {
  api::v1::ServiceMessage reply;
  std::string result_json;  // empty when the result could not be written
};
// The one place a built-in scorer dispatch is answered: runs the scorer and
// builds the reply. nullopt when `request` is not a built-in scorer dispatch
// or names no scorer that runs locally.
std::optional<BuiltinScorerReply> builtin_scorer_reply(const std::string& worker_id,
                                                       const api::v1::DispatchComponentRequest& request);

// A dispatch that names a built-in scorer the worker runs itself.
bool is_local_scorer(const api::v1::RuntimeMessage& message);

// Answers such a dispatch on a task of its own, at once: never through the
// pool, so it neither waits behind the handlers nor takes one of their slots.
// The scorer runs on a blocking thread so that no runtime thread waits on it;
// run.started and run.completed are checkpointed, then the reply (with the
// dispatch's lease) goes on `responses`. Counted in `active` while it runs, so
// the heartbeat reports it and a draining or stopping connection waits for it.
void spawn_builtin_scorer(Worker worker, api::v1::DispatchComponentRequest request, ResponseSender responses,
                          ActiveCounter active);

// What goes to the coordinator instead of a reply of `size` bytes over its
// `limit`: a failed reply of the same invocation (and lease) that says so.
// A final reply becomes run.failed; the reply's metadata is left out, as it
// may be what made it too large.
api::v1::ServiceMessage oversized_reply_error(const api::v1::ServiceMessage& reply, std::size_t size,
                                              std::size_t limit);

// The metadata rules live with the journal, their main user.
using journal::canonical_project_id_from_metadata;
using journal::take_correlation_ids;
using journal::with_project_metadata;
// KAVRO_PROJECT_ID; empty when unset or not text.
std::string canonical_project_id_from_env();

}  // namespace kavro::worker
