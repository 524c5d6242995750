// The settings the two OpenAI-style HTTP APIs share (Responses and Chat
// Completions): key, base URL and path, organization and project, extra
// headers, the model-id prefix, time-out and retries, and the one request
// prototype both send. Each provider's config extends it with its defaults.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lm/core/errors.h"
#include "lm/core/retry.h"

namespace kavro::lm {

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAiApiSettings {
  std::string api_key;
  std::string base_url{kOpenAiDefaultBaseUrl};
  std::string path;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::optional<std::string> model_prefix;
  std::chrono::milliseconds timeout{600000};
  RetryConfig retry;

  // A POST to "{base_url}/{path}" with "Authorization: {auth_scheme} {key}",
  // the JSON content type, the organization and project headers when set,
  // then the extra headers in order. Header values are not checked here: a
  // value the HTTP client refuses fails the send, not the build.
  HttpRequest request(std::string_view auth_scheme) const;
};

}  // namespace kavro::lm
