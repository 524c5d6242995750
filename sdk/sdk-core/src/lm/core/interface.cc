// The LanguageModel vocabulary's out-of-line pieces: enum texts, request
// builders, and reading a StreamHandle item by item or whole.
#include "lm/core/interface.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavro::lm {

// The switch has no default, so compilers can warn when a new enumerator is left out; the return
// after it only serves a value outside the enum. The other text functions here follow the same
// pattern.
std::string_view modality_text(Modality m) {
  switch (m) {
    case Modality::Text: return "text";
    case Modality::Audio: return "audio";
    case Modality::Image: return "image";
  }
  return "text";
}

std::string_view built_in_tool_text(BuiltInTool t) {
  switch (t) {
    case BuiltInTool::WebSearch: return "web_search";
    case BuiltInTool::CodeInterpreter: return "code_interpreter";
    case BuiltInTool::FileSearch: return "file_search";
    case BuiltInTool::WebFetch: return "web_fetch";
  }
  return "web_search";
}

// HttpProvider runs this before prepare for both generate and stream. It stops at the first option
// it cannot accept, so a request with several reports just one.
Status refuse_uncarried_options(const GenerateRequest& request, const CarriedOptions& carried,
                                std::string_view provider) {
  // Tests whether the option is set, not what it holds: an empty id still counts as asking.
  if (request.previous_response_id && !carried.previous_response_id) {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("previous_response_id is not supported by provider `{}`: only `openai` (the Responses API) "
                    "continues an earlier response; send the conversation as messages instead",
                    provider),
        "previous_response_id"));
  }
  for (BuiltInTool t : request.config.built_in_tools) {
    if (std::find(carried.built_in_tools.begin(), carried.built_in_tools.end(), t) != carried.built_in_tools.end()) {
      continue;
    }
    std::string hosted;
    // Built only on the way to a refusal, so the message can list the alternatives, such as
    // "web_search, file_search", or "none" for an empty list.
    for (BuiltInTool h : carried.built_in_tools) {
      if (!hosted.empty()) hosted += ", ";
      hosted += built_in_tool_text(h);
    }
    return fail(SdkError::InvalidConfiguration(
        fmt::format("built_in_tools `{}` is not supported by provider `{}` (it hosts {})", built_in_tool_text(t),
                    provider, hosted.empty() ? std::string("none") : hosted),
        "built_in_tools"));
  }
  return {};
}

std::string_view reasoning_effort_text(ReasoningEffort e) {
  switch (e) {
    case ReasoningEffort::Minimal: return "minimal";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High: return "high";
  }
  return "medium";
}

std::string_view role_text(MessageRole r) {
  switch (r) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
  }
  return "user";
}

// Callable only on an rvalue, like the GenerateRequest builders below: the object is moved through
// the chain, so a named one needs std::move and is left moved-from.
ToolDefinition ToolDefinition::with_parameters(json::Value schema) && {
  parameters = std::move(schema);
  return std::move(*this);
}

std::string ToolChoice::debug() const {
  switch (kind) {
    case Kind::Auto: return "Auto";
    case Kind::None: return "None";
    case Kind::Required: return "Required";
    // Tool is the one kind that carries a name, so it alone goes on to the quoting below.
    case Kind::Tool: break;
  }
  std::string quoted = "\"";
  // Works byte by byte, so multi-byte UTF-8 passes through intact. The name a"b comes out as Tool
  // { name: "a\"b" }.
  for (char c : name) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return fmt::format("Tool {{ name: {} }}", quoted);
}

GenerateRequest GenerateRequest::make(std::string model) {
  GenerateRequest r;
  r.model = std::move(model);
  return r;
}
// Appends, so the order of calls is the order of the conversation; with_tools instead replaces the
// whole list.
GenerateRequest GenerateRequest::message(Message m) && {
  messages.push_back(std::move(m));
  return std::move(*this);
}
GenerateRequest GenerateRequest::with_tools(std::vector<ToolDefinition> t) && {
  tools = std::move(t);
  return std::move(*this);
}
GenerateRequest GenerateRequest::with_tool_choice(ToolChoice c) && {
  tool_choice = std::move(c);
  return std::move(*this);
}

rt::Task<std::optional<Result<StreamChunk>>> StreamHandle::next() {
  // Once the last item is out, further calls end here without touching the source. A
  // default-constructed handle counts as an ended stream.
  if (finished_ || !source_) co_return std::nullopt;
  auto item = co_await source_->next();
  // Three things end the stream: the source running dry, an error, or the Completed chunk. The
  // item is a local value, so it outlives the source released here.
  if (!item || !item->has_value() || (*item)->kind == StreamChunk::Kind::Completed) {
    finished_ = true;
    source_.reset();  // releases the body at once
  }
  // Only error items are masked; chunks pass unchanged, as does everything when redact_errors was
  // never called.
  if (item && !item->has_value() && secrets_) {
    *item = fail(std::move(item->error()).map_texts([&](std::string t) { return secrets_->apply(std::move(t)); }));
  }
  co_return item;
}

// An error does not throw or discard earlier chunks; it is kept as the last element. Two deltas
// and a Completed give three elements and take four calls to next(), the fourth returning nullopt.
rt::Task<std::vector<Result<StreamChunk>>> StreamHandle::collect() {
  std::vector<Result<StreamChunk>> out;
  for (;;) {
    auto item = co_await next();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

}  // namespace kavro::lm
