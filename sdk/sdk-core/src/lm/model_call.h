// One model call as a caller outside C++ makes it: the prompt as plain
// message records, the keyword options, the request they build, and the two
// stream bodies (collect everything, or forward chunk by chunk through a
// bounded channel). The records are plain data, so they can be built and
// consumed on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/core/body_chunk_source.h"
#include "lm/core/interface.h"
#include "lm/options.h"
#include "lm/resolution.h"
#include "runtime/runtime.h"

namespace kavro::lm {

// One prompt message before role normalisation.
struct PromptMessage {
  MessageRole role = MessageRole::User;
  std::string content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
};

// Unicode lower-casing, then "system", "user" or "assistant"; otherwise
// "Unsupported message role `{lower-cased role}`".
std::expected<MessageRole, std::string> parse_role(std::string_view role);

// A double narrowed to the nearest 32-bit float. A result that is not finite
// (NaN, or a magnitude beyond the float range) is refused: the request bodies
// could carry it only as JSON null, never as the number the caller meant.
std::optional<float> narrow_f32(double value);

// The keyword options of a call, as read from the caller.
struct CallOptions {
  std::optional<std::string> system_prompt;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> max_tokens;
  std::optional<std::string> response_format;
  std::optional<std::string> response_schema;
  std::optional<std::string> tools;
  std::optional<std::string> tool_choice;
  std::optional<std::string> previous_response_id;
  std::optional<std::string> built_in_tools;
  std::optional<std::string> user;
};

struct ParsedOptions {
  std::vector<BuiltInTool> built_in_tools;
  std::optional<ResponseFormat> response_format;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<ToolChoice> tool_choice;
};

// The four option parsers in their fixed order: built-in tools, response
// format with schema, tools, tool choice. The first failure wins.
OptionResult<ParsedOptions> parse_options(const CallOptions& options);

// The request for the resolved model id: the prompt normalised (the first
// system message becomes the system prompt unless one was given; users keep
// their tool-call id, assistants their tool calls), the sampling settings,
// the user, then the parsed options. parent_context is left empty.
GenerateRequest build_request(std::string model, std::vector<PromptMessage> prompt, const CallOptions& options,
                              ParsedOptions parsed);

// What only the completed chunk of a stream carries.
struct ChunkCompletion {
  std::optional<std::string> finish_reason;
  std::optional<Usage> usage;
  std::optional<std::vector<ToolCall>> tool_calls;  // the calls the model asked for
  std::optional<json::Value> object;
  std::optional<json::Value> raw;
};

// The data of one chunk as a caller sees it. Deltas are most of a stream:
// what only the completed chunk carries lives on the heap, so the record
// every delta makes (and moves into its Python object) stays small.
struct ChunkRecord {
  std::string chunk_type;  // "content_block_start", "delta", "content_block_stop", "completed"
  std::string text;
  std::string model;
  std::optional<std::string> block_type;  // "text" or "thinking" (start, delta)
  std::optional<uint32_t> index;
  HeapOptional<ChunkCompletion> completion;  // completed only
  bool finished = false;

  static ChunkRecord content_block_start(std::string model, uint32_t index, bool thinking);
  static ChunkRecord delta(std::string model, std::string text, uint32_t index, bool thinking);
  static ChunkRecord content_block_stop(std::string model, uint32_t index);
  // Takes over text, model, finish reason, usage, tool calls, object and raw.
  static ChunkRecord from_response(GenerateResponse response);
};

ChunkRecord chunk_record(StreamChunk chunk, const std::string& model);

// The `stream` body: reads the whole stream; the first error item discards
// the chunks before it. The chunks it keeps until the end (each counted with
// its record) are bounded by `max_kept`, as a stream's own text is: past it
// the call fails, pointing to the iterated form.
rt::Task<Result<std::vector<ChunkRecord>>> collect_stream(ProviderKind provider, GenerateRequest request,
                                                          std::shared_ptr<const ParentContext> parent,
                                                          std::string model, std::size_t max_kept = kMaxKeptBytes);

// The `generate` body.
rt::Task<Result<GenerateResponse>> generate_call(ProviderKind provider, GenerateRequest request,
                                                 std::shared_ptr<const ParentContext> parent);

// An item of the forwarding channel: a chunk, or an error's display text.
using StreamItem = std::expected<ChunkRecord, std::string>;
inline constexpr std::size_t kStreamChannelCapacity = 32;

// The forwarding task of an iterated stream: opens the stream and sends every
// item, waiting while the channel is full (the HTTP transfer then pauses, as
// nothing reads its body). An error item is forwarded and reading goes on to
// the end of the stream. It stops when a send finds no receiver; aborting it
// drops the stream, which abandons the transfer.
rt::Task<void> forward_stream(ProviderKind provider, GenerateRequest request,
                              std::shared_ptr<const ParentContext> parent, std::string model,
                              rt::Sender<StreamItem> tx);

}  // namespace kavro::lm
