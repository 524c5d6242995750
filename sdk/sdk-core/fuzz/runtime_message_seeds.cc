// Writes a starting corpus for decode_runtime_message_fuzz: one encoded
// RuntimeMessage per payload case the coordinator sends, each filled enough
// (maps, repeated and nested records, packed-capable numbers, timestamps) that
// the fuzzer starts from every branch of the envelope rather than from empty
// input. Usage: runtime_message_seeds <directory>.
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "api/v1/coordinator.pb.h"

namespace {

// Text form keeps the samples readable; a sample that stops parsing after a
// protocol change fails the run instead of silently shrinking the corpus.
const char* const kSamples[] = {
    "",
    R"(worker_id: "w-1" message_type: RUNTIME_MESSAGE_TYPE_WORKER_REPLACED)",
    R"(worker_id: "w-1" metadata { key: "k" value: "v" } metadata { key: "é" value: "" }
       register_service_response { ack: true error: "none" })",
    R"(get_components { components {
         name: "fn" component_type: 6 max_attempts: 3 backoff_multiplier: 1.5 backoff_type: "exp"
         config { key: "retry" value: "3" }
         input_schema { type: "object" required: "a"
           properties { key: "a" value { type: "array" items { type: "string" enum_values: "x" } } } }
         triggers { trigger_id: "t" batch_window_ms: 100 } } })",
    R"(dispatch_component {
         invocation_id: "run-1:step" service_name: "svc" component_type: 2 component_name: "flow"
         input_data: "{\"x\":1}" flow_step: 4 state_snapshot: "\000\001" journal_position: -1
         metadata { key: "trace" value: "abc" }
         step_checkpoints { name: "s" key: "k" status: "done" attempt: 1 result: "\377" }
         attempt: 2 is_streaming: true priority: -3 lease_id: "l"
         retry_policy { kind: 1 max_attempts: 5 initial_backoff_ms: 10 max_backoff_ms: 1000 } })",
    R"(health_response { ack: true timestamp: 1700000000 message: "ok" })",
    R"(runtime_service_response { request_id: "r1" success: true
         task_spawn { invocation_id: "i" status: "queued" enqueued_at { seconds: 12 nanos: 5 } } })",
    R"(runtime_service_response { request_id: "r2"
         entity_state_load { found: true state_json: "{}" version: 9 } })",
    R"(runtime_service_response { request_id: "r3"
         run_checkpoint { checkpoint { name: "n" attempt: 2 } } })",
    R"(runtime_service_response { request_id: "r4" success: false error_message: "boom" run_fail {} })",
    R"(message_type: RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION
       cancel_execution { invocation_id: "i" reason: "user" })",
    R"(message_type: RUNTIME_MESSAGE_TYPE_CHECKPOINT_ACK
       checkpoint_ack { run_id: "r" sequence_number: 7 event_type: "step" })",
    R"(message_type: RUNTIME_MESSAGE_TYPE_COORDINATOR_DRAINING
       coordinator_draining { coordinator_id: "c" reason: "deploy" drain_started_at_ms: 1 })",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const char* text : kSamples) {
    api::v1::RuntimeMessage msg;
    if (!google::protobuf::TextFormat::ParseFromString(text, &msg)) {
      std::fprintf(stderr, "seed %d does not parse\n", n);
      return 1;
    }
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(n++);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << msg.SerializeAsString();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
