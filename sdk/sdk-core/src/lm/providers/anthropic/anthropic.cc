// The Anthropic Messages provider: configuration, the request body, the answer
// records and their conversion, the stream decoder, and the provider's
// prepare/read steps on the HTTP provider skeleton.
#include "lm/providers/anthropic/anthropic.h"

#include <fmt/format.h>

#include "http/url.h"
#include "lm/core/body_chunk_source.h"
#include "lm/core/telemetry.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm::anthropic {

namespace {

// The one spelling of the provider's name in this file: it labels the errors of service_error and
// is the only head that from_request accepts before a slash in a model id.
constexpr std::string_view kProvider = AnthropicProvider::kProvider;

// Reads a number that must be there. The null test comes before the optional reader because its
// result is dereferenced twice at the end, once for the Result and once for the optional.
Result<uint32_t> read_u32(const json::Value& obj, std::string_view key) {
  auto v = read_member(obj, key);
  if (!v) return fail(v.error());
  if ((*v)->is_null()) return fail(type_error(**v, "u32"));
  auto n = read_opt_u32(obj, key);
  if (!n) return fail(n.error());
  return **n;
}

// Both the whole-answer path and the stream decoder ask this, so a "server_tool_use" block is
// reported among the answer's tool calls just as a "tool_use" block is.
bool is_tool_use(std::string_view type) { return type == "tool_use" || type == "server_tool_use"; }

// The status an in-stream error of this type would have had as an HTTP answer.
uint16_t status_of_error_type(std::string_view type) {
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "permission_error") return 403;
  if (type == "not_found_error") return 404;
  if (type == "request_too_large") return 413;
  if (type == "rate_limit_error") return 429;
  if (type == "overloaded_error") return 529;
  // Every type not listed above, and an error that named no type, counts as a server failure.
  return 500;
}

