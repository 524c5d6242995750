// The Gemini provider: the generateContent body, the answer records and their
// conversion, the SSE stream decoder, and the provider's prepare/read steps on
// the HTTP provider skeleton. The key travels only in a header.
#include "lm/providers/google/google.h"

#include <fmt/format.h>

#include "http/url.h"
#include "lm/core/body_chunk_source.h"
#include "util/env.h"
#include "util/percent.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace kavro::lm::google {

namespace {

// Translates a generation request into Gemini's JSON and Gemini's answers back, whole or as a
// stream. prepare checks the request, strips the model prefix, builds payload and URL and sets the
// headers. A whole answer goes through read_generate_answer, which rules out failures before
// into_generate_response converts the first candidate. A stream goes through GeminiStreamDecoder:
// feed gathers text, calls, usage and the finish reason, and finish turns them into one completed
// chunk or an error. Both paths share tool_call_of, block_reason_of and convert_usage, so they
// name calls, refusals and counts alike.
constexpr std::string_view kProvider = GoogleProvider::kProvider;

json::Value opt_json(const std::optional<uint32_t>& x) { return x ? json::Value(*x) : json::Value(nullptr); }

// A function the model asks for, as the next call of an answer whose calls so
// far are `earlier`. Gemini gives calls no id and names a result by its
// function: the first call of a function takes the function's name as its
// id (a result sent under that name still reaches it), a later call of the
// same function the name and a count ("f#2"), so every call of one answer
// has its own id and a result maps back to its call's name.
ToolCall tool_call_of(const GeminiFunctionCall& call, const std::vector<ToolCall>& earlier) {
  auto taken = [&](std::string_view id) {
    for (const ToolCall& c : earlier) {
      if (c.id == id) return true;
    }
    return false;
  };
  // With earlier ids "f" and "f#2", a third call of f finds both taken and becomes "f#3". earlier
  // must hold the calls of this answer up to this one, or two calls could get the same id.
  std::string id = call.name;
  for (std::size_t n = 2; taken(id); ++n) id = fmt::format("{}#{}", call.name, n);
  return {std::move(id), call.name, json::write(call.args)};
}

// The function a tool result answers: the name of the call with its id in
// the latest assistant turn before it that holds one, else the id itself (a
// caller may name the result by its function).
std::string_view answered_function(const std::vector<Message>& messages, std::size_t result) {
  // The message at result must have a tool_call_id, as it is dereferenced unchecked. The returned
  // view points into messages and lives no longer than they do.
  const std::string& id = *messages[result].tool_call_id;
  // The search runs backwards from the message before the result, because ids repeat between
  // turns: with "f" called in two turns, the nearer one counts. The id "f#2" finds its call and
  // yields "f". With result 0 the loop does not run.
  for (std::size_t i = result; i-- > 0;) {
    if (!messages[i].tool_calls) continue;
    for (const ToolCall& c : *messages[i].tool_calls) {
      if (c.id == id) return c.name;
    }
  }
  return id;
}

// The reason a refused prompt names ("promptFeedback": {"blockReason"}), if any.
std::optional<std::string> block_reason_of(const json::Value* feedback) {
  // Feedback that is missing or not an object counts as no refusal, rather than as a malformed
  // answer.
  if (feedback == nullptr || !feedback->is_object()) return std::nullopt;
  const json::Value* reason = json::find_present(*feedback, "blockReason");
  if (reason == nullptr) return std::nullopt;
  // A reason of another type still refused the prompt: it is named as sent.
  return reason->is_string() ? reason->get<std::string>() : json::write(*reason);
}
std::optional<std::string> block_reason(const json::Value& answer) {
  return block_reason_of(json::find_present(answer, "promptFeedback"));
}

// The structured-output rule of a finished stream: blank text leaves no object.
Result<std::optional<json::Value>> stream_object(std::string_view text, const ResponseFormat& format) {
  // An answer made of tool calls alone has no text, and without the blank test it would be read as
  // JSON. structured_object is reached just for a JSON format with text to read.
  if (!format.wants_json() || utf8::trim(text).empty()) return std::optional<json::Value>();
  return structured_object(text, format);
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration and request.

Result<GoogleConfig> GoogleConfig::from_env() {
  GoogleConfig c;
  auto key = env::get("GOOGLE_API_KEY");
  // GOOGLE_API_KEY wins when both are set, and it is the key the error names.
  if (!key) key = env::get("GEMINI_API_KEY");
  if (!key) {
    return fail(SdkError::InvalidConfiguration("GOOGLE_API_KEY or GEMINI_API_KEY must be set", "GOOGLE_API_KEY"));
  }
  c.api_key = std::move(*key);
  c.retry = RetryConfig::from_env();
  if (auto v = env::get_nonblank("GOOGLE_BASE_URL")) c.base_url = std::move(*v);
  if (auto v = env::get_nonblank("GOOGLE_API_VERSION")) c.api_version = std::move(*v);
  c.timeout = env::seconds_or("GOOGLE_TIMEOUT_SECS", std::chrono::seconds(60));
  return c;
}

Status validate_request(const GenerateRequest& request) {
  if (utf8::is_blank(request.model)) {
    return fail(SdkError::InvalidConfiguration("model must be provided for Google requests", "model"));
  }
  if (!request.system_prompt && request.messages.empty()) {
    return fail(
        SdkError::InvalidConfiguration("at least a system prompt or one message is required for Google requests"));
  }
  return {};
}

// Cuts the provider prefix: " google/gemini-x " gives "gemini-x", and "gemini-x" stays as it is.
// What stands before the first slash must be the provider name, so "models/gemini-x" is refused,
// while "google/a/b" gives "a/b", whose slash url_for keeps as a path separator.
Result<std::string> normalize_model(std::string_view model) {
  std::string_view id = utf8::trim(model);
  if (id.empty()) {
    return fail(SdkError::InvalidConfiguration("model id must not be empty for Google requests", "model"));
  }
  auto slash = id.find('/');
  if (slash == std::string_view::npos) return std::string(id);
  std::string_view prefix = id.substr(0, slash);
  if (prefix != kProvider) {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("Google provider expects model ids prefixed with `google/`; got `{}`", prefix), "model"));
  }
  std::string_view rest = utf8::trim(id.substr(slash + 1));
  if (rest.empty()) {
    return fail(SdkError::InvalidConfiguration("model id must be provided after `google/` prefix", "model"));
  }
  return std::string(rest);
}

