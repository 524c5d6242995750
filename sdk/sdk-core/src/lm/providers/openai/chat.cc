// The Chat Completions engine on the HTTP provider skeleton: its configuration
// builders, headers, and the prepare/read/stream steps over the shared Chat
// Completions wire format (chat_format.h).
#include "lm/providers/openai/chat.h"

#include <fmt/format.h>

#include "http/url.h"
#include "lm/providers/openai/chat_format.h"
#include "lm/core/telemetry.h"

namespace kavro::lm::openai_chat {

namespace {

// Builds the HTTP request for a Chat Completions call and hands the answer to chat_format for
// decoding. prepare checks the input and resolves the model name before it builds a request, so a
// bad call fails with nothing sent. The PreparedCall carries the request and the resolved model,
// and read_response or open_stream then takes the HTTP response. The steps are const and work from
// the stored configuration.
constexpr std::string_view kApi = "OpenAI Chat";

}  // namespace

OpenAiChatConfig OpenAiChatConfig::make(std::string api_key) {
  OpenAiChatConfig c;
  c.api_key = std::move(api_key);
  c.retry = RetryConfig::from_env();
  return c;
}

// Callable on an rvalue only, so that builder calls chain on a temporary; a named config has to be
// passed through std::move first. Calling it twice with one name adds two entries, since nothing
// is replaced.
OpenAiChatConfig OpenAiChatConfig::with_header(std::string name, std::string value) && {
  extra_headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

OpenAiChatConfig OpenAiChatConfig::with_model_prefix(std::optional<std::string> prefix) && {
  model_prefix = std::move(prefix);
  return std::move(*this);
}

Result<std::string> OpenAiChatProvider::normalize_model(std::string_view model) const {
  return normalize_prefixed_model(model, config_.model_prefix, kApi);
}

HttpRequest OpenAiChatProvider::request() const { return config_.request(config_.auth_scheme); }

Result<PreparedCall> OpenAiChatProvider::prepare(const GenerateRequest& request, bool streaming) const {
  if (auto st = check_has_input(request, kApi); !st) return fail(st.error());
  auto model = normalize_model(request.model);
  if (!model) return fail(model.error());
  PreparedCall call{this->request(), std::move(*model)};
  if (streaming) call.http.headers.emplace_back("Accept", "text/event-stream");
  // The body takes the resolved model, not request.model. With streaming false the last argument
  // is false whatever stream_usage says.
  call.http.body = chat_format::ChatCompletionPayload::from_request(request, call.model, streaming, streaming && config_.stream_usage)
          .to_string();
  return call;
}

rt::Task<Result<GenerateResponse>> OpenAiChatProvider::read_response(HttpResponse response, const PreparedCall&,
                                                                     const GenerateRequest& request) const {
  return chat_format::read_chat_response(std::move(response), kProvider, request.config.response_format);
}

StreamHandle OpenAiChatProvider::open_stream(HttpResponse response, PreparedCall&,
                                             const GenerateRequest& request) const {
  return chat_format::stream_handle_from_response(std::move(response), request.config.response_format,
                                                  whole_seconds(config_.timeout), kProvider);
}

}  // namespace kavro::lm::openai_chat
