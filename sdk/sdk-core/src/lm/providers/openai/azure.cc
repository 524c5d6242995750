// Azure OpenAI on the HTTP provider skeleton: configuration, the deployment URL
// (values percent-encoded) and the prepare/read/stream steps over the Chat
// Completions wire format. No span.
#include "lm/providers/openai/azure.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/url.h"
#include "lm/providers/openai/chat_format.h"
#include "util/env.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace kavro::lm::azure {

// Builds Azure chat calls from environment settings. The key and endpoint are required, and the
// first one missing ends the load with an error naming its variable. For each request, prepare
// turns the model id into a deployment, puts it in the URL and writes the body; read_response or
// open_stream then hands the answer to the shared chat format code.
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
  // A version of nothing but whitespace counts as unset, so the config's default stays.
  if (auto v = env::get("AZURE_OPENAI_API_VERSION"); v && !utf8::trim(*v).empty()) c.api_version = std::move(*v);
  c.timeout = env::seconds_or("AZURE_OPENAI_TIMEOUT_SECS", c.timeout);
  return c;
}

// Cuts at the first slash only: "azure/team/gpt" gives "team/gpt", and " my-deploy " gives
// "my-deploy". The prefix must match exactly, so "Azure/x" is refused, as is "azure/ " with
// nothing after the slash.
Result<std::string> AzureOpenAiProvider::normalize_model(std::string_view model) {
  std::string_view t = utf8::trim(model);
  auto slash = t.find('/');
  // A bare id is the deployment itself.
  if (slash == std::string_view::npos) {
    if (t.empty()) return fail(SdkError::InvalidConfiguration("Azure model id must name a deployment", "model"));
    return std::string(t);
  }
  std::string_view head = t.substr(0, slash);
  if (head != kProvider) {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("Azure provider expects model ids prefixed with `{}/`; got `{}`", kProvider, head), "model"));
  }
  std::string_view rest = utf8::trim(t.substr(slash + 1));
  if (rest.empty()) {
    return fail(SdkError::InvalidConfiguration("Azure model id must include deployment after `azure/` prefix", "model"));
  }
  return std::string(rest);
}

std::string AzureOpenAiProvider::url_for(std::string_view deployment) const {
  // The format string supplies its own slash, so an endpoint ending in "/" would otherwise give
  // "//openai".
  const std::string_view endpoint = http::trim_trailing_slashes(config_.endpoint);
  // The deployment and version are caller data: encoded so they cannot leave
  // their path segment or query value.
  return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", endpoint,
                     percent::encode(deployment), percent::encode(config_.api_version));
}

bool AzureOpenAiProvider::streams_usage() const {
  // API versions before 2024-09-01 refuse "stream_options" (400
  // "Unrecognized request argument"); dated versions compare as text.
  const std::string_view v = utf8::trim(config_.api_version);
  // The length test must come first: it keeps v[4], v[7] and the four-digit scan within bounds.
  const bool dated = v.size() >= 10 && v[4] == '-' && v[7] == '-' &&
                     std::all_of(v.begin(), v.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
  // Only the first ten characters count, so "2024-10-01-preview" passes and "2024-08-01-preview"
  // does not. An undated version gives false, which leaves usage out of the request.
  return dated && v.substr(0, 10) >= "2024-09-01";
}

Result<PreparedCall> AzureOpenAiProvider::prepare(const GenerateRequest& request, bool streaming) const {
  if (auto st = check_has_input(request, "Azure OpenAI"); !st) return fail(st.error());
  auto deployment = normalize_model(request.model);
  if (!deployment) return fail(deployment.error());
  PreparedCall call;
  call.http.url = url_for(*deployment);
  call.http.headers.emplace_back("api-key", config_.api_key);
  call.http.headers.emplace_back("Content-Type", "application/json");
  if (streaming) call.http.headers.emplace_back("Accept", "text/event-stream");
  // Usage is requested only for a stream whose API version accepts the option. The body needs the
  // deployment name, so it is built before the move into call.model below.
  call.http.body =
      chat_format::ChatCompletionPayload::from_request(request, *deployment, streaming, streaming && streams_usage())
          .to_string();
  call.model = std::move(*deployment);
  return call;
}

rt::Task<Result<GenerateResponse>> AzureOpenAiProvider::read_response(HttpResponse response, const PreparedCall&,
                                                                      const GenerateRequest& request) const {
  return chat_format::read_chat_response(std::move(response), kProvider, request.config.response_format);
}

// The configured timeout goes along in whole seconds, since the stream is read after this call
// returns.
StreamHandle AzureOpenAiProvider::open_stream(HttpResponse response, PreparedCall&,
                                              const GenerateRequest& request) const {
  return chat_format::stream_handle_from_response(std::move(response), request.config.response_format,
                                                  whole_seconds(config_.timeout), kProvider);
}

}  // namespace kavro::lm::azure