// Builds the record form; to_value below builds the same keys as a plain value for
// GeminiResponse::to_json. A new field must go into both, and into read.
json::Record GeminiPart::to_json() const {
  json::Record o = json::Record::object();
  if (text) o["text"] = *text;
  if (function_call) {
    json::Record f = json::Record::object();
    f["name"] = function_call->name;
    f["args"] = json::to_record(function_call->args);
    o["functionCall"] = std::move(f);
  }
  if (function_response) {
    json::Record f = json::Record::object();
    f["name"] = function_response->name;
    f["response"] = json::to_record(function_response->response);
    o["functionResponse"] = std::move(f);
  }
  return o;
}

json::Value GeminiPart::to_value() const {
  json::Value o = json::Value::object();
  if (text) o["text"] = *text;
  if (function_call) o["functionCall"] = json::Value{{"name", function_call->name}, {"args", function_call->args}};
  if (function_response) {
    o["functionResponse"] = json::Value{{"name", function_response->name}, {"response", function_response->response}};
  }
  return o;
}

// Keeps text, functionCall and functionResponse and ignores the rest of the part. Because raw is
// rebuilt from these fields, an ignored key does not appear there either.
Result<GeminiPart> GeminiPart::read(const json::Value& v) {
  if (!v.is_object()) return fail(type_error(v, "struct GeminiPart"));
  GeminiPart p;
  auto text = read_opt_string(v, "text");
  if (!text) return fail(text.error());
  p.text = std::move(*text);
  // The two function keys share one shape, a name plus a JSON value, and differ in the value's
  // key. The default of {} applies to a call's args, not to a result's response.
  for (auto [key, value_key] : {std::pair{"functionCall", "args"}, std::pair{"functionResponse", "response"}}) {
    const json::Value* f = json::find_present(v, key);
    if (f == nullptr) continue;
    if (!f->is_object()) return fail(type_error(*f, "a map"));
    auto name = read_string(*f, "name");
    if (!name) return fail(name.error());
    // A call to a function without parameters may leave its "args" out.
    const bool is_call = std::string_view(key) == "functionCall";
    Result<json::Value> value = is_call && json::find_present(*f, value_key) == nullptr
                                    ? Result<json::Value>(json::Value::object())
                                    : json::field<json::Value>(*f, value_key);
    if (!value) return fail(value.error());
    if (is_call) {
      p.function_call = GeminiFunctionCall{std::move(*name), std::move(*value)};
    } else {
      p.function_response = GeminiFunctionResponse{std::move(*name), std::move(*value)};
    }
  }
  return p;
}

