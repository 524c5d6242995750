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

#include "lm/core/http_provider.h"
#include "lm/core/interface.h"
#include "lm/core/retry.h"
#include "lm/providers/openai/api_settings.h"

namespace kavro::lm::openai_chat {

inline constexpr std::string_view kDefaultBaseUrl = kOpenAiDefaultBaseUrl;

struct OpenAiChatConfig : OpenAiApiSettings {
  std::string auth_scheme = "Bearer";
  // Streams ask for a last chunk with usage ("stream_options"); off for
  // services that refuse members they do not know.
  bool stream_usage = false;

  OpenAiChatConfig() {
    path = "chat/completions";
    model_prefix = "openai_chat";
  }

  static OpenAiChatConfig make(std::string api_key);
  OpenAiChatConfig with_header(std::string name, std::string value) &&;
  OpenAiChatConfig with_model_prefix(std::optional<std::string> prefix) &&;
};

class OpenAiChatProvider : public HttpProvider<OpenAiChatProvider, OpenAiChatConfig> {
 public:
  static constexpr std::string_view kProvider = "openai_chat";
  static constexpr std::string_view kCostProvider = "openai";

  Result<std::string> normalize_model(std::string_view model) const;
  HttpRequest request() const;

 private:
  KAVRO_LM_HTTP_PROVIDER_STEPS(OpenAiChatProvider, OpenAiChatConfig);
};

}  // namespace kavro::lm::openai_chat
