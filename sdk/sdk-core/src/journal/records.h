// Conversions of journal events into the platform's wire messages. All pure:
// the events are read, never changed, so a caller can re-queue them exactly
// as they were drained after a failed send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1/coordinator.pb.h"
#include "api/v1/engine.pb.h"
#include "api/v1/execution_engine.pb.h"
#include "journal/journal_queue.h"
#include "journal/metadata.h"

namespace kavro::journal {

// An engine Record with offset 0, data_type "json", no checksum, uncompressed.
api::v1::Record build_engine_record(std::string project_id, std::string run_id, std::string event_type,
                                    std::string payload, uint64_t timestamp_ns, std::string step_key,
                                    std::string correlation_id, std::string parent_event_id, Metadata metadata);

// The event's own project when it has one, else `default_project`; metadata copied.
api::v1::Record journal_event_to_engine_record(const JournalEventMessage& event, std::string_view default_project);

// The project taken out of a copy of the event's metadata ("project_id", else
// "tenant_id", else empty); that copy, without the key used, is the metadata.
api::v1::Record journal_event_to_engine_record_from_metadata(const JournalEventMessage& event);

// One entry of a batch handed in by Python.
struct BatchEntry {
  std::string run_id;
  std::string event_type;
  std::string event_data;
  int64_t sequence = 0;
  Metadata metadata;
  int64_t timestamp_ns = 0;
};

// Service metadata fills the keys the entry lacks; the correlation ids are
// taken out of the merged map. A boundary event with content index 0.
JournalEventMessage batch_entry_to_journal_event(BatchEntry entry, const Metadata& service_metadata);

// A streaming-only event on the execution engine's EventStream.
api::v1::EventStreamMessage event_stream_message(const JournalEventMessage& event, std::string_view project_id,
                                                 std::string_view worker_id);

// A streaming-only event on the coordinator stream, as a DispatchComponentResponse
// carrying `metadata` (already completed by the caller) and the run's lease.
api::v1::ServiceMessage dispatch_event_message(const JournalEventMessage& event, std::string_view worker_id,
                                               Metadata metadata, std::string lease_id);

// The metadata of a streaming-only event sent on the dispatch stream by the
// flush task: project added when absent, deployment id set over any value.
Metadata dispatch_fallback_metadata(const JournalEventMessage& event, std::string_view project_id,
                                    std::string_view deployment_id);

// The metadata of an event sent on the dispatch stream ahead of a terminal
// checkpoint: "cid"/"pcid" set from the event's non-empty correlation ids.
Metadata preflush_dispatch_metadata(const JournalEventMessage& event);

// A boundary event for WriteJournalEventsBatch: project added when absent,
// deployment id added when absent, then the record's project taken out.
api::v1::WriteJournalEventRequest write_journal_event_request(const JournalEventMessage& event,
                                                              std::string_view project_id,
                                                              std::string_view deployment_id);

// The metadata of one checkpoint after merging the service metadata.
struct PreparedCheckpoint {
  Metadata metadata;           // correlation keys removed
  std::string project_id;      // "project_id" of the merged map, else empty
  std::string correlation_id;
  std::string parent_correlation_id;
  std::optional<std::string> experiment_id;
};
PreparedCheckpoint prepare_checkpoint(Metadata caller, const Metadata& service_metadata);

// The checkpoint as an engine Record (project from "project_id", else "tenant_id").
api::v1::Record checkpoint_engine_record(PreparedCheckpoint prepared, const std::string& run_id,
                                         const std::string& event_type, const std::string& event_data,
                                         uint64_t source_timestamp_ns);

// The checkpoint as a WriteCheckpointRequest (the metadata keeps every key).
api::v1::WriteCheckpointRequest write_checkpoint_request(PreparedCheckpoint prepared, const std::string& run_id,
                                                         const std::string& event_type, const std::string& event_data,
                                                         int64_t sequence_number, uint64_t source_timestamp_ns);

}  // namespace kavro::journal