// Content that parses as JSON is passed on as that value. Other text is wrapped, so the output
// sunny is sent as {"result": "sunny"} and a tool may return plain text.
GeminiPart GeminiPart::function_result(std::string name, std::string_view content) {
  auto parsed = json::parse(content);
  json::Value response = parsed ? std::move(*parsed) : json::Value{{"result", std::string(content)}};
  return GeminiPart{{}, {}, GeminiFunctionResponse{std::move(name), std::move(response)}};
}

GeminiContent GeminiContent::from_sdk_message(const Message& m) {
  GeminiContent c;
  // Names the result by its call id. GeminiPayload::from_request handles tool results itself, with
  // the name looked up through answered_function, so this branch serves callers that convert a
  // single message.
  if (m.tool_call_id) {
    c.role = "user";
    c.parts.push_back(GeminiPart::function_result(*m.tool_call_id, m.content));
    return c;
  }
  if (m.tool_calls) {
    c.role = "model";
    if (!m.content.empty()) c.parts.push_back(GeminiPart{m.content, {}, {}});
    for (const auto& call : *m.tool_calls) {
      auto args = json::parse(call.arguments);
      // Arguments that do not parse are replaced by {}, so the call keeps its place and its result
      // still has a call to answer.
      json::Value value = args ? std::move(*args) : json::Value::object();
      c.parts.push_back(GeminiPart{{}, GeminiFunctionCall{call.name, std::move(value)}, {}});
    }
    return c;
  }
  // Each role but Assistant becomes "user", System included, so system messages must be filtered
  // out first, as from_request does.
  c.role = m.role == MessageRole::Assistant ? "model" : "user";
  c.parts.push_back(GeminiPart{m.content, {}, {}});
  return c;
}

json::Record GeminiContent::to_json() const {
  json::Record o = json::Record::object();
  if (role) o["role"] = *role;
  o["parts"] = record_array(parts);
  return o;
}

json::Record GeminiGenerationConfig::to_json() const {
  json::Record o = json::Record::object();
  if (temperature) o["temperature"] = json::f32_record(*temperature);
  if (top_p) o["top_p"] = json::f32_record(*top_p);
  if (max_output_tokens) o["max_output_tokens"] = *max_output_tokens;
  if (response_mime_type) o["response_mime_type"] = *response_mime_type;
  if (response_schema) o["response_schema"] = json::to_record(*response_schema);
  return o;
}

json::Value GeminiTool::to_value() const {
  json::Value decls = json::Value::array();
  for (const auto& d : function_declarations) {
    json::Value o = json::Value::object();
    o["name"] = d.name;
    if (d.description) o["description"] = *d.description;
    if (d.parameters) o["parameters"] = *d.parameters;
    decls.push_back(std::move(o));
  }
  return json::Value{{"function_declarations", std::move(decls)}};
}

json::Record GeminiToolConfig::to_json() const {
  json::Record f = json::Record::object();
  f["mode"] = function_calling_config.mode;
  if (function_calling_config.allowed_function_names) {
    f["allowed_function_names"] = *function_calling_config.allowed_function_names;
  }
  json::Record o = json::Record::object();
  o["function_calling_config"] = std::move(f);
  return o;
}

