// Tracer provider and tracers. A provider owns the resource, the sampler
// (parent-based, always-on for roots) and one span processor. The process-wide
// provider starts unset: tracers taken from it then start non-recording spans
// that only carry their parent's context, so nothing is recorded before set-up.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/context.h"
#include "telemetry/resource.h"
#include "telemetry/span.h"

namespace kavro::telemetry {

// ParentBased(AlwaysOn): a root is sampled; a child follows its parent's flag.
bool should_sample(const SpanContext& parent);

class TracerProvider;

class Tracer {
 public:
  Tracer() = default;  // no-op
  Tracer(std::shared_ptr<TracerProvider> provider, std::string scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  // Starts a span under `parent` (its active span, if valid, is the parent).
  // The span is not made current.
  std::shared_ptr<Span> start(std::string name, SpanKind kind, Attributes attributes,
                              const Context& parent) const;
  std::shared_ptr<Span> start(std::string name, SpanKind kind, Attributes attributes) const {
    return start(std::move(name), kind, std::move(attributes), Context::current());
  }

 private:
  std::shared_ptr<TracerProvider> provider_;
  std::string scope_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(Resource resource, std::shared_ptr<SpanProcessor> processor)
      : resource_(std::move(resource)), processor_(std::move(processor)) {}

  Tracer tracer(std::string scope) { return Tracer(shared_from_this(), std::move(scope)); }
  const Resource& resource() const { return resource_; }
  const std::shared_ptr<SpanProcessor>& processor() const { return processor_; }
  bool force_flush(std::chrono::milliseconds timeout) { return processor_->force_flush(timeout); }
  uint64_t undelivered() const { return processor_->undelivered(); }

 private:
  Resource resource_;
  std::shared_ptr<SpanProcessor> processor_;
};

std::shared_ptr<TracerProvider> global_tracer_provider();  // null before set-up
void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider);
// A tracer of the provider in force now (a no-op tracer before set-up).
Tracer global_tracer(std::string scope);
// What a no-op tracer starts under `parent`: a span that records nothing and
// carries the parent's span context when that is valid. Callers that would
// build a name and attributes only for them to be dropped ask
// global_tracer_provider() first and take this instead.
std::shared_ptr<Span> non_recording_span(const Context& parent);

}  // namespace kavro::telemetry
