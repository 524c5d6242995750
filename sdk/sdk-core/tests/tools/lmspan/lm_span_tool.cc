// Drives one traced model call end to end for the fake-collector tests: sets
// up telemetry against OTEL_EXPORTER_OTLP_ENDPOINT, makes one OpenAI
// Responses generate call against OPENAI_BASE_URL (the fake provider), or a
// Gemini one against GOOGLE_BASE_URL when KAVRO_LMSPAN_FAMILY is "google", and
// shuts telemetry down, which must deliver the queued span. When
// KAVRO_LMSPAN_TRACEPARENT is set, the call's span is a child of that remote
// parent. Prints the answer text (or the call's error) on stdout. Exits 0 when
// the call and set-up succeeded, 1 on a set-up failure, 2 on a failed call.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>

#include "lm/providers/google/google.h"
#include "lm/providers/openai/responses.h"
#include "lm/core/otel_spans.h"
#include "runtime/runtime.h"
#include "telemetry/context.h"
#include "telemetry/propagation.h"
#include "telemetry/telemetry.h"

using namespace kavro;

int main() {
  auto init = telemetry::init_telemetry("lmspan-app", "0.1.0");
  if (!init) {
    std::printf("init failed: %s\n", init.error().to_string().c_str());
    return 1;
  }
  const char* family = std::getenv("KAVRO_LMSPAN_FAMILY");
  const bool google = family != nullptr && std::string_view(family) == "google";
  std::unique_ptr<lm::LanguageModel> provider;
  auto take = [&](auto built) {
    if (!built) {
      std::printf("provider failed: %s\n", built.error().to_string().c_str());
      return false;
    }
    provider = std::make_unique<std::remove_reference_t<decltype(*built)>>(std::move(*built));
    return true;
  };
  if (!(google ? take(lm::google::GoogleProvider::from_env()) : take(lm::openai::OpenAiProvider::from_env()))) {
    telemetry::shutdown_telemetry();
    return 1;
  }

  auto request = lm::GenerateRequest::make(google ? "google/gemini-2.0-flash" : "openai/gpt-4o")
                     .message(lm::Message::user("Say hello"));
  request.system_prompt = "Be brief.";
  request.config.temperature = 0.25f;
  request.config.top_p = 0.5f;
  request.config.max_tokens = 128;
  request.tools.push_back(lm::ToolDefinition{
      .name = "lookup",
      .description = "Looks a word up",
      .parameters = json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})").value(),
  });
  request.tool_choice = lm::ToolChoice::Tool("lookup");
  if (const char* tp = std::getenv("KAVRO_LMSPAN_TRACEPARENT")) {
    if (auto remote = telemetry::parse_traceparent(tp)) {
      remote->remote = true;
      request.parent_context = std::make_shared<lm::OtelParentContext>(
          telemetry::Context().with_remote_span_context(*remote));
    }
  }

  auto outcome = rt::block_on(provider->generate(std::move(request)));
  int code = 0;
  if (!outcome) {
    std::printf("call abandoned\n");
    code = 2;
  } else if (!*outcome) {
    std::printf("call failed: %s\n", outcome->error().to_string().c_str());
    code = 2;
  } else {
    std::printf("%s\n", (*outcome)->text.c_str());
  }
  telemetry::shutdown_telemetry();
  return code;
}