Result<GeminiPayload> GeminiPayload::from_request(const GenerateRequest& request) {
  GeminiPayload p;
  // Gemini wants the results of one function-call turn in one content, a
  // part per call: consecutive tool results go out together.
  bool last_was_result = false;
  // The messages user, assistant calling f twice, result "f", result "f#2", user become four
  // contents: the two results share one user content with a part each. A system message between
  // results is skipped before the flag is touched, so it does not split the group.
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const Message& m = request.messages[i];
    if (m.role == MessageRole::System) continue;
    if (m.tool_call_id) {
      GeminiPart part = GeminiPart::function_result(std::string(answered_function(request.messages, i)), m.content);
      if (last_was_result) {
        p.contents.back().parts.push_back(std::move(part));
      } else {
        p.contents.push_back(GeminiContent{"user", {std::move(part)}});
      }
      last_was_result = true;
      continue;
    }
    p.contents.push_back(GeminiContent::from_sdk_message(m));
    last_was_result = false;
  }
  // The system prompt and every system message, one part each, in order.
  std::vector<GeminiPart> system;
  // System text goes into its own field because the contents built here know just the roles "user"
  // and "model"; the loop above left those messages out.
  if (request.system_prompt) system.push_back(GeminiPart{*request.system_prompt, {}, {}});
  for (std::string_view text : system_message_texts(request)) system.push_back(GeminiPart{std::string(text), {}, {}});
  if (!system.empty()) p.system_instruction = GeminiContent{"user", std::move(system)};
  const auto& c = request.config;
  GeminiGenerationConfig g;
  g.temperature = c.temperature;
  g.top_p = c.top_p;
  g.max_output_tokens = c.max_tokens.value_or(2048);
  // A kind other than Text asks for the JSON mime type, and the schema is added when there is one.
  // A JsonSchema kind without a schema thus still asks for JSON.
  if (c.response_format.kind != ResponseFormat::Kind::Text) g.response_mime_type = "application/json";
  if (c.response_format.kind == ResponseFormat::Kind::JsonSchema && c.response_format.json_schema) {
    g.response_schema = c.response_format.json_schema->schema;
  }
  p.generation_config = std::move(g);
  if (!request.tools.empty()) {
    GeminiTool tool;
    for (const auto& t : request.tools) tool.function_declarations.push_back({t.name, t.description, t.parameters});
    p.tools.push_back(tool.to_value());
  }
  for (BuiltInTool b : c.built_in_tools) {
    if (b == BuiltInTool::WebSearch) p.tools.push_back(json::Value{{"google_search", json::Value::object()}});
  }
  if (request.tool_choice) {
    GeminiToolConfig tc;
    // Required and Tool both use "ANY", which obliges the model to call a function; the allowed
    // name narrows that to the chosen tool.
    switch (request.tool_choice->kind) {
      case ToolChoice::Kind::Auto: tc.function_calling_config.mode = "AUTO"; break;
      case ToolChoice::Kind::None: tc.function_calling_config.mode = "NONE"; break;
      case ToolChoice::Kind::Required: tc.function_calling_config.mode = "ANY"; break;
      case ToolChoice::Kind::Tool:
        tc.function_calling_config.mode = "ANY";
        tc.function_calling_config.allowed_function_names = std::vector<std::string>{request.tool_choice->name};
        break;
    }
    p.tool_config = std::move(tc);
  }
  return p;
}

json::Record GeminiPayload::to_json() const {
  json::Record o = json::Record::object();
  // contents is written even when empty, as for a request with a system prompt alone, while the
  // other sections are left out when unset or empty.
  o["contents"] = record_array(contents);
  if (system_instruction) o["system_instruction"] = system_instruction->to_json();
  if (generation_config) o["generation_config"] = generation_config->to_json();
  if (!tools.empty()) {
    o["tools"] = record_array(tools);
  }
  if (tool_config) o["tool_config"] = tool_config->to_json();
  return o;
}

std::string GeminiPayload::to_string() const { return json::write(to_json()); }

// ---------------------------------------------------------------------------
// Answers.

