// The OpenAI Responses provider: configuration, the request body, the response
// records, the named-event stream decoder, and the provider's prepare/read
// steps on the HTTP provider skeleton.
#include "lm/providers/openai/responses.h"

#include <fmt/format.h>

#include "http/url.h"
#include "http/sse.h"
#include "lm/core/body_chunk_source.h"
#include "lm/providers/openai/chat_format.h"
#include "lm/core/telemetry.h"
#include "log/log.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm::openai {

namespace {

constexpr std::string_view kProvider = OpenAiProvider::kProvider;
constexpr std::string_view kApi = "OpenAI Responses";
constexpr std::string_view kTarget = "kavro_sdk_core::lm::openai";

// An answer body as a log line may show it: a bounded excerpt, and none of
// it when content capture is off (it holds the completion).
std::string logged_body(std::string_view body) {
  // A 5000-byte body is cut to an excerpt and marked with " ..."; one of exactly 2048 bytes gets
  // no mark.
  constexpr std::size_t kLoggedBytes = 2048;
  if (!should_capture_content()) return "<not logged: KAVRO_LLM_CAPTURE_CONTENT is off>";
  std::string out = body_excerpt(body, kLoggedBytes);
  if (body.size() > kLoggedBytes) out += " ...";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration and request.

Result<OpenAiConfig> OpenAiConfig::from_env() {
  // The key is the only setting whose absence fails, and it is checked before anything else is
  // read.
  auto key = env::get("OPENAI_API_KEY");
  if (!key) return fail(SdkError::InvalidConfiguration("OPENAI_API_KEY must be set", "OPENAI_API_KEY"));
  OpenAiConfig c;
  c.api_key = std::move(*key);
  c.retry = RetryConfig::from_env();
  // Assigned only when the lookup yields a value; otherwise the default base_url of the config
  // stays.
  if (auto v = env::get_nonblank("OPENAI_BASE_URL")) c.base_url = std::move(*v);
  c.organization = env::get_nonblank("OPENAI_ORGANIZATION");
  c.project = env::get_nonblank("OPENAI_PROJECT");
  // The config's own default is passed as the fallback, so it is defined in one place.
  c.timeout = env::seconds_or("OPENAI_REQUEST_TIMEOUT_SECS", c.timeout);
  return c;
}

// Writes just the members that belong to the item's kind; fields set for another kind are silently
// left out.
json::Record InputItem::to_json() const {
  json::Record o = json::Record::object();
  switch (kind) {
    case Kind::Message:
      o["type"] = "message";
      o["role"] = role;
      // Absent content leaves the key out instead of writing null.
      if (content) o["content"] = *content;
      break;
    case Kind::FunctionCall:
      o["type"] = "function_call";
      o["call_id"] = call_id;
      o["name"] = name;
      o["arguments"] = arguments;
      break;
    case Kind::FunctionCallOutput:
      o["type"] = "function_call_output";
      o["call_id"] = call_id;
      o["output"] = output;
      break;
  }
  return o;
}

// Splits one chat message into the flat items this API takes. A tool_call_id is tested first, so
// such a message becomes a single function_call_output even if it also has tool calls. An
// assistant message with the text "Checking" and two calls becomes three items: the message, then
// the two calls in order. If tool_calls is set but empty and there is no text, the result is
// empty.
std::vector<InputItem> message_to_input_items(const Message& m) {
  std::vector<InputItem> out;
  if (m.tool_call_id) {
    InputItem it;
    it.kind = InputItem::Kind::FunctionCallOutput;
    it.call_id = *m.tool_call_id;
    it.output = m.content;
    out.push_back(std::move(it));
    return out;
  }
  if (m.tool_calls) {
    // Without text no message item is made, so the calls are not preceded by a blank assistant
    // turn.
    if (!m.content.empty()) {
      InputItem it;
      it.role = "assistant";
      it.content = m.content;
      out.push_back(std::move(it));
    }
    for (const auto& c : *m.tool_calls) {
      InputItem it;
      it.kind = InputItem::Kind::FunctionCall;
      it.call_id = c.id;
      it.name = c.name;
      it.arguments = c.arguments;
      out.push_back(std::move(it));
    }
    return out;
  }
  InputItem it;
  it.role = std::string(role_text(m.role));
  // Set even when the text is empty, so a plain message always carries a content member.
  it.content = m.content;
  out.push_back(std::move(it));
  return out;
}

// Maps a generic request to the body fields. The model must come in ready for use: it is taken
// from the parameter, and request.model is not read. The stream flag stays unset here; prepare
// sets it for streaming calls.
ResponsesApiRequest ResponsesApiRequest::from_request(const GenerateRequest& request, std::string model) {
  ResponsesApiRequest r;
  if (!request.messages.empty()) {
    std::vector<InputItem> items;
    for (const auto& m : request.messages) {
      auto more = message_to_input_items(m);
      items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    r.input = std::move(items);
  } else {
    // With no messages the input is a plain string, the system prompt or "", instead of a list of
    // items. The variant's active type is what to_json later uses to choose between the two forms.
    r.input = request.system_prompt.value_or("");
  }
  r.instructions = request.system_prompt;
  std::vector<json::Value> tools;
  for (const auto& t : request.tools) {
    json::Value o = json::Value::object();
    o["type"] = "function";
    o["name"] = t.name;
    if (t.description) o["description"] = *t.description;
    // The parameters member is written for every function tool, as an empty object when the tool
    // declares none, while description and strict appear only when set.
    o["parameters"] = t.parameters ? *t.parameters : json::Value::object();
    if (t.strict) o["strict"] = *t.strict;
    tools.push_back(std::move(o));
  }
  const auto& c = request.config;
  for (auto b : c.built_in_tools) {
    std::string_view type;
    switch (b) {
      case BuiltInTool::WebSearch: type = "web_search_preview"; break;
      case BuiltInTool::CodeInterpreter: type = "code_interpreter"; break;
      case BuiltInTool::FileSearch: type = "file_search"; break;
      // This continue belongs to the for loop, not the switch: it skips the push_back below, which
      // would otherwise add a tool with an empty type.
      case BuiltInTool::WebFetch: continue;
    }
    tools.push_back(json::Value::object({{"type", std::string(type)}}));
  }
  // An empty list leaves the field unset, so the body has no "tools" key at all.
  if (!tools.empty()) r.tools = std::move(tools);
  if (request.tool_choice) {
    switch (request.tool_choice->kind) {
      case ToolChoice::Kind::Auto: r.tool_choice = "auto"; break;
      case ToolChoice::Kind::None: r.tool_choice = "none"; break;
      case ToolChoice::Kind::Required: r.tool_choice = "required"; break;
      case ToolChoice::Kind::Tool:
        // A named tool needs an object where the other kinds are bare strings. The name is not
        // compared with the tools collected above.
        r.tool_choice = json::Value::object({{"name", request.tool_choice->name}, {"type", "function"}});
        break;
    }
  }
  if (c.modalities) {
    std::vector<std::string> mods;
    for (auto m : *c.modalities) mods.emplace_back(modality_text(m));
    r.modalities = std::move(mods);
  }
  if (c.reasoning_effort) r.reasoning_effort = std::string(reasoning_effort_text(*c.reasoning_effort));
  // Plain text leaves the field unset. So does the JsonSchema kind when no schema is attached,
  // since the second branch tests for both.
  if (c.response_format.kind == ResponseFormat::Kind::JsonObject) {
    r.text = json::Value{{"format", {{"type", "json_object"}}}};
  } else if (c.response_format.kind == ResponseFormat::Kind::JsonSchema && c.response_format.json_schema) {
    const auto& s = *c.response_format.json_schema;
    // The name, schema and strict flag sit directly beside "type" inside "format", with no further
    // object around them.
    r.text = json::Value{{"format", {{"name", s.name}, {"schema", s.schema}, {"strict", s.strict}, {"type", "json_schema"}}}};
  }
  // Reasoning models are sent neither temperature nor top_p; the helper is given the config to
  // warn about what was dropped, and the request still goes ahead.
  if (chat_format::is_reasoning_model(model)) {
    chat_format::warn_dropped_sampling_params(model, c);
  } else {
    r.temperature = c.temperature;
    r.top_p = c.top_p;
  }
  r.max_output_tokens = c.max_tokens;
  r.previous_response_id = request.previous_response_id;
  // Always given a value, true or false. It is true when the request continues an earlier response
  // or offers function tools; a request with built-in tools alone gets false, because only
  // request.tools is looked at.
  r.store = request.previous_response_id.has_value() || !request.tools.empty();
  // Moved last, because the reasoning-model check and its warning above still read the model.
  r.model = std::move(model);
  return r;
}

// The model and input are always written; every other member appears only when its optional is
// set.
json::Record ResponsesApiRequest::to_json() const {
  json::Record o = json::Record::object();
  o["model"] = model;
  if (const auto* text_input = std::get_if<std::string>(&input)) {
    o["input"] = *text_input;
  } else {
    o["input"] = record_array(std::get<std::vector<InputItem>>(input));
  }
  if (instructions) o["instructions"] = *instructions;
  if (previous_response_id) o["previous_response_id"] = *previous_response_id;
  // Tests whether the optional is set, not its value, so an explicit false is sent too.
  if (store) o["store"] = *store;
  if (stream) o["stream"] = *stream;
  if (temperature) o["temperature"] = json::f32_record(*temperature);
  if (top_p) o["top_p"] = json::f32_record(*top_p);
  if (max_output_tokens) o["max_output_tokens"] = *max_output_tokens;
  if (tools) {
    o["tools"] = record_array(*tools);
  }
  if (tool_choice) o["tool_choice"] = json::to_record(*tool_choice);
  if (modalities) o["modalities"] = *modalities;
  if (reasoning_effort) {
    // The flat field becomes a nested object: an effort of "low" is sent as
    // {"reasoning":{"effort":"low"}}.
    json::Record r = json::Record::object();
    r["effort"] = *reasoning_effort;
    o["reasoning"] = std::move(r);
  }
  if (text) o["text"] = json::to_record(*text);
  return o;
}

std::string ResponsesApiRequest::to_string() const { return json::write(to_json()); }

// ---------------------------------------------------------------------------
// Response records.

Result<OutputItem> OutputItem::read(const json::Value& v) {
  // Reads one output item, choosing the members to expect by its "type" tag. A known tag with a
  // missing or mistyped required member is an error, while an unknown tag is accepted, so the two
  // cases must stay apart.
  if (!v.is_object()) return fail(type_error(v, "internally tagged enum OutputItem"));
  auto type = v.find("type");
  if (type == v.end()) return fail(SdkError::Serialization("missing field `type`"));
  if (!type->is_string()) return fail(type_error(*type, "a string"));
  const std::string tag = type->get<std::string>();
  OutputItem item;
  if (tag == "message") {
    item.kind = Kind::Message;
    auto content = v.find("content");
    if (content == v.end()) return fail(SdkError::Serialization("missing field `content`"));
    if (!content->is_array()) return fail(type_error(*content, "a sequence"));
    for (const auto& c : *content) {
      if (!c.is_object()) return fail(type_error(c, "struct ContentItem"));
      auto ct = read_string(c, "type");
      if (!ct) return fail(ct.error());
      // Optional, because a content part of another type may have no text; output_text passes over
      // such parts.
      auto text = read_opt_string(c, "text");
      if (!text) return fail(text.error());
      item.content.emplace_back(std::move(*ct), std::move(*text));
    }
  } else if (tag == "function_call") {
    item.kind = Kind::FunctionCall;
    auto a = read_string(v, "arguments");
    if (!a) return fail(a.error());
    auto id = read_string(v, "call_id");
    if (!id) return fail(id.error());
    auto n = read_string(v, "name");
    if (!n) return fail(n.error());
    item.arguments = std::move(*a);
    item.call_id = std::move(*id);
    item.name = std::move(*n);
  } else if (tag == "tool_call") {
    item.kind = Kind::ToolCall;
    auto n = read_string(v, "tool_name");
    if (!n) return fail(n.error());
    auto args = v.find("arguments");
    // The arguments must be present but may be any JSON value: they are kept as a value here and
    // turned into text by tool_calls_from_output.
    if (args == v.end()) return fail(SdkError::Serialization("missing field `arguments`"));
    item.tool_name = std::move(*n);
    item.tool_arguments = *args;
  } else if (tag == "reasoning") {
    item.kind = Kind::Reasoning;
  } else if (tag == "web_search_call" || tag == "code_interpreter_call" || tag == "file_search_call") {
    item.kind = tag == "web_search_call"         ? Kind::WebSearchCall
                : tag == "code_interpreter_call" ? Kind::CodeInterpreterCall
                                                 : Kind::FileSearchCall;
    auto id = read_string(v, "id");
    if (!id) return fail(id.error());
    item.id = std::move(*id);
    auto st = v.find("status");
    // The status may be missing, but a present one must be a string; null is refused as well.
    if (st != v.end()) {
      if (!st->is_string()) return fail(type_error(*st, "a string"));
      item.status = st->get<std::string>();
    }
    // Whatever is left after the three named members becomes the tool's arguments later on. An
    // item with type, id, status and "action" leaves an extra of {"action": ...}.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "type" || it.key() == "id" || it.key() == "status") continue;
      item.extra[it.key()] = it.value();
    }
  } else {
    // Unknown kinds are kept instead of failing, so a new sort of output does not break the whole
    // response. Both output_text and tool_calls_from_output skip them.
    item.kind = Kind::Unknown;
  }
  return item;
}

// Requires id, created_at, model and status; output, usage, error and incomplete_details may be
// missing. The first member that does not read ends the parse with its error, and no partial
// response is returned.
Result<ResponsesApiResponse> ResponsesApiResponse::read(const json::Value& v) {
  if (!v.is_object()) return fail(type_error(v, "struct ResponsesApiResponse"));
  ResponsesApiResponse r;
  auto id = read_string(v, "id");
  if (!id) return fail(id.error());
  auto created = v.find("created_at");
  if (created == v.end()) return fail(SdkError::Serialization("missing field `created_at`"));
  // Unsigned is tested first because the signed test also accepts unsigned numbers. Without the
  // range check a value such as 9223372036854775808 would turn negative in the cast. A fraction
  // such as 1.5 matches neither test and is refused.
  if (created->is_number_unsigned()) {
    uint64_t u = created->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return fail(SdkError::Serialization(fmt::format("invalid value: integer `{}`, expected i64", u)));
    }
    r.created_at = static_cast<int64_t>(u);
  } else if (created->is_number_integer()) {
    r.created_at = created->get<int64_t>();
  } else {
    return fail(type_error(*created, "i64"));
  }
  auto model = read_string(v, "model");
  if (!model) return fail(model.error());
  auto status = read_string(v, "status");
  if (!status) return fail(status.error());
  r.id = std::move(*id);
  r.model = std::move(*model);
  r.status = std::move(*status);
  auto output = v.find("output");
  if (output != v.end()) {
    if (!output->is_array()) return fail(type_error(*output, "a sequence"));
    for (const auto& o : *output) {
      auto item = OutputItem::read(o);
      // One unreadable item fails the whole response, so a tool call is never dropped without
      // notice.
      if (!item) return fail(item.error());
      r.output.push_back(std::move(*item));
    }
  }
  auto usage = v.find("usage");
  // A null usage counts as absent. Within a usage object each count is optional, so r.usage can be
  // set while some of its counts are not.
  if (usage != v.end() && !usage->is_null()) {
    if (!usage->is_object()) return fail(type_error(*usage, "struct Usage"));
    ResponsesUsage u;
    auto in = read_opt_u32(*usage, "input_tokens");
    if (!in) return fail(in.error());
    auto out = read_opt_u32(*usage, "output_tokens");
    if (!out) return fail(out.error());
    auto total = read_opt_u32(*usage, "total_tokens");
    if (!total) return fail(total.error());
    u.input_tokens = *in;
    u.output_tokens = *out;
    u.total_tokens = *total;
    auto details = usage->find("input_tokens_details");
    if (details != usage->end() && !details->is_null()) {
      if (!details->is_object()) return fail(type_error(*details, "struct InputTokensDetails"));
      auto cached = read_opt_u32(*details, "cached_tokens");
      if (!cached) return fail(cached.error());
      u.cached_tokens = *cached;
    }
    r.usage = u;
  }
  auto error = v.find("error");
  // Null is treated as absent, so status_error finds error set only when there is something to
  // search.
  if (error != v.end() && !error->is_null()) r.error = *error;
  auto incomplete = v.find("incomplete_details");
  if (incomplete != v.end() && !incomplete->is_null()) r.incomplete_details = *incomplete;
  return r;
}

Result<ResponsesApiResponse> ResponsesApiResponse::parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return read(*v);
}

