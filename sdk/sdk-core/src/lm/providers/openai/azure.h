// Azure OpenAI: Chat Completions against one model deployment of an Azure
// OpenAI resource. Shares the Chat Completions body, decoding and stream
// decoding with the engine; the deployment comes from the model id
// ("azure/<deployment>", or the bare deployment), the key travels in
// "api-key", and no span or cost is recorded. Values placed into the URL are
// percent-encoded.
#pragma once

#include <chrono>
#include <string>

#include "lm/core/http_provider.h"
#include "lm/core/interface.h"
#include "lm/core/retry.h"

namespace kavro::lm::azure {

struct AzureOpenAiConfig {
  std::string api_key;
  std::string endpoint;
  std::string api_version = "2024-02-01";
  std::chrono::milliseconds timeout{600000};
  RetryConfig retry;

  static Result<AzureOpenAiConfig> from_env();
};

class AzureOpenAiProvider : public HttpProvider<AzureOpenAiProvider, AzureOpenAiConfig> {
 public:
  static constexpr std::string_view kProvider = "azure";
  static constexpr bool kTraced = false;

  static Result<std::string> normalize_model(std::string_view model);
  // The request URL for a deployment.
  std::string url_for(std::string_view deployment) const;
  // Whether streams ask for usage: the API versions from 2024-09-01 on take
  // "stream_options", earlier ones refuse it.
  bool streams_usage() const;

 private:
  KAVRO_LM_HTTP_PROVIDER_STEPS(AzureOpenAiProvider, AzureOpenAiConfig);
};

}  // namespace kavro::lm::azure
