// The Chat Completions wire format: request body, the reasoning-model rule and
// its once-per-process warning, the response records and their conversion,
// the streamed-frame reader and the stream state. Shared by the engine, the
// presets and Azure OpenAI.
#include "lm/providers/openai/chat_format.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "json/document.h"
#include "json/scanner.h"
#include "lm/core/body_chunk_source.h"
#include "log/log.h"
#include "util/utf8.h"

namespace kavro::lm::chat_format {

namespace {

// Turns a GenerateRequest into a Chat Completions JSON body, and whole or streamed answers back
// into a GenerateResponse. A whole answer passes through read_chat_response,
// ChatCompletionResponse::read and into_generate_response. A streamed one passes through
// ChatBodyDecoder, which splits bytes into events, and ChatStreamState, which parses events into
// one reused chunk and folds them into a PartialResponse until "[DONE]". A frame is tried with a
// quick scanner first and goes to the full reader when that declines, so the two have to agree on
// what they accept.
constexpr std::string_view kTarget = "kavro_sdk_core::lm::openai_common";


// The four strings are read in turn and the first failure is returned, so a half-read call never
// gets out. The arguments stay the text the model wrote; they are not parsed as JSON here.
Result<ApiToolCall> read_tool_call(const json::Value& v) {
  if (!v.is_object()) return fail(type_error(v, "struct ApiToolCall"));
  ApiToolCall c;
  auto id = read_string(v, "id");
  if (!id) return fail(id.error());
  auto type = read_string(v, "type");
  if (!type) return fail(type.error());
  auto fn = v.find("function");
  if (fn == v.end()) return fail(SdkError::Serialization("missing field `function`"));
  if (!fn->is_object()) return fail(type_error(*fn, "struct ApiToolCallFunction"));
  auto name = read_string(*fn, "name");
  if (!name) return fail(name.error());
  auto args = read_string(*fn, "arguments");
  if (!args) return fail(args.error());
  c.id = std::move(*id);
  c.type = std::move(*type);
  c.function = {std::move(*name), std::move(*args)};
  return c;
}

json::Value usage_to_json(const ApiUsage& u) {
  json::Value o = json::Value::object();
  // A count that was not sent is written as null, so the three token members are present in the
  // output whatever the service left out.
  auto opt = [](const std::optional<uint32_t>& x) { return x ? json::Value(*x) : json::Value(nullptr); };
  o["prompt_tokens"] = opt(u.prompt_tokens);
  o["completion_tokens"] = opt(u.completion_tokens);
  o["total_tokens"] = opt(u.total_tokens);
  // Two levels of optional: the outer one tells whether the details object was sent, the inner one
  // whether it held a count. Details of {} are thus written back as {}, while missing details
  // leave the member out.
  if (u.prompt_tokens_details) {
    json::Value d = json::Value::object();
    if (*u.prompt_tokens_details) d["cached_tokens"] = **u.prompt_tokens_details;
    o["prompt_tokens_details"] = d;
  }
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers.

Result<ApiUsage> read_usage(const json::Value& v) {
  if (!v.is_object()) return fail(type_error(v, "struct ApiUsage"));
  ApiUsage u;
  auto p = read_opt_u32(v, "prompt_tokens");
  if (!p) return fail(p.error());
  auto c = read_opt_u32(v, "completion_tokens");
  if (!c) return fail(c.error());
  auto t = read_opt_u32(v, "total_tokens");
  if (!t) return fail(t.error());
  u.prompt_tokens = *p;
  u.completion_tokens = *c;
  u.total_tokens = *t;
  if (const json::Value* d = json::find_present(v, "prompt_tokens_details")) {
    if (!d->is_object()) return fail(type_error(*d, "struct PromptTokensDetails"));
    auto cached = read_opt_u32(*d, "cached_tokens");
    if (!cached) return fail(cached.error());
    // Assigning the inner optional sets the outer one even when the count is empty. That is how
    // "details sent without cached_tokens" stays apart from "no details".
    u.prompt_tokens_details = *cached;
  }
  return u;
}

// ---------------------------------------------------------------------------
// Request body.

bool is_reasoning_model(std::string_view m) {
  // The bare names are compared whole because the prefixes below end in a dash. "o1" and "o3-mini"
  // match, "o1x" does not, and "gpt-5-mini" matches through its prefix. A name that still carries
  // a provider prefix, such as "openai/o1", matches nothing, so callers pass the resolved model.
  if (m.size() == 2) return m == "o1" || m == "o3" || m == "o4";
  if (m.size() < 2) return false;
  if (m.starts_with("gpt-5")) return true;
  return m.starts_with("o1-") || m.starts_with("o3-") || m.starts_with("o4-");
}

void warn_dropped_sampling_params(std::string_view model, const GenerationConfig& config) {
  // The mutex and the set are shared by all callers in the process, and the lock is held from the
  // lookup through the log call. Two threads that meet the same model at once therefore log one
  // warning between them.
  static std::mutex m;
  static std::set<std::string> warned;
  std::lock_guard lk(m);
  for (auto [param, set] : {std::pair<std::string_view, bool>{"temperature", config.temperature.has_value()},
                            std::pair<std::string_view, bool>{"top_p", config.top_p.has_value()}}) {
    if (!set) continue;
    // The key joins model and parameter, as in "o1/top_p", so temperature and top_p warn
    // separately for one model. insert reports false in its second member when the key is already
    // there.
    if (!warned.insert(fmt::format("{}/{}", model, param)).second) continue;
    log::emit(log::Level::Warn, kTarget,
              fmt::format("\u26a0\ufe0f  '{0}' is not supported by model '{1}' and will be ignored. Remove '{0}' "
                          "from your configuration to silence this warning.",
                          param, model));
  }
}

ApiMessage ApiMessage::from_sdk_message(const Message& m) {
  ApiMessage out;
  // The tool result case is tested first: a message with both a tool_call_id and tool_calls is
  // sent as a "tool" message and its calls are left out. In this case and the next the role
  // follows from the fields, and m.role is not consulted.
  if (m.tool_call_id) {
    out.role = "tool";
    out.content = m.content;
    out.tool_call_id = m.tool_call_id;
    return out;
  }
  if (m.tool_calls) {
    out.role = "assistant";
    // Empty text beside tool calls leaves content unset, so to_json writes no "content" member.
    // The other two kinds of message keep an empty text and send it as "".
    if (!m.content.empty()) out.content = m.content;
    std::vector<ApiToolCall> calls;
    for (const auto& c : *m.tool_calls) calls.push_back({c.id, "function", {c.name, c.arguments}});
    out.tool_calls = std::move(calls);
    return out;
  }
  out.role = std::string(role_text(m.role));
  out.content = m.content;
  return out;
}

json::Record ApiMessage::to_json() const {
  json::Record o = json::Record::object();
  o["role"] = role;
  if (content) o["content"] = *content;
  if (tool_call_id) o["tool_call_id"] = *tool_call_id;
  if (tool_calls) {
    json::Record arr = json::Record::array();
    for (const auto& c : *tool_calls) {
      json::Record call = json::Record::object();
      call["id"] = c.id;
      call["type"] = c.type;
      json::Record fn = json::Record::object();
      fn["name"] = c.function.name;
      fn["arguments"] = c.function.arguments;
      call["function"] = std::move(fn);
      arr.push_back(std::move(call));
    }
    o["tool_calls"] = std::move(arr);
  }
  return o;
}

ChatCompletionPayload ChatCompletionPayload::from_request(const GenerateRequest& request, std::string model,
                                                          bool stream, bool include_usage) {
  ChatCompletionPayload p;
  // The system prompt goes in ahead of the conversation, as the first message.
  if (request.system_prompt) p.messages.push_back({"system", *request.system_prompt, {}, {}});
  for (const auto& m : request.messages) p.messages.push_back(ApiMessage::from_sdk_message(m));
  const auto& c = request.config;
  // This one test decides two things below: whether the sampling parameters are dropped with a
  // warning, and which member carries the token limit. A limit of 100 becomes
  // max_completion_tokens for "o1" and max_tokens for "gpt-4o", never both.
  const bool reasoning = is_reasoning_model(model);
  if (reasoning) {
    warn_dropped_sampling_params(model, c);
  } else {
    p.temperature = c.temperature;
    p.top_p = c.top_p;
  }
  if (c.max_tokens) {
    if (reasoning) {
      p.max_completion_tokens = c.max_tokens;
    } else {
      p.max_tokens = c.max_tokens;
    }
  }
  p.user = request.user;
  // Text is expressed by leaving response_format unset, so to_json writes no such member for it.
  if (c.response_format.kind != ResponseFormat::Kind::Text) p.response_format = c.response_format;
  p.tools = request.tools;
  if (request.tool_choice) {
    switch (request.tool_choice->kind) {
      case ToolChoice::Kind::Auto: p.tool_choice = "auto"; break;
      case ToolChoice::Kind::None: p.tool_choice = "none"; break;
      case ToolChoice::Kind::Required: p.tool_choice = "required"; break;
      // A forced tool needs an object where the other kinds are plain words. For the name "search"
      // it is {"type": "function", "function": {"name": "search"}}.
      case ToolChoice::Kind::Tool: {
        json::Value o = json::Value::object();
        o["type"] = "function";
        o["function"] = json::Value::object({{"name", request.tool_choice->name}});
        p.tool_choice = std::move(o);
        break;
      }
    }
  }
  // stream stays unset for a plain call, so the body has no "stream" member rather than one that
  // says false. include_usage is tied to stream as well, which keeps "stream_options" out of a
  // call that does not stream.
  if (stream) p.stream = true;
  p.include_usage = stream && include_usage;
  // The move comes last because the reasoning test and the warning above still read the model
  // name.
  p.model = std::move(model);
  return p;
}


// Unset optionals are left out of the body, not written as null. The conditions here have to stay
// in step with from_request, which uses an unset field to mean "do not send".
json::Record ChatCompletionPayload::to_json() const {
  json::Record o = json::Record::object();
  o["model"] = model;
  o["messages"] = record_array(messages);
  if (temperature) o["temperature"] = json::f32_record(*temperature);
  if (top_p) o["top_p"] = json::f32_record(*top_p);
  if (max_tokens) o["max_tokens"] = *max_tokens;
  if (max_completion_tokens) o["max_completion_tokens"] = *max_completion_tokens;
  if (stream) o["stream"] = *stream;
  if (include_usage) {
    json::Record options = json::Record::object();
    options["include_usage"] = true;
    o["stream_options"] = std::move(options);
  }
  if (user) o["user"] = *user;
  if (response_format) {
    json::Record rf = json::Record::object();
    if (response_format->kind == ResponseFormat::Kind::JsonObject) {
      rf["type"] = "json_object";
    } else {
      // This branch takes each kind other than JsonObject. Without a schema the member holds the
      // type alone. Text would land here too, but from_request leaves response_format unset for
      // it.
      rf["type"] = "json_schema";
      if (response_format->json_schema) {
        json::Record s = json::Record::object();
        s["name"] = response_format->json_schema->name;
        s["schema"] = json::to_record(response_format->json_schema->schema);
        s["strict"] = response_format->json_schema->strict;
        rf["json_schema"] = std::move(s);
      }
    }
    o["response_format"] = std::move(rf);
  }
  // An empty tool list is left out entirely instead of being sent as []. tool_choice is written on
  // its own condition below, whether or not there are tools.
  if (!tools.empty()) {
    json::Record arr = json::Record::array();
    for (const auto& t : tools) {
      json::Record tool = json::Record::object();
      tool["type"] = "function";
      json::Record fn = json::Record::object();
      fn["name"] = t.name;
      if (t.description) fn["description"] = *t.description;
      if (t.parameters) fn["parameters"] = json::to_record(*t.parameters);
      // A tool's strict flag is sent only when the caller set it, in contrast to the schema's
      // strict above, which is written with each schema.
      if (t.strict) fn["strict"] = *t.strict;
      tool["function"] = std::move(fn);
      arr.push_back(std::move(tool));
    }
    o["tools"] = std::move(arr);
  }
  if (tool_choice) o["tool_choice"] = json::to_record(*tool_choice);
  return o;
}

std::string ChatCompletionPayload::to_string() const { return json::write(to_json()); }

// ---------------------------------------------------------------------------
// Response decoding.

Result<ChatCompletionResponse> ChatCompletionResponse::parse(std::string_view body) {
  // Covers callers that hold raw text. read is separate so that read_chat_response, which already
  // has a parsed document to search for an error, need not parse twice.
  KAVRO_TRY(const json::Value parsed, json::parse(body));
  return read(parsed);
}

namespace {

// A message's "content": a text, or (as some services write it, Mistral's
// reasoning models among them) a list of typed parts, of which the "text"
// parts make the text; thinking and other parts are no part of it.
Result<std::optional<std::string>> read_content(const json::Value& message) {
  const json::Value* v = json::find_present(message, "content");
  // Whatever is not a list goes to the plain string reader, which also settles a missing member
  // and reports a wrong type.
  if (v == nullptr || !v->is_array()) return read_opt_string(message, "content");
  std::string text;
  for (const auto& part : *v) {
    // Parts that are not objects are skipped rather than failing the answer, and so are those
    // without a string "text". The parts "a", a thinking part and "b" give "ab".
    if (!part.is_object()) continue;
    const json::Value* type = json::find_present(part, "type");
    const json::Value* t = json::find_present(part, "text");
    if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "text" && t != nullptr &&
        t->is_string()) {
      text += t->get_ref<const std::string&>();
    }
  }
  // A list with no text parts gives an empty string, not an unset content.
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<ChatCompletionResponse> ChatCompletionResponse::read(const json::Value& document) {
  const json::Value* v = &document;
  if (!v->is_object()) return fail(type_error(*v, "struct ChatCompletionResponse"));
  ChatCompletionResponse r;
  // id, model and choices have to be there for a whole answer. The stream reader is looser: it
  // requires choices but lets a frame come without id or model.
  KAVRO_TRY(r.id, read_string(*v, "id"));
  KAVRO_TRY(r.model, read_string(*v, "model"));
  KAVRO_TRY(r.created, read_opt_u64(*v, "created"));
  KAVRO_TRY(const json::Value* choices, read_member(*v, "choices"));
  if (!choices->is_array()) return fail(type_error(*choices, "a sequence"));
  for (const auto& c : *choices) {
    if (!c.is_object()) return fail(type_error(c, "struct ChatCompletionChoice"));
    ChatCompletionChoice choice;
    KAVRO_TRY(choice.index, read_opt_u32(c, "index"));
    KAVRO_TRY(choice.finish_reason, read_opt_string(c, "finish_reason"));
    // A choice without a message is kept with message unset, so code that uses a choice has to
    // test for it, as into_generate_response does.
    if (const json::Value* m = json::find_present(c, "message")) {
      if (!m->is_object()) return fail(type_error(*m, "struct ChoiceMessage"));
      ChoiceMessage msg;
      KAVRO_TRY(msg.role, read_opt_string(*m, "role"));
      KAVRO_TRY(msg.content, read_content(*m));
      if (const json::Value* tc = json::find_present(*m, "tool_calls")) {
        if (!tc->is_array()) return fail(type_error(*tc, "a sequence"));
        std::vector<ApiToolCall> calls;
        for (const auto& call : *tc) {
          KAVRO_TRY(ApiToolCall read, read_tool_call(call));
          calls.push_back(std::move(read));
        }
        // An empty list is stored as an empty list, not as unset, so that to_json can show what
        // was sent. into_generate_response is the place that treats it as no call.
        msg.tool_calls = std::move(calls);
      }
      choice.message = std::move(msg);
    }
    r.choices.push_back(std::move(choice));
  }
  if (const json::Value* u = json::find_present(*v, "usage")) {
    auto usage = read_usage(*u);
    if (!usage) return fail(usage.error());
    r.usage = std::move(*usage);
  }
  return r;
}

// Rebuilds JSON from the decoded record, so a member that read does not pick up is missing from
// the result, and list content appears as its joined text. Unset values come out as null, except
// tool_calls and the prompt token details, which are left out.
json::Value ChatCompletionResponse::to_json() const {
  json::Value o = json::Value::object();
  o["id"] = id;
  o["model"] = model;
  o["created"] = created ? json::Value(*created) : json::Value(nullptr);
  json::Value arr = json::Value::array();
  for (const auto& c : choices) {
    json::Value ch = json::Value::object();
    ch["index"] = c.index ? json::Value(*c.index) : json::Value(nullptr);
    if (c.message) {
      json::Value m = json::Value::object();
      m["role"] = c.message->role ? json::Value(*c.message->role) : json::Value(nullptr);
      m["content"] = c.message->content ? json::Value(*c.message->content) : json::Value(nullptr);
      if (c.message->tool_calls) {
        json::Value calls = json::Value::array();
        for (const auto& tc : *c.message->tool_calls) {
          calls.push_back({{"id", tc.id},
                           {"type", tc.type},
                           {"function", {{"name", tc.function.name}, {"arguments", tc.function.arguments}}}});
        }
        m["tool_calls"] = std::move(calls);
      }
      ch["message"] = std::move(m);
    } else {
      ch["message"] = nullptr;
    }
    ch["finish_reason"] = c.finish_reason ? json::Value(*c.finish_reason) : json::Value(nullptr);
    arr.push_back(std::move(ch));
  }
  o["choices"] = std::move(arr);
  o["usage"] = usage ? usage_to_json(*usage) : json::Value(nullptr);
  return o;
}

std::optional<Usage> convert_usage(const std::optional<ApiUsage>& usage) {
  if (!usage) return std::nullopt;
  Usage u;
  u.input_tokens = usage->prompt_tokens;
  u.output_tokens = usage->completion_tokens;
  u.total_tokens = usage->total_tokens;
  // Copies the inner optional, so details that came without a cached count leave cached_tokens
  // unset instead of zero.
  if (usage->prompt_tokens_details) u.cached_tokens = *usage->prompt_tokens_details;
  return u;
}

Result<GenerateResponse> ChatCompletionResponse::into_generate_response(ResponseFormat format) && {
  GenerateResponse r;
  // Has to run before id and model are moved out below, or raw would hold moved-from strings.
  r.raw = to_json();
  if (!choices.empty()) {
    // Text, finish reason and tool calls come from the first choice alone; further choices can be
    // seen only in raw. With no choices the text stays empty and the calls unset, and that empty
    // text still goes to structured_object.
    auto& first = choices.front();
    if (first.message && first.message->content) r.text = *first.message->content;
    r.finish_reason = first.finish_reason;
    // An empty list ("tool_calls": [], as some services send) is no call:
    // none, as a stream of the same answer and every other provider say.
    if (first.message && first.message->tool_calls && !first.message->tool_calls->empty()) {
      std::vector<ToolCall> calls;
      for (auto& c : *first.message->tool_calls) calls.push_back({c.id, c.function.name, c.function.arguments});
      r.tool_calls = std::move(calls);
    }
  }
  // An error here fails the whole response, even though the text itself was read.
  auto object = structured_object(r.text, format);
  if (!object) return fail(object.error());
  r.object = std::move(*object);
  r.usage = convert_usage(usage);
  r.id = std::move(id);
  r.model = std::move(model);
  r.created = created;
  return r;
}

// ---------------------------------------------------------------------------
// Streamed frames.

namespace {

// Frame readers over the document's nodes: only the fields a frame record
// names are materialised. Texts match the json::Value readers above.
SdkError node_type_error(const json::Node& v, std::string_view expected) {
  return SdkError::Serialization(fmt::format("invalid type: {}, expected {}", v.type_name(), expected));
}

// Folds null into absent, so the readers below need a single test for "no value".
std::optional<json::Node> non_null(const std::optional<json::Node>& n) {
  return n && !n->is_null() ? n : std::nullopt;
}

Result<std::optional<uint64_t>> node_opt_u64(const std::optional<json::Node>& member) {
  auto v = non_null(member);
  if (!v) return std::optional<uint64_t>();
  // Unsigned is tested first, so the signed branch gets integers that is_uint turned down, such as
  // -1, and can name the value in its message. A fraction or a string falls through to the type
  // error.
  if (v->is_uint()) return std::optional<uint64_t>(v->get_uint());
  if (v->is_int()) {
    return fail(SdkError::Serialization(fmt::format("invalid value: integer `{}`, expected u64", v->get_int())));
  }
  return fail(node_type_error(*v, "u64"));
}

Result<std::optional<uint64_t>> node_opt_u64(const json::Node& obj, std::string_view key) {
  return node_opt_u64(obj.find(key));
}

Result<std::optional<uint32_t>> node_opt_u32(const std::optional<json::Node>& member) {
  auto v = non_null(member);
  if (!v) return std::optional<uint32_t>();
  if (v->is_uint()) {
    const uint64_t n = v->get_uint();
    // The range test comes before the cast, which would otherwise wrap: 4294967296 would turn into
    // 0 without an error.
    if (n > std::numeric_limits<uint32_t>::max()) {
      return fail(SdkError::Serialization(fmt::format("invalid value: integer `{}`, expected u32", n)));
    }
    return std::optional<uint32_t>(static_cast<uint32_t>(n));
  }
  if (v->is_int()) {
    return fail(SdkError::Serialization(fmt::format("invalid value: integer `{}`, expected u32", v->get_int())));
  }
  return fail(node_type_error(*v, "u32"));
}

Result<std::optional<uint32_t>> node_opt_u32(const json::Node& obj, std::string_view key) {
  return node_opt_u32(obj.find(key));
}

// Reads an optional string member into `out` (reset when absent or null); a
// string `out` already holds keeps its buffer.
Status node_opt_string(const std::optional<json::Node>& member, std::optional<std::string>& out) {
  auto v = non_null(member);
  if (!v) {
    out.reset();
    return {};
  }
  if (!v->is_string()) return fail(node_type_error(*v, "a string"));
  // clear keeps the string's capacity, so a chunk reused from frame to frame does not allocate
  // again for texts that fit. Resetting the optional here would give that up.
  if (out) {
    out->clear();
  } else {
    out.emplace();
  }
  v->str_into(*out);
  return {};
}

Status node_opt_string(const json::Node& obj, std::string_view key, std::optional<std::string>& out) {
  return node_opt_string(obj.find(key), out);
}

// For members whose value is not kept, such as a delta's role or a tool call's type. A wrong type
// still fails the frame, as it would if the value were stored.
Status node_check_string(const std::optional<json::Node>& member) {
  auto v = non_null(member);
  if (v && !v->is_string()) return fail(node_type_error(*v, "a string"));
  return {};
}

Status node_check_string(const json::Node& obj, std::string_view key) { return node_check_string(obj.find(key)); }

Result<ApiUsage> node_usage(const json::Node& v) {
  if (!v.is_object()) return fail(node_type_error(v, "struct ApiUsage"));
  ApiUsage u;
  auto p = node_opt_u32(v, "prompt_tokens");
  if (!p) return fail(p.error());
  auto c = node_opt_u32(v, "completion_tokens");
  if (!c) return fail(c.error());
  auto t = node_opt_u32(v, "total_tokens");
  if (!t) return fail(t.error());
  u.prompt_tokens = *p;
  u.completion_tokens = *c;
  u.total_tokens = *t;
  // Same rules as read_usage, including the two levels of optional: an empty details object sets
  // the outer one and leaves the inner one unset. A change to either reader belongs in both.
  if (auto d = v.find_non_null("prompt_tokens_details")) {
    if (!d->is_object()) return fail(node_type_error(*d, "struct PromptTokensDetails"));
    auto cached = node_opt_u32(*d, "cached_tokens");
    if (!cached) return fail(cached.error());
    u.prompt_tokens_details = *cached;
  }
  return u;
}

Status read_choice(const json::Node& ch, ChunkChoice& choice) {
  if (!ch.is_object()) return fail(node_type_error(ch, "struct ChunkChoice"));
  // The slots of f follow the order of these keys, so f[0] is the index, f[1] the finish reason
  // and f[2] the delta. Reordering the list means renumbering the uses below; the same holds for
  // kDeltaKeys and d.
  static constexpr std::string_view kChoiceKeys[] = {"index", "finish_reason", "delta"};
  std::optional<json::Node> f[3];
  ch.find_many(kChoiceKeys, f);
  // The index is checked for type and range but not stored in the choice.
  auto idx = node_opt_u32(f[0]);
  if (!idx) return fail(idx.error());
  if (auto st = node_opt_string(f[1], choice.finish_reason); !st) return st;
  const auto& delta = f[2];
  // An absent delta gets its own message. A null one passes this test and fails the next as a type
  // error, because f[2] has not gone through non_null.
  if (!delta) return fail(SdkError::Serialization("missing field `delta`"));
  if (!delta->is_object()) return fail(node_type_error(*delta, "struct ChunkDelta"));
  static constexpr std::string_view kDeltaKeys[] = {"role", "content", "tool_calls"};
  std::optional<json::Node> d[3];
  delta->find_many(kDeltaKeys, d);
  if (auto st = node_check_string(d[0]); !st) return st;
  if (auto parts = non_null(d[1]); parts && parts->is_array()) {
    // Typed parts, as generate reads them: the "text" parts are the text.
    choice.content.emplace();
    parts->for_each_element([&](json::Node part) {
      auto type = part.find("type");
      auto t = part.find("text");
      if (type && type->is_string() && type->str() == "text" && t && t->is_string()) t->str_into(*choice.content);
    });
  } else if (auto st = node_opt_string(d[1], choice.content); !st) {
    return st;
  }
  auto tcs = non_null(d[2]);
  // The choice may be left over from the last frame. Clearing the calls before the early return
  // keeps an old delta from being applied a second time when this frame has none.
  choice.tool_calls.reset();
  if (!tcs) return {};
  if (!tcs->is_array()) return fail(node_type_error(*tcs, "a sequence"));
  std::vector<ApiToolCallDelta> deltas;
  Status status;
  tcs->for_each_element([&](json::Node t) {
    // The callback cannot stop the walk, so the first error is latched in status and the remaining
    // elements are passed over. The same pattern guards the choices in parse_into.
    if (!status) return;
    if (!t.is_object()) {
      status = fail(node_type_error(t, "struct ApiToolCallDelta"));
      return;
    }
    ApiToolCallDelta d;
    auto ix = node_opt_u64(t, "index");
    if (!ix) {
      status = fail(ix.error());
      return;
    }
    d.index = *ix;
    if (status = node_opt_string(t, "id", d.id); !status) return;
    if (status = node_check_string(t, "type"); !status) return;
    if (auto fn = t.find_non_null("function")) {
      if (!fn->is_object()) {
        status = fail(node_type_error(*fn, "struct ApiToolCallFunctionDelta"));
        return;
      }
      if (status = node_opt_string(*fn, "name", d.name); !status) return;
      if (status = node_opt_string(*fn, "arguments", d.arguments); !status) return;
    }
    deltas.push_back(std::move(d));
  });
  if (!status) return status;
  // Stored only once all deltas have been read, so a failed frame leaves the calls unset rather
  // than partly filled.
  choice.tool_calls = std::move(deltas);
  return {};
}

// The common frame read straight from its text: a text delta, a role, a
// finish reason, no tool calls, no usage. False (with `c` half written) when
// the frame needs the full reader below: another shape, or a fault it will
// name. What this reads equals what the full reader reads.
void scan_delta(json::Scanner& s, ChunkChoice& choice) {
  // Records whether the key was seen, because the choice still holds the last frame's text.
  // Without the reset below, a frame with an empty delta, such as the one that brings the finish
  // reason, would repeat that text.
  bool content = false;
  s.object([&](std::string_view key) {
    if (json::Scanner::key_is(key, "content")) {
      content = true;
      s.null_or_string(choice.content);
    } else if (json::Scanner::key_is(key, "role")) {
      s.null_or_string();
    } else if (json::Scanner::key_is(key, "tool_calls")) {
      // A value that starts with 'n' can only be null, which is skipped. Any other value makes the
      // scanner decline, since tool calls are left to the full reader; so is non-null usage in
      // scan_frame.
      if (s.peek() != 'n') return s.decline();
      s.skip();
    } else {
      s.skip();
    }
  });
  if (!content) choice.content.reset();
  choice.tool_calls.reset();
}

void scan_choice(json::Scanner& s, ChunkChoice& choice) {
  bool delta = false;
  bool finish_reason = false;
  s.object([&](std::string_view key) {
    if (json::Scanner::key_is(key, "delta")) {
      delta = true;
      scan_delta(s, choice);
    } else if (json::Scanner::key_is(key, "index")) {
      std::optional<uint64_t> index;
      // The value is dropped, but the bound is passed so that this path does not accept an index
      // the full reader would refuse as too large for 32 bits.
      s.null_or_uint(index, std::numeric_limits<uint32_t>::max());
    } else if (json::Scanner::key_is(key, "finish_reason")) {
      finish_reason = true;
      s.null_or_string(choice.finish_reason);
    } else {
      s.skip();
    }
  });
  // A missing delta is an error, and declining sends the frame to the full reader, which words it.
  if (!delta) s.decline();
  if (!finish_reason) choice.finish_reason.reset();
}

bool scan_frame(std::string_view data, ChatCompletionChunk& c, bool utf8_checked) {
  json::Scanner s(data, utf8_checked);
  bool id = false;
  bool model = false;
  bool choices = false;
  std::optional<uint64_t> created;
  std::size_t count = 0;
  s.object([&](std::string_view key) {
    if (json::Scanner::key_is(key, "choices")) {
      choices = true;
      s.array([&] {
        // count is the number of choices met in this frame, while c.choices may hold more from the
        // last one. A slot is added only when the old ones run out. After a frame with two
        // choices, a frame with one reuses slot 0 and the resize below drops slot 1.
        if (count == c.choices.size()) c.choices.emplace_back();
        scan_choice(s, c.choices[count++]);
      });
    } else if (json::Scanner::key_is(key, "id")) {
      id = true;
      s.null_or_string(c.id);
    } else if (json::Scanner::key_is(key, "model")) {
      model = true;
      s.null_or_string(c.model);
    } else if (json::Scanner::key_is(key, "created")) {
      s.null_or_uint(created);
    } else if (json::Scanner::key_is(key, "usage")) {
      if (s.peek() != 'n') return s.decline();
      s.skip();
    } else {
      s.skip();
    }
  });
  // A declined scan or a frame without choices returns here, before the leftovers are cleaned up.
  // That is fine for parse_into, because its full read sets each of the chunk's fields again.
  if (!s.finish() || !choices) return false;
  // Members this frame did not carry are cleared, or the reused chunk would still show the last
  // frame's values.
  if (!id) c.id.reset();
  if (!model) c.model.reset();
  c.created = created;
  c.choices.resize(count);
  c.usage.reset();
  return true;
}

}  // namespace

// For a single frame, with a document and chunk of its own. A stream calls parse_into directly to
// reuse both.
Result<ChatCompletionChunk> ChatCompletionChunk::parse(std::string_view data) {
  json::Document doc;
  ChatCompletionChunk c;
  if (auto st = parse_into(data, doc, c); !st) return fail(std::move(st.error()));
  return c;
}

Status ChatCompletionChunk::parse_into(std::string_view data, json::Document& doc, ChatCompletionChunk& c,
                                       bool utf8_checked) {
  // doc is touched only when the scan declines. On failure c may hold a mix of two frames and must
  // not be used; handle_data ends the stream in that case.
  if (scan_frame(data, c, utf8_checked)) return {};
  if (auto st = doc.read(data, kEventReadOptions); !st) return st;
  const json::Node v = doc.root();
  if (!v.is_object()) return fail(node_type_error(v, "struct ChatCompletionChunk"));
  static constexpr std::string_view kKeys[] = {"id", "created", "model", "choices", "usage"};
  std::optional<json::Node> f[5];
  v.find_many(kKeys, f);
  if (auto st = node_opt_string(f[0], c.id); !st) return st;
  auto created = node_opt_u64(f[1]);
  if (!created) return fail(created.error());
  c.created = *created;
  if (auto st = node_opt_string(f[2], c.model); !st) return st;
  const auto& choices = f[3];
  if (!choices) return fail(SdkError::Serialization("missing field `choices`"));
  if (!choices->is_array()) return fail(node_type_error(*choices, "a sequence"));
  // The choices of the last frame are read over in place, keeping their strings.
  std::size_t count = 0;
  Status status;
  choices->for_each_element([&](json::Node ch) {
    if (!status) return;
    if (count == c.choices.size()) c.choices.emplace_back();
    status = read_choice(ch, c.choices[count++]);
  });
  if (!status) return status;
  // Drops choices left from an earlier frame that had more of them.
  c.choices.resize(count);
  c.usage.reset();
  if (auto u = non_null(f[4])) {
    auto usage = node_usage(*u);
    if (!usage) return fail(usage.error());
    c.usage = std::move(*usage);
  }
  return {};
}

// Takes over the frame's id, model, creation time and usage; a member the frame lacks leaves the
// earlier value standing, and a later usage replaces an earlier one. Tool calls and the finish
// reason are not handled here but by handle_data. The swaps leave the old strings in the chunk,
// where the next parse overwrites them.
void PartialResponse::update(ChatCompletionChunk& chunk) {
  // Every frame of a stream mostly repeats them: comparing is cheaper than
  // swapping two short strings, which copies their bytes both ways.
  if (chunk.id && id != chunk.id) id.swap(chunk.id);
  if (chunk.model && model != chunk.model) model.swap(chunk.model);
  if (chunk.created) created = chunk.created;
  if (chunk.usage) usage = chunk.usage;
}

// Merges call fragments into slots addressed by index. A failure can leave earlier deltas of the
// same frame already applied, so the caller ends the stream on it.
Status PartialResponse::update_tool_calls(std::vector<ApiToolCallDelta> deltas) {
  for (auto& d : deltas) {
    // A delta without an index: one that names a call (an id or a name) is
    // that call, a new one unless its id is known; one that does not goes on
    // with the last call.
    uint64_t index = 0;
    if (d.index) {
      index = *d.index;
    } else if (d.id || d.name) {
      // Starts from "a new call" and falls back to a known one if the id matches. With two calls
      // held, an unknown id gives index 2 and the id of the first gives 0. A delta with a name but
      // no id skips the search and gets 2.
      index = tool_calls.size();
      for (std::size_t i = 0; d.id && i < tool_calls.size(); ++i) {
        if (tool_calls[i].id == d.id) index = i;
      }
    } else if (!tool_calls.empty()) {
      // Neither index, id nor name: the fragment continues the last call, so with two calls held
      // it goes to index 1. With none held the index stays 0 and a first slot is made.
      index = tool_calls.size() - 1;
    }
    // The index comes from the peer: an unbounded one would grow the list without limit.
    if (index >= kMaxToolCalls) {
      return fail(SdkError::Other(
          fmt::format("tool call index {} in stream exceeds the limit of {}", index, kMaxToolCalls)));
    }
    while (tool_calls.size() <= index) tool_calls.emplace_back();
    // The list has been grown to reach this index, so a first delta with index 3 leaves slots 0 to
    // 2 empty. Those that never get a name are dropped when the response is built.
    auto& slot = tool_calls[index];
    if (d.id) slot.id = std::move(d.id);
    if (d.name) slot.name = std::move(d.name);
    // Id and name replace what was there, while arguments are appended, as they arrive in pieces:
    // {"a" followed by :1} gives {"a":1}.
    if (d.arguments) slot.arguments += *d.arguments;
  }
  return {};
}

Result<GenerateResponse> PartialResponse::into_generate_response(std::string text, ResponseFormat format) && {
  GenerateResponse r;
  std::vector<ToolCall> calls;
  for (std::size_t i = 0; i < tool_calls.size(); ++i) {
    auto& c = tool_calls[i];
    // A slot without a name cannot be called, whether it is a gap in the indexes or a call that
    // never got one.
    if (!c.name) continue;
    // The made-up id uses the slot's position, not its place in the result. If slot 0 has no name
    // and slot 1 has a name but no id, the one call returned is "call_1".
    calls.push_back({c.id ? *c.id : fmt::format("call_{}", i), *c.name, c.arguments});
  }
  if (!calls.empty()) r.tool_calls = std::move(calls);
  // text is read here and moved into the response further down, so this order has to stay.
  auto object = structured_object(text, format);
  if (!object) return fail(object.error());
  r.object = std::move(*object);
  r.id = id.value_or("");
  r.model = model.value_or("");
  r.created = created;
  r.text = std::move(text);
  r.finish_reason = finish_reason;
  r.usage = convert_usage(usage);
  return r;
}

// Takes the data of one event, appends the resulting chunks to out and returns true once the
// stream is over, whether completed or failed. After true it must not be called again, since the
// completed case has moved the kept text and partial response away.
bool ChatStreamState::handle_data(std::string_view data, std::vector<Result<StreamChunk>>& out) {
  std::string_view trimmed = utf8::trim_fast(data, true, true);
  if (trimmed.empty()) return false;
  if (trimmed == "[DONE]") {
    // A stop is sent only if a start was, so an answer made of tool calls alone yields neither.
    if (block_started_) out.push_back(StreamChunk::block_stop(0));
    // The stream ends here: what it kept moves into the completed chunk.
    auto r = std::move(partial_).into_generate_response(std::move(text_), std::move(format_));
    if (r) {
      out.push_back(StreamChunk::completed(std::move(*r)));
    } else {
      out.push_back(fail(r.error()));
    }
    return true;
  }
  // A failure mid-answer is a frame holding "error" (some services add
  // choices to it): the API error it reports, not a frame to read. Only a
  // frame that spells the key anywhere is read twice.
  if (trimmed.find("\"error\"") != std::string_view::npos) {
    // The text search may hit a value, as in "type":"error", so the key is looked up at the top
    // level before the frame counts as a failure. If the parse fails or the key is not there, the
    // frame goes on to the normal reader, which reports any fault.
    if (auto v = parse_event(trimmed)) {
      if (const json::Value* error = json::find_present(*v, "error")) {
        out.push_back(fail(stream_error_event(provider_, *error, trimmed)));
        return true;
      }
    }
  }
  if (auto st = ChatCompletionChunk::parse_into(trimmed, doc_, chunk_, /*utf8_checked=*/true); !st) {
    out.push_back(fail(SdkError::Other(
        fmt::format("failed to parse OpenAI-style stream chunk: {}", st.error().message()))));
    return true;
  }
  // Runs ahead of the choice loop, so a frame with usage and an empty choices list is still
  // recorded.
  partial_.update(chunk_);
  for (auto& choice : chunk_.choices) {
    if (choice.tool_calls) {
      std::size_t arguments = 0;
      // Sized before the deltas are moved into update_tool_calls. Arguments and text are counted
      // in the same kept_ total, and a refused addition ends the stream before the data is stored.
      for (const auto& d : *choice.tool_calls) arguments += d.arguments ? d.arguments->size() : 0;
      if (!kept_.add(arguments)) {
        out.push_back(fail(kept_.error()));
        return true;
      }
      auto st = partial_.update_tool_calls(std::move(*choice.tool_calls));
      if (!st) {
        out.push_back(fail(st.error()));
        return true;
      }
    }
    // Empty text, which services often send in the first frame beside the role, opens no block and
    // sends no delta.
    if (choice.content && !choice.content->empty()) {
      if (!kept_.add(choice.content->size())) {
        out.push_back(fail(kept_.error()));
        return true;
      }
      if (!block_started_) {
        out.push_back(StreamChunk::block_start(0, false));
        block_started_ = true;
      }
      // The text is appended to the kept copy before the move on the next line empties it.
      text_ += *choice.content;
      out.emplace_back(StreamChunk::delta(std::move(*choice.content), 0, false));
    }
    // The first finish reason is kept and later ones are ignored. It does not end the stream:
    // frames after it may still carry usage, and "[DONE]" closes the answer.
    if (choice.finish_reason && !partial_.finish_reason) partial_.finish_reason = choice.finish_reason;
  }
  return false;
}

// timeout_secs appears only in the timeout message, so it should be the limit the request ran
// with. Kinds without a case of their own get the plain message with the error's text.
SdkError format_streaming_error(const HttpError& error, uint64_t timeout_secs) {
  switch (error.kind) {
    case HttpError::Kind::Timeout:
      return SdkError::Other(fmt::format(
          "OpenAI API streaming timed out after {} seconds. To increase, set OPENAI_REQUEST_TIMEOUT_SECS (e.g., "
          "OPENAI_REQUEST_TIMEOUT_SECS=1200)",
          timeout_secs));
    case HttpError::Kind::Connect:
      return SdkError::Other(fmt::format(
          "OpenAI API streaming failed: Unable to connect. Check your network connection. Error: {}", error.text));
    case HttpError::Kind::Decode:
      return SdkError::Other(fmt::format(
          "OpenAI API streaming failed: Unable to decode response. The response may be malformed. Error: {}",
          error.text));
    default:
      return SdkError::Other(fmt::format("OpenAI API streaming failed: {}", error.text));
  }
}

namespace {

// Chat Completions frames over the SSE splitter, for BodyChunkSource.
class ChatBodyDecoder {
 public:
  ChatBodyDecoder(ResponseFormat format, uint64_t secs, std::string_view provider, std::string content_type)
      : state_(std::move(format), provider), provider_(provider), content_type_(std::move(content_type)), secs_(secs) {}

  std::vector<Result<StreamChunk>> feed(std::string_view piece) {
    std::vector<Result<StreamChunk>> out;
    // The start of the body is recorded before it is split, so that finish can still tell what
    // came if no event was ever found.
    start_.record(piece);
    // Events are handed out as views into the piece: nothing is copied for an
    // event that the piece holds whole.
    auto st = decoder_.ingest_views(piece, [&](std::string_view d) {
      start_.saw_event();
      // One piece may hold events after the one that ended the answer. The test keeps them from
      // reaching a state whose contents have been moved out.
      if (!finished_) finished_ = state_.handle_data(d, out);
    });
    // A splitting error after the end is ignored because the answer is already complete. Before
    // the end it is added behind the chunks decoded from this piece, so nothing read so far is
    // lost.
    if (!finished_ && !st) return end_with(std::move(out), st.error());
    return out;
  }

  // Settles a body that ended without feed having finished the answer. Apart from a last event
  // that ends it, each path adds an error, so a stream cut short is not taken for a complete one.
  std::vector<Result<StreamChunk>> finish() {
    std::vector<Result<StreamChunk>> out;
    // The last event may lack its closing blank line; the service still meant
    // it when it reads whole. Data cut short is where the body broke.
    auto last = decoder_.finish();
    if (!last) return end_with(std::move(out), last.error());
    // The order of the tests matters: handle_data runs only on an event that reads whole. If that
    // event is "[DONE]" the answer completes here. If it is a plain text frame, its chunks stay in
    // out and one of the errors below follows them.
    if (*last && last_event_reads_whole(**last) && state_.handle_data(**last, out)) {
      finished_ = true;
      return out;
    }
    // A service that failed before streaming may answer one JSON error
    // document, with a success status, in place of the events.
    if (auto doc = start_.error_document()) {
      return end_with(std::move(out), stream_error_event(provider_, (*doc)["error"], start_.text()));
    }
    // Tried after the error document, which gives the service's own message, and before the
    // general error below, which says least.
    if (auto error = start_.not_a_stream(provider_, content_type_)) return end_with(std::move(out), std::move(*error));
    return end_with(std::move(out), SdkError::Other("stream ended before termination signal"));
  }

  bool finished() const { return finished_; }
  SdkError transport_error(const HttpError& e) const { return format_streaming_error(e, secs_); }

 private:
  // Puts the error behind the chunks already gathered and sets finished_, which makes it the last
  // item of the stream.
  std::vector<Result<StreamChunk>> end_with(std::vector<Result<StreamChunk>> out, SdkError e) {
    out.push_back(fail(std::move(e)));
    finished_ = true;
    return out;
  }

  http::SseDecoder decoder_;
  StreamBodyStart start_;
  ChatStreamState state_;
  std::string provider_;
  std::string content_type_;
  uint64_t secs_;
  bool finished_ = false;
};

}  // namespace

StreamHandle build_stream(HttpResponse response, ResponseFormat format, uint64_t timeout_secs,
                          std::string_view provider) {
  // Copied out before the response is moved into the source on the next line; a view into its
  // headers could not be relied on after that.
  std::string content_type(content_type_of(response));
  return StreamHandle(std::make_unique<BodyChunkSource<ChatBodyDecoder>>(
      std::move(response), ChatBodyDecoder(std::move(format), timeout_secs, provider, std::move(content_type))));
}

StreamHandle stream_handle_from_response(HttpResponse response, ResponseFormat format, uint64_t timeout_secs,
                                         std::string_view provider) {
  return build_stream(std::move(response), std::move(format), timeout_secs, provider);
}

rt::Task<Result<GenerateResponse>> read_chat_response(HttpResponse response, std::string_view provider,
                                                      ResponseFormat format) {
  // Taken before the body is read, since the request id is needed for the error path as well as
  // for the finished response.
  ResponseMetadata metadata = extract_metadata(response);
  // provider is a view that is used again after this suspension, so its text has to outlive the
  // task. The engine passes a static constant.
  auto text = co_await response.text();
  if (!text) co_return fail(classify_transport_error(text.error(), provider));
  // Shared by the two decoding failures below, a body that is not a usable document and one with
  // the wrong shape, so both read alike to the caller.
  auto undecodable = [provider](const SdkError& e) {
    return SdkError::Other(fmt::format("{} API request failed: error decoding response body: {}", provider, e.message()));
  };
  auto document = answer_document(*text, content_type_of(response));
  if (!document) co_return fail(undecodable(document.error()));
  // A failure the service reports with a success status: its message, as
  // the stream of the same answer gives it.
  if (const json::Value* error = json::find_present(*document, "error")) {
    // Looked for before the answer is read, because an error document usually has no choices and
    // would otherwise be reported as a missing field instead of with the service's message.
    co_return fail(stream_error_event(provider, *error, utf8::trim(*text), metadata.request_id));
  }
  auto decoded = ChatCompletionResponse::read(*document);
  if (!decoded) co_return fail(undecodable(decoded.error()));
  auto out = std::move(*decoded).into_generate_response(format);
  // Returned as it is: the body was decoded, and what failed is turning its text into the
  // requested format.
  if (!out) co_return fail(out.error());
  out->metadata = std::move(metadata);
  co_return std::move(*out);
}

}  // namespace kavro::lm::chat_format