std::optional<Usage> convert_usage(const std::optional<ResponsesUsage>& usage) {
  if (!usage) return std::nullopt;
  Usage u;
  u.input_tokens = usage->input_tokens;
  u.output_tokens = usage->output_tokens;
  u.total_tokens = usage->total_tokens;
  // Assigned only when reported; otherwise the Usage type's own default is left in place.
  if (usage->cached_tokens) u.cached_tokens = *usage->cached_tokens;
  return u;
}

// Looks for the most telling text in a fixed order: a "message", then whatever a nested "error"
// yields, then "reason", then "code". For {"error":{"message":"bad key"}} the outer object has no
// message, so the recursion returns "bad key". For {"reason":"max_output_tokens"} the reason
// itself is the result. A member that is not a string is passed over, and nullopt means nothing
// usable was found.
std::optional<std::string> extract_openai_error_message(const json::Value& v) {
  const json::Value* cur = &v;
  for (;;) {
    if (!cur->is_object()) return std::nullopt;
    auto m = cur->find("message");
    if (m != cur->end() && m->is_string()) return m->get<std::string>();
    auto e = cur->find("error");
    if (e != cur->end()) {
      if (auto found = extract_openai_error_message(*e)) return found;
    }
    auto r = cur->find("reason");
    if (r != cur->end() && r->is_string()) return r->get<std::string>();
    auto c = cur->find("code");
    if (c != cur->end() && c->is_string()) return c->get<std::string>();
    return std::nullopt;
  }
}

