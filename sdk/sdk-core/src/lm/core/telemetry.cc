// The GenAI span of a model call: the process-wide span factory seam (and the
// recording factory tests use), the request and answer attributes, content
// capture and its truncation.
#include "lm/core/telemetry.h"

#include <atomic>

#include <fmt/format.h>

#include "lm/core/otel_spans.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm {

namespace {

// Guards the g_factory pointer, not the factory behind it: readers copy the pointer out under this
// lock and call the factory after releasing it.
std::mutex g_factory_mutex;
// Never destroyed: model calls on runtime threads read it until the process is
// gone, exit-time destructors included.
std::shared_ptr<SpanFactory>& g_factory = *new std::shared_ptr<SpanFactory>();

// Stands in when there is no factory or the factory returns null, so callers of create_gen_ai_span
// can use the result without a null check.
class NoopSpan final : public GenAiSpan {
 public:
  void set_attribute(std::string_view, AttributeValue) override {}
  void set_status_ok() override {}
  void set_status_error(std::string) override {}
  void end() override {}
};

// Gathers a span's data privately and hands a copy to its factory once, at the first end(). The
// weak owner keeps an open span from prolonging the factory's life; a span that ends after the
// factory is gone is dropped.
class RecordingSpan final : public GenAiSpan {
 public:
  RecordingSpan(std::weak_ptr<RecordingSpanFactory> owner, RecordedSpan data)
      : owner_(std::move(owner)), data_(std::move(data)) {}
  // A span let go without an explicit end is still recorded, with whatever status it had by then.
  ~RecordingSpan() override { end(); }
  void set_attribute(std::string_view key, AttributeValue value) override {
    if (ended_) return;
    // Setting the same key twice appends a second entry and leaves the first in place.
    data_.attributes.emplace_back(std::string(key), std::move(value));
  }
  void set_status_ok() override {
    if (!ended_) data_.status = RecordedSpan::Status::Ok;
  }
  void set_status_error(std::string description) override {
    if (ended_) return;
    data_.status = RecordedSpan::Status::Error;
    data_.status_description = std::move(description);
  }
  void end() override {
    if (ended_) return;
    // Set before recording, so the end() made by the destructor finds nothing left to do.
    ended_ = true;
    data_.end_count = 1;
    if (auto o = owner_.lock()) o->record(data_);
  }

 private:
  std::weak_ptr<RecordingSpanFactory> owner_;
  RecordedSpan data_;
  bool ended_ = false;
};

std::string tool_schema_text(const json::Value& schema) { return json::write(schema); }

}  // namespace

// Passing null uninstalls the factory, after which create_gen_ai_span turns to the pipeline again.
void set_span_factory(std::shared_ptr<SpanFactory> factory) {
  std::lock_guard lk(g_factory_mutex);
  g_factory = std::move(factory);
}

// Returns a copy of the pointer, so the caller's factory stays alive even if another thread
// replaces it meanwhile.
std::shared_ptr<SpanFactory> span_factory() {
  std::lock_guard lk(g_factory_mutex);
  return g_factory;
}

// The test and the store share one lock, so threads racing to install a factory agree on a single
// winner.
std::shared_ptr<SpanFactory> set_span_factory_if_unset(std::shared_ptr<SpanFactory> factory) {
  std::lock_guard lk(g_factory_mutex);
  if (!g_factory) g_factory = std::move(factory);
  return g_factory;
}

