// Span (span.h): attributes, events, status, and handing the finished data
// to the processor once.
#include "telemetry/span.h"

namespace kavro::telemetry {

// Collects a span's data under a mutex and hands it to the processor once. A null processor marks
// a non-recording span, whose mutators return before locking. Whichever comes first, end() or the
// destructor, sets ended_ and moves the data out; later changes are dropped.
uint64_t now_unix_nano() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

Span::Span(SpanContext context) : context_(std::move(context)) {}

// context_ is copied before data is moved from; this relies on context_ being declared ahead of
// data_ in the class.
Span::Span(SpanData data, std::shared_ptr<SpanProcessor> processor)
    : context_(data.context), processor_(std::move(processor)), data_(std::move(data)) {}

Span::~Span() { end(); }

void Span::set_attribute(std::string key, AttributeValue value) {
  if (!processor_) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  upsert(data_.attributes, KeyValue{std::move(key), std::move(value)});
}

void Span::add_event(std::string name, Attributes attributes) {
  if (!processor_) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.events.push_back(SpanEvent{now_unix_nano(), std::move(name), std::move(attributes)});
}

void Span::set_status(StatusCode code, std::string description) {
  if (!processor_) return;
  std::lock_guard lock(mu_);
  // Error can still become Ok, or take a newer Error's message.
  if (ended_ || code == StatusCode::Unset || data_.status == StatusCode::Ok) return;
  data_.status = code;
  data_.status_message = code == StatusCode::Error ? std::move(description) : std::string();
}

void Span::end() {
  if (!processor_) return;
  SpanData finished;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end_unix_nano = now_unix_nano();
    finished = std::move(data_);
  }
  // Runs outside the lock, so a slow processor does not block other threads using this span.
  processor_->on_end(std::move(finished));
}

SpanData Span::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace kavro::telemetry