Result<GeminiResponse> GeminiResponse::read(const json::Value& v) {
  if (!v.is_object()) return fail(type_error(v, "struct GeminiResponse"));
  GeminiResponse r;
  // Absent candidates stay nullopt and an empty list stays an empty list. Both count as no answer
  // later, but to_json writes null for the first and [] for the second. One malformed candidate or
  // part fails the whole answer.
  if (const json::Value* cands = json::find_present(v, "candidates")) {
    if (!cands->is_array()) return fail(type_error(*cands, "a sequence"));
    std::vector<GeminiCandidate> out;
    for (const auto& c : *cands) {
      if (!c.is_object()) return fail(type_error(c, "struct GeminiCandidate"));
      GeminiCandidate cand;
      auto fr = read_opt_string(c, "finishReason");
      if (!fr) return fail(fr.error());
      cand.finish_reason = std::move(*fr);
      if (const json::Value* content = json::find_present(c, "content")) {
        if (!content->is_object()) return fail(type_error(*content, "struct GeminiContentResponse"));
        // A candidate may come without parts: one whose thinking used up the
        // output budget ends with MAX_TOKENS and no content of its own.
        GeminiContentResponse cr;
        if (const json::Value* parts = json::find_present(*content, "parts")) {
          if (!parts->is_array()) return fail(type_error(*parts, "a sequence"));
          for (const auto& p : *parts) {
            auto part = GeminiPart::read(p);
            if (!part) return fail(part.error());
            cr.parts.push_back(std::move(*part));
          }
        }
        cand.content = std::move(cr);
      }
      out.push_back(std::move(cand));
    }
    r.candidates = std::move(out);
  }
  if (const json::Value* u = json::find_present(v, "usageMetadata")) {
    if (!u->is_object()) return fail(type_error(*u, "struct GeminiUsageMetadata"));
    GeminiUsageMetadata m;
    // Each key is paired with a pointer to its field in m, so one loop reads and checks the four
    // counts; m is copied into r once it is filled.
    for (auto [key, slot] : {std::pair{"promptTokenCount", &m.prompt_token_count},
                             std::pair{"candidatesTokenCount", &m.candidates_token_count},
                             std::pair{"totalTokenCount", &m.total_token_count},
                             std::pair{"cachedContentTokenCount", &m.cached_content_token_count}}) {
      auto n = read_opt_u32(*u, key);
      if (!n) return fail(n.error());
      *slot = *n;
    }
    r.usage_metadata = m;
  }
  if (const json::Value* feedback = json::find_present(v, "promptFeedback")) r.prompt_feedback = *feedback;
  return r;
}

Result<GeminiResponse> GeminiResponse::parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return read(*v);
}

json::Value GeminiResponse::to_json() const {
  // Rebuilds the document from the decoded fields for GenerateResponse::raw. Missing fields are
  // written as null so the shape stays the same, except promptFeedback, which appears when the
  // service sent it.
  json::Value o = json::Value::object();
  if (candidates) {
    json::Value arr = json::Value::array();
    for (const auto& c : *candidates) {
      json::Value cand = json::Value::object();
      if (c.content) {
        json::Value parts = json::Value::array();
        for (const auto& p : c.content->parts) parts.push_back(p.to_value());
        cand["content"] = json::Value{{"parts", std::move(parts)}};
      } else {
        cand["content"] = nullptr;
      }
      cand["finishReason"] = c.finish_reason ? json::Value(*c.finish_reason) : json::Value(nullptr);
      arr.push_back(std::move(cand));
    }
    o["candidates"] = std::move(arr);
  } else {
    o["candidates"] = nullptr;
  }
  if (usage_metadata) {
    const auto& m = *usage_metadata;
    o["usageMetadata"] = json::Value{{"promptTokenCount", opt_json(m.prompt_token_count)},
                                     {"candidatesTokenCount", opt_json(m.candidates_token_count)},
                                     {"totalTokenCount", opt_json(m.total_token_count)},
                                     {"cachedContentTokenCount", opt_json(m.cached_content_token_count)}};
  } else {
    o["usageMetadata"] = nullptr;
  }
  if (prompt_feedback) o["promptFeedback"] = *prompt_feedback;
  return o;
}

// No metadata gives no usage at all, and a count missing from the metadata stays unset, so a
// caller can tell unknown from zero.
std::optional<Usage> convert_usage(const std::optional<GeminiUsageMetadata>& m) {
  if (!m) return std::nullopt;
  Usage u;
  u.input_tokens = m->prompt_token_count;
  u.output_tokens = m->candidates_token_count;
  u.total_tokens = m->total_token_count;
  u.cached_tokens = m->cached_content_token_count;
  return u;
}

