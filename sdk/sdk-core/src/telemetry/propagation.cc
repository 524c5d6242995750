// W3C Trace Context and Baggage (propagation.h): header parsing and writing,
// and the process-wide propagator.
#include "telemetry/propagation.h"

#include <atomic>

#include "util/ascii.h"
#include "util/percent.h"

namespace kavro::telemetry {
namespace {

// Starts false, so the global functions below stay inactive until install_global_propagator stores
// true; this file has no way to switch it back.
std::atomic<bool> g_installed{false};

// Upper-case digits fail, and an empty view passes, so callers must fix the length first, as
// parse_traceparent does with its substr calls.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

using percent::hex_digit;

// Baggage keys and values may not hold controls, blanks, '"', ',', ';', '\\',
// '%' or '='.
bool baggage_safe(unsigned char c) {
  // The unsigned parameter matters: bytes from 0x80 up compare as large values and are refused, so
  // UTF-8 text gets encoded byte by byte.
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%' && c != '=';
}

std::string percent_encode(std::string_view s) { return percent::encode_except(s, baggage_safe); }

// A tracestate value worth propagating: at most 32 comma-separated
// "key=value" members; otherwise the whole header is dropped.
bool plausible_tracestate(std::string_view s) {
  // The limit is on the raw header, before blanks are trimmed.
  if (s.size() > 512) return false;
  size_t members = 0;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view m = ascii::trim_blanks(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    // Empty members are skipped and do not count towards the 32, so "a=1,,b=2" has two.
    if (m.empty()) continue;
    size_t eq = m.find('=');
    // Only the first "=" splits, so a value may contain more of them; "=v", "k" and "k=" each
    // reject the whole header.
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == m.size()) return false;
    if (++members > 32) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> HashMapExtractor::get(std::string_view key) const {
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  // The view points into the map's own string, so it holds only while the map lives and that entry
  // is unchanged.
  return std::string_view(it->second);
}

std::vector<std::string_view> HashMapExtractor::keys() const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : map_) out.push_back(k);
  return out;
}

std::optional<SpanContext> parse_traceparent(std::string_view value) {
  value = ascii::trim_blanks(value);
  // version(2) - trace id(32) - span id(16) - flags(2)
  if (value.size() < 55) return std::nullopt;
  // The offsets follow from the field widths: dashes at 2, 35 and 52, ids at 3 and 36, flags at
  // 53, which makes 2+1+32+1+16+1+2 = 55 characters.
  std::string_view version = value.substr(0, 2);
  if (!is_lower_hex(version) || version == "ff") return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  // Version 00 must be exactly 55 characters; a later version may be longer, but only if a dash
  // separates the extra part, which is then ignored.
  if (version == "00" && value.size() != 55) return std::nullopt;
  if (value.size() > 55 && value[55] != '-') return std::nullopt;
  std::string_view trace_hex = value.substr(3, 32), span_hex = value.substr(36, 16),
                   flags_hex = value.substr(53, 2);
  if (!is_lower_hex(trace_hex) || !is_lower_hex(span_hex) || !is_lower_hex(flags_hex)) {
    return std::nullopt;
  }
  SpanContext ctx;
  // Both results are dereferenced without a test, relying on the length and hex checks above.
  ctx.trace_id = *trace_id_from_hex(trace_hex);
  ctx.span_id = *span_id_from_hex(span_hex);
  if (!ctx.is_valid()) return std::nullopt;
  // Two digits make one byte: "03" gives 0 << 4 | 3 = 3, of which the mask below keeps 1.
  uint8_t flags = static_cast<uint8_t>(hex_digit(flags_hex[0]) << 4 | hex_digit(flags_hex[1]));
  // Only the sampled bit has a meaning here; unknown bits are ignored.
  ctx.trace_flags = flags & 0x01;
  ctx.remote = true;
  return ctx;
}

std::string format_traceparent(const SpanContext& context) {
  // Version 00, then the ids and the flag written over the placeholder digits
  // in place: one allocation.
  std::string out = "00-0123456789abcdef0123456789abcdef-0123456789abcdef-00";
  write_hex(context.trace_id, out.data() + 3);
  write_hex(context.span_id, out.data() + 36);
  out[54] = (context.trace_flags & 0x01) != 0 ? '1' : '0';
  return out;
}

namespace trace_context {

Context extract(const TextMapGetter& carrier, const Context& base) {
  auto header = carrier.get("traceparent");
  if (!header) return base;
  auto ctx = parse_traceparent(*header);
  if (!ctx) return base;
  // tracestate is looked at only once traceparent has parsed, and an implausible one is dropped
  // without losing the parent ids.
  if (auto state = carrier.get("tracestate"); state && plausible_tracestate(*state)) {
    ctx->trace_state = std::string(ascii::trim_blanks(*state));
  }
  return base.with_remote_span_context(std::move(*ctx));
}

void inject(const Context& context, const TextMapSetter& setter) {
  SpanContext ctx = context.span_context();
  if (!ctx.is_valid()) return;
  setter("traceparent", format_traceparent(ctx));
  // Called even when the state is empty, so the setter receives both keys for a valid span
  // context.
  setter("tracestate", ctx.trace_state);
}

}  // namespace trace_context

namespace baggage {

Baggage parse(std::string_view header, Baggage base) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view member = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Cutting at ";" before looking for "=" keeps a property from passing as the pair: "k;p=1"
    // becomes "k" and is skipped.
    member = member.substr(0, member.find(';'));  // properties are not kept
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    // Decoding comes after the splitting, so an encoded comma or "=" inside a key or value cannot
    // be taken for a separator.
    auto key = percent::decode(ascii::trim_blanks(member.substr(0, eq)));
    auto value = percent::decode(ascii::trim_blanks(member.substr(eq + 1)));
    if (!key || !value || key->empty()) continue;
    base.set(std::move(*key), std::move(*value));
  }
  return base;
}

std::string format(const Baggage& baggage) {
  std::string out;
  for (const auto& [k, v] : baggage.entries()) {
    if (!out.empty()) out.push_back(',');
    out += percent_encode(k);
    out.push_back('=');
    out += percent_encode(v);
  }
  return out;
}

Context extract(const TextMapGetter& carrier, const Context& base) {
  auto header = carrier.get("baggage");
  if (!header) return base;
  // Parsing starts from the base's entries, so baggage already in the context is kept alongside
  // what the header adds.
  Baggage parsed = parse(*header, base.baggage());
  if (parsed.empty()) return base;
  return base.with_baggage(std::move(parsed));
}

void inject(const Context& context, const TextMapSetter& setter) {
  if (context.baggage().empty()) return;
  setter("baggage", format(context.baggage()));
}

}  // namespace baggage

void install_global_propagator() { g_installed.store(true); }
bool global_propagator_installed() { return g_installed.load(); }

Context extract_global(const TextMapGetter& carrier, const Context& base) {
  if (!global_propagator_installed()) return base;
  // The trace context result is the base for baggage, so the returned context carries both; a
  // malformed traceparent does not stop baggage from being read.
  return baggage::extract(carrier, trace_context::extract(carrier, base));
}

void inject_global(const Context& context, const TextMapSetter& setter) {
  if (!global_propagator_installed()) return;
  trace_context::inject(context, setter);
  baggage::inject(context, setter);
}

}  // namespace kavro::telemetry
