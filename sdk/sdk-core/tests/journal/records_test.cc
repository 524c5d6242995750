/*
 * Checks the plain conversions that turn journal events, batch entries and checkpoint input into
 * the protobuf messages for the engine, the execution engine and the dispatch stream. Each test
 * builds its input by hand, calls the converter and compares the result field by field, with no
 * backend involved. Two questions run through the tests: which source supplies the project id, and
 * which metadata keys are consumed, kept or overridden on the way. Metadata is compared as a whole
 * map, so a stray key fails a test just as a missing one does.
 */
#include "journal/records.h"

#include <gtest/gtest.h>

#include "journal/test_support.h"

namespace kavro::journal {
namespace {

using testing::event;

// Protobuf's map has no defined iteration order, so it is copied into Metadata to let one
// EXPECT_EQ compare the complete contents.
Metadata to_map(const google::protobuf::Map<std::string, std::string>& m) { return Metadata(m.begin(), m.end()); }

// The event's project_id is optional: unset takes the default argument, while a set value wins,
// even an empty one. The event has no offset, step key or checksum to offer, so those must come
// out as zero or empty.
TEST(EngineRecord, EventProjectFallsBackToDefaultAndCopiesFields) {
  auto e = event("run", "workflow.step.started", "{\"a\":1}");
  e.correlation_id = "c";
  e.parent_correlation_id = "pc";
  e.source_timestamp_ns = 42;
  e.sequence = 9;
  e.content_index = 3;
  e.metadata = {{"k", "v"}};
  auto r = journal_event_to_engine_record(e, "default");
  EXPECT_EQ(r.project_id(), "default");
  EXPECT_EQ(r.offset(), 0);
  EXPECT_EQ(r.run_id(), "run");
  EXPECT_EQ(r.event_type(), "workflow.step.started");
  EXPECT_EQ(r.data(), "{\"a\":1}");
  EXPECT_EQ(r.timestamp_ns(), 42);
  EXPECT_EQ(r.step_key(), "");
  EXPECT_EQ(r.correlation_id(), "c");
  EXPECT_EQ(r.parent_event_id(), "pc");
  EXPECT_EQ(to_map(r.metadata()), e.metadata);
  EXPECT_EQ(r.data_type(), "json");
  EXPECT_EQ(r.data_checksum(), "");
  EXPECT_FALSE(r.data_compressed());
  e.project_id = "own";
  EXPECT_EQ(journal_event_to_engine_record(e, "default").project_id(), "own");
  e.project_id = "";
  EXPECT_EQ(journal_event_to_engine_record(e, "default").project_id(), "");  // present though empty
}

// The "project_id" key wins by being present, even when empty; only without it is "tenant_id"
// used. The key that supplied the project is removed and the other stays: {project_id: "",
// tenant_id: "t"} gives project "" and leaves tenant_id in the metadata.
TEST(EngineRecord, MetadataProjectVariant) {
  struct Case {
    Metadata metadata;
    std::string project;
    Metadata left;
  };
  const std::vector<Case> cases = {
      {{{"project_id", "p"}, {"tenant_id", "t"}}, "p", {{"tenant_id", "t"}}},
      {{{"tenant_id", "t"}, {"x", "1"}}, "t", {{"x", "1"}}},
      {{{"project_id", ""}, {"tenant_id", "t"}}, "", {{"tenant_id", "t"}}},
      {{{"x", "1"}}, "", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    auto e = event("r", "t");
    e.metadata = c.metadata;
    // No row expects this value, so a converter that read the event's field instead of its
    // metadata would fail every case.
    e.project_id = "ignored";
    auto r = journal_event_to_engine_record_from_metadata(e);
    EXPECT_EQ(r.project_id(), c.project);
    EXPECT_EQ(to_map(r.metadata()), c.left);
    EXPECT_EQ(e.metadata, c.metadata);  // the event itself is untouched
  }
}

// On a shared key the entry beats the service, so deployment_id stays "mine" while region is
// added. "cid" is preferred to "correlation_id", which then remains as ordinary metadata; with no
// "pcid", "parent_correlation_id" is used and removed.
TEST(BatchEntry, MergesServiceMetadataAndTakesCorrelationIds) {
  BatchEntry entry{"run", "step.done", "{}", -2, {{"cid", "c1"}, {"correlation_id", "c2"}, {"parent_correlation_id", "p2"},
                                                 {"deployment_id", "mine"}},
                   -1};
  Metadata service{{"deployment_id", "svc"}, {"region", "eu"}};
  auto e = batch_entry_to_journal_event(entry, service);
  EXPECT_EQ(e.correlation_id, "c1");
  EXPECT_EQ(e.parent_correlation_id, "p2");
  EXPECT_EQ(e.metadata, (Metadata{{"correlation_id", "c2"}, {"deployment_id", "mine"}, {"region", "eu"}}));
  EXPECT_EQ(e.source_timestamp_ns, UINT64_MAX);  // two's-complement bits kept
  // The entry's -2 becomes the sequence: as unsigned 64-bit it is 2^64 - 2, which is UINT64_MAX -
  // 1.
  EXPECT_EQ(e.sequence, UINT64_MAX - 1);
  EXPECT_FALSE(e.project_id.has_value());
  EXPECT_FALSE(e.is_sse_only);
  EXPECT_EQ(e.content_index, 0u);
  // Converting onwards shows the round trip: the timestamp stored as UINT64_MAX reads as -1 again
  // in the record's signed field.
  auto r = journal_event_to_engine_record_from_metadata(e);
  EXPECT_EQ(r.timestamp_ns(), -1);
  EXPECT_EQ(r.correlation_id(), "c1");
}

// A non-empty project_env wins and leaves the metadata alone, so "p9" is used and tenant_id "t1"
// stays. Otherwise project_id, then tenant_id, is taken out of the metadata. The deployment
// argument only fills a gap: "d0" survives "d1", and an empty argument adds no key.
TEST(BoundaryRequest, ProjectAndDeploymentRules) {
  struct Case {
    Metadata metadata;
    std::string project_env, deployment;
    std::string want_project;
    Metadata want_metadata;
  };
  const std::vector<Case> cases = {
      {{{"project_id", "p1"}, {"tenant_id", "t1"}}, "", "", "p1", {{"tenant_id", "t1"}}},
      {{{"tenant_id", "t1"}}, "", "", "t1", {}},
      {{{"tenant_id", "t1"}}, "p9", "", "p9", {{"tenant_id", "t1"}}},
      {{}, "", "", "", {}},
      {{{"deployment_id", "d0"}}, "", "d1", "", {{"deployment_id", "d0"}}},
      {{}, "", "d1", "", {{"deployment_id", "d1"}}},
  };
  for (const auto& c : cases) {
    auto e = event("r", "step.done");
    e.metadata = c.metadata;
    e.correlation_id = "c";
    auto req = write_journal_event_request(e, c.project_env, c.deployment);
    // The project travels in the request's tenant_id field, whichever source it came from.
    EXPECT_EQ(req.tenant_id(), c.want_project);
    EXPECT_EQ(to_map(req.metadata()), c.want_metadata);
    EXPECT_EQ(req.correlation_id(), "c");
    EXPECT_EQ(req.spare_4(), "");
  }
}

// Here the deployment argument replaces the event's own value, "d0" becoming "d1", unlike in the
// boundary request. The merged metadata belongs on the inner response; the outer message's map
// stays empty.
TEST(DispatchMessage, FallbackReplacesDeploymentAndCarriesLease) {
  auto e = event("run", "lm.stream.delta", "chunk");
  e.metadata = {{"deployment_id", "d0"}};
  e.content_index = 2;
  e.sequence = 5;
  e.source_timestamp_ns = 77;
  auto msg = dispatch_event_message(e, "w1", dispatch_fallback_metadata(e, "p1", "d1"), "lease-9");
  EXPECT_EQ(msg.worker_id(), "w1");
  EXPECT_TRUE(msg.metadata().empty());
  // Stops the test here if the payload is absent, since the accessor would return a default
  // instance and each check below would fail misleadingly.
  ASSERT_TRUE(msg.has_dispatch_component_response());
  const auto& r = msg.dispatch_component_response();
  EXPECT_EQ(r.invocation_id(), "run");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.output_data(), "chunk");
  EXPECT_EQ(to_map(r.metadata()), (Metadata{{"deployment_id", "d1"}, {"project_id", "p1"}}));
  EXPECT_EQ(r.event_type(), "lm.stream.delta");
  EXPECT_EQ(r.content_index(), 2);
  EXPECT_EQ(r.sequence(), 5);
  EXPECT_EQ(r.attempt(), 0);
  EXPECT_EQ(r.source_timestamp_ns(), 77);
  EXPECT_EQ(r.lease_id(), "lease-9");
  // Ahead of a checkpoint: correlation ids become "cid"/"pcid" when set.
  e.correlation_id = "c";
  // "d0" is still there, so building the fallback metadata did not change the event. No "pcid"
  // appears because the parent correlation id is empty.
  EXPECT_EQ(preflush_dispatch_metadata(e), (Metadata{{"cid", "c"}, {"deployment_id", "d0"}}));
}

// "cid" and "pcid" are moved out into fields, while "experiment_id" is copied and also stays in
// the metadata. The caller's "k" beats the service's, and the service's project_id is preferred to
// the caller's tenant_id.
TEST(Checkpoint, PreparedMetadataRules) {
  Metadata caller{{"cid", "c1"}, {"correlation_id", "c2"}, {"pcid", "p1"}, {"experiment_id", "x"}, {"k", "caller"},
                  {"tenant_id", "t"}};
  Metadata service{{"k", "service"}, {"project_id", "proj"}};
  auto prepared = prepare_checkpoint(caller, service);
  EXPECT_EQ(prepared.project_id, "proj");
  EXPECT_EQ(prepared.correlation_id, "c1");
  EXPECT_EQ(prepared.parent_correlation_id, "p1");
  EXPECT_EQ(prepared.experiment_id, std::optional<std::string>("x"));
  auto req = write_checkpoint_request(prepared, "run", "run.completed", "{}", 4, 99);
  EXPECT_EQ(req.project_id(), "proj");
  EXPECT_EQ(req.sequence_number(), 4);
  EXPECT_EQ(req.source_timestamp_ns(), 99u);
  // The request repeats project_id in its metadata as well as in its own field; the engine record
  // built below from the same prepared value drops it from the map.
  EXPECT_EQ(to_map(req.metadata()), (Metadata{{"correlation_id", "c2"}, {"experiment_id", "x"}, {"k", "caller"},
                                              {"project_id", "proj"}, {"tenant_id", "t"}}));
  auto rec = checkpoint_engine_record(prepared, "run", "run.completed", "{}", 99);
  EXPECT_EQ(rec.project_id(), "proj");
  EXPECT_EQ(to_map(rec.metadata()),
            (Metadata{{"correlation_id", "c2"}, {"experiment_id", "x"}, {"k", "caller"}, {"tenant_id", "t"}}));
  // Only a tenant: it becomes the record's project and leaves the metadata.
  auto tenant_only = checkpoint_engine_record(prepare_checkpoint({{"tenant_id", "t"}}, {}), "r", "e", "", 0);
  EXPECT_EQ(tenant_only.project_id(), "t");
  EXPECT_TRUE(tenant_only.metadata().empty());
}

// Matching is on the whole string: a trailing space, another case, a suffix or a bare prefix each
// make the type non-terminal.
TEST(Checkpoint, TerminalTypesAreExact) {
  for (auto [type, want] : std::vector<std::pair<std::string, bool>>{{"run.completed", true},
                                                                      {"run.failed", true},
                                                                      {"run.completed ", false},
                                                                      {"Run.completed", false},
                                                                      {"run.failed.x", false},
                                                                      {"run.", false}}) {
    EXPECT_EQ(is_terminal_event_type(type), want) << type;
  }
}

}  // namespace
}  // namespace kavro::journal
