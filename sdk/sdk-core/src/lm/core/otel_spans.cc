// The span factory that turns GenAI spans into telemetry spans.
#include "lm/core/otel_spans.h"

#include <type_traits>

#include "telemetry/span.h"
#include "telemetry/telemetry.h"
#include "telemetry/tracer.h"

namespace kavro::lm {

namespace {

// The visitor is compiled for each alternative of the source variant, so an alternative added
// there needs a telemetry::AttributeValue constructor that accepts it, or this stops compiling.
telemetry::AttributeValue to_telemetry(AttributeValue value) {
  return std::visit([](auto&& v) { return telemetry::AttributeValue(std::move(v)); }, std::move(value));
}

class OtelSpan final : public GenAiSpan {
 public:
  explicit OtelSpan(std::shared_ptr<telemetry::Span> span) : span_(std::move(span)) {}
  // A span dropped without end() is still handed to the pipeline once.
  ~OtelSpan() override { span_->end(); }

  void set_attribute(std::string_view key, AttributeValue value) override {
    span_->set_attribute(std::string(key), to_telemetry(std::move(value)));
  }
  void set_status_ok() override { span_->set_status(telemetry::StatusCode::Ok); }
  void set_status_error(std::string description) override {
    span_->set_status(telemetry::StatusCode::Error, std::move(description));
  }
  // span_ is kept after this call, so the destructor calls end() on the same span again. The
  // telemetry span has to take that repeat without a second hand-over.
  void end() override { span_->end(); }

 private:
  std::shared_ptr<telemetry::Span> span_;
};

}  // namespace

std::unique_ptr<GenAiSpan> OtelSpanFactory::start_client_span(std::string name, const ParentContext* parent) {
  // The cast gives null both for a null parent and for another kind of ParentContext, so the one
  // test below covers both cases.
  const auto* otel_parent = dynamic_cast<const OtelParentContext*>(parent);
  telemetry::Context context = otel_parent ? otel_parent->context() : telemetry::Context::current();
  auto tracer = telemetry::global_tracer(std::string(telemetry::kScopeName));
  return std::make_unique<OtelSpan>(
      tracer.start(std::move(name), telemetry::SpanKind::Client, {}, context));
}

SpanIdentity OtelSpanFactory::identity() {
  return SpanIdentity{telemetry::project_id_cell(), telemetry::workspace_id_cell(),
                      telemetry::deployment_id_cell()};
}

std::shared_ptr<SpanFactory> install_pipeline_span_factory() {
  // Without a provider the current factory is returned untouched, possibly null, which leaves a
  // later call free to install the adapter.
  if (!telemetry::global_tracer_provider()) return span_factory();
  return set_span_factory_if_unset(std::make_shared<OtelSpanFactory>());
}

}  // namespace kavro::lm
