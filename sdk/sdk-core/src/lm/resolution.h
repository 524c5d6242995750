// Which provider serves a model call, and the ready providers themselves.
//
// resolve_model_and_provider settles the model id and the provider name from
// the call's keywords, the caller's defaults and the model id's prefix.
// ProviderKind is one ready provider of the sixteen families; build_provider
// makes one from the environment by name, and ProviderCache keeps one per
// name for the lifetime of its owner (no eviction, no refresh; a failed build
// leaves no entry). A ProviderKind copy shares its provider's HTTP client.
//
// Building a provider reads the environment and creates a settings object for
// the process-wide HTTP layer; it performs no I/O and sets up no TLS (that
// happens once, on the transfer thread, at the first request), so it is safe
// on an event-loop thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lm/core/interface.h"

namespace kavro::lm {

// The sixteen provider families, in the order list_providers reports them.
enum class ProviderFamily : uint8_t {
  OpenAi, Azure, Bedrock, Anthropic, Baseten, DeepSeek, Fireworks, Google,
  Groq, Lepton, Mistral, Ollama, OpenRouter, Together, Xai, HuggingFace,
};

struct ResolvedModel {
  std::string model;     // unchanged, provider prefix included
  std::string provider;  // lower-cased
};

// Errors are the caller-facing texts ("A model must be provided via argument
// or configuration", ...). `model`/`provider` are the call's keywords (None
// counts as absent), the defaults those of the caller's configuration.
std::expected<ResolvedModel, std::string> resolve_model_and_provider(
    const std::optional<std::string>& model, const std::optional<std::string>& provider,
    const std::optional<std::string>& default_model, const std::optional<std::string>& default_provider);

// The family a provider name selects ("gemini" and "hf" are alternative
// names); nullopt for any other name, "litellm" included.
std::optional<ProviderFamily> family_of(std::string_view name);

class ProviderKind {
 public:
  ProviderKind(ProviderFamily family, std::shared_ptr<LanguageModel> provider)
      : family_(family), provider_(std::move(provider)) {}

  ProviderFamily family() const { return family_; }
  const std::shared_ptr<LanguageModel>& provider() const { return provider_; }

 private:
  ProviderFamily family_;
  // Providers are immutable once built and their operations may run
  // concurrently, so copies share one instance (and with it the HTTP client).
  std::shared_ptr<LanguageModel> provider_;
};

// Builds the provider that `name` selects from the environment. An unknown
// name is InvalidConfiguration "Unsupported provider `{name}`" (key
// "provider"); a missing variable is the provider's own error.
Result<ProviderKind> build_provider(std::string_view name);

// The provider's own operations; the Chat Completions presets rewrite the
// model id first where their family asks for it (OpenRouter, Hugging Face).
// The provider is taken by value: the task keeps it alive.
rt::Task<Result<GenerateResponse>> generate_with(ProviderKind provider, GenerateRequest request);
rt::Task<Result<StreamHandle>> stream_with(ProviderKind provider, GenerateRequest request);

// One per caller object. The lock is held for one lookup or one insertion,
// never while a provider is built; when two builds for one name overlap, the
// later insertion wins and each caller keeps the provider it built.
// Its lock is held around fork(), so a forked child can keep using the cache
// (a provider is settings over the process-wide HTTP layer, which starts
// afresh in the child).
class ProviderCache {
 public:
  ProviderCache();
  ~ProviderCache();
  ProviderCache(const ProviderCache&) = delete;
  ProviderCache& operator=(const ProviderCache&) = delete;

  Result<ProviderKind> get_or_init(const std::string& name);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ProviderKind> entries_;
  uint64_t fork_key_ = 0;
};

// Names of the providers whose credentials are present in the environment,
// in family order; computed afresh on every call.
std::vector<std::string> list_providers();

}  // namespace kavro::lm
