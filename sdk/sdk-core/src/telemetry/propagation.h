// W3C Trace Context and W3C Baggage propagation over text maps. Extraction
// never fails: a malformed header leaves the base context unchanged. The
// process-wide propagator (trace context, then baggage) is inactive until
// set-up installs it; inject_global writes nothing before that.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "telemetry/context.h"

namespace kavro::telemetry {

// Read-only view used by extraction; lookups are exact and case-sensitive.
class TextMapGetter {
 public:
  virtual ~TextMapGetter() = default;
  virtual std::optional<std::string_view> get(std::string_view key) const = 0;
  virtual std::vector<std::string_view> keys() const = 0;
};

// A view over a string-to-string map.
class HashMapExtractor : public TextMapGetter {
 public:
  explicit HashMapExtractor(const std::unordered_map<std::string, std::string>& map) : map_(map) {}
  std::optional<std::string_view> get(std::string_view key) const override;
  std::vector<std::string_view> keys() const override;

 private:
  const std::unordered_map<std::string, std::string>& map_;
};

using TextMapSetter = std::function<void(std::string_view key, std::string value)>;

// traceparent "00-<32 hex>-<16 hex>-<2 hex>" (lower-case hex; version ff and
// all-zero ids rejected; future versions may carry more "-" fields).
std::optional<SpanContext> parse_traceparent(std::string_view value);
std::string format_traceparent(const SpanContext& context);

namespace trace_context {
Context extract(const TextMapGetter& carrier, const Context& base);
void inject(const Context& context, const TextMapSetter& setter);
}  // namespace trace_context

namespace baggage {
// Parses "k=v;props,k2=v2" (percent-decoded, properties dropped, malformed
// members skipped) onto the base context's baggage.
Context extract(const TextMapGetter& carrier, const Context& base);
void inject(const Context& context, const TextMapSetter& setter);
Baggage parse(std::string_view header, Baggage base = {});
std::string format(const Baggage& baggage);
}  // namespace baggage

void install_global_propagator();
bool global_propagator_installed();
// The process-wide composite: trace context, then baggage. Both do nothing
// before install_global_propagator().
Context extract_global(const TextMapGetter& carrier, const Context& base);
void inject_global(const Context& context, const TextMapSetter& setter);

}  // namespace kavro::telemetry
