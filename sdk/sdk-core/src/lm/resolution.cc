// Model id and provider resolution: the family a name selects, building a
// provider from the environment, and the per-object provider cache.
#include "lm/resolution.h"

#include <new>

#include <fmt/format.h>

#include "lm/providers/anthropic/anthropic.h"
#include "lm/providers/openai/azure.h"
#include "lm/providers/bedrock/bedrock.h"
#include "lm/providers/google/google.h"
#include "lm/providers/openai/responses.h"
#include "lm/providers/openai/presets.h"
#include "runtime/fork.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm {

namespace {

// Names pass through in stages: resolution yields the model id and a lower-cased provider name, a
// fixed table maps that name to a family, and a switch on the family runs the matching from_env.
// The table lookup compares exact text, so it relies on the lowering done during resolution. The
// cache sits in front of the build step, while the generate and stream functions take a provider
// that is already built. The credential listing stands apart: it looks at environment variables
// and builds nothing.
template <class P>
Result<ProviderKind> wrap(ProviderFamily family, Result<P> built) {
  if (!built) return fail(std::move(built.error()));
  return ProviderKind(family, std::make_shared<P>(std::move(*built)));
}

SdkError unsupported(std::string_view name) {
  return SdkError::InvalidConfiguration(fmt::format("Unsupported provider `{}`", name), "provider");
}

// Expects a lower-cased name; both spellings select the same family in family_of.
bool is_hf(std::string_view name) { return name == "hf" || name == "huggingface"; }

}  // namespace

std::expected<ResolvedModel, std::string> resolve_model_and_provider(
    const std::optional<std::string>& model, const std::optional<std::string>& provider,
    const std::optional<std::string>& default_model, const std::optional<std::string>& default_provider) {
  const std::optional<std::string>& chosen_model = model ? model : default_model;
  if (!chosen_model) return std::unexpected(std::string("A model must be provided via argument or configuration"));
  const std::string& id = *chosen_model;
  // Only the first slash splits off the prefix, so "openrouter/openai/gpt-4o" has the prefix
  // "openrouter".
  const auto slash = id.find('/');
  std::string name;
  // The caller's default provider outranks the model's prefix. With default "openai" and model
  // "anthropic/x", the name is "openai" and the prefix check below rejects the pair.
  if (provider) name = *provider;
  else if (default_provider) name = *default_provider;
  else if (slash != std::string::npos) name = id.substr(0, slash);
  else {
    return std::unexpected(std::string(
        "Unable to determine provider. Pass `provider` explicitly or prefix the model (e.g. `openai/gpt-4o`)."));
  }
  std::string lowered = utf8::to_lower(name);
  // A model id under these two providers may start with another vendor's name, so "openai/gpt-4o"
  // with provider "openrouter" passes. An id without a slash has no prefix to compare and passes
  // too.
  if (lowered != "litellm" && lowered != "openrouter" && slash != std::string::npos) {
    const std::string prefix = id.substr(0, slash);
    const std::string lowered_prefix = utf8::to_lower(prefix);
    // Case is ignored on both sides, and "hf/x" agrees with provider "huggingface". The error text
    // below keeps the spelling the caller used.
    const bool match = lowered_prefix == lowered || (is_hf(lowered_prefix) && is_hf(lowered));
    if (!match) return std::unexpected(fmt::format("Provider `{}` does not match model prefix `{}`", name, prefix));
  }
  return ResolvedModel{id, std::move(lowered)};
}

