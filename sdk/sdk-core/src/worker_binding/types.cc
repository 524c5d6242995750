// The conversions between the worker's protocol records and the values the
// Python message handler sees (see types.h): pure field mappings, with the
// lenient readers of component config texts (retry settings fall back to the
// protocol defaults when unreadable).
#include "worker_binding/types.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/numfmt.h"

namespace kavro::worker_binding {

namespace {

// The position is the component type's protocol number, for example 6 for "agent", so the order
// must not change. Raise the size together with a new name: with too few names the rest would
// silently be empty strings.
constexpr std::array<std::string_view, 11> kTypeNames = {
    "unspecified", "function", "flow", "object", "task", "workflow", "agent", "tool", "mcp", "entity", "scorer",
};

// Protocol strings read as empty when unset, so empty is turned into "absent" for the fields that
// are optional on the Python side.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A number outside the table, such as 11 or -1, reads as "function", while 0 gives "unspecified".
// The view points at static text and does not expire.
std::string_view component_type_name(int32_t number) {
  if (number < 0 || number >= static_cast<int32_t>(kTypeNames.size())) return kTypeNames[1];
  return kTypeNames[static_cast<std::size_t>(number)];
}

// The match is exact and case-sensitive: "agent" gives 6, "Agent" gives 0. The two directions are
// not symmetric, since unknown numbers become "function" but unknown names become 0.
int32_t component_type_number(std::string_view name) {
  // "unspecified" is deliberately absent from the search: it maps to 0 like any unknown text.
  for (std::size_t i = 1; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<int32_t>(i);
  }
  return 0;
}

// Copies from the message; only `key` and `updated_at` turn from empty into absent, the other
// fields are passed on as they are.
StepCheckpoint step_checkpoint_from_proto(const api::v1::StepCheckpoint& c) {
  StepCheckpoint out;
  out.name = c.name();
  out.key = non_empty(c.key());
  out.status = c.status();
  out.attempt = c.attempt();
  out.updated_at = non_empty(c.updated_at());
  out.result = c.result();
  return out;
}

// Takes the message by value so that its strings, possibly large inputs and snapshots, can be
// moved out. Fields passed through non_empty lose the difference between empty and unset.
ExecuteRequest request_from_dispatch(api::v1::DispatchComponentRequest r) {
  ExecuteRequest out;
  out.invocation_id = std::move(*r.mutable_invocation_id());
  out.service_name = std::move(*r.mutable_service_name());
  out.component_name = std::move(*r.mutable_component_name());
  out.input_data = std::move(*r.mutable_input_data());
  out.component_type = std::string(component_type_name(r.component_type()));
  out.object_id = non_empty(std::move(*r.mutable_object_id()));
  out.method_name = non_empty(std::move(*r.mutable_method_name()));
  out.state_snapshot = std::move(*r.mutable_state_snapshot());
  out.journal_position = r.journal_position();
  out.flow_instance_id = non_empty(std::move(*r.mutable_flow_instance_id()));
  // Zero counts as "no step", so a step numbered 0 cannot be told from an unset one.
  if (r.flow_step() != 0) out.flow_step = r.flow_step();
  out.metadata = Metadata(r.metadata().begin(), r.metadata().end());
  out.step_checkpoints.reserve(static_cast<std::size_t>(r.step_checkpoints_size()));
  for (const auto& c : r.step_checkpoints()) out.step_checkpoints.push_back(step_checkpoint_from_proto(c));
  out.session_id = non_empty(std::move(*r.mutable_session_id()));
  out.user_id = non_empty(std::move(*r.mutable_user_id()));
  out.attempt = r.attempt();
  out.is_streaming = r.is_streaming();
  out.lease_id = std::move(*r.mutable_lease_id());
  return out;
}

// A success carries either the state update, with its own output inside, or the plain output. When
// `state_update` is set, `r.output_data` is not sent; on failure neither is.
api::v1::DispatchComponentResponse response_to_dispatch(ExecuteResponse r) {
  api::v1::DispatchComponentResponse out;
  out.set_invocation_id(std::move(r.invocation_id));
  out.set_success(r.success);
  if (r.success) {
    if (r.state_update) {
      auto* su = out.mutable_state_update();
      su->set_new_state(std::move(r.state_update->new_state));
      for (auto& t : r.state_update->transitions) {
        auto* pt = su->add_transitions();
        pt->set_operation(std::move(t.operation));
        pt->set_key(std::move(t.key));
        pt->set_old_value(std::move(t.old_value));
        pt->set_new_value(std::move(t.new_value));
        pt->set_timestamp(t.timestamp);
      }
      su->set_output_data(std::move(r.state_update->output_data));
    } else {
      // Set explicitly even when empty: an empty output is still an output.
      out.set_output_data(std::move(r.output_data));
    }
  }
  // Independent of `success`: an error text is passed on whenever the handler set one.
  if (r.error_message) out.set_error_message(std::move(*r.error_message));
  for (auto& [k, v] : r.metadata) (*out.mutable_metadata())[k] = std::move(v);
  out.set_event_type(std::move(r.event_type));
  out.set_content_index(r.content_index);
  out.set_sequence(r.sequence);
  out.set_attempt(r.attempt);
  return out;
}

// Lenient by member: one of an unexpected kind is skipped and the rest still counts, so a "type"
// given as a list leaves the type unset. Only a value that is no object gives nothing. Nested
// schemas recurse through "properties" and "items".
std::optional<api::v1::ComponentSchema> json_value_to_component_schema(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  api::v1::ComponentSchema schema;
  if (auto it = value.find("type"); it != value.end() && it->is_string()) schema.set_type(it->get<std::string>());
  if (auto it = value.find("description"); it != value.end() && it->is_string()) {
    schema.set_description(it->get<std::string>());
  }
  if (auto it = value.find("format"); it != value.end() && it->is_string()) schema.set_format(it->get<std::string>());
  if (auto it = value.find("properties"); it != value.end() && it->is_object()) {
    for (const auto& [key, member] : it->items()) {
      // A property whose schema is not an object, such as `true`, is left out, though its name may
      // still appear under "required".
      if (auto sub = json_value_to_component_schema(member)) (*schema.mutable_properties())[key] = std::move(*sub);
    }
  }
  if (auto it = value.find("required"); it != value.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) schema.add_required(e.get<std::string>());
    }
  }
  if (auto it = value.find("items"); it != value.end()) {
    // A list of schemas under "items" is no object, so the recursion returns nothing and the field
    // stays unset.
    if (auto sub = json_value_to_component_schema(*it)) *schema.mutable_items() = std::move(*sub);
  }
  if (auto it = value.find("enum"); it != value.end() && it->is_array()) {
    for (const auto& e : *it) {
      // Only strings are kept: ["a", 1, null] gives just "a".
      if (e.is_string()) schema.add_enum_values(e.get<std::string>());
    }
  }
  return schema;
}

