// Trace and span identifiers: fixed-size byte arrays, all-zero meaning
// "invalid". New ids come from the operating system's CSPRNG so that ids of
// concurrent workers never collide by seeding accident.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::telemetry {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

bool is_valid(const TraceId& id);
bool is_valid(const SpanId& id);

TraceId random_trace_id();  // never all-zero
SpanId random_span_id();    // never all-zero

// Lower-case hexadecimal, zero-padded (32 and 16 digits).
std::string to_hex(const TraceId& id);
std::string to_hex(const SpanId& id);
// The same digits written at `out` (room for 32 and 16 characters), for
// callers that build a longer text around them.
void write_hex(const TraceId& id, char* out);
void write_hex(const SpanId& id, char* out);

// Strict lower- or upper-case hex of exactly 32/16 digits; nullopt otherwise.
std::optional<TraceId> trace_id_from_hex(std::string_view hex);
std::optional<SpanId> span_id_from_hex(std::string_view hex);

// Decodes an even-length hex text (either case) into bytes; nullopt on any
// non-hex character or odd length.
std::optional<std::string> decode_hex(std::string_view hex);

// Reads a hexadecimal number of at most 32/16 digits (either case, no sign, no
// prefix) as a big-endian id; nullopt when it does not parse.
std::optional<TraceId> trace_id_from_number(std::string_view hex);
std::optional<SpanId> span_id_from_number(std::string_view hex);

}  // namespace kavro::telemetry
