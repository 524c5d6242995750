// Texts and parsing of the sandbox's language and backend kinds (the vocabulary is in sandbox/types.h).
#include "sandbox/types.h"

namespace kavro::sandbox {

std::string_view to_text(Language language) {
  switch (language) {
    case Language::Python: return "python";
    case Language::JavaScript: return "javascript";
    case Language::Bash: return "bash";
  }
  return "javascript";
}

std::string_view to_text(SandboxBackendKind kind) {
  return kind == SandboxBackendKind::Remote ? "remote" : "wasm";
}

std::optional<SandboxBackendKind> parse_backend_kind(std::string_view text) {
  if (text == "wasm") return SandboxBackendKind::Wasm;
  if (text == "remote") return SandboxBackendKind::Remote;
  return std::nullopt;
}

}  // namespace kavro::sandbox
