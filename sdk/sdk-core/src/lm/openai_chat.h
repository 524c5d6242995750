// The Chat Completions engine: sends a GenerateRequest to any service that
// speaks the OpenAI-style Chat Completions protocol. It knows no particular
// service; the presets configure its base URL, key, model prefix,
// authorization word and extra headers. It reports itself as "openai_chat"
// and prices calls as "openai". Immutable once built; copies share the client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/retry.h"
#include "lm/interface.h"

namespace kavro::lm::openai_chat {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAiChatConfig {
  std::string api_key;
  std::string base_url{kDefaultBaseUrl};
  std::string path = "chat/completions";
  std::string auth_scheme = "Bearer";
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<std::string> model_prefix = std::string("openai_chat");
  std::chrono::milliseconds timeout{600000};
  RetryConfig retry;

  static OpenAiChatConfig make(std::string api_key);
  OpenAiChatConfig with_header(std::string name, std::string value) &&;
  OpenAiChatConfig with_model_prefix(std::optional<std::string> prefix) &&;
};

class OpenAiChatProvider : public LanguageModel {
 public:
  static Result<OpenAiChatProvider> make(OpenAiChatConfig config);

  Result<std::string> normalize_model(std::string_view model) const;
  HttpRequest request() const;
  rt::Task<Result<GenerateResponse>> generate(GenerateRequest request) override;
  rt::Task<Result<StreamHandle>> stream(GenerateRequest request) override;

  const OpenAiChatConfig& config() const { return config_; }
  // Test seam for the retry routine's jitter and sleep.
  void set_retry_hooks(std::shared_ptr<const RetryHooks> hooks) { hooks_ = std::move(hooks); }

 private:
  OpenAiChatConfig config_;
  HttpClient client_;
  std::shared_ptr<const RetryHooks> hooks_;
};

}  // namespace kavro::lm::openai_chat
