// The producers' entry points (producers.h): build one journal event and
// push it onto the worker's queue.
#include "journal/producers.h"

#include <fmt/format.h>

#include "journal/metadata.h"

namespace kavro::journal {

namespace {
// Turns loose arguments into journal events and pushes them onto the queue. queue_delta and
// queue_checkpoint both build through make_event and hand over to queue_event, which turns a
// refused push into an error status. Beside that path, a locked map counts the streaming
// dispatches per run key; run_stamp reads it together with the lease map, one lock after the other
// and never both at once. A caller can pass that stamp to queue_delta to fix the run's state on
// the event.
JournalEventMessage make_event(std::string run_id, std::string event_type, std::string event_data, uint64_t sequence,
                               Metadata metadata, uint64_t source_timestamp_ns, std::string correlation_id,
                               std::string parent_correlation_id) {
  JournalEventMessage e;
  // Copied out before the metadata is moved into the event below; the key also stays in the map.
  e.project_id = canonical_project_id_from_metadata(metadata);
  e.run_id = std::move(run_id);
  e.event_type = std::move(event_type);
  e.event_data = std::move(event_data);
  e.correlation_id = std::move(correlation_id);
  e.parent_correlation_id = std::move(parent_correlation_id);
  e.metadata = std::move(metadata);
  e.source_timestamp_ns = source_timestamp_ns;
  e.sequence = sequence;
  return e;
}
}  // namespace

void streaming_started(StreamingRuns& runs, std::string_view key) {
  // A missing key starts at zero, so the first dispatch makes it 1.
  if (auto l = runs.lock()) ++(**l)[std::string(key)];
}

void streaming_ended(StreamingRuns& runs, std::string_view key) {
  auto l = runs.lock();
  if (!l) return;
  auto it = (**l).find(std::string(key));
  if (it == (**l).end()) return;  // cleared meanwhile (the worker stopped)
  // The last count erases its entry, so no zero counts pile up: two starts give 2, the first end
  // leaves 1, the second removes the key.
  if (it->second > 1) {
    --it->second;
  } else {
    (**l).erase(it);
  }
}

RunStamp run_stamp(StreamingRuns& streaming_runs, RunTracking& run_tracking,
                   std::string_view invocation_id) {
  RunStamp stamp;
  std::string_view key = run_key(invocation_id);
  if (auto runs = streaming_runs.lock()) {
    auto it = (*runs)->find(std::string(key));
    stamp.streaming = it != (*runs)->end() && it->second > 0;
  }
  if (!stamp.streaming) return stamp;  // the lease only labels events that go out live
  if (auto tracking = run_tracking.lock()) {
    // A step's events ("run-7:step-1") take the lease of the run's dispatch.
    auto it = (*tracking)->find(std::string(invocation_id));
    // The full id is tried first, so an entry of the step's own wins over the run's. Equal lengths
    // mean the key is the whole id, and a second lookup would only repeat the first.
    if (it == (*tracking)->end() && key.size() != invocation_id.size()) it = (*tracking)->find(std::string(key));
    if (it != (*tracking)->end()) stamp.lease_id = it->second;
  }
  return stamp;
}

Status queue_delta(const JournalEventQueue& queue, std::string run_id, std::string event_type, std::string event_data,
                   uint32_t content_index, uint64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                   std::string correlation_id, std::string parent_correlation_id, std::optional<RunStamp> run) {
  // Must be read before the next statement moves event_type away.
  bool sse_only = JournalEventMessage::is_sse_only_event_type(event_type);
  JournalEventMessage e = make_event(std::move(run_id), std::move(event_type), std::move(event_data), sequence,
                                     std::move(metadata), source_timestamp_ns, std::move(correlation_id),
                                     std::move(parent_correlation_id));
  e.content_index = content_index;
  e.is_sse_only = sse_only;
  if (run) {
    e.run_streaming = run->streaming;
    e.lease_id = std::move(run->lease_id);
    // Compared with e.run_id because the run_id parameter has been moved from by now. The field is
    // set only when the two ids differ.
    if (run->queued_by != e.run_id) e.queued_by = std::move(run->queued_by);
  }
  return queue_event(queue, std::move(e));
}

Status queue_checkpoint(const JournalEventQueue& queue, std::string run_id, std::string event_type,
                        std::string event_data, uint64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                        std::string correlation_id, std::string parent_correlation_id) {
  return queue_event(queue, make_event(std::move(run_id), std::move(event_type), std::move(event_data), sequence,
                                       std::move(metadata), source_timestamp_ns, std::move(correlation_id),
                                       std::move(parent_correlation_id)));
}

Status queue_event(const JournalEventQueue& queue, JournalEventMessage event) {
  auto r = queue.push(std::move(event));
  if (!r) return fail(SdkError::Internal(fmt::format("Failed to queue journal event: {}", r.error())));
  return {};
}

}  // namespace kavro::journal
