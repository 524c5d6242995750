// Azure OpenAI: Chat Completions against one model deployment of an Azure
// OpenAI resource. Shares the Chat Completions body, decoding and stream
// decoding with the engine; the deployment comes from the model id
// ("azure/<deployment>"), the key travels in "api-key", and no span or cost is
// recorded. Values placed into the URL are percent-encoded.
#pragma once

#include <chrono>
#include <string>

#include "lm/retry.h"
#include "lm/interface.h"

namespace kavro::lm::azure {

struct AzureOpenAiConfig {
  std::string api_key;
  std::string endpoint;
  std::string api_version = "2024-02-01";
  std::chrono::milliseconds timeout{600000};
  RetryConfig retry;

  static Result<AzureOpenAiConfig> from_env();
};

class AzureOpenAiProvider : public LanguageModel {
 public:
  static Result<AzureOpenAiProvider> make(AzureOpenAiConfig config);
  static Result<AzureOpenAiProvider> from_env();

  static Result<std::string> normalize_model(std::string_view model);
  // The request URL for a deployment.
  std::string url_for(std::string_view deployment) const;

  rt::Task<Result<GenerateResponse>> generate(GenerateRequest request) override;
  rt::Task<Result<StreamHandle>> stream(GenerateRequest request) override;

  const AzureOpenAiConfig& config() const { return config_; }
  void set_retry_hooks(std::shared_ptr<const RetryHooks> hooks) { hooks_ = std::move(hooks); }

 private:
  HttpRequest request_for(std::string_view deployment, const std::string& body, bool streaming) const;
  AzureOpenAiConfig config_;
  HttpClient client_;
  std::shared_ptr<const RetryHooks> hooks_;
};

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

}  // namespace kavro::lm::azure