// Only "completed" counts as success; any status not named here, such as "queued", is an error
// too. An incomplete response whose details hold the reason "max_output_tokens" reads "OpenAI
// Responses API response incomplete: max_output_tokens". The 400 is a fixed value, not the HTTP
// status of the answer.
std::optional<SdkError> ResponsesApiResponse::status_error() const {
  std::string message;
  if (status == "completed") return std::nullopt;
  if (status == "failed") {
    std::optional<std::string> m;
    if (error) m = extract_openai_error_message(*error);
    message = m.value_or("OpenAI Responses API response failed");
  } else if (status == "incomplete") {
    std::optional<std::string> reason;
    if (incomplete_details) reason = extract_openai_error_message(*incomplete_details);
    message = fmt::format("OpenAI Responses API response incomplete: {}", reason.value_or("unknown reason"));
  } else {
    message = fmt::format("OpenAI Responses API returned non-completed status `{}`", status);
  }
  return SdkError::LmApi(std::string(kProvider), std::move(message), 400);
}

std::string ResponsesApiResponse::output_text() const {
  std::string out;
  bool first = true;
  for (const auto& item : output) {
    if (item.kind != OutputItem::Kind::Message) continue;
    for (const auto& [type, text] : item.content) {
      if ((type == "text" || type == "output_text") && text) {
        // The flag, rather than a test for empty output, decides on the break, so an empty first
        // part still counts: "" followed by "b" gives "\nb".
        if (!first) out += '\n';
        out += *text;
        first = false;
      }
    }
  }
  return out;
}