Result<GenerateResponse> into_generate_response(GeminiResponse response, std::string model,
                                                const ResponseFormat& format) {
  GenerateResponse r;
  r.raw = response.to_json();
  const bool answered = response.candidates && !response.candidates->empty();
  std::optional<std::string> blocked;
  if (!answered && response.prompt_feedback) blocked = block_reason_of(&*response.prompt_feedback);
  if (answered) {
    // Only the first candidate is converted; the others remain in raw.
    const auto& first = response.candidates->front();
    r.finish_reason = first.finish_reason;
    if (first.content) {
      std::vector<ToolCall> calls;
      for (const auto& p : first.content->parts) {
        if (p.text) r.text += *p.text;
        if (p.function_call) calls.push_back(tool_call_of(*p.function_call, calls));
      }
      if (!calls.empty()) r.tool_calls = std::move(calls);
    }
  }
  if (blocked) {
    // A refused prompt has no answer to read as JSON: why it was refused is
    // the finish reason (the whole feedback is in raw), as the stream says.
    r.finish_reason = std::move(blocked);
  } else {
    auto object = structured_object(r.text, format);
    if (!object) return fail(object.error());
    r.object = std::move(*object);
  }
  r.usage = convert_usage(response.usage_metadata);
  // The id is made here and not taken from the answer, so reading the same body twice gives two
  // ids.
  r.id = util::new_uuid_v4();
  r.model = std::move(model);
  return r;
}

Result<GenerateResponse> read_generate_answer(std::string_view body, std::string model, const ResponseFormat& format,
                                              std::optional<std::string> request_id, std::string_view content_type) {
  constexpr std::string_view kLabel = "Google";
  // The checks run in a fixed order: a body that cannot be decoded, a reported error, a wrong
  // shape, then an answer with nothing in it. The error test precedes the shape test because
  // candidates are optional in the shape, so an error document could pass it and lose the
  // service's own message.
  auto value = answer_document(body, content_type);
  if (!value) return fail(undecodable_answer(kLabel, value.error()));
  // A failure the service reports with a success status is the error its
  // status would have been, never an empty answer.
  if (const json::Value* error = json::find_present(*value, "error")) {
    return fail(stream_error_event(kProvider, *error, utf8::trim(body), std::move(request_id)));
  }
  auto decoded = GeminiResponse::read(*value);
  if (!decoded) return fail(undecodable_answer(kLabel, decoded.error()));
  const bool answered = decoded->candidates && !decoded->candidates->empty();
  // Without candidates, a block reason is what separates a refusal from a meaningless body. Past
  // this test, into_generate_response has a candidate or a refusal to report.
  if (!answered && !block_reason(*value)) {
    return fail(SdkError::Other(fmt::format(
        "failed to parse Google response: it holds no candidates, no error and no block reason: {}",
        answer_excerpt(utf8::trim(body)))));
  }
  return into_generate_response(std::move(*decoded), std::move(model), format);
}

// ---------------------------------------------------------------------------
// The stream.

std::vector<Result<StreamChunk>> GeminiStreamDecoder::feed(std::string_view piece) {
  std::vector<Result<StreamChunk>> out;
  // finished_ is the latch of the whole decoder: once an error or the final chunk has gone out,
  // later calls add nothing.
  if (finished_) return out;
  // Recorded before decoding, so finish can still examine a body that turns out not to be an event
  // stream.
  start_.record(piece);
  auto datas = decoder_.ingest(piece);
  if (!datas) {
    out.push_back(fail(datas.error()));
    finished_ = true;
    return out;
  }
  for (const auto& d : *datas) {
    handle_data(d, out);
    if (finished_) break;
  }
  return out;
}