// Searches in the order set, so a repeated key yields its first value. The pointer leads into
// attributes and is valid only until that vector changes or the span is destroyed.
const AttributeValue* RecordedSpan::find(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::unique_ptr<GenAiSpan> RecordingSpanFactory::start_client_span(std::string name, const ParentContext* parent) {
  RecordedSpan s;
  s.name = std::move(name);
  s.has_parent = parent != nullptr;
  // weak_from_this is empty unless a shared_ptr owns this factory; without one, finished spans
  // would have nowhere to go.
  return std::make_unique<RecordingSpan>(weak_from_this(), std::move(s));
}

// Returns a snapshot taken under the lock. Spans still open are absent, since they arrive only
// when they end.
std::vector<RecordedSpan> RecordingSpanFactory::spans() {
  std::lock_guard lk(m_);
  return spans_;
}
void RecordingSpanFactory::record(RecordedSpan span) {
  std::lock_guard lk(m_);
  spans_.push_back(std::move(span));
}
void RecordingSpanFactory::clear() {
  std::lock_guard lk(m_);
  spans_.clear();
}

std::unique_ptr<GenAiSpan> create_gen_ai_span(std::string_view provider, std::string_view model,
                                             const ParentContext* parent) {
  auto factory = span_factory();
  // With nothing installed the pipeline is asked at call time, because it may be set up after the
  // first model calls. A null answer makes this one span a no-op and the next call asks again.
  if (!factory) factory = install_pipeline_span_factory();
  if (!factory) return std::make_unique<NoopSpan>();
  auto span = factory->start_client_span(fmt::format("chat {}", model), parent);
  if (!span) return std::make_unique<NoopSpan>();
  span->set_attribute("gen_ai.operation.name", std::string("chat"));
  span->set_attribute("gen_ai.provider.name", std::string(provider));
  span->set_attribute("gen_ai.request.model", std::string(model));
  // An absent id leaves its attribute out altogether.
  SpanIdentity id = factory->identity();
  if (id.project_id) span->set_attribute("kavro.project.id", *id.project_id);
  if (id.workspace_id) span->set_attribute("kavro.workspace.id", *id.workspace_id);
  if (id.deployment_id) span->set_attribute("kavro.deployment.id", *id.deployment_id);
  return span;
}

// Capture is on by default. Only "0" and "false", in any letter case, turn it off; a value such as
// "no" leaves it on.
bool should_capture_content() {
  auto v = env::get("KAVRO_LLM_CAPTURE_CONTENT");
  if (!v) return true;
  if (*v == "0") return false;
  return utf8::to_lower(*v) != "false";
}

// The limit applies to the kept text, not to the result, which grows by the marker. With a limit
// of 10000, 10005 bytes of ASCII become the first 10000 followed by "... [truncated 5 bytes]".
std::string truncate_content(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string_view kept = utf8::truncate(text, max_bytes);
  // Counted from what was really kept, so the number holds even when the cut falls short of
  // max_bytes to spare a character.
  return fmt::format("{}... [truncated {} bytes]", kept, text.size() - kept.size());
}

json::Value serialize_system_instructions(std::string_view system_prompt) {
  json::Value part = json::Value::object();
  part["content"] = truncate_content(system_prompt, 10000);
  part["type"] = "text";
  return json::Value::array({part});
}

// Each message becomes one text part under its role. The limit is per message, so the attribute as
// a whole still grows with the length of the conversation.
json::Value serialize_input_messages(const std::vector<Message>& messages) {
  json::Value out = json::Value::array();
  for (const auto& m : messages) {
    json::Value part = json::Value::object();
    part["content"] = truncate_content(m.content, 10000);
    part["type"] = "text";
    json::Value msg = json::Value::object();
    msg["parts"] = json::Value::array({part});
    msg["role"] = std::string(role_text(m.role));
    out.push_back(std::move(msg));
  }
  return out;
}

void set_tool_request_attributes(GenAiSpan& span, const GenerateRequest& request, bool capture) {
  if (!request.tools.empty()) {
    // The tool count, like the tool choice below, is recorded even with capture off; names,
    // descriptions and schemas need capture.
    span.set_attribute("gen_ai.request.tools_count", static_cast<int64_t>(request.tools.size()));
    if (capture) {
      json::Value tools = json::Value::array();
      for (const auto& t : request.tools) {
        json::Value o = json::Value::object();
        if (t.description) o["description"] = truncate_content(*t.description, 500);
        o["name"] = t.name;
        if (t.parameters) {
          std::string text = tool_schema_text(*t.parameters);
          // A schema of up to 2000 bytes stays nested JSON. A longer one becomes a plain string,
          // because JSON cut in the middle no longer parses.
          if (text.size() <= 2000) {
            o["parameters"] = *t.parameters;
          } else {
            o["parameters"] = fmt::format("{}... [truncated]", utf8::truncate(text, 2000));
          }
        }
        tools.push_back(std::move(o));
      }
      span.set_attribute("gen_ai.request.tools", json::write(tools));
    }
  }
  if (request.tool_choice) span.set_attribute("gen_ai.request.tool_choice", request.tool_choice->debug());
}

// Sets the Ok status but leaves the span open, so finish_generate_span can still add the cost.
void set_response_attributes(GenAiSpan& span, const GenerateResponse& response, bool capture) {
  span.set_attribute("gen_ai.response.model", response.model);
  if (response.usage) {
    const Usage& u = *response.usage;
    if (u.input_tokens) span.set_attribute("gen_ai.usage.input_tokens", static_cast<int64_t>(*u.input_tokens));
    if (u.output_tokens) span.set_attribute("gen_ai.usage.output_tokens", static_cast<int64_t>(*u.output_tokens));
    if (u.cached_tokens) {
      span.set_attribute("gen_ai.usage.cache_read_input_tokens", static_cast<int64_t>(*u.cached_tokens));
    }
    if (u.cache_creation_tokens) {
      span.set_attribute("gen_ai.usage.cache_creation_input_tokens", static_cast<int64_t>(*u.cache_creation_tokens));
    }
  }
  if (response.finish_reason) {
    // The attribute is text spelled as a one-element list: a reason of stop gives ["stop"].
    span.set_attribute("gen_ai.response.finish_reasons", fmt::format("[\"{}\"]", *response.finish_reason));
  }
  if (capture) {
    json::Value parts = json::Value::array();
    if (!response.text.empty()) {
      json::Value p = json::Value::object();
      p["content"] = response.text;
      p["type"] = "text";
      parts.push_back(std::move(p));
    }
    if (response.tool_calls) {
      for (const auto& c : *response.tool_calls) {
        json::Value p = json::Value::object();
        p["arguments"] = c.arguments;
        p["id"] = c.id;
        p["name"] = c.name;
        p["type"] = "tool_call";
        parts.push_back(std::move(p));
      }
    }
    // An answer with neither text nor tool calls gets one empty text part, so parts is never an
    // empty array.
    if (parts.empty()) {
      json::Value p = json::Value::object();
      p["content"] = "";
      p["type"] = "text";
      parts.push_back(std::move(p));
    }
    json::Value msg = json::Value::object();
    msg["parts"] = std::move(parts);
    msg["role"] = "assistant";
    span.set_attribute("gen_ai.output.messages", json::write(json::Value::array({msg})));
  }
  span.set_status_ok();
}

bool record_request_attributes(GenAiSpan& span, const GenerateRequest& request, bool streaming) {
  const auto& c = request.config;
  if (c.temperature) span.set_attribute("gen_ai.request.temperature", static_cast<double>(*c.temperature));
  if (c.top_p) span.set_attribute("gen_ai.request.top_p", static_cast<double>(*c.top_p));
  if (c.max_tokens) span.set_attribute("gen_ai.request.max_tokens", static_cast<int64_t>(*c.max_tokens));
  if (streaming) span.set_attribute("llm.streaming", true);
  // Read once and returned, so the answer is treated like the request even if the environment
  // changes during the call.
  const bool capture = should_capture_content();
  set_tool_request_attributes(span, request, capture);
  if (capture) {
    if (request.system_prompt) {
      span.set_attribute("gen_ai.system_instructions", json::write(serialize_system_instructions(*request.system_prompt)));
    }
    span.set_attribute("gen_ai.input.messages", json::write(serialize_input_messages(request.messages)));
  }
  return capture;
}

void finish_generate_span(GenAiSpan& span, const GenerateResponse& response, bool capture,
                          std::string_view cost_provider, int64_t duration_ms) {
  span.set_attribute("gen_ai.request.duration_ms", duration_ms);
  set_response_attributes(span, response, capture);
  // A price needs both counts; with one missing the cost is left out instead of being understated.
  // The lookup uses the model named in the response, which may differ from the one requested.
  if (response.usage && response.usage->input_tokens && response.usage->output_tokens) {
    if (auto cost = calculate_cost(cost_provider, response.model, *response.usage->input_tokens,
                                   *response.usage->output_tokens, response.usage->cached_tokens)) {
      span.set_attribute("gen_ai.usage.cost", *cost);
      span.set_attribute("gen_ai.usage.cost.currency", std::string("USD"));
    }
  }
  // Has to come last, since a span ignores whatever is set after its end.
  span.end();
}

void finish_span_error(GenAiSpan& span, const SdkError& error, int64_t duration_ms) {
  span.set_attribute("gen_ai.request.duration_ms", duration_ms);
  span.set_status_error(error.to_string());
  span.end();
}

// Takes no response, so a span closed here carries no usage, cost or output attributes from this
// step.
void finish_span_ok(GenAiSpan& span, int64_t duration_ms) {
  span.set_attribute("gen_ai.request.duration_ms", duration_ms);
  span.set_status_ok();
  span.end();
}

}  // namespace kavro::lm