std::string built_in_tool_arguments(const json::Value& extra) {
  // Covers an extra that was never filled as well as an empty one, so a built-in tool's arguments
  // are always the text of a JSON object.
  if (!extra.is_object() || extra.empty()) return "{}";
  return json::write(extra);
}

// Turns output items into calls in the order they were produced, skipping messages, reasoning and
// unknown kinds. Both read_response and the stream's completion use it, so the two paths report
// calls alike.
std::vector<ToolCall> tool_calls_from_output(const std::vector<OutputItem>& items) {
  std::vector<ToolCall> out;
  for (const auto& it : items) {
    switch (it.kind) {
      case OutputItem::Kind::FunctionCall: out.push_back({it.call_id, it.name, it.arguments}); break;
      case OutputItem::Kind::ToolCall:
        // This kind of item has no id of its own, so one is made from the name: "lookup" becomes
        // "call_lookup".
        out.push_back({fmt::format("call_{}", it.tool_name), it.tool_name, json::write(it.tool_arguments)});
        break;
      case OutputItem::Kind::WebSearchCall:
        // Uses the name under which from_request offers the tool, not the item's "web_search_call"
        // tag.
        out.push_back({it.id, "web_search_preview", built_in_tool_arguments(it.extra)});
        break;
      case OutputItem::Kind::CodeInterpreterCall:
        out.push_back({it.id, "code_interpreter", built_in_tool_arguments(it.extra)});
        break;
      case OutputItem::Kind::FileSearchCall:
        out.push_back({it.id, "file_search", built_in_tool_arguments(it.extra)});
        break;
      default: break;
    }
  }
  return out;
}

SdkError openai_streaming_error(std::string_view data) {
  // Starts from the raw data, so an error that is not JSON, or has no recognised member, still
  // reaches the caller as it was sent.
  std::string message(data);
  if (auto v = parse_event(data)) {
    if (auto m = extract_openai_error_message(*v)) message = std::move(*m);
  }
  return SdkError::LmApi(std::string(kProvider), std::move(message), 400);
}

// ---------------------------------------------------------------------------
// Streaming.