// Handles one event and keeps two flags apart. ended_ means the service has given its reason for
// stopping; finished_ means this decoder emits no more. Events after ended_ are still read, so
// later usage or text is not lost. finished_ is not tested here, which lets finish pass the last
// event through after setting it.
void GeminiStreamDecoder::handle_data(std::string_view data, std::vector<Result<StreamChunk>>& out) {
  std::string_view trimmed = utf8::trim(data);
  if (trimmed.empty()) return;
  start_.saw_event();
  auto parse_error = [&](const SdkError& e) {
    out.push_back(fail(SdkError::Other(fmt::format("failed to parse Google stream event: {}", e.message()))));
    finished_ = true;
  };
  auto value = parse_event(trimmed);
  if (!value) return parse_error(value.error());
  // Tested before the event's shape is read, because candidates are optional there and an error
  // could pass as an event without any.
  if (const json::Value* error = json::find_present(*value, "error")) {
    // The text handed out so far was not the answer: no stop, no completion.
    out.push_back(fail(stream_error_event(kProvider, *error, trimmed)));
    finished_ = true;
    return;
  }
  auto event = GeminiStreamResponse::read(*value);
  if (!event) return parse_error(event.error());
  // A refused prompt is answered by one event naming the block and no
  // candidate: that is the whole answer too, and its reason is why it ended.
  if (auto reason = block_reason(*value)) {
    ended_ = true;
    if (!finish_reason_) finish_reason_ = std::move(reason);
  }
  // The newest record replaces the older one and nothing is added up: 5 output tokens, then 12,
  // leave 12.
  if (event->usage_metadata) usage_ = event->usage_metadata;
  if (!event->candidates) return;
  auto keep = [&](std::size_t n) {
    // Text and call arguments count against one limit, and each piece is counted before it is
    // stored. Going over puts an error in out and ends the stream.
    if (kept_.add(n)) return true;
    out.push_back(fail(kept_.error()));
    finished_ = true;
    return false;
  };
  for (const auto& c : *event->candidates) {
    if (c.finish_reason) {
      finish_reason_ = c.finish_reason;
      ended_ = true;
    }
    if (!c.content) continue;
    for (const auto& p : c.content->parts) {
      if (p.function_call) {
        // A call is held back for the completed chunk and not sent as a delta. tool_calls_ spans
        // events, so a second f in a later event becomes "f#2".
        ToolCall call = tool_call_of(*p.function_call, tool_calls_);
        if (!keep(call.arguments.size())) return;
        tool_calls_.push_back(std::move(call));
      }
      if (!p.text || p.text->empty()) continue;
      if (!keep(p.text->size())) return;
      // The start chunk waits for the first non-empty text, so an answer of calls alone opens no
      // block and finish has none to close. Text of all candidates goes to block 0.
      if (!block_open_) {
        out.push_back(StreamChunk::block_start(0, false));
        block_open_ = true;
      }
      text_ += *p.text;
      out.push_back(StreamChunk::delta(*p.text, 0, false));
    }
  }
}

std::vector<Result<StreamChunk>> GeminiStreamDecoder::finish() {
  std::vector<Result<StreamChunk>> out;
  if (finished_) return out;
  // Set before the work starts: each way out from here is final, and a second call returns an
  // empty list.
  finished_ = true;
  // The last event may lack its closing blank line; its text still counts
  // when it reads whole. Data cut short is where the body broke.
  auto last = decoder_.finish();
  if (!last) {
    out.push_back(fail(last.error()));
    return out;
  }
  // A last event that does not parse is passed over and left to the checks below, which report a
  // cut stream when no finish reason had come.
  if (*last && parse_event(utf8::trim(**last))) {
    handle_data(**last, out);
    if (!out.empty() && !out.back()) return out;
  }
  if (auto doc = start_.error_document()) {
    // The service failed before streaming and said so in one JSON document.
    out.push_back(fail(stream_error_event(kProvider, (*doc)["error"], start_.text())));
    return out;
  }
  if (auto error = start_.not_a_stream("Google", content_type_)) {
    out.push_back(fail(std::move(*error)));
    return out;
  }
  // The service ends every answer with a finish reason (or a prompt's block):
  // a body that stops before one is a cut answer, never a complete one.
  if (!ended_) {
    out.push_back(fail(SdkError::Other("stream ended before termination signal")));
    return out;
  }
  // The open block is closed before the text is read as an object, which may fail, and before the
  // completed chunk.
  if (block_open_) out.push_back(StreamChunk::block_stop(0));
  auto object = stream_object(text_, format_);
  if (!object) {
    out.push_back(fail(object.error()));
    return out;
  }
  // The stream ends here: what it kept moves into the completed chunk.
  GenerateResponse r;
  r.id = util::new_uuid_v4();
  r.model = model_;
  r.text = std::move(text_);
  r.finish_reason = finish_reason_;
  r.usage = convert_usage(usage_);
  r.object = std::move(*object);
  if (!tool_calls_.empty()) r.tool_calls = std::move(tool_calls_);
  out.push_back(StreamChunk::completed(std::move(r)));
  return out;
}

