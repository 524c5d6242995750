// LogSpan (log_span.h): its telemetry span, started lazily and ended with it,
// and entering it on a thread.
#include "telemetry/log_span.h"

#include "telemetry/tracer.h"

namespace kavro::telemetry {

// Holds the state behind a LogSpan and its entry guards, and ties it to a telemetry span that is
// created on first need. Fields collect in the state until start_locked() copies them into the
// span's attributes; later changes go to both. The mutex guards the fields, parent and span, while
// a thread-local list of raw pointers records which spans the thread has entered. Each guard
// shares ownership of the state, which keeps its list entry valid.
struct LogSpanState {
  std::mutex mu;
  std::string name;
  std::vector<log::Field> fields;
  Context parent;
  std::shared_ptr<Span> span;

  // The caller holds mu. The parent is read here, so set_parent() has no effect once this has run.
  std::shared_ptr<Span> start_locked() {
    if (!span) {
      auto provider = global_tracer_provider();
      if (!provider) {
        // Nothing records it: no attributes to copy from the fields.
        span = non_recording_span(parent);
        return span;
      }
      Attributes attrs;
      attrs.reserve(fields.size());
      for (const auto& f : fields) attrs.push_back(kv(f.key, f.value));
      span = provider->tracer("kavro-sdk-core").start(name, SpanKind::Internal, std::move(attrs), parent);
    }
    return span;
  }
};

namespace {
thread_local std::vector<LogSpanState*> t_entered;
}

LogSpan::LogSpan(std::string name, std::vector<log::Field> fields)
    : state_(std::make_shared<LogSpanState>()) {
  state_->name = std::move(name);
  state_->fields = std::move(fields);
  state_->parent = Context::current();
}

LogSpan::~LogSpan() {
  std::shared_ptr<Span> span;
  {
    std::lock_guard lock(state_->mu);
    // A LogSpan that was never entered still starts its span here, so it is reported too; end()
    // then runs without the lock.
    span = state_->start_locked();
    state_->span.reset();
  }
  span->end();
}

void LogSpan::set_parent(Context parent) {
  std::lock_guard lock(state_->mu);
  if (!state_->span) state_->parent = std::move(parent);
}

void LogSpan::record(std::string key, std::string value) {
  std::shared_ptr<Span> span;
  {
    std::lock_guard lock(state_->mu);
    bool replaced = false;
    for (auto& f : state_->fields) {
      if (f.key == key) {
        f.value = value;
        replaced = true;
      }
    }
    if (!replaced) state_->fields.push_back(log::Field{key, value});
    span = state_->span;
  }
  if (span) span->set_attribute(std::move(key), std::move(value));
}

std::shared_ptr<Span> LogSpan::telemetry_span() {
  std::lock_guard lock(state_->mu);
  return state_->start_locked();
}

Context LogSpan::context() {
  std::lock_guard lock(state_->mu);
  return state_->parent.with_span(state_->start_locked());
}

LogSpan::Entered LogSpan::enter() { return Entered(state_, context()); }

LogSpan::Entered::Entered(std::shared_ptr<LogSpanState> state, Context context)
    : state_(std::move(state)), scope_(std::move(context)) {
  t_entered.push_back(state_.get());
}

LogSpan::Entered::~Entered() {
  // Guards are scoped, so this span is normally the innermost; search anyway
  // so a misordered exit cannot leave a dangling entry.
  for (auto it = t_entered.rbegin(); it != t_entered.rend(); ++it) {
    if (*it == state_.get()) {
      // A reverse iterator's base() points one element further on, so stepping first makes base()
      // name the matched element itself.
      t_entered.erase(std::next(it).base());
      break;
    }
  }
}

std::vector<LogSpanView> entered_log_spans() {
  std::vector<LogSpanView> out;
  for (LogSpanState* s : t_entered) {
    std::lock_guard lock(s->mu);
    out.push_back(LogSpanView{s->name, s->fields});
  }
  return out;
}

}  // namespace kavro::telemetry