// Text that does not parse and JSON that is not an object give the same empty result.
std::optional<api::v1::ComponentSchema> schema_from_text(std::string_view text) {
  // A repeated key is not an error for a schema text: the last one counts.
  auto parsed = json::parse_last_wins(text);
  if (!parsed) return std::nullopt;
  return json_value_to_component_schema(*parsed);
}

// The whole text must be an optional sign and digits: "+5" and "007" are read, while "", "-", " 5"
// and "5ms" are not.
std::optional<int32_t> parse_config_i32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // The limit is one above the largest int32, so that the digits of "-2147483648" get through.
    // Stopping here also keeps `v` small enough that the next multiplication cannot overflow,
    // however long the text is.
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  // Catches the one value the loop lets through too far: "2147483648" without a minus sign.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<double> parse_config_f64(std::string_view text) { return numfmt::parse_decimal(text); }

// An unreadable schema or retry setting does not fail the component; its field is just left unset.
api::v1::ComponentInfo component_info_to_proto(ComponentDecl d) {
  api::v1::ComponentInfo out;
  out.set_name(std::move(d.name));
  out.set_component_type(component_type_number(d.component_type));
  if (d.input_schema) {
    if (auto s = schema_from_text(*d.input_schema)) *out.mutable_input_schema() = std::move(*s);
  }
  if (d.output_schema) {
    if (auto s = schema_from_text(*d.output_schema)) *out.mutable_output_schema() = std::move(*s);
  }
  // The typed settings must be read before the config map is copied out below, since that moves
  // the values away. With "3x" the field stays unset, but the raw text still goes out in the
  // config.
  if (auto it = d.config.find("max_attempts"); it != d.config.end()) {
    if (auto v = parse_config_i32(it->second)) out.set_max_attempts(*v);
  }
  if (auto it = d.config.find("initial_interval_ms"); it != d.config.end()) {
    if (auto v = parse_config_i32(it->second)) out.set_initial_interval_ms(*v);
  }
  if (auto it = d.config.find("max_interval_ms"); it != d.config.end()) {
    if (auto v = parse_config_i32(it->second)) out.set_max_interval_ms(*v);
  }
  // Passed on as written, with no check against known names.
  if (auto it = d.config.find("backoff_type"); it != d.config.end()) out.set_backoff_type(it->second);
  if (auto it = d.config.find("backoff_multiplier"); it != d.config.end()) {
    if (auto v = parse_config_f64(it->second)) out.set_backoff_multiplier(*v);
  }
  for (auto& [k, v] : d.config) (*out.mutable_config())[k] = std::move(v);
  for (auto& [k, v] : d.metadata) (*out.mutable_metadata())[k] = std::move(v);
  if (d.definition) out.set_definition(std::move(*d.definition));
  for (auto& t : d.triggers) {
    auto* pt = out.add_triggers();
    pt->set_trigger_id(std::move(t.trigger_id));
    pt->set_trigger_type(std::move(t.trigger_type));
    pt->set_event_name(std::move(t.event_name));
    pt->set_filter_expression(std::move(t.filter_expression));
    pt->set_input_mapping(std::move(t.input_mapping));
    pt->set_batch_window_ms(t.batch_window_ms);
    pt->set_delay_expression(std::move(t.delay_expression));
  }
  return out;
}

}  // namespace kavro::worker_binding
