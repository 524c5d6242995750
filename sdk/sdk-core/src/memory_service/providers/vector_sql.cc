// libSQL's vector SQL functions (vector32, vector_distance_cos) registered on a plain SQLite
// connection.
#include "memory_service/providers/vector_sql.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <sqlite3.h>

#include "memory_service/providers/cosine.h"

namespace kavro::memory_service::providers::libsql {

// Both SQL functions take their arguments through read_vector, which parses TEXT into floats it
// owns and leaves a BLOB where SQLite holds it. vector32 returns the components as a bare F32
// blob; vector_distance_cos sums its first argument against the second and returns the distance,
// or NULL when that is not a number. The second argument is decoded with its norm and then left
// with SQLite as auxiliary data, where later rows of the statement can find it. Floats and blob
// bytes are copied into each other unchanged, so the host must be little-endian.
static_assert(std::endian::native == std::endian::little, "F32 blobs are little-endian; add byte swapping here");

namespace {

constexpr unsigned char kTypeF32 = 1;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<float> parse_component(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string_view digits = token;
  // std::from_chars takes a leading minus but no plus, so the plus is dropped here; a lone "+"
  // leaves nothing and is refused.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Only decimal notation: no inf, nan or hex.
  const char first = digits.front() == '-' && digits.size() > 1 ? digits[1] : digits.front();
  if (!(first >= '0' && first <= '9') && first != '.') return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  // Tested before the range error, since from_chars moves end past the whole number even when its
  // value does not fit. This also refuses leftovers: "0x10" passes the first-digit test, but
  // parsing stops at the x.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond float's range: infinity or zero, as strtof rounds.
    const std::string text(digits);
    return std::strtof(text.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// A vector argument: TEXT parsed, BLOB read as F32. nullopt with `error` set otherwise.
struct VectorArg {
  std::vector<float> owned;
  // Borrowed from the sqlite3_value, so it must not outlive the SQL function call. It may be
  // unaligned, hence bytes and not a float pointer.
  const unsigned char* raw = nullptr;  // F32 bytes of a blob, read in place
  std::size_t size = 0;

  const void* data() const { return raw != nullptr ? static_cast<const void*>(raw) : owned.data(); }
};

// The second argument of vector_distance_cos, decoded once with its norm. The
// store passes its query there as vector32(?), constant for the statement, so
// SQLite keeps this (auxiliary data) from row to row; a column there would
// only be decoded per row as before.
struct QueryVector {
  std::vector<float> components;
  float norm = 0;
};

void delete_query_vector(void* p) { delete static_cast<QueryVector*>(p); }

bool read_vector(sqlite3_value* v, VectorArg& out, std::string& error) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT: {
      // The length is asked for after the text, because sqlite3_value_text may convert the value
      // to UTF-8 and so change its byte count.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
      std::string_view s(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
      auto parsed = parse_vector_text(s, &error);
      if (!parsed) return false;
      out.owned = std::move(*parsed);
      out.raw = nullptr;
      out.size = out.owned.size();
      return true;
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_value_blob(v));
      std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes(v));
      // A length that is not a multiple of 4 is at least 1, so data[n - 1] exists. 13 bytes ending
      // in 1 are 12 bytes of floats and the type byte, giving size 3; 14 bytes fail whatever the
      // last one is, as 13 does not divide by 4.
      if (n % 4 != 0) {
        const unsigned char type = data[n - 1];
        if (type != kTypeF32 || (n - 1) % 4 != 0) {
          error = fmt::format("vector: unexpected binary type: {}", type);
          return false;
        }
        --n;
      }
      out.raw = data;
      out.size = n / 4;
      return true;
    }
    case SQLITE_NULL: error = "vector: unexpected value type: got NULL, expected TEXT or BLOB"; return false;
    case SQLITE_INTEGER: error = "vector: unexpected value type: got INTEGER, expected TEXT or BLOB"; return false;
    default: error = "vector: unexpected value type: got FLOAT, expected TEXT or BLOB"; return false;
  }
}

void vector32_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  VectorArg v;
  std::string error;
  if (!read_vector(argv[0], v, error)) {
    sqlite3_result_error(ctx, error.c_str(), -1);
    return;
  }
  // size counts components only, so a type byte at the end of the input is not copied to the
  // result. SQLITE_TRANSIENT makes SQLite take its own copy, as v is gone on return.
  if (v.raw != nullptr) {
    sqlite3_result_blob(ctx, v.raw, static_cast<int>(v.size * 4), SQLITE_TRANSIENT);
  } else {
    sqlite3_result_blob(ctx, v.owned.data(), static_cast<int>(v.size * 4), SQLITE_TRANSIENT);
  }
}