// The comparison is case-sensitive: "openai" is found, "OpenAI" is not.
std::optional<ProviderFamily> family_of(std::string_view name) {
  static const std::pair<std::string_view, ProviderFamily> kNames[] = {
      {"openai", ProviderFamily::OpenAi},         {"azure", ProviderFamily::Azure},
      {"bedrock", ProviderFamily::Bedrock},       {"anthropic", ProviderFamily::Anthropic},
      {"baseten", ProviderFamily::Baseten},       {"deepseek", ProviderFamily::DeepSeek},
      {"fireworks", ProviderFamily::Fireworks},   {"google", ProviderFamily::Google},
      {"gemini", ProviderFamily::Google},         {"groq", ProviderFamily::Groq},
      {"lepton", ProviderFamily::Lepton},         {"mistral", ProviderFamily::Mistral},
      {"ollama", ProviderFamily::Ollama},         {"openrouter", ProviderFamily::OpenRouter},
      {"together", ProviderFamily::Together},     {"xai", ProviderFamily::Xai},
      {"huggingface", ProviderFamily::HuggingFace}, {"hf", ProviderFamily::HuggingFace},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

rt::Task<Result<GenerateResponse>> generate_with(ProviderKind provider, GenerateRequest request) {
  co_return co_await provider.provider()->generate(std::move(request));
}

rt::Task<Result<StreamHandle>> stream_with(ProviderKind provider, GenerateRequest request) {
  co_return co_await provider.provider()->stream(std::move(request));
}

Result<ProviderKind> build_provider(std::string_view name) {
  auto family = family_of(name);
  if (!family) return fail(unsupported(name));
  // There is no default case, so a compiler can warn when a new family lacks its line here. Such a
  // family would fall through to the error at the end.
  switch (*family) {
    case ProviderFamily::OpenAi: return wrap(*family, openai::OpenAiProvider::from_env());
    case ProviderFamily::Azure: return wrap(*family, azure::AzureOpenAiProvider::from_env());
    case ProviderFamily::Bedrock: return wrap(*family, bedrock::BedrockProvider::from_env());
    case ProviderFamily::Anthropic: return wrap(*family, anthropic::AnthropicProvider::from_env());
    case ProviderFamily::Baseten: return wrap(*family, BasetenProvider::from_env());
    case ProviderFamily::DeepSeek: return wrap(*family, DeepSeekProvider::from_env());
    case ProviderFamily::Fireworks: return wrap(*family, FireworksProvider::from_env());
    case ProviderFamily::Google: return wrap(*family, google::GoogleProvider::from_env());
    case ProviderFamily::Groq: return wrap(*family, GroqProvider::from_env());
    case ProviderFamily::Lepton: return wrap(*family, LeptonProvider::from_env());
    case ProviderFamily::Mistral: return wrap(*family, MistralProvider::from_env());
    case ProviderFamily::Ollama: return wrap(*family, OllamaProvider::from_env());
    case ProviderFamily::OpenRouter: return wrap(*family, OpenRouterProvider::from_env());
    case ProviderFamily::Together: return wrap(*family, TogetherProvider::from_env());
    case ProviderFamily::Xai: return wrap(*family, XaiProvider::from_env());
    case ProviderFamily::HuggingFace: return wrap(*family, HuggingFaceProvider::from_env());
  }
  return fail(unsupported(name));
}

// The hooks capture this, so the object must keep its address, which the deleted copy operations
// ensure. The child gets a new mutex built in place instead of an unlock of the inherited one. The
// key is the last member declared, so the mutex and map exist before the hooks are registered.
ProviderCache::ProviderCache()
    : fork_key_(rt::register_fork_hooks(
          {[this] { mu_.lock(); }, [this] { mu_.unlock(); }, [this] { new (&mu_) std::mutex(); }})) {}

// Runs before the members are destroyed, so no later fork reaches a dead mutex through the hooks.
ProviderCache::~ProviderCache() { rt::unregister_fork_hooks(fork_key_); }

Result<ProviderKind> ProviderCache::get_or_init(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    // The entry is copied out while the lock is held, since another thread may replace it
    // afterwards. The key is the name as given, so "google" and "gemini" hold separate entries.
    if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  }
  auto built = build_provider(name);
  // Returning before the insertion means the next call for this name tries the build again.
  if (!built) return built;
  std::lock_guard lock(mu_);
  // Stores a copy that shares the provider with the returned value. ProviderKind has no default
  // constructor, so operator[] could not be used here.
  entries_.insert_or_assign(name, *built);
  return built;
}

std::size_t ProviderCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<std::string> list_providers() {
  auto set = [](const char* var) { return env::get(var).has_value(); };
  // Not static, unlike the name table, because the variables must be read on each call. Lepton
  // needs one variable from each pair: LEPTON_API_TOKEN alone is not enough, but with
  // LEPTON_API_BASE it is listed. Alternative names are not reported, so GEMINI_API_KEY yields
  // "google".
  const std::pair<const char*, bool> tests[] = {
      {"openai", set("OPENAI_API_KEY")},
      {"azure", set("AZURE_OPENAI_API_KEY") && set("AZURE_OPENAI_ENDPOINT")},
      {"bedrock", set("AWS_ACCESS_KEY_ID") && set("AWS_SECRET_ACCESS_KEY")},
      {"anthropic", set("ANTHROPIC_API_KEY")},
      {"baseten", set("BASETEN_API_KEY")},
      {"deepseek", set("DEEPSEEK_API_KEY")},
      {"fireworks", set("FIREWORKS_API_KEY")},
      {"google", set("GOOGLE_API_KEY") || set("GEMINI_API_KEY")},
      {"groq", set("GROQ_API_KEY")},
      {"lepton", (set("LEPTON_API_KEY") || set("LEPTON_API_TOKEN")) && (set("LEPTON_BASE_URL") || set("LEPTON_API_BASE"))},
      {"mistral", set("MISTRAL_API_KEY")},
      {"ollama", set("OLLAMA_HOST") || set("OLLAMA_BASE_URL")},
      {"openrouter", set("OPENROUTER_API_KEY")},
      {"together", set("TOGETHER_API_KEY")},
      {"xai", set("XAI_API_KEY")},
      {"huggingface", set("HUGGINGFACE_API_KEY") || set("HF_TOKEN")},
  };
  std::vector<std::string> out;
  for (const auto& [name, ok] : tests) {
    if (ok) out.emplace_back(name);
  }
  return out;
}

}  // namespace kavro::lm