// A function call as its stream events spell it: the item that announces it,
// then fragments of its arguments.
struct StreamedCall {
  // The key that later events are matched by: the item's id, or its call_id when the item was
  // announced without one.
  std::string item_id;
  ToolCall call;
};

namespace {

// A delta event, read in one pass over its members: its text (a pointer into
// the event's value, moved out when handed on) and the output part it
// belongs to (its item, else its output index, and its content index).
struct DeltaEvent {
  // Both this pointer and the item view refer into the parsed event, so neither may be used after
  // that value is gone.
  std::string* text = nullptr;
  std::string_view item;
  uint64_t output = 0;
  uint64_t content = 0;
};

// nullopt when the event does not read, its "delta" is no text or empty, or
// its "item_id" is of the wrong type: such an event is ignored.
std::optional<DeltaEvent> read_delta(Result<json::Value>& v) {
  // Takes the event by mutable reference so that the caller can alter the text in place and move
  // it out without a copy.
  if (!v || !v->is_object()) return std::nullopt;
  DeltaEvent e;
  // Anything other than an unsigned number counts as 0, the same as a missing index, so a
  // malformed index does not lose the delta.
  auto index = [](const json::Value& n) { return n.is_number_unsigned() ? n.get<uint64_t>() : 0; };
  for (auto it = v->begin(); it != v->end(); ++it) {
    const std::string& key = it.key();
    json::Value& value = it.value();
    if (key == "delta") {
      // Dropping empty deltas here also means that they cannot open a block or mark a new output
      // part.
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
      e.text = &value.get_ref<std::string&>();
    } else if (key == "item_id") {
      if (value.is_string()) {
        e.item = value.get_ref<const std::string&>();
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    } else if (key == "output_index") {
      e.output = index(value);
    } else if (key == "content_index") {
      e.content = index(value);
    }
  }
  if (e.text == nullptr) return std::nullopt;
  return e;
}

// The output part of the last text delta.
struct TextPart {
  std::string item;
  uint64_t output = 0;
  uint64_t content = 0;

  // All three must match: the same item with content index 1 after 0 is already a new part.
  bool holds(const DeltaEvent& e) const { return e.item == item && e.output == output && e.content == content; }
};

}  // namespace

// Everything the decoder remembers between feeds, held through a shared_ptr. The finished_ flag is
// not part of it and lives in the decoder itself.
struct ResponsesStreamDecoder::State {
  ResponseFormat format;
  // The running count of text and argument bytes, checked against the limit given to the
  // constructor.
  KeptBytes kept;
  http::SseSplitter splitter;
  StreamBodyStart start;
  std::string content_type;
  std::optional<uint64_t> created;
  std::string text;
  // The output part the last text delta belonged to: a delta of another
  // part starts after a line break.
  std::optional<TextPart> text_part;
  // Filled only at "response.completed"; until then, calls are gathered in streamed_calls.
  std::vector<ToolCall> tool_calls;
  std::vector<StreamedCall> streamed_calls;  // in the order they began
  std::optional<std::string> response_id;
  std::optional<std::string> model;
  std::optional<ResponsesUsage> usage;
  // Text uses block index 0 and reasoning index 1. Each flag makes sure that a block is started
  // once and that only started blocks are stopped.
  bool text_block_open = false;
  bool reasoning_block_open = false;
};

ResponsesStreamDecoder::ResponsesStreamDecoder(ResponseFormat format, std::size_t max_kept)
    : state_(std::make_shared<State>()) {
  state_->format = std::move(format);
  state_->kept = KeptBytes(max_kept);
}

// Has to be set before finish(), which uses it to describe a body that was not an event stream.
void ResponsesStreamDecoder::set_content_type(std::string content_type) {
  state_->content_type = std::move(content_type);
}

namespace {

// Folds a missing member and one that is not a string into nullopt, so callers need a single test.
std::optional<std::string> text_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::find_present(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The pointer leads into the vector and is invalid once another call is appended, so it is looked
// up anew for every event.
StreamedCall* streamed_call(std::vector<StreamedCall>& calls, std::string_view item_id) {
  for (auto& c : calls) {
    if (c.item_id == item_id) return &c;
  }
  return nullptr;
}

// The function-call events of a stream: an output item announced or done,
// and fragments of its arguments. Events that do not read are ignored, as
// other events of the stream are. Returns the argument bytes it took.
std::size_t follow_function_call(const std::string& event, const std::string& data,
                                 std::vector<StreamedCall>& calls) {
  auto v = parse_event(data);
  if (!v || !v->is_object()) return 0;
  if (event == "response.output_item.added" || event == "response.output_item.done") {
    const json::Value* item = json::find_present(*v, "item");
    // An empty optional also compares unequal to the literal, so an item without a type is turned
    // away here as well.
    if (item == nullptr || !item->is_object() || text_member(*item, "type") != "function_call") return 0;
    auto id = text_member(*item, "id");
    auto call_id = text_member(*item, "call_id");
    // An item with neither id is filed under the empty key.
    std::string key = id ? *id : call_id.value_or("");
    StreamedCall* c = streamed_call(calls, key);
    if (c == nullptr) {
      // Every event is looked up among the calls: a peer announcing items
      // without end must not make that search grow with it.
      if (calls.size() >= chat_format::kMaxToolCalls) return 0;
      c = &calls.emplace_back(StreamedCall{key, {}});
    }
    // Later events overwrite the id and name only when they carry them, so a sparse done item does
    // not erase what the announcement gave.
    if (call_id) c->call.id = std::move(*call_id);
    if (auto name = text_member(*item, "name")) c->call.name = std::move(*name);
    // An announced item's arguments are empty; a done item's are whole.
    auto arguments = text_member(*item, "arguments");
    // Empty arguments in a done item do replace what was gathered, since that call takes none; in
    // an announcement they change nothing.
    if (arguments && (!arguments->empty() || event.ends_with(".done"))) {
      c->call.arguments = std::move(*arguments);
      return c->call.arguments.size();
    }
    return 0;
  }
  // Argument events name only the item, so fragments for a call that was never announced, or was
  // turned away by the limit above, are ignored.
  auto item_id = text_member(*v, "item_id");
  StreamedCall* c = item_id ? streamed_call(calls, *item_id) : nullptr;
  if (c == nullptr) return 0;
  if (event == "response.function_call_arguments.delta") {
    auto delta = text_member(*v, "delta");
    if (!delta) return 0;
    c->call.arguments += *delta;
    return delta->size();
  }
  auto arguments = text_member(*v, "arguments");  // .done: the whole text
  if (!arguments) return 0;
  // Replaces the gathered fragments instead of appending, which would double the arguments. The
  // returned size counts the whole text again: 40 bytes of fragments and then the 40-byte whole
  // add 80 to the kept count.
  c->call.arguments = std::move(*arguments);
  return c->call.arguments.size();
}

// Several data lines of one event form a single payload joined by line breaks, as the server-sent
// events format lays down; one line is returned as it is.
std::string join_data(const http::RawSseEvent& e) {
  std::string out;
  for (std::size_t i = 0; i < e.data.size(); ++i) {
    if (i > 0) out += '\n';
    out += e.data[i];
  }
  return out;
}
}  // namespace

// Turns one piece of the body into chunks. Pieces may end anywhere, since the splitter holds an
// unfinished event until the rest arrives. Once the stream has finished, further input gives
// nothing.
std::vector<Result<StreamChunk>> ResponsesStreamDecoder::feed(std::string_view piece) {
  std::vector<Result<StreamChunk>> out;
  if (finished_) return out;
  // Recorded before splitting, so finish() can still examine the start of a body in which no event
  // was ever found.
  state_->start.record(piece);
  auto events = state_->splitter.ingest(piece);
  if (!events) {
    out.push_back(fail(events.error()));
    // A splitter error is final: it goes out as the last result, and finish() then adds nothing.
    finished_ = true;
    return out;
  }
  for (const auto& e : *events) {
    // An event with neither name nor data is skipped before saw_event, so it does not count as
    // proof that the body is an event stream.
    if (e.event.empty() && e.data.empty()) continue;
    state_->start.saw_event();
    handle(e.event, join_data(e), out);
    if (finished_) break;  // later events are never handled
  }
  return out;
}

// Called when the body ends. If a terminal event was already handled it returns nothing; otherwise
// it adds exactly one closing error, unless the leftover event itself ends the stream. The checks
// run from the most specific cause to the least, so the service's own message wins over a general
// one.
std::vector<Result<StreamChunk>> ResponsesStreamDecoder::finish() {
  std::vector<Result<StreamChunk>> out;
  if (finished_) return out;
  // An event whose closing blank line never came is still the service's
  // event when its data reads whole; data cut short is where the body broke.
  auto last = state_->splitter.finish();
  // The outer test covers a splitter failure, the inner one that nothing was left over; both fall
  // through to the checks below.
  if (last && *last && !((*last)->event.empty() && (*last)->data.empty())) {
    std::string data = join_data(**last);
    // An "error" event is accepted even when its data is not JSON, because openai_streaming_error
    // can report the raw text.
    if ((*last)->event == "error" || parse_event(data)) {
      handle((*last)->event, data, out);
      // A leftover delta does not finish the stream: its chunks stay in the result and the closing
      // error follows them.
      if (finished_) return out;
    }
  }
  finished_ = true;
  // A service that failed before streaming may answer one JSON error
  // document, with a success status, in place of the events.
  if (state_->start.error_document()) {
    out.push_back(fail(openai_streaming_error(state_->start.text())));
    return out;
  }
  if (auto error = state_->start.not_a_stream("OpenAI Responses", state_->content_type)) {
    out.push_back(fail(std::move(*error)));
    return out;
  }
  // Only "response.completed" (or a failure event) ends an answer: a body
  // that stops before it is a cut answer, never a complete one.
  const bool started = state_->text_block_open || state_->reasoning_block_open;
  out.push_back(fail(SdkError::Other(started ? "stream ended before termination signal"
                                             : "stream ended without response data")));
  return out;
}

// Builds the closing chunks: stops for the open blocks, then the completed response. When JSON was
// asked for and the text does not parse, the stops are still sent, but an error takes the place of
// the completed chunk.
std::vector<Result<StreamChunk>> ResponsesStreamDecoder::final_items() {
  std::vector<Result<StreamChunk>> out;
  State& s = *state_;
  if (s.text_block_open) out.push_back(StreamChunk::block_stop(0));
  if (s.reasoning_block_open) out.push_back(StreamChunk::block_stop(1));
  GenerateResponse r;
  if (s.format.wants_json()) {
    std::string_view trimmed = utf8::trim(s.text);
    // Blank text is no error even when JSON was asked for, as an answer made up of tool calls has
    // none; the object simply stays unset.
    if (!trimmed.empty()) {
      auto v = parse_json_value(trimmed);
      if (!v) {
        out.push_back(fail(v.error()));
        return out;
      }
      r.object = std::move(*v);
    }
  }
  // The stream ends here: what it kept moves into the completed chunk.
  r.id = s.response_id.value_or("");
  r.model = s.model.value_or("");
  // The trimmed view above refers into this string, so it may be moved only after the JSON has
  // been parsed.
  r.text = std::move(s.text);
  r.created = s.created;
  // A constant is enough, because only "response.completed" leads here.
  r.finish_reason = "completed";
  if (!s.tool_calls.empty()) r.tool_calls = std::move(s.tool_calls);
  r.usage = convert_usage(s.usage);
  out.push_back(StreamChunk::completed(std::move(r)));
  return out;
}

void ResponsesStreamDecoder::handle(const std::string& event, const std::string& data,
                                    std::vector<Result<StreamChunk>>& out) {
  // An event without data does nothing whatever its name, so it cannot end the stream either.
  if (data.empty()) return;
  State& s = *state_;
  // Charges n bytes to the limit. When they do not fit, it emits the error and ends the stream,
  // and the caller must stop at once on false.
  auto keep = [&](std::size_t n) {
    if (s.kept.add(n)) return true;
    out.push_back(fail(s.kept.error()));
    finished_ = true;
    return false;
  };
  if (event == "response.output_text.delta") {
    // This value must outlive the delta below, which points into it.
    auto v = parse_event(data);
    auto d = read_delta(v);
    if (!d) return;
    // Generate joins the text of the answer's output parts with a line
    // break: so does the stream, so both give the same text.
    const bool new_part = !s.text_part || !s.text_part->holds(*d);
    // The first part gets no break. Deltas "a" and "b" of one part and then "c" of the next are
    // sent as "a", "b" and "\nc", which makes the text "ab\nc".
    if (new_part && s.text_part) d->text->insert(0, 1, '\n');
    // Charged after the break is inserted, so "Hi" opening a later part counts as 3 bytes. It
    // comes before any chunk is emitted, so a delta over the limit yields only the error.
    if (!keep(d->text->size())) return;
    // The item is copied into a string because the view dies with the parsed event, while
    // text_part must last until the next delta.
    if (new_part) s.text_part = TextPart{std::string(d->item), d->output, d->content};
    if (!s.text_block_open) {
      out.push_back(StreamChunk::block_start(0, false));
      s.text_block_open = true;
    }
    // Must come before the next line, which moves the delta's text away.
    s.text += *d->text;
    out.push_back(StreamChunk::delta(std::move(*d->text), 0, false));
  } else if (event == "response.reasoning_text.delta" || event == "response.reasoning_summary_text.delta") {
    // Reasoning reaches the caller only as these deltas: nothing is kept.
    auto v = parse_event(data);
    auto d = read_delta(v);
    if (!d) return;
    if (!s.reasoning_block_open) {
      out.push_back(StreamChunk::block_start(1, true));
      s.reasoning_block_open = true;
    }
    out.push_back(StreamChunk::delta(std::move(*d->text), 1, true));
  } else if (event == "response.created") {
    auto v = parse_event(data);
    auto r = v ? ResponsesApiResponse::read(*v) : Result<ResponsesApiResponse>(fail(v.error()));
    if (!r) return;
    s.response_id = r->id;
    s.model = r->model;
    s.created = static_cast<uint64_t>(r->created_at);
  } else if (event == "response.output_item.added" || event == "response.output_item.done" ||
             event == "response.function_call_arguments.delta" || event == "response.function_call_arguments.done") {
    // An ignored event charges 0 bytes. The result of keep needs no test, since nothing follows in
    // this branch.
    keep(follow_function_call(event, data, s.streamed_calls));
  } else if (event == "response.completed") {
    auto v = parse_event(data);
    // A completion that does not read is still a completion: the fields keep what earlier events
    // set. The text always comes from the deltas, not from the output listed here.
    if (v && v->is_object() && v->contains("response")) {
      if (auto r = ResponsesApiResponse::read((*v)["response"])) {
        s.tool_calls = tool_calls_from_output(r->output);
        s.usage = r->usage;
        s.response_id = r->id;
        s.model = r->model;
      }
    }
    // The completion lists every call with its whole arguments, as generate
    // reads them; when it lists none (or does not read), the calls are those
    // the stream's own events spelt.
    if (s.tool_calls.empty()) {
      for (auto& c : s.streamed_calls) {
        // A call without a name cannot be dispatched, so it is dropped; one without a call id
        // takes the key it was filed under.
        if (c.call.name.empty()) continue;
        if (c.call.id.empty()) c.call.id = c.item_id;
        s.tool_calls.push_back(std::move(c.call));
      }
    }
    auto items = final_items();
    // Any error from final_items is passed on like the other chunks, and the stream is finished
    // either way.
    for (auto& i : items) out.push_back(std::move(i));
    finished_ = true;
  } else if (event == "response.failed" || event == "response.incomplete") {
    // Set before parsing, so every path below ends the stream, including the one where the event
    // does not read.
    finished_ = true;
    auto v = parse_event(data);
    // Keeps the first thing that went wrong: unparsable data, an event that is not an object, a
    // missing "response", or a response that does not read. Each ends up in the message below.
    Result<ResponsesApiResponse> r = v ? (v->is_object()
                                              ? (v->contains("response")
                                                     ? ResponsesApiResponse::read((*v)["response"])
                                                     : Result<ResponsesApiResponse>(
                                                           fail(SdkError::Serialization("missing field `response`"))))
                                              : Result<ResponsesApiResponse>(fail(type_error(*v, "struct ResponseCompletedEvent"))))
                                       : Result<ResponsesApiResponse>(fail(v.error()));
    if (!r) {
      out.push_back(fail(SdkError::Other(
          fmt::format("failed to parse OpenAI Responses failure event: {}", r.error().message()))));
      return;
    }
    if (auto err = r->status_error()) {
      out.push_back(fail(std::move(*err)));
    } else {
      // Reached when the response inside the event says "completed", against the event's name. The
      // name wins, so the caller still gets an error and not silence.
      out.push_back(fail(SdkError::LmApi(
          std::string(kProvider), fmt::format("OpenAI Responses API returned {} event without error details", event),
          400)));
    }
  } else if (event == "error") {
    finished_ = true;
    out.push_back(fail(openai_streaming_error(data)));
  }
}

namespace {

// The Responses decoder as BodyChunkSource reads it.
class ResponsesBodyDecoder {
 public:
  // Sets the content type before any byte is fed, so it is in place whenever finish() runs.
  ResponsesBodyDecoder(ResponseFormat format, std::string content_type) : decoder_(std::move(format)) {
    decoder_.set_content_type(std::move(content_type));
  }
  std::vector<Result<StreamChunk>> feed(std::string_view piece) { return decoder_.feed(piece); }
  std::vector<Result<StreamChunk>> finish() { return decoder_.finish(); }
  bool finished() const { return decoder_.finished(); }
  SdkError transport_error(const HttpError& e) const { return classify_transport_error(e, kProvider); }

