/*
 * Sends a GenerateRequest as one HTTP POST and turns the answer into a GenerateResponse or a
 * StreamHandle, taking the wire format and the call steps from openai_common. Both calls follow
 * one path: check the input, normalize the model id, serialize the body, complete the prototype
 * from request(), send it with retries, then hand over the answer. The first step to fail ends the
 * call with its own error. All of this sits in a lambda that the tracing wrapper runs, so even a
 * request rejected before sending is recorded in the span.
 */
#include "lm/openai_chat.h"

#include <fmt/format.h>

#include "lm/openai_common.h"
#include "lm/telemetry.h"

namespace kavro::lm::openai_chat {

namespace {

constexpr std::string_view kProvider = "openai_chat";
constexpr std::string_view kApi = "OpenAI Chat";

}  // namespace

OpenAiChatConfig OpenAiChatConfig::make(std::string api_key) {
  OpenAiChatConfig c;
  c.api_key = std::move(api_key);
  c.retry = RetryConfig::from_env();
  return c;
}

// Callable on an rvalue only, because the returned config is moved out of this one. Headers are
// appended without a search for the name, so adding a name twice keeps both entries.
OpenAiChatConfig OpenAiChatConfig::with_header(std::string name, std::string value) && {
  extra_headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// With the prefix "openai_chat", the id "openai_chat/m1" is sent as "m1"; nullopt drops the demand
// for a prefix.
OpenAiChatConfig OpenAiChatConfig::with_model_prefix(std::optional<std::string> prefix) && {
  model_prefix = std::move(prefix);
  return std::move(*this);
}

Result<OpenAiChatProvider> OpenAiChatProvider::make(OpenAiChatConfig config) {
  // The timeout must be read here, before config is moved into the provider below.
  auto client = build_http_client(config.timeout);
  if (!client) return fail(client.error());
  OpenAiChatProvider p;
  p.config_ = std::move(config);
  p.client_ = std::move(*client);
  return p;
}

Result<std::string> OpenAiChatProvider::normalize_model(std::string_view model) const {
  return openai_common::normalize_prefixed_model(model, config_.model_prefix, kApi);
}

HttpRequest OpenAiChatProvider::request() const {
  HttpRequest r;
  r.method = "POST";
  r.url = openai_common::join_url(config_.base_url, config_.path);
  r.headers.emplace_back("Authorization", fmt::format("{} {}", config_.auth_scheme, config_.api_key));
  r.headers.emplace_back("Content-Type", "application/json");
  if (config_.organization) r.headers.emplace_back("OpenAI-Organization", *config_.organization);
  if (config_.project) r.headers.emplace_back("OpenAI-Project", *config_.project);
  for (const auto& h : config_.extra_headers) r.headers.push_back(h);
  return r;
}

rt::Task<Result<GenerateResponse>> OpenAiChatProvider::generate(GenerateRequest request) {
  // The lambda captures request and this by reference. That holds because request lives in this
  // coroutine's frame, which stays suspended at the co_await below until run has finished.
  auto run = [&]() -> rt::Task<Result<GenerateResponse>> {
    if (auto st = openai_common::check_has_input(request, kApi); !st) co_return fail(st.error());
    auto model = normalize_model(request.model);
    if (!model) co_return fail(model.error());
    const std::string body =
        openai_common::ChatCompletionPayload::from_request(request, std::move(*model), false).to_string();
    HttpRequest prototype = this->request();
    prototype.body = body;
    auto response = co_await openai_common::send_prepared(client_, kProvider, config_.retry, std::move(prototype),
                                                          request.config.timeout, hooks_.get());
    if (!response) co_return fail(response.error());
    co_return co_await openai_common::read_chat_response(std::move(*response), kProvider,
                                                         request.config.response_format);
  };
  co_return co_await openai_common::traced_generate(kProvider, "openai", request, run);
}

rt::Task<Result<StreamHandle>> OpenAiChatProvider::stream(GenerateRequest request) {
  auto run = [&]() -> rt::Task<Result<StreamHandle>> {
    if (auto st = openai_common::check_has_input(request, kApi); !st) co_return fail(st.error());
    auto model = normalize_model(request.model);
    if (!model) co_return fail(model.error());
    const std::string body =
        openai_common::ChatCompletionPayload::from_request(request, std::move(*model), true).to_string();
    HttpRequest prototype = this->request();
    prototype.headers.emplace_back("Accept", "text/event-stream");
    prototype.body = body;
    auto response = co_await openai_common::send_prepared(client_, kProvider, config_.retry, std::move(prototype),
                                                          request.config.timeout, hooks_.get());
    if (!response) co_return fail(response.error());
    // Unlike generate(), nothing is awaited here: the handle takes over the response with its
    // body. The default timeout of 600000 ms is passed on as 600 seconds.
    co_return openai_common::stream_handle_from_response(std::move(*response), request.config.response_format,
                                                         openai_common::whole_seconds(config_.timeout));
  };
  co_return co_await openai_common::traced_stream(kProvider, request, run);
}

}  // namespace kavro::lm::openai_chat
