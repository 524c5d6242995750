/*
 * Sends chat completion requests to an Azure OpenAI deployment and reads the answer, whole or as a
 * stream. Settings come from the caller or the environment, and make() joins them with an HTTP
 * client built for the configured timeout. Both request paths check the input, take the deployment
 * from the model id, build the JSON body and send it through openai_common; they differ in the
 * streaming flag and in how the response is read. A bad request or model id comes back as an error
 * before anything is sent.
 */
#include "lm/azure.h"

#include <fmt/format.h>

#include "lm/openai_common.h"
#include "util/env.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace kavro::lm::azure {

namespace {
// Both the prefix normalize_model() demands and the provider name given to the shared send and
// read code, so a change here also changes which model ids are accepted.
constexpr std::string_view kProvider = "azure";

Status check_request(const GenerateRequest& r) { return openai_common::check_has_input(r, "Azure OpenAI"); }
}  // namespace

// The key and endpoint are required, the key being tested first, so it is the one named when both
// are unset. The other settings are optional.
Result<AzureOpenAiConfig> AzureOpenAiConfig::from_env() {
  AzureOpenAiConfig c;
  auto key = env::get("AZURE_OPENAI_API_KEY");
  if (!key) return fail(SdkError::InvalidConfiguration("AZURE_OPENAI_API_KEY must be set", "AZURE_OPENAI_API_KEY"));
  c.api_key = std::move(*key);
  auto endpoint = env::get("AZURE_OPENAI_ENDPOINT");
  if (!endpoint) {
    return fail(SdkError::InvalidConfiguration("AZURE_OPENAI_ENDPOINT must be set", "AZURE_OPENAI_ENDPOINT"));
  }
  c.endpoint = std::move(*endpoint);
  c.retry = RetryConfig::from_env();
  // A version of white space only counts as unset and leaves the default in place.
  if (auto v = env::get("AZURE_OPENAI_API_VERSION"); v && !utf8::trim(*v).empty()) c.api_version = std::move(*v);
  if (auto v = env::get("AZURE_OPENAI_TIMEOUT_SECS")) {
    if (auto secs = env::parse_u64(*v)) {
      // The cap keeps the conversion to milliseconds from overflowing: at most INT64_MAX / 2000
      // seconds times 1000 is about half the int64_t range. A setting of 30 gives 30000 ms; text
      // that does not parse leaves the default.
      c.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*secs, INT64_MAX / 2000) * 1000));
    }
  }
  return c;
}

// The client is built first because it needs config.timeout, which must be read before `config` is
// moved into the provider.
Result<AzureOpenAiProvider> AzureOpenAiProvider::make(AzureOpenAiConfig config) {
  auto client = build_http_client(config.timeout);
  if (!client) return fail(client.error());
  AzureOpenAiProvider p;
  p.config_ = std::move(config);
  p.client_ = std::move(*client);
  return p;
}

Result<AzureOpenAiProvider> AzureOpenAiProvider::from_env() {
  auto c = AzureOpenAiConfig::from_env();
  if (!c) return fail(c.error());
  return make(std::move(*c));
}

// Turns " azure/my-model " into "my-model". Only the first slash splits, so "azure/a/b" gives
// "a/b", and the prefix must match exactly: "Azure/x" is refused.
Result<std::string> AzureOpenAiProvider::normalize_model(std::string_view model) {
  std::string_view t = utf8::trim(model);
  auto slash = t.find('/');
  if (slash == std::string_view::npos) {
    return fail(SdkError::InvalidConfiguration(fmt::format("Azure model ids must be prefixed with `{}/`", kProvider),
                                               "model"));
  }
  std::string_view head = t.substr(0, slash);
  if (head != kProvider) {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("Azure provider expects model ids prefixed with `{}/`; got `{}`", kProvider, head), "model"));
  }
  std::string_view rest = utf8::trim(t.substr(slash + 1));
  // Catches "azure/" and "azure/  ", which would otherwise leave the deployment segment of the URL
  // empty.
  if (rest.empty()) {
    return fail(SdkError::InvalidConfiguration("Azure model id must include deployment after `azure/` prefix", "model"));
  }
  return std::string(rest);
}

std::string AzureOpenAiProvider::url_for(std::string_view deployment) const {
  // Trailing slashes are dropped from a view, leaving the stored endpoint unchanged, so that the
  // path does not start with a doubled slash.
  std::string_view endpoint = config_.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  // The deployment and version are caller data: encoded so they cannot leave
  // their path segment or query value.
  return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", endpoint,
                     percent::encode(deployment), percent::encode(config_.api_version));
}

// The key travels in an "api-key" header, and the event stream type is asked for only when
// streaming.
HttpRequest AzureOpenAiProvider::request_for(std::string_view deployment, const std::string& body,
                                             bool streaming) const {
  HttpRequest r;
  r.url = url_for(deployment);
  r.headers.emplace_back("api-key", config_.api_key);
  r.headers.emplace_back("Content-Type", "application/json");
  if (streaming) r.headers.emplace_back("Accept", "text/event-stream");
  r.body = body;
  return r;
}

// The request is taken by value so that it lives in the coroutine across its waits. The client,
// settings and hooks are reached through the provider, which must therefore outlive the task.
rt::Task<Result<GenerateResponse>> AzureOpenAiProvider::generate(GenerateRequest request) {
  if (auto st = check_request(request); !st) co_return fail(st.error());
  auto deployment = normalize_model(request.model);
  if (!deployment) co_return fail(deployment.error());
  const std::string body = openai_common::ChatCompletionPayload::from_request(request, *deployment, false).to_string();
  auto response = co_await openai_common::send_prepared(client_, kProvider, config_.retry,
                                                        request_for(*deployment, body, false), request.config.timeout,
                                                        hooks_.get());
  if (!response) co_return fail(response.error());
  co_return co_await openai_common::read_chat_response(std::move(*response), kProvider, request.config.response_format);
}

rt::Task<Result<StreamHandle>> AzureOpenAiProvider::stream(GenerateRequest request) {
  if (auto st = check_request(request); !st) co_return fail(st.error());
  auto deployment = normalize_model(request.model);
  if (!deployment) co_return fail(deployment.error());
  const std::string body = openai_common::ChatCompletionPayload::from_request(request, *deployment, true).to_string();
  // The retry settings go to this send alone; once the handle is returned, this method does not
  // send again.
  auto response = co_await openai_common::send_prepared(client_, kProvider, config_.retry,
                                                        request_for(*deployment, body, true), request.config.timeout,
                                                        hooks_.get());
  if (!response) co_return fail(response.error());
  // The handle is returned without waiting for the stream's content. It gets the provider's
  // timeout in whole seconds, while the send above was given the request's own.
  co_return openai_common::stream_handle_from_response(std::move(*response), request.config.response_format,
                                                       openai_common::whole_seconds(config_.timeout));
}

}  // namespace kavro::lm::azure
