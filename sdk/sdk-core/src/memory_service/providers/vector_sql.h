// The vector SQL functions of libSQL, for a plain SQLite connection, so that a
// memory database written here opens in libSQL and gives the same answers:
//
//   vector32(x)                 TEXT "[0.5,-1,0.25]" or an F32 BLOB -> F32 BLOB
//   vector_distance_cos(a, b)   cosine distance of two vectors (TEXT or BLOB)
//
// An F32 vector is stored as its components, little-endian IEEE-754 float32,
// back to back (4 bytes each, no header); a blob whose length is not a
// multiple of 4 carries its type in the last byte (1 = F32). Columns are
// declared F32_BLOB(n); SQLite gives that type name BLOB affinity, so values
// are stored as given.
//
// The distance is libSQL's formula in 32-bit floats, 1 - dot(a, b) /
// sqrt(|a|^2 * |b|^2), its sums taken in blocks of 32 lanes (cosine.h): the
// same as libSQL's in-order sums up to float32 rounding, and the same on every
// CPU. As in libSQL, vectors of different lengths are an error and a zero
// vector gives NULL; callers that must not see NULL reject zero vectors before
// they reach SQL (see MemoryService).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kavro::memory_service::providers::libsql {

// Registers vector32 and vector_distance_cos on `db`. SQLITE_OK or an SQLite
// error code.
int register_vector_functions(sqlite3* db);

// The components of a vector text ("[1,2.5]") or an error text as libSQL
// words it ("vector: must start with '['").
std::optional<std::vector<float>> parse_vector_text(std::string_view text, std::string* error);

}  // namespace kavro::memory_service::providers::libsql
