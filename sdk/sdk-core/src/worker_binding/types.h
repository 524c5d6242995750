// The values that cross between the worker and the Python message handler,
// and their conversions to and from the protocol.
//
// An execution enters Python as an ExecuteRequest (built from the dispatch)
// and leaves as one or more ExecuteResponse values (turned into dispatch
// responses); components are declared as ComponentDecl values and registered
// as protocol ComponentInfo. Every value owns its fields outright; the one
// shared field is the request's runtime context, which is immutable.
//
// Every conversion here is a pure field mapping and cannot fail: unknown type
// numbers and texts, unparsable schemas and retry settings fall back to the
// defaults instead of being reported.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1/component.pb.h"
#include "api/v1/coordinator.pb.h"
#include "json/json.h"
#include "worker/runtime_adapter.h"

namespace kavro::worker_binding {

using Metadata = std::map<std::string, std::string>;

// "unspecified", "function", ... "scorer" for 0..10; "function" otherwise.
std::string_view component_type_name(int32_t number);
// The reverse, by exact match; 0 for any other text ("unspecified" included).
int32_t component_type_number(std::string_view name);

struct StepCheckpoint {
  std::string name;
  std::optional<std::string> key;
  std::string status;
  int32_t attempt = 0;
  std::optional<std::string> updated_at;
  std::string result;
};

struct StateTransition {
  std::string operation;
  std::string key;
  std::string old_value;
  std::string new_value;
  int64_t timestamp = 0;
};

struct StateUpdate {
  std::string new_state;
  std::vector<StateTransition> transitions;
  std::string output_data;
};

struct ExecuteRequest {
  std::string invocation_id;
  std::string service_name;
  std::string component_name;
  std::string input_data;
  std::string component_type = "function";
  std::optional<std::string> object_id;
  std::optional<std::string> method_name;
  std::string state_snapshot;
  int64_t journal_position = 0;
  std::optional<std::string> flow_instance_id;
  std::optional<int32_t> flow_step;
  Metadata metadata;
  std::vector<StepCheckpoint> step_checkpoints;
  std::shared_ptr<const worker::RuntimeContext> runtime_context;
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
  int32_t attempt = 0;
  bool is_streaming = false;
  // Not shown to Python: labels the events this attempt streams.
  std::string lease_id;
};

struct ExecuteResponse {
  std::string invocation_id;
  bool success = false;
  std::string output_data;
  std::optional<StateUpdate> state_update;
  std::optional<std::string> error_message;
  Metadata metadata;
  std::string event_type;
  int32_t content_index = 0;
  int64_t sequence = 0;
  int32_t attempt = 0;
};

struct TriggerSpec {
  std::string trigger_id;
  std::string trigger_type;
  std::string event_name;
  std::string filter_expression;
  std::string input_mapping;
  int64_t batch_window_ms = 0;
  std::string delay_expression;
};

struct ComponentDecl {
  std::string name;
  std::string component_type;
  Metadata metadata;
  Metadata config;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  std::optional<std::string> definition;
  std::vector<TriggerSpec> triggers;
};

StepCheckpoint step_checkpoint_from_proto(const api::v1::StepCheckpoint& checkpoint);
// Consumes the dispatch; priority, deployment id, lease and retry policy stay
// behind (the worker keeps the lease itself). runtime_context is left empty.
ExecuteRequest request_from_dispatch(api::v1::DispatchComponentRequest request);
// A failed response carries no result; a successful one carries its state
// update when it has one (with the update's own output), else its output
// (also when empty). lease_id and source_timestamp_ns stay empty.
api::v1::DispatchComponentResponse response_to_dispatch(ExecuteResponse response);

// The schema of a JSON object (nothing for any other value).
std::optional<api::v1::ComponentSchema> json_value_to_component_schema(const json::Value& value);
// A schema text: nothing when it is not one JSON document holding an object.
std::optional<api::v1::ComponentSchema> schema_from_text(std::string_view text);
// Signed 32-bit decimal with optional sign, nothing else.
std::optional<int32_t> parse_config_i32(std::string_view text);
// Decimal floating point (sign, fraction, exponent) or an infinity/NaN word.
std::optional<double> parse_config_f64(std::string_view text);
api::v1::ComponentInfo component_info_to_proto(ComponentDecl decl);

}  // namespace kavro::worker_binding
