// The built-in list prices (US dollars per million tokens) behind calculate_cost.
#include <functional>

#include "lm/core/telemetry.h"
#include "util/utf8.h"

namespace kavro::lm {

namespace {

// A test on the lower-cased model id, with the input and output prices it selects. calculate_cost
// stops at the first rule that matches, so a narrow rule has to stand before a broader one, or the
// broader one has to exclude its ids.
struct Rule {
  std::function<bool(std::string_view)> matches;
  double input;
  double output;
};

bool has(std::string_view m, std::string_view s) { return m.find(s) != std::string_view::npos; }

// The lambda keeps the view and not a copy of the text, so the text must live as long as the
// table. The string literals passed below do. The same holds for contains_not and is.
Rule contains(std::string_view s, double in, double out) {
  return {[s](std::string_view m) { return has(m, s); }, in, out};
}
Rule contains_not(std::string_view s, std::string_view not_s, double in, double out) {
  return {[s, not_s](std::string_view m) { return has(m, s) && !has(m, not_s); }, in, out};
}
// Compares the whole id. A substring test for "o1" would match inside any longer id holding those
// two characters; with this one, a suffixed "o1" that no other rule covers gets no price.
Rule is(std::string_view s, double in, double out) {
  return {[s](std::string_view m) { return m == s; }, in, out};
}

// Expects a lower-case provider name and returns null for an unknown one. The tables are built
// together on the first call, whichever provider it names, and the returned pointer stays valid
// until the statics are destroyed at exit.
const std::vector<Rule>* rules_for(std::string_view provider) {
  // Order matters here: the two preview ids hold no "turbo", so the plain gpt-4 rule would price
  // them at 30 and 60 if their own rule at 10 and 30 did not come first. "gpt-4-32k" passes both
  // and reaches the plain rule.
  static const std::vector<Rule> openai = {
      contains_not("gpt-4o", "mini", 2.5, 10),
      contains("gpt-4o-mini", 0.15, 0.6),
      contains("gpt-4-turbo", 10, 30),
      {[](std::string_view m) { return m == "gpt-4-1106-preview" || m == "gpt-4-0125-preview"; }, 10, 30},
      {[](std::string_view m) { return m.starts_with("gpt-4") && !has(m, "turbo") && !has(m, "o"); }, 30, 60},
      contains("gpt-3.5-turbo", 0.5, 1.5),
      contains("o1-preview", 15, 60),
      contains("o1-mini", 3, 12),
      is("o1", 15, 60),
      contains("o3-mini", 1.1, 4.4),
      is("o3", 10, 40),
  };
  static const std::vector<Rule> anthropic = {
      contains("claude-opus-4", 15, 75),
      contains("claude-4-opus", 15, 75),
      contains("claude-sonnet-4", 3, 15),
      contains("claude-4-sonnet", 3, 15),
      contains("claude-3-5-sonnet", 3, 15),
      contains("claude-3-5-haiku", 0.8, 4),
      contains("claude-3-opus", 15, 75),
      contains_not("claude-3-sonnet", "3-5", 3, 15),
      contains_not("claude-3-haiku", "3-5", 0.25, 1.25),
  };
  static const std::vector<Rule> google = {
      contains("gemini-2.0-flash", 0.1, 0.4),   contains("gemini-1.5-pro", 1.25, 5),
      contains("gemini-1.5-flash", 0.075, 0.3), contains("gemini-1.0-pro", 0.5, 1.5),
      contains("gemini-pro", 0.5, 1.5),
  };
  // The exclusion is needed because "grok-2-mini" also contains "grok-2" and would otherwise stop
  // at the first rule, costing 2 and 10 instead of 0.2 and 1.
  static const std::vector<Rule> xai = {
      contains_not("grok-2", "mini", 2, 10),
      contains("grok-2-mini", 0.2, 1),
      contains("grok-beta", 5, 15),
  };
  // The bare "llama" rule is the fallback for the family and must follow the specific llama rules.
  // "llama-3.1-8b-instant" stops at 0.05 and 0.08; placed after the fallback, it would cost 0.1
  // and 0.1.
  static const std::vector<Rule> groq = {
      contains("llama-3.3-70b", 0.59, 0.79), contains("llama-3.2-90b", 0.9, 0.9),
      contains("llama-3.2-11b", 0.18, 0.18), contains("llama-3.1-70b", 0.59, 0.79),
      contains("llama-3.1-8b", 0.05, 0.08),  contains("llama3-70b", 0.59, 0.79),
      contains("llama-3-70b", 0.59, 0.79),   contains("llama3-8b", 0.05, 0.08),
      contains("llama-3-8b", 0.05, 0.08),    contains("llama", 0.1, 0.1),
      contains("mixtral", 0.24, 0.24),       contains("gemma2-9b", 0.2, 0.2),
      contains("gemma-7b", 0.07, 0.07),
  };
  static const std::vector<Rule> mistral = {
      contains("mistral-large", 2, 6),         contains("mistral-medium", 2.7, 8.1),
      contains("mistral-small", 0.2, 0.6),     contains("codestral", 0.2, 0.6),
      contains("ministral-8b", 0.1, 0.1),      contains("ministral-3b", 0.04, 0.04),
      contains("pixtral-large", 2, 6),         contains("pixtral-12b", 0.15, 0.15),
      contains("mixtral-8x22b", 2, 6),         contains("open-mixtral-8x22b", 2, 6),
      contains("mixtral-8x7b", 0.7, 0.7),      contains("open-mixtral-8x7b", 0.7, 0.7),
      contains("open-mistral-7b", 0.25, 0.25), contains("mistral-7b", 0.25, 0.25),
  };
  static const std::vector<Rule> deepseek = {
      contains("deepseek-chat", 0.27, 1.1),     contains("deepseek-v3", 0.27, 1.1),
      contains("deepseek-reasoner", 0.55, 2.19), contains("deepseek-r1", 0.55, 2.19),
      contains("deepseek-coder", 0.14, 0.28),
  };
  // Matches any model at price zero, so the cost comes back as a known 0 and not as the empty
  // result an unpriced model gives.
  static const std::vector<Rule> ollama = {{[](std::string_view) { return true; }, 0, 0}};
  if (provider == "openai") return &openai;
  if (provider == "anthropic") return &anthropic;
  if (provider == "google") return &google;
  if (provider == "xai") return &xai;
  if (provider == "groq") return &groq;
  if (provider == "mistral") return &mistral;
  if (provider == "deepseek") return &deepseek;
  if (provider == "ollama") return &ollama;
  return nullptr;
}

}  // namespace

std::optional<double> calculate_cost(std::string_view provider, std::string_view model, uint32_t input_tokens,
                                     uint32_t output_tokens, std::optional<uint32_t> cached_input_tokens) {
  // The tables are written in lower case and compared byte for byte, so both names are folded
  // before the lookup.
  const std::string p = utf8::to_lower(provider);
  const std::string m = utf8::to_lower(model);
  const auto* rules = rules_for(p);
  if (rules == nullptr) return std::nullopt;
  for (const auto& r : *rules) {
    if (!r.matches(m)) continue;
    // The cached count is part of input_tokens, not an addition to it. Capping it keeps the
    // unsigned subtraction below from wrapping when a larger cached count is reported.
    const uint32_t cached = cached_input_tokens ? std::min(*cached_input_tokens, input_tokens) : 0;
    const uint32_t uncached = input_tokens - cached;
    constexpr double M = 1000000.0;
    // Cached input costs a tenth of the input price. For "gpt-4o" with 1000 input tokens, 400 of
    // them cached, and 500 output tokens: 0.005 for output, 0.0015 for the 600 uncached and 0.0001
    // for the cached, 0.0066 dollars in all.
    return (static_cast<double>(output_tokens) / M * r.output) +
           ((static_cast<double>(uncached) / M * r.input) + (static_cast<double>(cached) / M * r.input * 0.1));
  }
  return std::nullopt;
}

}  // namespace kavro::lm
