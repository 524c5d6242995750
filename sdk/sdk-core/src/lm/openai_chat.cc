#include "lm/openai_chat.h"

#include <fmt/format.h>

#include "lm/openai_common.h"
#include "lm/telemetry.h"

namespace kavro::lm::openai_chat {

namespace {

constexpr std::string_view kProvider = "openai_chat";

int64_t elapsed_ms(rt::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
}

}  // namespace

OpenAiChatConfig OpenAiChatConfig::make(std::string api_key) {
  OpenAiChatConfig c;
  c.api_key = std::move(api_key);
  c.retry = RetryConfig::from_env();
  return c;
}

OpenAiChatConfig OpenAiChatConfig::with_header(std::string name, std::string value) && {
  extra_headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

OpenAiChatConfig OpenAiChatConfig::with_model_prefix(std::optional<std::string> prefix) && {
  model_prefix = std::move(prefix);
  return std::move(*this);
}

Result<OpenAiChatProvider> OpenAiChatProvider::make(OpenAiChatConfig config) {
  auto client = build_http_client(config.timeout);
  if (!client) return fail(client.error());
  OpenAiChatProvider p;
  p.config_ = std::move(config);
  p.client_ = std::move(*client);
  return p;
}

Result<std::string> OpenAiChatProvider::normalize_model(std::string_view model) const {
  std::string trimmed = openai_common::trim_unicode(model);
  if (trimmed.empty()) {
    return fail(SdkError::InvalidConfiguration("model id must not be empty for OpenAI Chat requests", "model"));
  }
  if (!config_.model_prefix) return trimmed;
  const std::string& prefix = *config_.model_prefix;
  auto slash = trimmed.find('/');
  if (slash == std::string::npos) {
    return fail(SdkError::InvalidConfiguration(fmt::format("model should be prefixed with `{}/`", prefix), "model"));
  }
  std::string head = trimmed.substr(0, slash);
  if (head != prefix) {
    return fail(SdkError::InvalidConfiguration(fmt::format("expected model prefix `{}/`, got `{}`", prefix, head),
                                               "model"));
  }
  std::string rest = openai_common::trim_unicode(std::string_view(trimmed).substr(slash + 1));
  if (rest.empty()) {
    return fail(SdkError::InvalidConfiguration(fmt::format("model id must follow `{}/` prefix", prefix), "model"));
  }
  return rest;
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
  auto span = create_gen_ai_span(kProvider, request.model, request.parent_context.get());
  const bool capture = record_request_attributes(*span, request, false);
  const auto start = rt::Clock::now();

  auto run = [&]() -> rt::Task<Result<GenerateResponse>> {
    if (!request.system_prompt && request.messages.empty()) {
      co_return fail(SdkError::InvalidConfiguration(
          "at least a system prompt or one message is required for OpenAI Chat requests"));
    }
    auto model = normalize_model(request.model);
    if (!model) co_return fail(model.error());
    const std::string body =
        openai_common::ChatCompletionPayload::from_request(request, std::move(*model), false).to_string();
    HttpRequest prototype = this->request();
    prototype.body = body;
    const RequestBuilder build = [prototype] { return prototype; };
    const std::optional<std::chrono::milliseconds> per_request = request.config.timeout;
    auto response = co_await send_with_retry(client_, kProvider, config_.retry, build, per_request, hooks_.get());
    if (!response) co_return fail(response.error());
    ResponseMetadata metadata = extract_metadata(*response);
    auto text = co_await response->text();
    if (!text) co_return fail(classify_transport_error(text.error(), kProvider));
    auto decoded = openai_common::ChatCompletionResponse::parse(*text);
    if (!decoded) {
      co_return fail(SdkError::Other(fmt::format("{} API request failed: error decoding response body: {}", kProvider,
                                                 decoded.error().message())));
    }
    auto out = std::move(*decoded).into_generate_response(request.config.response_format);
    if (!out) co_return fail(out.error());
    out->metadata = std::move(metadata);
    co_return std::move(*out);
  };
  auto result = co_await run();
  if (!result) {
    finish_span_error(*span, result.error(), elapsed_ms(start));
  } else {
    finish_generate_span(*span, *result, capture, "openai", elapsed_ms(start));
  }
  co_return result;
}

rt::Task<Result<StreamHandle>> OpenAiChatProvider::stream(GenerateRequest request) {
  auto span = create_gen_ai_span(kProvider, request.model, request.parent_context.get());
  record_request_attributes(*span, request, true);
  const auto start = rt::Clock::now();

  auto run = [&]() -> rt::Task<Result<StreamHandle>> {
    if (!request.system_prompt && request.messages.empty()) {
      co_return fail(SdkError::InvalidConfiguration(
          "at least a system prompt or one message is required for OpenAI Chat requests"));
    }
    auto model = normalize_model(request.model);
    if (!model) co_return fail(model.error());
    const std::string body =
        openai_common::ChatCompletionPayload::from_request(request, std::move(*model), true).to_string();
    HttpRequest prototype = this->request();
    prototype.headers.emplace_back("Accept", "text/event-stream");
    prototype.body = body;
    const RequestBuilder build = [prototype] { return prototype; };
    const std::optional<std::chrono::milliseconds> per_request = request.config.timeout;
    auto response = co_await send_with_retry(client_, kProvider, config_.retry, build, per_request, hooks_.get());
    if (!response) co_return fail(response.error());
    const uint64_t secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(config_.timeout).count());
    co_return openai_common::stream_handle_from_response(std::move(*response), request.config.response_format, secs);
  };
  auto result = co_await run();
  if (!result) {
    finish_span_error(*span, result.error(), elapsed_ms(start));
  } else {
    finish_span_ok(*span, elapsed_ms(start));
  }
  co_return result;
}

}  // namespace kavro::lm::openai_chat
