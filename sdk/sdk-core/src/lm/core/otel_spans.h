// GenAI spans as spans of the process's telemetry pipeline: OtelSpanFactory
// starts client spans on the global tracer for scope "kavro-sdk-core" and
// stamps the identity held in the telemetry cells; OtelParentContext carries
// a telemetry context as the parent of a request's span.
//
// The factory is installed lazily rather than by telemetry set-up, so the
// telemetry library never learns about this layer: create_gen_ai_span calls
// install_pipeline_span_factory whenever no factory is installed, and that
// installs one only once the global tracer provider exists. Before set-up the
// call installs nothing and spans stay no-ops; the first span after set-up
// installs the adapter. The adapter takes the provider in force at every
// span, so a provider replaced later is still honoured.
#pragma once

#include <memory>

#include "lm/core/interface.h"
#include "lm/core/telemetry.h"
#include "telemetry/context.h"

namespace kavro::lm {

class OtelParentContext final : public ParentContext {
 public:
  explicit OtelParentContext(telemetry::Context context) : context_(std::move(context)) {}
  const telemetry::Context& context() const { return context_; }

 private:
  telemetry::Context context_;
};

class OtelSpanFactory final : public SpanFactory {
 public:
  // A parent that is not an OtelParentContext cannot name a telemetry span,
  // so the span then falls back to the current context, as with no parent.
  std::unique_ptr<GenAiSpan> start_client_span(std::string name, const ParentContext* parent) override;
  SpanIdentity identity() override;
};

// Installs an OtelSpanFactory when no factory is installed and the global
// tracer provider exists. Returns the factory in force afterwards (nullptr
// while telemetry is not set up and no other factory was installed).
std::shared_ptr<SpanFactory> install_pipeline_span_factory();

}  // namespace kavro::lm