std::vector<Result<StreamChunk>> GeminiStreamDecoder::broken() {
  // A connection that breaks after the finish reason still has an answer to complete, so finish
  // runs as usual. Before that reason the list is empty, and no partial answer is presented as a
  // completed one.
  if (!ended_ || finished_) return {};
  return finish();
}

StreamHandle build_stream(HttpResponse response, std::string model, ResponseFormat format) {
  // The header is copied into a string because response is moved away in the next statement.
  std::string content_type(find_header(response.headers(), "content-type").value_or(""));
  return StreamHandle(std::make_unique<BodyChunkSource<GeminiStreamDecoder>>(
      std::move(response), GeminiStreamDecoder(std::move(model), std::move(format), std::move(content_type))));
}

// ---------------------------------------------------------------------------
// Provider.

Result<std::string> GoogleProvider::url_for(std::string_view model, bool streaming) const {
  // Each segment of the id is encoded on its own; a "." or ".." segment would
  // be resolved away by the URL and reach another resource.
  std::string encoded;
  // "tunedModels/a:b" gives "tunedModels/a%3Ab": the slash stays a separator, and the escaped
  // colon cannot be taken for the one before the method name. "x/" fails, as an empty segment
  // follows its slash.
  std::string_view rest = model;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") {
      return fail(SdkError::InvalidConfiguration(
          fmt::format("Google model id `{}` must not hold empty, `.` or `..` path segments", model), "model"));
    }
    if (!encoded.empty()) encoded += '/';
    encoded += percent::encode(seg);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // Trailing slashes come off the base URL so that joining does not produce a double slash.
  return fmt::format("{}/{}/models/{}:{}", http::trim_trailing_slashes(config_.base_url), config_.api_version, encoded,
                     streaming ? "streamGenerateContent?alt=sse" : "generateContent");
}

Result<PreparedCall> GoogleProvider::prepare(const GenerateRequest& request, bool streaming) const {
  // Each step may fail, and nothing has been sent yet. The model loses its prefix for the URL and
  // for call.model, which later becomes the response's model.
  if (auto st = validate_request(request); !st) return fail(st.error());
  auto model = normalize_model(request.model);
  if (!model) return fail(model.error());
  auto payload = GeminiPayload::from_request(request);
  if (!payload) return fail(payload.error());
  auto url = url_for(*model, streaming);
  if (!url) return fail(url.error());
  PreparedCall call;
  call.http.url = std::move(*url);
  call.http.headers.emplace_back("content-type", "application/json");
  call.http.headers.emplace_back("x-goog-api-key", config_.api_key);
  if (streaming) call.http.headers.emplace_back("accept", "text/event-stream");
  call.http.body = payload->to_string();
  call.model = std::move(*model);
  return call;
}

rt::Task<Result<GenerateResponse>> GoogleProvider::read_response(HttpResponse response, const PreparedCall& call,
                                                                 const GenerateRequest& request) const {
  // Taken before the body is read, so the request id is at hand when the answer turns out to be an
  // error.
  ResponseMetadata metadata = extract_metadata(response);
  auto text = co_await response.text();
  if (!text) co_return fail(unreadable_answer("Google", text.error()));
  auto out = read_generate_answer(*text, call.model, request.config.response_format, metadata.request_id,
                                  content_type_of(response));
  if (!out) co_return fail(out.error());
  out->metadata = std::move(metadata);
  co_return std::move(*out);
}

StreamHandle GoogleProvider::open_stream(HttpResponse response, PreparedCall& call,
                                         const GenerateRequest& request) const {
  // Moves the model name out of call, so call.model must not be read after this.
  return build_stream(std::move(response), std::move(call.model), request.config.response_format);
}

}  // namespace kavro::lm::google
