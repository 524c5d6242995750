// The eleven OpenAI-compatible provider presets. Each reads its own
// environment variables and wraps exactly one Chat Completions engine; request
// and response formats, retries, spans and streaming are the engine's.
// OpenRouter and Hugging Face also rewrite the model id before the engine sees it.
#pragma once

#include <optional>
#include <string>

#include "lm/providers/openai/chat.h"

namespace kavro::lm {

// A preset's provider: one engine; a copy shares the engine's client.
class PresetProvider : public LanguageModel {
 public:
  // Explicit, so an engine never becomes a provider by silent conversion. The presets inherit it
  // through their using-declarations, which lets each be built around a ready engine without
  // reading any configuration.
  explicit PresetProvider(openai_chat::OpenAiChatProvider engine) : engine_(std::move(engine)) {}
  rt::Task<Result<GenerateResponse>> generate(GenerateRequest request) override;
  rt::Task<Result<StreamHandle>> stream(GenerateRequest request) override;
  // Hands out the provider's own engine, not a copy: a change made through the reference changes
  // this provider, and the reference must not outlive it.
  openai_chat::OpenAiChatProvider& engine() { return engine_; }
  const openai_chat::OpenAiChatProvider& engine() const { return engine_; }

 protected:
  // Returns the id unchanged unless a preset overrides it. It sees only the id, so a rewrite
  // cannot depend on the rest of the request.
  virtual std::string rewrite_model(const std::string& model) const { return model; }
  openai_chat::OpenAiChatProvider engine_;
};

// Token pasting builds both names: Xai declares XaiConfig and XaiProvider. The macro only
// declares, so make and both from_env functions need a definition for every name listed below. It
// carries its own closing semicolon, which is why the uses have none.
#define KAVRO_LM_SIMPLE_PRESET(Name)                         \
  struct Name##Config {                                      \
    std::string api_key;                                     \
    std::string base_url;                                    \
    static Result<Name##Config> from_env();                  \
  };                                                         \
  class Name##Provider : public PresetProvider {             \
   public:                                                   \
    using PresetProvider::PresetProvider;                    \
    static Result<Name##Provider> make(Name##Config config); \
    static Result<Name##Provider> from_env();                \
  };

KAVRO_LM_SIMPLE_PRESET(Xai)
KAVRO_LM_SIMPLE_PRESET(Groq)
KAVRO_LM_SIMPLE_PRESET(DeepSeek)
KAVRO_LM_SIMPLE_PRESET(Fireworks)
KAVRO_LM_SIMPLE_PRESET(Mistral)
KAVRO_LM_SIMPLE_PRESET(Together)
KAVRO_LM_SIMPLE_PRESET(Lepton)
#undef KAVRO_LM_SIMPLE_PRESET

struct BasetenConfig {
  std::string api_key;
  std::string base_url;
  // Of the configs here, only this one holds the authorization scheme as a field of its own.
  std::string auth_scheme;
  static Result<BasetenConfig> from_env();
};
class BasetenProvider : public PresetProvider {
 public:
  using PresetProvider::PresetProvider;
  static Result<BasetenProvider> make(BasetenConfig config);
  static Result<BasetenProvider> from_env();
};

struct OllamaConfig {
  std::string base_url;
  // Optional where the other configs have a plain string, so running without a key can be told
  // from having an empty one.
  std::optional<std::string> api_key;
  static Result<OllamaConfig> from_env();
};
class OllamaProvider : public PresetProvider {
 public:
  using PresetProvider::PresetProvider;
  static Result<OllamaProvider> make(OllamaConfig config);
  static Result<OllamaProvider> from_env();
};

struct OpenRouterConfig {
  std::string api_key;
  std::string base_url;
  std::optional<std::string> referer;
  std::optional<std::string> app_id;
  static Result<OpenRouterConfig> from_env();
};
class OpenRouterProvider : public PresetProvider {
 public:
  using PresetProvider::PresetProvider;
  static Result<OpenRouterProvider> make(OpenRouterConfig config);
  static Result<OpenRouterProvider> from_env();
  // Static, so the rewrite can be applied without building a provider; the override below forwards
  // to it, which keeps the two from drifting apart.
  static std::string normalize_model(std::string_view model);

 protected:
  std::string rewrite_model(const std::string& model) const override { return normalize_model(model); }
};

struct HuggingFaceConfig {
  std::string api_key;
  std::string base_url;
  static Result<HuggingFaceConfig> from_env();
};
class HuggingFaceProvider : public PresetProvider {
 public:
  using PresetProvider::PresetProvider;
  static Result<HuggingFaceProvider> make(HuggingFaceConfig config);
  static Result<HuggingFaceProvider> from_env();
  // Returns a new string, so the result does not depend on how long the viewed id lives.
  static std::string normalize_model(std::string_view model);

 protected:
  std::string rewrite_model(const std::string& model) const override { return normalize_model(model); }
};

}  // namespace kavro::lm
