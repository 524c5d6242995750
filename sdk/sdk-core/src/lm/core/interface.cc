// The LanguageModel vocabulary's out-of-line pieces: enum texts, request
// builders, and reading a StreamHandle item by item or whole.
#include "lm/core/interface.h"

#include <fmt/format.h>

namespace kavro::lm {

std::string_view modality_text(Modality m) {
  switch (m) {
    case Modality::Text: return "text";
    case Modality::Audio: return "audio";
    case Modality::Image: return "image";
  }
  return "text";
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

ToolDefinition ToolDefinition::with_parameters(json::Value schema) && {
  parameters = std::move(schema);
  return std::move(*this);
}

std::string ToolChoice::debug() const {
  switch (kind) {
    case Kind::Auto: return "Auto";
    case Kind::None: return "None";
    case Kind::Required: return "Required";
    case Kind::Tool: break;
  }
  std::string quoted = "\"";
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
  if (finished_ || !source_) co_return std::nullopt;
  auto item = co_await source_->next();
  if (!item || !item->has_value() || (*item)->kind == StreamChunk::Kind::Completed) {
    finished_ = true;
    source_.reset();  // releases the body at once
  }
  co_return item;
}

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