void distance_cos_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  VectorArg a;
  std::string error;
  if (!read_vector(argv[0], a, error)) {
    sqlite3_result_error(ctx, error.c_str(), -1);
    return;
  }
  // Null on the first row, and again whenever SQLite has not kept the data; the argument is then
  // decoded anew.
  auto* query = static_cast<QueryVector*>(sqlite3_get_auxdata(ctx, 1));
  std::unique_ptr<QueryVector> decoded;
  if (query == nullptr) {
    VectorArg b;
    if (!read_vector(argv[1], b, error)) {
      sqlite3_result_error(ctx, error.c_str(), -1);
      return;
    }
    decoded = std::make_unique<QueryVector>();
    // Blob bytes are copied because this vector may serve later rows, while the argument's memory
    // is only good for this call. The copy also aligns them as floats.
    if (b.raw != nullptr) {
      decoded->components.resize(b.size);
      if (b.size > 0) std::memcpy(decoded->components.data(), b.raw, 4 * b.size);
    } else {
      decoded->components = std::move(b.owned);
    }
    // Summing the query with itself yields its squared norm, which cosine_distance then takes for
    // each row without summing it again.
    const float* q = decoded->components.data();
    decoded->norm = cosine_sums(q, q, b.size).a_norm;
    query = decoded.get();
  }
  const std::size_t n = query->components.size();
  if (a.size != n) {
    error = fmt::format("vector_distance: vectors must have the same length: {} != {}", a.size, n);
    sqlite3_result_error(ctx, error.c_str(), -1);
  } else if (const float d = cosine_distance(cosine_sums(a.data(), query->components.data(), n), query->norm);
             std::isnan(d)) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_double(ctx, static_cast<double>(d));
  }
  // Handed over last: SQLite may free it at once (a non-constant argument).
  if (decoded) sqlite3_set_auxdata(ctx, 1, decoded.release(), delete_query_vector);
}

}  // namespace

std::optional<std::vector<float>> parse_vector_text(std::string_view text, std::string* error) {
  auto bad = [&](std::string e) -> std::optional<std::vector<float>> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  std::string_view s = trim(text);
  if (s.empty() || s.front() != '[') return bad("vector: must start with '['");
  // The first ']' closes the vector, so "[1]]" fails on the text after it.
  const std::size_t close = s.find(']');
  if (close == std::string_view::npos) return bad("vector: must end with ']'");
  if (!trim(s.substr(close + 1)).empty()) return bad("vector: non-space symbols after closing ']' are forbidden");
  std::string_view body = trim(s.substr(1, close - 1));
  std::vector<float> out;
  // "[]" is a valid vector of no components, not an error.
  if (body.empty()) return out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = body.find(',', pos);
    // After a trailing comma pos equals the body's length, which substr allows; the token is
    // empty, so "[1,]" fails as an invalid float at position 1.
    std::string_view token = trim(body.substr(pos, comma == std::string_view::npos ? body.npos : comma - pos));
    auto value = parse_component(token);
    if (!value) return bad(fmt::format("vector: invalid float at position {}: '{}'", out.size(), token));
    out.push_back(*value);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

int register_vector_functions(sqlite3* db) {
  // SQLITE_DETERMINISTIC lets SQLite treat vector32(?) as constant within a statement; without it
  // the decoded query would not be kept from row to row.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "vector32", 1, flags, nullptr, vector32_fn, nullptr, nullptr, nullptr);
  // Registration is not undone: if the second call fails, vector32 stays on the connection.
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "vector_distance_cos", 2, flags, nullptr, distance_cos_fn, nullptr, nullptr,
                                    nullptr);
}

}  // namespace kavro::memory_service::providers::libsql