 private:
  ResponsesStreamDecoder decoder_;
};

}  // namespace

StreamHandle build_responses_stream(HttpResponse response, ResponseFormat format) {
  // Copied into a string first, because the response it is taken from is moved away in the next
  // statement.
  std::string content_type(content_type_of(response));
  return StreamHandle(std::make_unique<BodyChunkSource<ResponsesBodyDecoder>>(
      std::move(response), ResponsesBodyDecoder(std::move(format), std::move(content_type))));
}

// ---------------------------------------------------------------------------
// Provider.

Result<std::string> OpenAiProvider::normalize_model(std::string_view model) const {
  return normalize_prefixed_model(model, config_.model_prefix, kApi);
}

HttpRequest OpenAiProvider::request() const { return config_.request("Bearer"); }

// Builds the HTTP call without sending it. Input and model are checked first, so a bad request
// fails before any request object is made.
Result<PreparedCall> OpenAiProvider::prepare(const GenerateRequest& request, bool streaming) const {
  if (auto st = check_has_input(request, kApi); !st) return fail(st.error());
  auto model = normalize_model(request.model);
  if (!model) return fail(model.error());
  // Written with this-> because the parameter named request hides the method of the same name.
  PreparedCall call{this->request(), std::move(*model)};
  auto payload = ResponsesApiRequest::from_request(request, call.model);
  if (streaming) {
    // Set only for streaming, so other calls send no "stream" key. The body is written below,
    // after this flag, or the flag would be missing from it.
    payload.stream = true;
    call.http.headers.emplace_back("Accept", "text/event-stream");
  }
  call.http.body = payload.to_string();
  return call;
}

rt::Task<Result<GenerateResponse>> OpenAiProvider::read_response(HttpResponse response, const PreparedCall&,
                                                                 const GenerateRequest&) const {
  ResponseMetadata metadata = extract_metadata(response);
  auto text = co_await response.text();
  if (!text) co_return fail(classify_transport_error(text.error(), kProvider));
  // Tested before the call, so the excerpt is built only when this target logs at debug level.
  if (log::maybe_enabled(log::Level::Debug) && log::enabled(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "OpenAI Responses API raw response ({} bytes): {}", text->size(), logged_body(*text));
  }
  auto document = answer_document(*text, content_type_of(response));
  // Checked before the full read because an error document has no id or created_at and would
  // otherwise be reported as a missing field. A failed response that carries an error object also
  // leaves here and does not reach status_error.
  if (document && json::find_present(*document, "error") != nullptr) {
    // A failure the service reports with a success status: its message, as
    // the stream of the same answer gives it.
    co_return fail(openai_streaming_error(utf8::trim(*text)));
  }
  auto parsed = document ? ResponsesApiResponse::read(*document) : Result<ResponsesApiResponse>(fail(document.error()));
  if (!parsed) {
    log::error(kTarget, "Failed to parse OpenAI Responses response ({} bytes). Error: {}, Response body: {}",
               text->size(), parsed.error().message(), logged_body(*text));
    co_return fail(
        SdkError::Other(fmt::format("failed to parse OpenAI Responses response: {}", parsed.error().message())));
  }
  // Past this line the status can only be "completed", so finish_reason below matches what the
  // stream reports.
  if (auto err = parsed->status_error()) co_return fail(std::move(*err));
  GenerateResponse r;
  auto calls = tool_calls_from_output(parsed->output);
  // Left unset when there are no calls, as in final_items, so callers see the same shape from both
  // paths.
  if (!calls.empty()) r.tool_calls = std::move(calls);
  r.text = parsed->output_text();
  r.id = parsed->id;
  r.model = parsed->model;
  r.created = static_cast<uint64_t>(parsed->created_at);
  r.finish_reason = parsed->status;
  r.usage = convert_usage(parsed->usage);
  r.metadata = std::move(metadata);
  co_return r;
}

// Of the request, the stream needs only the response format, which decides whether the final text
// is parsed as JSON.
StreamHandle OpenAiProvider::open_stream(HttpResponse response, PreparedCall&, const GenerateRequest& request) const {
  return build_responses_stream(std::move(response), request.config.response_format);
}

}  // namespace kavro::lm::openai
