// Context values and the thread's current context (context.h).
#include "telemetry/context.h"

#include "telemetry/span.h"

namespace kavro::telemetry {
namespace {
thread_local Context t_current;
}

void Baggage::set(std::string key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

Context Context::current() { return t_current; }

Context Context::with_span(std::shared_ptr<Span> span) const {
  // Built member by member: copying *this would take a reference to the
  // span being replaced only to drop it again.
  Context out;
  out.span_ = std::move(span);
  out.baggage_ = baggage_;
  return out;
}

Context Context::with_remote_span_context(SpanContext remote) const {
  remote.remote = true;
  return with_span(std::make_shared<Span>(std::move(remote)));
}

Context Context::with_baggage(Baggage baggage) const {
  Context out = *this;
  out.baggage_ = std::move(baggage);
  return out;
}

SpanContext Context::span_context() const { return span_ ? span_->context() : SpanContext{}; }

ContextScope::ContextScope(Context context) {
  previous_ = std::move(t_current);
  t_current = std::move(context);
}

ContextScope::~ContextScope() { t_current = std::move(previous_); }

}  // namespace kavro::telemetry