// A failure the service reports in place of an answer: an "error" event of a
// stream, or a whole error document. Its message ends the stream as the API
// error its HTTP answer would have been.
SdkError service_error(const json::Value& v, std::string_view text) {
  // Starts as the whole text, so an error without a readable "message" still shows what the
  // service sent.
  std::string message(text);
  std::string error_type;
  // Each member is taken only if it is a string. For
  // {"error":{"type":"overloaded_error","message":"Busy"}} the result is "Busy" with status 529;
  // if "error" is itself a string, the full text stays and the status is 500.
  if (const json::Value* e = json::find_present(v, "error"); e && e->is_object()) {
    if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
    if (auto t = e->find("type"); t != e->end() && t->is_string()) error_type = t->get<std::string>();
  }
  return SdkError::LmApi(std::string(kProvider), std::move(message), status_of_error_type(error_type));
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration and request.

Result<AnthropicConfig> AnthropicConfig::from_env() {
  // Starts from the struct's defaults; only the key is required, and the variables read below
  // replace defaults one by one.
  AnthropicConfig c;
  auto key = env::get("ANTHROPIC_API_KEY");
  if (!key) return fail(SdkError::InvalidConfiguration("ANTHROPIC_API_KEY must be set", "ANTHROPIC_API_KEY"));
  c.api_key = std::move(*key);
  c.retry = RetryConfig::from_env();
  if (auto v = env::get_nonblank("ANTHROPIC_BASE_URL")) c.base_url = std::move(*v);
  if (auto v = env::get_nonblank("ANTHROPIC_API_VERSION")) c.api_version = std::move(*v);
  // The fallback equals the 30000 ms default of AnthropicConfig::timeout, so a config built by
  // hand and one read from the environment agree; change the two together.
  c.timeout = env::seconds_or("ANTHROPIC_TIMEOUT_SECS", std::chrono::seconds(30));
  return c;
}

// Runs as the first step of prepare, before any payload is built. It guarantees from_request at
// least one message that remains once the system messages are taken out.
Status validate_request(const GenerateRequest& request) {
  if (utf8::is_blank(request.model)) {
    return fail(SdkError::InvalidConfiguration("model must be provided for Anthropic requests", "model"));
  }
  // This gives the plainer error for a request with nothing in it. A system prompt without
  // messages passes here and is refused by the next test.
  if (!request.system_prompt && request.messages.empty()) {
    return fail(SdkError::InvalidConfiguration(
        "at least a system prompt or one message is required for Anthropic requests"));
  }
  // System messages go into the "system" field, so a list holding only those would leave
  // "messages" empty. Two system messages and nothing else leave this false, and the request is
  // refused.
  bool any = false;
  for (const auto& m : request.messages) any = any || m.role != MessageRole::System;
  if (!any) {
    return fail(SdkError::InvalidConfiguration("at least one non-system message is required for Anthropic requests"));
  }
  return {};
}

// Writes only the members that belong to the block's kind; whatever the other fields hold is
// ignored.
json::Record ContentBlock::to_json() const {
  json::Record o = json::Record::object();
  switch (kind) {
    case Kind::Text:
      o["type"] = "text";
      o["text"] = text;
      break;
    case Kind::ToolUse:
      o["type"] = "tool_use";
      o["id"] = id;
      o["name"] = name;
      o["input"] = json::to_record(input);
      break;
    case Kind::ToolResult:
      o["type"] = "tool_result";
      o["tool_use_id"] = tool_use_id;
      o["content"] = content;
      break;
  }
  return o;
}

// Picks the shape by what the message carries, in this order: an answer to a tool call, a turn
// with tool calls, plain text. The first match wins, so a message with a tool_call_id becomes a
// tool result whatever its role says.
AnthropicMessage AnthropicMessage::from_sdk_message(const Message& m) {
  AnthropicMessage out;
  if (m.tool_call_id) {
    // The Messages API takes tool results inside a user turn; it has no role for tools.
    out.role = "user";
    ContentBlock b;
    b.kind = ContentBlock::Kind::ToolResult;
    b.tool_use_id = *m.tool_call_id;
    b.content = m.content;
    out.content.push_back(std::move(b));
    return out;
  }
  if (m.tool_calls) {
    out.role = "assistant";
    // The Messages API refuses empty text blocks, and an assistant turn that only calls tools
    // often has no text, so the block is left out then.
    if (!m.content.empty()) out.content.push_back(ContentBlock{.kind = ContentBlock::Kind::Text, .text = m.content});
    for (const auto& c : *m.tool_calls) {
      ContentBlock b;
      b.kind = ContentBlock::Kind::ToolUse;
      b.id = c.id;
      b.name = c.name;
      // The SDK carries arguments as JSON text while the API wants the value itself. The text
      // {"q":"x"} becomes that object; a broken text such as {"q": becomes an empty object, so the
      // conversation can still be sent.
      auto input = json::parse(c.arguments);
      b.input = input ? std::move(*input) : json::Value::object();
      out.content.push_back(std::move(b));
    }
    return out;
  }
  // System messages do not get this far from from_request, which filters them out before calling.
  out.role = std::string(role_text(m.role));
  out.content.push_back(ContentBlock{.kind = ContentBlock::Kind::Text, .text = m.content});
  return out;
}

json::Record AnthropicMessage::to_json() const {
  json::Record o = json::Record::object();
  o["role"] = role;
  o["content"] = record_array(content);
  return o;
}

// Returns a plain value rather than a record because the payload keeps these in one list with the
// built-in tools, which are written as literal values.
json::Value AnthropicTool::to_value() const {
  json::Value o = json::Value::object();
  o["name"] = name;
  if (description) o["description"] = *description;
  o["input_schema"] = input_schema;
  return o;
}

// Builds the body in the order messages, model id, system text, tools, options, and stops at the
// first configuration error. Nothing is sent from here; prepare turns the result into text.
Result<MessagesPayload> MessagesPayload::from_request(const GenerateRequest& request, bool stream) {
  MessagesPayload p;
  for (const auto& m : request.messages) {
    // The messages skipped here come back further down through system_message_texts. The two must
    // agree on what a system message is, or its text would be lost or sent twice.
    if (m.role != MessageRole::System) p.messages.push_back(AnthropicMessage::from_sdk_message(m));
  }
  const auto& c = request.config;
  // The API requires this field and a value of at least 1. An unset limit keeps the payload's
  // default of 1024, and a limit of 0 is sent as 1.
  if (c.max_tokens) p.max_tokens = std::max<uint32_t>(*c.max_tokens, 1);

  std::string_view id = utf8::trim(request.model);
  if (id.empty()) {
    return fail(SdkError::InvalidConfiguration("model id must not be empty for Anthropic requests", "model"));
  }
  // Only the first slash splits. "anthropic/m" gives the model "m", "other/m" is refused, and
  // "anthropic/a/b" gives "a/b". An id without a slash is used as it is.
  if (auto slash = id.find('/'); slash != std::string_view::npos) {
    std::string_view head = id.substr(0, slash);
    if (head != kProvider) {
      return fail(SdkError::InvalidConfiguration(
          fmt::format("Anthropic provider expects model ids prefixed with `anthropic/`; got `{}`", head), "model"));
    }
    // Trimmed a second time because the first trim saw only the outer ends: "anthropic/ m" still
    // has a blank after the slash.
    std::string_view rest = utf8::trim(id.substr(slash + 1));
    if (rest.empty()) {
      return fail(SdkError::InvalidConfiguration("model id must be provided after `anthropic/` prefix", "model"));
    }
    p.model = std::string(rest);
  } else {
    p.model = std::string(id);
  }

  // The system prompt, every system message and the JSON instruction share
  // the one "system" field, a blank line between each two.
  std::string system = request.system_prompt.value_or("");
  // Looks at what has been gathered so far, not at the new text, so the first part gets no blank
  // lines in front. A prompt "A", a system message "B" and an instruction "C" give "A", "B" and
  // "C" with one blank line between neighbours.
  auto append_system = [&system](std::string_view text) {
    if (!utf8::is_blank(system)) system += "\n\n";
    system += text;
  };
  for (std::string_view text : system_message_texts(request)) append_system(text);
  std::optional<std::string> instruction;
  // The wanted format is asked for in words, as the payload has no member for it. The answer is
  // held against the same format later, when into_generate_response calls structured_object.
  if (c.response_format.kind == ResponseFormat::Kind::JsonObject) {
    instruction = "Please respond with a valid JSON object.";
  } else if (c.response_format.kind == ResponseFormat::Kind::JsonSchema && c.response_format.json_schema) {
    const auto& f = *c.response_format.json_schema;
    instruction = fmt::format("Respond with a JSON object matching the following schema (strict={}):\n{}",
                              f.strict ? "true" : "false", json::write_pretty(f.schema));
  }
  if (instruction) append_system(*instruction);
  // A blank text leaves the member unset, and to_json then writes no "system" key at all.
  if (!utf8::is_blank(system)) p.system = std::move(system);

  for (const auto& t : request.tools) {
    // The API requires an input schema for each tool of the caller, so a tool without parameters
    // gets one for an object with no properties.
    AnthropicTool tool{t.name, t.description,
                       t.parameters ? *t.parameters
                                    : json::Value{{"type", "object"}, {"properties", json::Value::object()}}};
    p.tools.push_back(tool.to_value());
  }
  // Built-in tools are hosted by the service and need only a versioned type and a name. A kind not
  // named here adds nothing, so a new one needs a branch here as well as an entry in
  // kBuiltInTools.
  for (BuiltInTool b : c.built_in_tools) {
    if (b == BuiltInTool::WebSearch) {
      p.tools.push_back(json::Value{{"type", "web_search_20260209"}, {"name", "web_search"}});
    } else if (b == BuiltInTool::WebFetch) {
      p.tools.push_back(json::Value{{"type", "web_fetch_20260209"}, {"name", "web_fetch"}});
    }
  }
  if (request.tool_choice) {
    switch (request.tool_choice->kind) {
      case ToolChoice::Kind::Auto: p.tool_choice = json::Value{{"type", "auto"}}; break;
      case ToolChoice::Kind::None: p.tool_choice = json::Value{{"type", "none"}}; break;
      // The Messages API calls this choice "any": the model must call some tool but may pick
      // which.
      case ToolChoice::Kind::Required: p.tool_choice = json::Value{{"type", "any"}}; break;
      case ToolChoice::Kind::Tool:
        p.tool_choice = json::Value{{"type", "tool"}, {"name", request.tool_choice->name}};
        break;
    }
  }
  p.temperature = c.temperature;
  p.top_p = c.top_p;
  // Left unset for a plain call, so the key is absent from the body rather than false.
  if (stream) p.stream = true;
  return p;
}

// Model, messages and max_tokens are always written; the other members appear only when set, so
// that the service applies its own defaults to the rest.
json::Record MessagesPayload::to_json() const {
  json::Record o = json::Record::object();
  o["model"] = model;
  o["messages"] = record_array(messages);
  if (system) o["system"] = *system;
  o["max_tokens"] = max_tokens;
  if (temperature) o["temperature"] = json::f32_record(*temperature);
  if (top_p) o["top_p"] = json::f32_record(*top_p);
  if (stream) o["stream"] = *stream;
  if (!tools.empty()) {
    o["tools"] = record_array(tools);
  }
  if (tool_choice) o["tool_choice"] = json::to_record(*tool_choice);
  return o;
}

std::string MessagesPayload::to_string() const { return json::write(to_json()); }

// ---------------------------------------------------------------------------
// Answers.

Result<Usage> Usage::read(const json::Value& v, std::string_view type_name) {
  // The type name serves only the error text; the reading is the same for every caller.
  if (!v.is_object()) return fail(type_error(v, type_name));
  Usage u;
  // Pairs each key with the field it fills, and the first bad count fails the whole record. A new
  // count must also be added to to_json, convert_usage and the merge in the message_delta branch.
  for (auto [key, slot] : {std::pair{"input_tokens", &u.input_tokens}, std::pair{"output_tokens", &u.output_tokens},
                           std::pair{"cache_creation_input_tokens", &u.cache_creation_input_tokens},
                           std::pair{"cache_read_input_tokens", &u.cache_read_input_tokens}}) {
    auto n = read_opt_u32(v, key);
    if (!n) return fail(n.error());
    *slot = *n;
  }
  return u;
}

// The two main counts are written as null when unknown, while the cache counts are left out.
json::Value Usage::to_json() const {
  auto opt = [](const std::optional<uint32_t>& x) { return x ? json::Value(*x) : json::Value(nullptr); };
  json::Value o = json::Value::object();
  o["input_tokens"] = opt(input_tokens);
  o["output_tokens"] = opt(output_tokens);
  if (cache_creation_input_tokens) o["cache_creation_input_tokens"] = *cache_creation_input_tokens;
  if (cache_read_input_tokens) o["cache_read_input_tokens"] = *cache_read_input_tokens;
  return o;
}

std::optional<lm::Usage> convert_usage(const std::optional<Usage>& u) {
  if (!u) return std::nullopt;
  lm::Usage out;
  // The API reports cached input apart from input_tokens, so the three are summed. Input 100,
  // cache creation 20 and cache read 300 give 420; with output 50 the total is 470. Without
  // input_tokens the cache counts alone make no input figure, and the total stays empty too.
  if (u->input_tokens) {
    out.input_tokens = *u->input_tokens + u->cache_creation_input_tokens.value_or(0) +
                       u->cache_read_input_tokens.value_or(0);
  }
  out.output_tokens = u->output_tokens;
  if (out.input_tokens && out.output_tokens) out.total_tokens = *out.input_tokens + *out.output_tokens;
  out.cached_tokens = u->cache_read_input_tokens;
  out.cache_creation_tokens = u->cache_creation_input_tokens;
  return out;
}

// Writes each member whatever the block's type, null where it was missing, so the blocks of a raw
// answer share one shape.
json::Value TextBlockResponse::to_json() const {
  auto opt = [](const std::optional<std::string>& x) { return x ? json::Value(*x) : json::Value(nullptr); };
  json::Value o = json::Value::object();
  o["type"] = type;
  o["text"] = opt(text);
  o["id"] = opt(id);
  o["name"] = opt(name);
  o["input"] = input ? *input : json::Value(nullptr);
  return o;
}

Result<MessagesResponse> MessagesResponse::parse(std::string_view body) {
  KAVRO_TRY(const json::Value v, json::parse(body));
  return read(v);
}

// Requires id, model and content; the stop reason and usage may be missing. One malformed block
// fails the whole answer, but a block of an unknown type is accepted, since the type is kept as
// text and not checked.
Result<MessagesResponse> MessagesResponse::read(const json::Value& v) {
  if (!v.is_object()) return fail(type_error(v, "struct MessagesResponse"));
  MessagesResponse r;
  KAVRO_TRY(r.id, read_string(v, "id"));
  KAVRO_TRY(r.model, read_string(v, "model"));
  KAVRO_TRY(const json::Value* content, read_member(v, "content"));
  if (!content->is_array()) return fail(type_error(*content, "a sequence"));
  for (const auto& b : *content) {
    if (!b.is_object()) return fail(type_error(b, "struct TextBlockResponse"));
    TextBlockResponse block;
    KAVRO_TRY(block.type, read_string(b, "type"));
    KAVRO_TRY(block.text, read_opt_string(b, "text"));
    KAVRO_TRY(block.id, read_opt_string(b, "id"));
    KAVRO_TRY(block.name, read_opt_string(b, "name"));
    if (const json::Value* input = json::find_present(b, "input")) block.input = *input;
    r.content.push_back(std::move(block));
  }
  KAVRO_TRY(r.stop_reason, read_opt_string(v, "stop_reason"));
  if (const json::Value* u = json::find_present(v, "usage")) {
    KAVRO_TRY(r.usage, Usage::read(*u));
  }
  return r;
}

// Rebuilt from the members that were read, so anything else the service sent does not appear in
// the raw answer.
json::Value MessagesResponse::to_json() const {
  json::Value o = json::Value::object();
  o["id"] = id;
  o["model"] = model;
  json::Value blocks = json::Value::array();
  for (const auto& b : content) blocks.push_back(b.to_json());
  o["content"] = std::move(blocks);
  o["stop_reason"] = stop_reason ? json::Value(*stop_reason) : json::Value(nullptr);
  o["usage"] = usage ? usage->to_json() : json::Value(nullptr);
  return o;
}

Result<GenerateResponse> MessagesResponse::into_generate_response(const ResponseFormat& format) && {
  GenerateResponse r;
  // Must come first: the moves below empty the id, the model and the stop reason that to_json
  // writes.
  r.raw = to_json();
  std::vector<ToolCall> calls;
  for (const auto& b : content) {
    // Text blocks are joined without a separator, "Hel" and "lo" giving "Hello". Blocks that are
    // neither text nor a complete tool call add nothing here and remain visible only in the raw
    // answer.
    if (b.type == "text" && b.text) {
      r.text += *b.text;
    } else if (is_tool_use(b.type) && b.id && b.name && b.input) {
      calls.push_back({*b.id, *b.name, json::write(*b.input)});
    }
  }
  // Needs the joined text of all blocks, so it runs after the loop. Its failure fails the whole
  // answer, even if tool calls were found.
  auto object = structured_object(r.text, format);
  if (!object) return fail(object.error());
  r.object = std::move(*object);
  r.usage = convert_usage(usage);
  r.id = std::move(id);
  r.model = std::move(model);
  r.finish_reason = std::move(stop_reason);
  if (!calls.empty()) r.tool_calls = std::move(calls);
  return r;
}

Result<GenerateResponse> PartialResponse::into_generate_response(std::string text, std::vector<ToolCall> tool_calls,
                                                                 ResponseFormat format) && {
  // The streaming counterpart of the method above. The text and calls come from the decoder, which
  // gathered them event by event, and no raw answer is set.
  GenerateResponse r;
  // Reads the text before it is moved into the response below.
  auto object = structured_object(text, format);
  if (!object) return fail(object.error());
  r.object = std::move(*object);
  r.usage = convert_usage(usage);
  // The id and model come from message_start; a stream that completes without that event gives
  // empty ones.
  r.id = id.value_or("");
  r.model = model.value_or("");
  r.text = std::move(text);
  r.finish_reason = std::move(stop_reason);
  if (!tool_calls.empty()) r.tool_calls = std::move(tool_calls);
  return r;
}

// ---------------------------------------------------------------------------
// The stream.

std::vector<Result<StreamChunk>> AnthropicStreamDecoder::feed(std::string_view piece) {
  std::vector<Result<StreamChunk>> out;
  // Once an error or the completed chunk is out, further pieces are ignored, so that item stays
  // the last.
  if (finished_) return out;
  // Recorded before splitting, because finish() judges from the start of the body whether it was a
  // stream at all.
  start_.record(piece);
  auto events = splitter_.ingest(piece);
  if (!events) {
    end_with(events.error(), out);
    return out;
  }
  for (const auto& e : *events) {
    if (auto data = http::SseDecoder::data_of(e)) {
      // Only events with data count as seen, whether or not their data then reads well.
      start_.saw_event();
      handle_data(*data, out);
    }
    // One piece can hold events after the one that ended the stream; they are dropped.
    if (finished_) break;
  }
  return out;
}

std::vector<Result<StreamChunk>> AnthropicStreamDecoder::finish() {
  std::vector<Result<StreamChunk>> out;
  if (finished_) return out;
  // The last event may lack its closing blank line; the service still meant
  // it when it reads whole. Data cut short is where the body broke.
  auto last = splitter_.finish();
  if (!last) {
    end_with(last.error(), out);
    return out;
  }
  if (*last) {
    // This may end the stream itself, for instance when the last event is a message_stop without
    // its blank line, which is why finished_ is tested again next.
    if (auto data = http::SseDecoder::data_of(**last); data && last_event_reads_whole(*data)) handle_data(*data, out);
  }
  if (finished_) return out;
  // A service that failed before streaming may answer one JSON error
  // document, with a success status, in place of the events.
  if (auto doc = start_.error_document()) {
    end_with(service_error(*doc, start_.text()), out);
  } else if (auto error = start_.not_a_stream("Anthropic", content_type_)) {
    end_with(std::move(*error), out);
  } else {
    // Events came but no message_stop did. The caller keeps the chunks already delivered, but the
    // answer is reported as broken instead of completed.
    end_with(SdkError::Other("stream ended before termination signal"), out);
  }
  return out;
}

void AnthropicStreamDecoder::end_with(SdkError error, std::vector<Result<StreamChunk>>& out) {
  out.push_back(fail(std::move(error)));
  finished_ = true;
}

// Call this before storing the bytes, and return at once on false, since the error is then already
// in the output. Answer text, starting arguments and argument fragments count; thinking is passed
// on without being kept and does not.
bool AnthropicStreamDecoder::keep(std::size_t n, std::vector<Result<StreamChunk>>& out) {
  if (kept_.add(n)) return true;
  end_with(kept_.error(), out);
  return false;
}

void AnthropicStreamDecoder::complete(std::vector<Result<StreamChunk>>& out) {
  std::vector<ToolCall> calls = tool_calls_;
  for (const auto& [index, block] : tool_blocks_) {
    std::string_view fragments = utf8::trim(block.partial_json);
    // Without fragments the call keeps the input of its block start. With the pieces {"city": and
    // "Oslo"} the arguments become {"city":"Oslo"}, replacing the usual empty object. A block
    // without an id and a name has no call to fill.
    if (!block.call || fragments.empty()) continue;
    // The arguments the fragments spell, in the same compact sorted form as a
    // complete "input"; text that is not JSON is kept as the model sent it.
    auto v = json::parse(fragments);
    calls[*block.call].arguments = v ? json::write(*v) : block.partial_json;
  }
  // The stream ends here: what it kept moves into the completed chunk.
  auto r = std::move(partial_).into_generate_response(std::move(text_), std::move(calls), std::move(format_));
  // Even a finished stream can end in an error here, when the gathered text does not satisfy the
  // requested format.
  if (r) {
    out.push_back(StreamChunk::completed(std::move(*r)));
  } else {
    out.push_back(fail(r.error()));
  }
  finished_ = true;
}

// Reads one event, checks its shape, then updates the gathered answer and appends chunks. A
// malformed event ends the stream, because skipping it could leave a gap in the answer unnoticed.
void AnthropicStreamDecoder::handle_data(std::string_view data, std::vector<Result<StreamChunk>>& out) {
  std::string_view trimmed = utf8::trim(data);
  if (trimmed.empty() || finished_) return;
  // This marker is not JSON, so it must be caught before parsing; it completes the answer just as
  // message_stop does.
  if (trimmed == "[DONE]") {
    complete(out);
    return;
  }
  auto parse_error = [&](const SdkError& e) {
    end_with(SdkError::Other(fmt::format("failed to parse Anthropic stream event: {}", e.message())), out);
  };
  auto v = parse_event(trimmed);
  if (!v) return parse_error(v.error());
  if (!v->is_object()) return parse_error(type_error(*v, "internally tagged enum StreamEvent"));
  auto type = read_string(*v, "type");
  if (!type) return parse_error(type.error());

  if (*type == "message_start") {
    auto m_member = read_member(*v, "message");
    if (!m_member) return parse_error(m_member.error());
    const json::Value* m = *m_member;
    if (!m->is_object()) return parse_error(type_error(*m, "struct StreamMessage"));
    auto id = read_string(*m, "id");
    if (!id) return parse_error(id.error());
    auto model = read_string(*m, "model");
    if (!model) return parse_error(model.error());
    auto u_member = read_member(*m, "usage");
    if (!u_member) return parse_error(u_member.error());
    const json::Value* u = *u_member;
    // Usage is required in this event, unlike in message_delta. The three assignments below wait
    // until everything has been read.
    auto usage = Usage::read(*u);
    if (!usage) return parse_error(usage.error());
    partial_.id = std::move(*id);
    partial_.model = std::move(*model);
    partial_.usage = *usage;
  } else if (*type == "content_block_start") {
    auto index = read_u32(*v, "index");
    if (!index) return parse_error(index.error());
    auto b_member = read_member(*v, "content_block");
    if (!b_member) return parse_error(b_member.error());
    const json::Value* b = *b_member;
    if (!b->is_object()) return parse_error(type_error(*b, "struct StreamContentBlock"));
    auto btype = read_string(*b, "type");
    if (!btype) return parse_error(btype.error());
    std::optional<std::string> text, thinking, id, name;
    for (auto [key, slot] : {std::pair{"text", &text}, std::pair{"thinking", &thinking}, std::pair{"id", &id},
                             std::pair{"name", &name}}) {
      auto s = read_opt_string(*b, key);
      if (!s) return parse_error(s.error());
      *slot = std::move(*s);
    }
    const json::Value* input = json::find_present(*b, "input");
    const bool is_thinking = *btype == "thinking";
    current_index_ = *index;
    // Later text deltas are classed by this flag, not by their index. That works because the
    // service streams blocks one after another, each closed before the next starts.
    current_thinking_ = is_thinking;
    if (is_tool_use(*btype)) {
      // A call the model asks for is no answer text: it reaches the caller
      // only as a tool call of the completed answer, as from generate.
      ToolBlock& block = tool_blocks_[*index];
      // If an index comes again, its block starts without the earlier fragments. The entry is made
      // even when the id or name is missing, so that the block's later deltas and stop are still
      // recognised as tool traffic.
      block = ToolBlock{};
      if (id && name) {
        std::string arguments = input ? json::write(*input) : std::string("{}");
        if (!keep(arguments.size(), out)) return;
        // The size before the push is the position the new call gets: 0 for the first, 1 for the
        // second. A position stays valid when the vector grows, where a pointer would not.
        block.call = tool_calls_.size();
        tool_calls_.push_back({*id, *name, std::move(arguments)});
      }
      return;
    }
    out.push_back(StreamChunk::block_start(*index, is_thinking));
    const std::optional<std::string>& initial = is_thinking ? thinking : text;
    if (initial && !initial->empty()) {
      // The limit is checked before the text is stored or emitted, so a delta that exceeds it
      // yields only the error. Thinking skips both this check and text_, and so never enters the
      // completed text.
      if (!is_thinking && !keep(initial->size(), out)) return;
      if (!is_thinking) text_ += *initial;
      out.push_back(StreamChunk::delta(*initial, *index, is_thinking));
    }
  } else if (*type == "content_block_delta") {
    auto index = read_u32(*v, "index");
    if (!index) return parse_error(index.error());
    auto d_member = read_member(*v, "delta");
    if (!d_member) return parse_error(d_member.error());
    const json::Value* d = *d_member;
    if (!d->is_object()) return parse_error(type_error(*d, "struct StreamContentDelta"));
    auto dtype = read_string(*d, "type");
    if (!dtype) return parse_error(dtype.error());
    std::optional<std::string> text, thinking, partial_json;
    for (auto [key, slot] : {std::pair{"text", &text}, std::pair{"thinking", &thinking},
                             std::pair{"partial_json", &partial_json}}) {
      auto s = read_opt_string(*d, key);
      if (!s) return parse_error(s.error());
      *slot = std::move(*s);
    }
    // Found by the event's own index, so fragments reach the right call. No chunk is made for
    // them.
    if (auto tool = tool_blocks_.find(*index); tool != tool_blocks_.end()) {
      // Tool input arrives as fragments of one JSON text; they become the
      // call's arguments when the answer completes.
      if (partial_json) {
        if (!keep(partial_json->size(), out)) return;
        tool->second.partial_json += *partial_json;
      }
    } else if (text) {
      if (!text->empty()) {
        if (!current_thinking_ && !keep(text->size(), out)) return;
        if (!current_thinking_) text_ += *text;
        out.push_back(StreamChunk::delta(*text, *index, current_thinking_));
      }
    } else if (thinking) {
      // Flagged as thinking whatever the current block is, and not added to the answer text.
      if (!thinking->empty()) out.push_back(StreamChunk::delta(*thinking, *index, true));
    }
    // Anything else ("input", fragments of no tool-use block) is tool input,
    // never answer text.
  } else if (*type == "content_block_stop") {
    auto index = read_u32(*v, "index");
    if (!index) return parse_error(index.error());
    // Tool blocks announced no start, so they get no stop either; the caller sees starts and stops
    // in pairs.
    if (!tool_blocks_.contains(*index)) out.push_back(StreamChunk::block_stop(*index));
  } else if (*type == "message_delta") {
    auto d_member = read_member(*v, "delta");
    if (!d_member) return parse_error(d_member.error());
    const json::Value* d = *d_member;
    if (!d->is_object()) return parse_error(type_error(*d, "struct StreamMessageDelta"));
    auto stop = read_opt_string(*d, "stop_reason");
    if (!stop) return parse_error(stop.error());
    std::optional<Usage> usage;
    if (const json::Value* u = json::find_present(*v, "usage")) {
      auto read = Usage::read(*u);
      if (!read) return parse_error(read.error());
      usage = *read;
    }
    if (*stop) partial_.stop_reason = std::move(*stop);
    if (usage) {
      if (!partial_.usage) {
        partial_.usage = usage;
      } else {
        // The counts of this event are running totals, so they replace the earlier ones instead of
        // being added. Input 25 and output 1 from message_start, then output 15 here, give 25 and
        // 15. A count the event leaves out keeps its earlier value.
        auto& p = *partial_.usage;
        if (usage->input_tokens) p.input_tokens = usage->input_tokens;
        if (usage->output_tokens) p.output_tokens = usage->output_tokens;
        if (usage->cache_creation_input_tokens) p.cache_creation_input_tokens = usage->cache_creation_input_tokens;
        if (usage->cache_read_input_tokens) p.cache_read_input_tokens = usage->cache_read_input_tokens;
      }
    }
  } else if (*type == "message_stop") {
    complete(out);
  } else if (*type == "error") {
    // The service gave up mid-answer (overloaded, ...): its message ends the stream.
    end_with(service_error(*v, trimmed), out);
  }
  // Any other event (ping, ...) carries nothing for the answer.
}

StreamHandle build_stream(HttpResponse response, ResponseFormat format) {
  AnthropicStreamDecoder decoder(std::move(format));
  // Must precede the next line, which moves the response away. The decoder names this type in its
  // error when the body turns out to be no event stream.
  decoder.set_content_type(std::string(content_type_of(response)));
  return StreamHandle(std::make_unique<BodyChunkSource<AnthropicStreamDecoder>>(std::move(response), std::move(decoder)));
}

// ---------------------------------------------------------------------------
// Provider.

Result<PreparedCall> AnthropicProvider::prepare(const GenerateRequest& request, bool streaming) const {
  // Checks come before building, so a bad request fails without a call being made.
  if (auto st = validate_request(request); !st) return fail(st.error());
  auto payload = MessagesPayload::from_request(request, streaming);
  if (!payload) return fail(payload.error());
  PreparedCall call;
  call.http.url = http::join_url(config_.base_url, "v1/messages");
  call.http.headers.emplace_back("x-api-key", config_.api_key);
  call.http.headers.emplace_back("anthropic-version", config_.api_version);
  call.http.headers.emplace_back("content-type", "application/json");
  if (streaming) call.http.headers.emplace_back("accept", "text/event-stream");
  // Serialized before the next line moves the model out of the payload; the other way round, the
  // body would go out without its model id.
  call.http.body = payload->to_string();
  // This is the id as sent, without the provider prefix.
  call.model = std::move(payload->model);
  return call;
}

rt::Task<Result<GenerateResponse>> AnthropicProvider::read_response(HttpResponse response, const PreparedCall&,
                                                                    const GenerateRequest& request) const {
  // Taken before the response is handed to read_answer and attached only at the end, since the
  // conversion in between builds a fresh GenerateResponse.
  ResponseMetadata metadata = extract_metadata(response);
  // The two functions passed in cover both outcomes: one reads a message object, the other turns
  // an error document into the API error.
  auto decoded = co_await read_answer(response, "Anthropic", MessagesResponse::read, service_error);
  if (!decoded) co_return fail(decoded.error());
  auto out = std::move(*decoded).into_generate_response(request.config.response_format);
  if (!out) co_return fail(out.error());
  out->metadata = std::move(metadata);
  co_return std::move(*out);
}

StreamHandle AnthropicProvider::open_stream(HttpResponse response, PreparedCall&,
                                            const GenerateRequest& request) const {
  // Only the response format is taken from the request, for the check made when the stream
  // completes.
  return build_stream(std::move(response), request.config.response_format);
}

}  // namespace kavro::lm::anthropic
