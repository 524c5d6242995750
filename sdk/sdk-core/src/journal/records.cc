// Journal events to wire records and back (records.h); pure conversions.
#include "journal/records.h"

#include <utility>

namespace kavro::journal {

namespace {
// Copies journal events, batch entries and checkpoints field by field into protobuf messages, and
// batch entries into journal events. Engine records are all filled by build_engine_record; its
// callers differ in whether the project comes from the event's field or is taken out of the
// metadata. Where keys must be added or removed for a const event, that happens on a copy of its
// map. Checkpoints take two steps: prepare_checkpoint merges the metadata and pulls out the ids,
// then checkpoint_engine_record or write_checkpoint_request consumes the result.
template <class ProtoMap>
void fill_map(ProtoMap* out, const Metadata& m) {
  for (const auto& [k, v] : m) (*out)[k] = v;
}
}  // namespace

api::v1::Record build_engine_record(std::string project_id, std::string run_id, std::string event_type,
                                    std::string payload, uint64_t timestamp_ns, std::string step_key,
                                    std::string correlation_id, std::string parent_event_id, Metadata metadata) {
  api::v1::Record r;
  r.set_offset(0);
  r.set_project_id(std::move(project_id));
  r.set_run_id(std::move(run_id));
  r.set_event_type(std::move(event_type));
  r.set_data(std::move(payload));
  // The field is signed, so a value of 2^63 or more comes out negative with the same bits.
  r.set_timestamp_ns(static_cast<int64_t>(timestamp_ns));
  r.set_step_key(std::move(step_key));
  r.set_correlation_id(std::move(correlation_id));
  r.set_parent_event_id(std::move(parent_event_id));
  fill_map(r.mutable_metadata(), metadata);
  r.set_data_type("json");
  return r;
}

api::v1::Record journal_event_to_engine_record(const JournalEventMessage& event, std::string_view default_project) {
  // Presence decides: an event whose project is set but empty sends the empty string, not the
  // default. A "project_id" key in the metadata is sent along as well.
  return build_engine_record(event.project_id ? *event.project_id : std::string(default_project), event.run_id,
                             event.event_type, event.event_data, event.source_timestamp_ns, {}, event.correlation_id,
                             event.parent_correlation_id, event.metadata);
}

api::v1::Record journal_event_to_engine_record_from_metadata(const JournalEventMessage& event) {
  Metadata m = event.metadata;
  // Has to run before m is moved into the record. With {"project_id": "a", "tenant_id": "b"} the
  // project is "a" and "tenant_id" stays in the record's metadata.
  std::string project = take_record_project(m).value_or("");
  return build_engine_record(std::move(project), event.run_id, event.event_type, event.event_data,
                             event.source_timestamp_ns, {}, event.correlation_id, event.parent_correlation_id,
                             std::move(m));
}

JournalEventMessage batch_entry_to_journal_event(BatchEntry entry, const Metadata& service_metadata) {
  JournalEventMessage e;
  // Merged before the ids are taken, so service metadata can supply them. It can also win: an
  // entry with only "correlation_id" = "x" and a service "cid" = "s" gives "s", and
  // "correlation_id" remains in the metadata.
  merge_missing(entry.metadata, service_metadata);
  auto [cid, pcid] = take_correlation_ids(entry.metadata);
  e.run_id = std::move(entry.run_id);
  e.event_type = std::move(entry.event_type);
  e.event_data = std::move(entry.event_data);
  e.correlation_id = std::move(cid);
  e.parent_correlation_id = std::move(pcid);
  e.metadata = std::move(entry.metadata);
  // Bit for bit: a negative number keeps its two's-complement bits.
  e.source_timestamp_ns = static_cast<uint64_t>(entry.timestamp_ns);
  // A sequence of -1 is held as 2^64 - 1; dispatch_event_message casts it back to -1.
  e.sequence = static_cast<uint64_t>(entry.sequence);
  return e;
}

// Carries no metadata, correlation ids, sequence or content index; an event that needs them on the
// wire goes through dispatch_event_message.
api::v1::EventStreamMessage event_stream_message(const JournalEventMessage& event, std::string_view project_id,
                                                 std::string_view worker_id) {
  api::v1::EventStreamMessage m;
  m.set_run_id(event.run_id);
  m.set_event_type(event.event_type);
  m.set_event_data(event.event_data);
  m.set_project_id(std::string(project_id));
  m.set_source_timestamp_ns(event.source_timestamp_ns);
  m.set_worker_id(std::string(worker_id));
  return m;
}

api::v1::ServiceMessage dispatch_event_message(const JournalEventMessage& event, std::string_view worker_id,
                                               Metadata metadata, std::string lease_id) {
  api::v1::ServiceMessage msg;
  msg.set_worker_id(std::string(worker_id));
  auto* r = msg.mutable_dispatch_component_response();
  r->set_invocation_id(event.run_id);
  // Success and attempt 0 are fixed here, whatever the event type says.
  r->set_success(true);
  r->set_output_data(event.event_data);
  fill_map(r->mutable_metadata(), metadata);
  r->set_event_type(event.event_type);
  r->set_content_index(static_cast<int32_t>(event.content_index));
  r->set_sequence(static_cast<int64_t>(event.sequence));
  r->set_attempt(0);
  r->set_source_timestamp_ns(static_cast<int64_t>(event.source_timestamp_ns));
  r->set_lease_id(std::move(lease_id));
  return msg;
}

Metadata dispatch_fallback_metadata(const JournalEventMessage& event, std::string_view project_id,
                                    std::string_view deployment_id) {
  Metadata m = with_project_metadata(event.metadata, project_id);
  if (!deployment_id.empty()) m.insert_or_assign("deployment_id", std::string(deployment_id));
  return m;
}

Metadata preflush_dispatch_metadata(const JournalEventMessage& event) {
  Metadata m = event.metadata;
  // The event's ids replace values already under these keys, while an empty id leaves an existing
  // entry alone.
  if (!event.correlation_id.empty()) m.insert_or_assign("cid", event.correlation_id);
  if (!event.parent_correlation_id.empty()) m.insert_or_assign("pcid", event.parent_correlation_id);
  return m;
}

api::v1::WriteJournalEventRequest write_journal_event_request(const JournalEventMessage& event,
                                                              std::string_view project_id,
                                                              std::string_view deployment_id) {
  Metadata m = with_project_metadata(event.metadata, project_id);
  // Unlike dispatch_fallback_metadata, a deployment id already in the event's metadata wins over
  // the argument.
  if (!deployment_id.empty()) m.try_emplace("deployment_id", std::string(deployment_id));
  // Runs after the project was added, so the argument is found here too: with no project key and
  // project_id "p1", the tenant is "p1" and the key is gone again. If the event has only
  // "tenant_id" = "t", "p1" still wins and "tenant_id" stays in the metadata; "t" is used only
  // when the argument is empty.
  std::string tenant = take_record_project(m).value_or("");
  api::v1::WriteJournalEventRequest r;
  r.set_run_id(event.run_id);
  r.set_event_type(event.event_type);
  r.set_event_data(event.event_data);
  r.set_tenant_id(std::move(tenant));
  r.set_source_timestamp_ns(event.source_timestamp_ns);
  r.set_correlation_id(event.correlation_id);
  r.set_parent_correlation_id(event.parent_correlation_id);
  fill_map(r.mutable_metadata(), m);
  return r;
}

PreparedCheckpoint prepare_checkpoint(Metadata caller, const Metadata& service_metadata) {
  PreparedCheckpoint p;
  merge_missing(caller, service_metadata);
  // Read without removing the key, because checkpoint_engine_record looks for it in the map later.
  p.project_id = canonical_project_id_from_metadata(caller).value_or("");
  auto [cid, pcid] = take_correlation_ids(caller);
  p.correlation_id = std::move(cid);
  p.parent_correlation_id = std::move(pcid);
  // Also a copy that leaves the key in place; a key with an empty value gives an empty string
  // rather than no value.
  if (auto it = caller.find("experiment_id"); it != caller.end()) p.experiment_id = it->second;
  p.metadata = std::move(caller);
  return p;
}

api::v1::Record checkpoint_engine_record(PreparedCheckpoint prepared, const std::string& run_id,
                                         const std::string& event_type, const std::string& event_data,
                                         uint64_t source_timestamp_ns) {
  // Taken from the metadata rather than from prepared.project_id, which knows nothing of
  // "tenant_id" and is empty when that is the only key. It must come before the map is moved into
  // the record.
  std::string project = take_record_project(prepared.metadata).value_or("");
  return build_engine_record(std::move(project), run_id, event_type, event_data, source_timestamp_ns, {},
                             std::move(prepared.correlation_id), std::move(prepared.parent_correlation_id),
                             std::move(prepared.metadata));
}

api::v1::WriteCheckpointRequest write_checkpoint_request(PreparedCheckpoint prepared, const std::string& run_id,
                                                         const std::string& event_type, const std::string& event_data,
                                                         int64_t sequence_number, uint64_t source_timestamp_ns) {
  api::v1::WriteCheckpointRequest r;
  r.set_run_id(run_id);
  r.set_event_type(event_type);
  r.set_event_data(event_data);
  r.set_sequence_number(sequence_number);
  // Only "project_id" feeds this field, and the same key also travels in the metadata.
  r.set_project_id(std::move(prepared.project_id));
  r.set_source_timestamp_ns(source_timestamp_ns);
  r.set_correlation_id(std::move(prepared.correlation_id));
  r.set_parent_correlation_id(std::move(prepared.parent_correlation_id));
  fill_map(r.mutable_metadata(), prepared.metadata);
  return r;
}

}  // namespace kavro::journal
