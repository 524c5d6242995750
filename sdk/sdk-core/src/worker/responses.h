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

// Built-in scorer dispatches under way at once in the process (scoring,
// replying, checkpointing); more wait for a slot, as dispatches wait for the
// pool, so a flood of them holds a bounded amount of memory.
inline constexpr std::size_t kScorerSlots = 64;

// One of the kScorerSlots, given back when the holder is destroyed.
class ScorerSlot {
 public:
  ScorerSlot(ScorerSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ScorerSlot& operator=(ScorerSlot&&) = delete;
  ScorerSlot(const ScorerSlot&) = delete;
  ~ScorerSlot();

 private:
  friend std::optional<ScorerSlot> try_take_scorer_slot();
  friend rt::Task<ScorerSlot> take_scorer_slot();
  ScorerSlot() = default;
  bool held_ = true;
};
// A free slot now, or nullopt when every one is taken.
std::optional<ScorerSlot> try_take_scorer_slot();
// Waits for a free slot.
rt::Task<ScorerSlot> take_scorer_slot();

// Answered scorers' checkpoint pairs being written at most at once in the
// process, and the bytes they may hold; a pair beyond either is not written,
// and named.
inline constexpr std::size_t kScorerCheckpointsPending = 1024;
inline constexpr std::size_t kScorerCheckpointBytes = std::size_t{64} << 20;
// Pairs being written now.
std::size_t scorer_checkpoints_pending();
// A scorer checkpoint that cannot be written is told once per outage (a
// warning at its start, one line when a write succeeds again); a stop during
// an outage names what was not written and closes the outage.
void scorer_checkpoint_outage_at_stop();

// Answers such a dispatch on a task of its own, at once: never through the
// pool, so it neither waits behind the handlers nor takes one of their slots.
// The scorer runs on the scorers' own bounded threads, so that neither a
// runtime thread nor the blocking pool (connection set-up) waits on it. The
// reply (with the dispatch's lease) goes on `responses`; until then the task
// holds `slot` and counts in `active` (the heartbeat reports it, a draining or
// stopping connection waits for it). Then run.started and run.completed are
// checkpointed on the bounded path above (their outcome cannot change the
// reply): nothing waits for them.
void spawn_builtin_scorer(Worker worker, api::v1::DispatchComponentRequest request, ResponseSender responses,
                          ActiveCounter active, ScorerSlot slot);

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
