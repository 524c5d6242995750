// The request prototype of the OpenAI-style APIs (api_settings.h).
#include "lm/providers/openai/api_settings.h"

#include <fmt/format.h>

#include "http/url.h"

namespace kavro::lm {

// Appends each header in turn and replaces none, so an extra header that repeats a name such as
// "Content-Type" becomes a second entry after the first. The body is not set here; the caller
// fills it.
HttpRequest OpenAiApiSettings::request(std::string_view auth_scheme) const {
  HttpRequest r;
  r.method = "POST";
  r.url = http::join_url(base_url, path);
  r.headers.emplace_back("Authorization", fmt::format("{} {}", auth_scheme, api_key));
  r.headers.emplace_back("Content-Type", "application/json");
  if (organization) r.headers.emplace_back("OpenAI-Organization", *organization);
  if (project) r.headers.emplace_back("OpenAI-Project", *project);
  for (const auto& h : extra_headers) r.headers.push_back(h);
  return r;
}

}  // namespace kavro::lm
