// The tracer provider, its sampler and the process-wide provider slot
// (tracer.h).
#include "telemetry/tracer.h"

#include <atomic>

namespace kavro::telemetry {
namespace {
// Read on every span start; atomic shared_ptr keeps that lock-free for readers
// and lets set-up replace the provider while spans are being started.
std::atomic<std::shared_ptr<TracerProvider>>& global_slot() {
  // Allocated once and never freed, so a span started while static destructors run still finds a
  // live slot. It holds null until set_global_tracer_provider stores a provider.
  static auto* slot = new std::atomic<std::shared_ptr<TracerProvider>>();
  return *slot;
}
}  // namespace

bool should_sample(const SpanContext& parent) { return parent.is_valid() ? parent.sampled() : true; }

std::shared_ptr<Span> Tracer::start(std::string name, SpanKind kind, Attributes attributes,
                                    const Context& parent) const {
  if (!provider_) return non_recording_span(parent);
  SpanContext parent_ctx = parent.span_context();
  SpanContext ctx;
  ctx.trace_id = parent_ctx.is_valid() ? parent_ctx.trace_id : random_trace_id();
  ctx.span_id = random_span_id();
  ctx.trace_state = parent_ctx.is_valid() ? parent_ctx.trace_state : std::string();
  // Only a valid parent with its sampled flag clear gets here, so the trace id is the parent's.
  // The span still has its own new span id, and its cleared flag makes should_sample refuse its
  // children too, which keeps the whole subtree unrecorded.
  if (!should_sample(parent_ctx)) {
    ctx.trace_flags = 0;
    return std::make_shared<Span>(std::move(ctx));
  }
  ctx.trace_flags = 0x01;
  SpanData data;
  data.context = std::move(ctx);
  // A root leaves parent_span_id at its default.
  if (parent_ctx.is_valid()) data.parent_span_id = parent_ctx.span_id;
  data.name = std::move(name);
  data.kind = kind;
  data.start_unix_nano = now_unix_nano();
  data.attributes = std::move(attributes);
  data.scope_name = scope_;
  return std::make_shared<Span>(std::move(data), provider_->processor());
}

std::shared_ptr<TracerProvider> global_tracer_provider() { return global_slot().load(); }

void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  global_slot().store(std::move(provider));
}

std::shared_ptr<Span> non_recording_span(const Context& parent) {
  SpanContext parent_ctx = parent.span_context();
  return std::make_shared<Span>(parent_ctx.is_valid() ? std::move(parent_ctx) : SpanContext{});
}

Tracer global_tracer(std::string scope) {
  // Loaded once into a local, so the null check and the call use the same provider even if another
  // thread replaces it in between.
  auto provider = global_tracer_provider();
  if (!provider) return Tracer();
  return provider->tracer(std::move(scope));
}

}  // namespace kavro::telemetry
