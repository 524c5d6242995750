// One model call from the Python face: the options and request built from
// converted arguments, the stream records handed to Python, and the generate,
// collect-stream and forward-stream bodies.
#include "lm/model_call.h"

#include <cmath>
#include <fmt/format.h>

#include "util/utf8.h"

namespace kavro::lm {

// Lower-casing runs before the comparison, so "System" and "SYSTEM" both match. The error quotes
// the lowered text: "Tool" is reported as `tool`. Nothing is trimmed here.
std::expected<MessageRole, std::string> parse_role(std::string_view role) {
  const std::string lower = utf8::to_lower(role);
  if (lower == "system") return MessageRole::System;
  if (lower == "user") return MessageRole::User;
  if (lower == "assistant") return MessageRole::Assistant;
  return std::unexpected(fmt::format("Unsupported message role `{}`", lower));
}

// The check is made on the narrowed value, because an input such as 1e39 is finite as a double and
// becomes infinite only as a float. A tiny value such as 1e-50 narrows to 0 and is accepted.
std::optional<float> narrow_f32(double value) {
  const float f = static_cast<float>(value);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// Each result is checked before the next parser runs, so a call with both bad tools and a bad tool
// choice reports only the tools. That makes the order visible to callers. Errors are passed on
// unchanged.
OptionResult<ParsedOptions> parse_options(const CallOptions& options) {
  ParsedOptions out;
  auto built_in = parse_built_in_tools_json(options.built_in_tools);
  if (!built_in) return std::unexpected(std::move(built_in.error()));
  out.built_in_tools = std::move(*built_in);
  auto format = parse_response_format(options.response_format, options.response_schema);
  if (!format) return std::unexpected(std::move(format.error()));
  out.response_format = std::move(*format);
  auto tools = parse_tools_json(options.tools);
  if (!tools) return std::unexpected(std::move(tools.error()));
  out.tools = std::move(*tools);
  auto choice = parse_tool_choice_json(options.tool_choice);
  if (!choice) return std::unexpected(std::move(choice.error()));
  out.tool_choice = std::move(*choice);
  return out;
}

// Consumes the prompt and the parsed options, while `options` is only copied from. With no system
// prompt option, the messages system A, user B, system C give the system prompt A and the message
// list user B, system C.
GenerateRequest build_request(std::string model, std::vector<PromptMessage> prompt, const CallOptions& options,
                              ParsedOptions parsed) {
  GenerateRequest request = GenerateRequest::make(std::move(model));
  // Must be set before the loop: the option then takes precedence, and every system message of the
  // prompt stays in the message list.
  request.system_prompt = options.system_prompt;
  for (PromptMessage& m : prompt) {
    switch (m.role) {
      case MessageRole::System:
        // Presence is tested, not content: an empty string given as the option still counts as a
        // system prompt.
        if (!request.system_prompt) {
          request.system_prompt = std::move(m.content);
        } else {
          // The builder methods work on a moved-from request and hand back the result, so it has
          // to be assigned again or the added message is lost.
          request = std::move(request).message(Message::system(std::move(m.content)));
        }
        break;
      case MessageRole::User:
        // The braces fill role, content, tool calls and tool-call id in that order. Tool calls on
        // a user message are dropped here, as is a tool-call id on an assistant message below.
        request = std::move(request).message({MessageRole::User, std::move(m.content), {}, std::move(m.tool_call_id)});
        break;
      case MessageRole::Assistant:
        request = std::move(request).message({MessageRole::Assistant, std::move(m.content), std::move(m.tool_calls), {}});
        break;
    }
  }
  request.user = options.user;
  // These settings are copied even when unset, replacing whatever make() put there. The parsed
  // options below are applied only when present, so an absent one leaves the request's own value
  // alone.
  request.config.temperature = options.temperature;
  request.config.top_p = options.top_p;
  request.config.max_tokens = options.max_tokens;
  if (parsed.response_format) request.config.response_format = std::move(*parsed.response_format);
  if (parsed.tools) request = std::move(request).with_tools(std::move(*parsed.tools));
  if (parsed.tool_choice) request = std::move(request).with_tool_choice(std::move(*parsed.tool_choice));
  if (options.previous_response_id) request.previous_response_id = options.previous_response_id;
  if (!parsed.built_in_tools.empty()) request.config.built_in_tools = std::move(parsed.built_in_tools);
  return request;
}

ChunkRecord ChunkRecord::content_block_start(std::string model, uint32_t index, bool thinking) {
  ChunkRecord c;
  c.chunk_type = "content_block_start";
  c.model = std::move(model);
  c.block_type = thinking ? "thinking" : "text";
  c.index = index;
  return c;
}

// The most frequent record of a stream, built field by field (through
// content_block_start its type text would take a heap buffer, kept for "delta").
ChunkRecord ChunkRecord::delta(std::string model, std::string text, uint32_t index, bool thinking) {
  ChunkRecord c;
  c.chunk_type = "delta";
  c.text = std::move(text);
  c.model = std::move(model);
  c.block_type = thinking ? "thinking" : "text";
  c.index = index;
  return c;
}

ChunkRecord ChunkRecord::content_block_stop(std::string model, uint32_t index) {
  ChunkRecord c;
  c.chunk_type = "content_block_stop";
  c.model = std::move(model);
  c.index = index;
  return c;
}

// The index and block type stay unset, as this record belongs to no single block. The finished
// flag is what collect_stream looks at to leave the record out of its byte count.
ChunkRecord ChunkRecord::from_response(GenerateResponse response) {
  ChunkRecord c;
  c.chunk_type = "completed";
  c.text = std::move(response.text);
  c.model = std::move(response.model);
  c.completion = ChunkCompletion{std::move(response.finish_reason), std::move(response.usage),
                                 std::move(response.tool_calls), std::move(response.object), std::move(response.raw)};
  c.finished = true;
  return c;
}

// The caller's `model` is copied into start, delta and stop records. The completed record takes
// its model from the response instead, so the two names can differ within one stream.
ChunkRecord chunk_record(StreamChunk chunk, const std::string& model) {
  switch (chunk.kind) {
    case StreamChunk::Kind::ContentBlockStart: return ChunkRecord::content_block_start(model, chunk.index, chunk.thinking);
    case StreamChunk::Kind::Delta:
      return ChunkRecord::delta(model, std::move(chunk.text), chunk.index, chunk.thinking);
    case StreamChunk::Kind::ContentBlockStop: return ChunkRecord::content_block_stop(model, chunk.index);
    case StreamChunk::Kind::Completed:
      // A completed chunk without a response still yields a finished record with default contents,
      // so the consumer sees the completion either way.
      return ChunkRecord::from_response(chunk.response ? std::move(*chunk.response) : GenerateResponse{});
  }
  // Reached only if `kind` holds a value outside the enumerators handled above.
  return ChunkRecord::content_block_stop(model, chunk.index);
}

// build_request leaves the parent context empty, so it is attached here, just before the request
// is handed over.
rt::Task<Result<GenerateResponse>> generate_call(ProviderKind provider, GenerateRequest request,
                                                 std::shared_ptr<const ParentContext> parent) {
  request.parent_context = std::move(parent);
  co_return co_await generate_with(std::move(provider), std::move(request));
}

rt::Task<Result<std::vector<ChunkRecord>>> collect_stream(ProviderKind provider, GenerateRequest request,
                                                          std::shared_ptr<const ParentContext> parent,
                                                          std::string model, std::size_t max_kept) {
  request.parent_context = std::move(parent);
  auto opened = co_await stream_with(std::move(provider), std::move(request));
  if (!opened) co_return fail(std::move(opened.error()));
  StreamHandle stream = std::move(*opened);
  std::vector<ChunkRecord> chunks;
  // A record costs far more than a short delta's text: both are counted.
  // The completed chunk (the answer's text, bounded by the stream itself)
  // is not.
  std::size_t kept = 0;
  for (;;) {
    // The item has two layers: an empty optional is the end of the stream, and a present one holds
    // either a chunk or an error.
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) co_return fail(std::move(item->error()));
    chunks.push_back(chunk_record(std::move(**item), model));
    // Reading goes on after the completed chunk instead of stopping, so an error that follows it
    // still fails the call.
    if (chunks.back().finished) continue;
    // The text was moved into the record, so its size is read from there. A 4-byte delta counts as
    // sizeof(ChunkRecord) + 4.
    kept += sizeof(ChunkRecord) + chunks.back().text.size();
    // A total of exactly `max_kept` passes. The record that crosses the limit is already in the
    // vector, which is discarded with the failure.
    if (kept > max_kept) {
      co_return fail(SdkError::Other(fmt::format(
          "stream() keeps every chunk until the answer ends, and this answer's chunks passed {} bytes: read it "
          "with stream_iter(), which hands each chunk on",
          max_kept)));
    }
  }
  co_return chunks;
}

// The task returns nothing, so failures reach the receiver only as text items in the channel. No
// end marker is sent: the coroutine owns `tx` and releases it when it ends.
rt::Task<void> forward_stream(ProviderKind provider, GenerateRequest request,
                              std::shared_ptr<const ParentContext> parent, std::string model,
                              rt::Sender<StreamItem> tx) {
  request.parent_context = std::move(parent);
  auto opened = co_await stream_with(std::move(provider), std::move(request));
  if (!opened) {
    // A failed opening makes this the only item sent. The result of the send is ignored because
    // the task ends either way.
    co_await tx.send(StreamItem(std::unexpect, opened.error().to_string()));
    co_return;
  }
  StreamHandle stream = std::move(*opened);
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    StreamItem out = *item ? StreamItem(chunk_record(std::move(**item), model))
                           : StreamItem(std::unexpect, item->error().to_string());
    if (!co_await tx.send(std::move(out))) break;  // nobody listens: drop the stream
  }
}

}  // namespace kavro::lm
