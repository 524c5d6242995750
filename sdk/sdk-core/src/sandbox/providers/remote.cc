// The remote sandbox provider: the wire format of the sandbox service's JSON
// answers (read with the JSON toolkit's typed fields), the base64 and form
// encodings it speaks, and one HTTP request per operation (see remote.h).
#include "sandbox/providers/remote.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "http/url.h"
#include "json/json.h"
#include "util/ascii.h"
#include "util/percent.h"
#include "util/redact.h"
#include "util/utf8.h"

namespace kavro::sandbox::providers::remote {

namespace {

// A symbol's position is its six-bit value: base64_encode indexes the string and base64_decode
// searches it, so the order is part of the format. '=' is deliberately absent, which makes a pad
// sign in the wrong place fail as an invalid byte.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The detail can quote the service's answer, so the member functions pass it through redact()
// first.
SdkError parse_error(std::string_view operation, std::string detail) {
  return sandbox_error(fmt::format("failed to parse response: {}", detail), operation);
}

// Every answer but a file entry enters here. Errors carry no operation name yet;
// RemoteSandbox::parsed() adds it.
Result<json::Value> object_of(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return std::unexpected(SdkError::Serialization(fmt::format("invalid type: {}, expected a map", json::type_name(*v))));
  }
  return std::move(*v);
}

// Fields are read in turn and the first bad one ends the decoding with its error. A non-zero
// exit_code or a filled `error` is still a successful decode: both describe the code that ran, not
// the request.
Result<ExecuteCodeResult> decode_execute(std::string_view body) {
  KAVRO_TRY(json::Value o, object_of(body));
  ExecuteCodeResult r;
  KAVRO_TRY(r.stdout_text, json::field<std::string>(o, "stdout"));
  KAVRO_TRY(r.stderr_text, json::field<std::string>(o, "stderr"));
  KAVRO_TRY(r.exit_code, json::field<int32_t>(o, "exit_code"));
  KAVRO_TRY(r.execution_time_ms, json::field<uint64_t>(o, "execution_time_ms"));
  KAVRO_TRY(r.error, json::optional_field<std::string>(o, "error"));
  return r;
}

Result<SandboxHealthResult> decode_health(std::string_view body) {
  KAVRO_TRY(json::Value o, object_of(body));
  SandboxHealthResult r;
  KAVRO_TRY(r.status, json::field<std::string>(o, "status"));
  KAVRO_TRY(r.sandbox_id, json::field<std::string>(o, "sandbox_id"));
  KAVRO_TRY(std::optional<uint64_t> uptime, json::optional_field<uint64_t>(o, "uptime_ms"));
  // An absent uptime becomes 0, so a caller cannot tell it from a service that reports 0.
  r.uptime_ms = uptime.value_or(0);
  KAVRO_TRY(std::string kind, json::field<std::string>(o, "backend_kind"));
  auto k = parse_backend_kind(kind);
  // A backend name that parse_backend_kind does not know fails the whole health answer instead of
  // falling back to a default kind.
  if (!k) {
    return std::unexpected(
        SdkError::Serialization(fmt::format("unknown variant `{}`, expected `wasm` or `remote`", kind)));
  }
  r.backend_kind = *k;
  KAVRO_TRY(r.error, json::optional_field<std::string>(o, "error"));
  return r;
}

// Takes a parsed value, not text, because it decodes one element of the `files` array; the element
// has to be checked for being an object here, as object_of() saw only the outer one.
Result<FileInfo> decode_file_info(const json::Value& o) {
  if (!o.is_object()) {
    return std::unexpected(SdkError::Serialization(fmt::format("invalid type: {}, expected a map", json::type_name(o))));
  }
  FileInfo f;
  KAVRO_TRY(f.name, json::field<std::string>(o, "name"));
  KAVRO_TRY(f.path, json::field<std::string>(o, "path"));
  KAVRO_TRY(f.size, json::field<uint64_t>(o, "size"));
  KAVRO_TRY(f.is_dir, json::field<bool>(o, "is_dir"));
  KAVRO_TRY(f.mode, json::field<uint32_t>(o, "mode"));
  KAVRO_TRY(f.mod_time, json::field<int64_t>(o, "mod_time"));
  return f;
}

Result<ListFilesResult> decode_list(std::string_view body) {
  KAVRO_TRY(json::Value o, object_of(body));
  ListFilesResult r;
  KAVRO_TRY(r.path, json::field<std::string>(o, "path"));
  // Fetched as a raw value so that the array check and its wording stay here, before the loop
  // relies on it.
  KAVRO_TRY(json::Value files, json::field<json::Value>(o, "files"));
  if (!files.is_array()) {
    return std::unexpected(
        SdkError::Serialization(fmt::format("invalid type: {}, expected a sequence", json::type_name(files))));
  }
  // One malformed entry fails the whole listing; no partial list is returned.
  for (const auto& item : files) {
    KAVRO_TRY(FileInfo f, decode_file_info(item));
    r.files.push_back(std::move(f));
  }
  // Taken as the service states it and not compared with the number of entries decoded above.
  KAVRO_TRY(r.total, json::field<uint64_t>(o, "total"));
  KAVRO_TRY(r.error, json::optional_field<std::string>(o, "error"));
  return r;
}

Result<WriteFileResult> decode_write(std::string_view body) {
  KAVRO_TRY(json::Value o, object_of(body));
  WriteFileResult r;
  KAVRO_TRY(r.success, json::field<bool>(o, "success"));
  KAVRO_TRY(r.path, json::field<std::string>(o, "path"));
  KAVRO_TRY(std::optional<uint64_t> size, json::optional_field<uint64_t>(o, "size"));
  // 0 stands for "not reported" as well as for an empty file.
  r.size = size.value_or(0);
  KAVRO_TRY(r.error, json::optional_field<std::string>(o, "error"));
  return r;
}

// A read answer as it travels: `content` may still be base64. read_file() decodes it and moves the
// rest into the public ReadFileResult.
struct RemoteReadResponse {
  std::string path, content;
  bool is_base64 = false;
  uint64_t size = 0;
  uint32_t mode = 0;
  bool is_dir = false;
  std::optional<std::string> error;
};

Result<RemoteReadResponse> decode_read(std::string_view body) {
  KAVRO_TRY(json::Value o, object_of(body));
  RemoteReadResponse r;
  KAVRO_TRY(r.path, json::field<std::string>(o, "path"));
  KAVRO_TRY(r.content, json::field<std::string>(o, "content"));
  KAVRO_TRY(auto b64, json::optional_field<bool>(o, "is_base64"));
  KAVRO_TRY(auto size, json::optional_field<uint64_t>(o, "size"));
  KAVRO_TRY(auto mode, json::optional_field<uint32_t>(o, "mode"));
  KAVRO_TRY(auto is_dir, json::optional_field<bool>(o, "is_dir"));
  KAVRO_TRY(r.error, json::optional_field<std::string>(o, "error"));
  // Without the flag the content counts as plain text and is passed on undecoded.
  r.is_base64 = b64.value_or(false);
  r.size = size.value_or(0);
  r.mode = mode.value_or(0);
  r.is_dir = is_dir.value_or(false);
  return r;
}

// A `success` of false is returned as a value; only an answer that cannot be read is an error.
Result<bool> decode_delete(std::string_view body) {
  KAVRO_TRY(json::Value o, object_of(body));
  return json::field<bool>(o, "success");
}

}  // namespace

// --- wire helpers --------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four symbols for each begun group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise extend
    // its sign over the neighbouring bits. "Man" gives 0x4D616E, cut into 19, 22, 5 and 46:
    // "TWFu".
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second padded with four zero bits: "M" is 0x4D0000, so 19
    // and 16, "TQ==".
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill three symbols, the last padded with two zero bits: "Ma" is 0x4D6100, so 19,
    // 22 and 4, "TWE=".
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: the length must be a multiple of four, so missing padding is refused, and so
// are line breaks and blanks. Empty text decodes to an empty string.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  auto value = [](char c) -> int {
    auto p = kAlphabet.find(c);
    return p == std::string_view::npos ? -1 : static_cast<int>(p);
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. Any other '=' (an earlier group, or
    // third place with a symbol after it) reaches value() and is reported as an invalid byte with
    // its offset.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int v = value(text[i + k]);
      if (v < 0) return std::unexpected(fmt::format("invalid byte {}, offset {}", int(uint8_t(text[i + k])), i + k));
      // Symbols land at shifts 18, 12, 6 and 0, and skipped pads leave zeros: "TQ==" gives 19 <<
      // 18 | 16 << 12 = 0x4D0000, from which only the top byte is written.
      n |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    // Bits below the last encoded byte must be zero (canonical form).
    if ((pad == 2 && (n & 0xFFFF)) || (pad == 1 && (n & 0xFF))) {
      // The offset names the last symbol before the padding. "TR==" gives 0x4D1000, whose low 16
      // bits are not zero, so it is refused at offset 0 + 3 - 2 = 1, although its top byte is also
      // "M".
      return std::unexpected(fmt::format("invalid last symbol, offset {}", i + 3 - pad));
    }
  }
  return out;
}

namespace {
// Kept as they stand in a form field; a blank is kept here and becomes '+'.
bool form_safe(unsigned char c) {
  // '+' is not in the set, so a literal plus gets escaped and cannot be confused with the plus
  // that stands for a blank.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_' || c == ' ';
}
}  // namespace

// The order counts: escaping comes first, so each '+' in the result comes from a blank. Replacing
// blanks first would have those plus signs escaped too.
std::string form_encode(std::string_view text) {
  std::string out = percent::encode_except(text, form_safe);
  std::ranges::replace(out, ' ', '+');
  return out;
}

// --- the provider -------------------------------------------------------------------

Result<std::shared_ptr<RemoteSandbox>> RemoteSandbox::create(RemoteSandboxConfig config) {
  const std::string_view endpoint = http::trim_trailing_slashes(config.endpoint);
  // Slashes go from both ends: "/v1/" becomes "v1", and "/" alone becomes empty and counts as no
  // prefix.
  std::string_view prefix = http::trim_trailing_slashes(config.api_prefix);
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);

  std::shared_ptr<RemoteSandbox> s(new RemoteSandbox());
  // Kept without a trailing slash from the inputs, since each operation appends a path that starts
  // with one.
  s->base_url_ = prefix.empty() ? std::string(endpoint) : http::join_url(endpoint, prefix);

  auto auth_error = [](std::string message) {
    return std::unexpected(SdkError::InvalidConfiguration(std::move(message), std::string("auth")));
  };
  // Credentials are checked while the provider is built, so one that cannot be a header value
  // fails here and not on the first request. When none of the three kinds is set, no
  // authentication header is sent.
  if (auto* k = std::get_if<SandboxAuthApiKey>(&config.auth)) {
    if (!http::is_field_value(k->key)) return auth_error("invalid API key header value: failed to parse header value");
    s->auth_headers_.emplace_back("X-API-Key", k->key);
  } else if (auto* b = std::get_if<SandboxAuthBearer>(&config.auth)) {
    std::string value = "Bearer " + b->token;
    if (!http::is_field_value(value)) {
      return auth_error("invalid bearer token header value: failed to parse header value");
    }
    s->auth_headers_.emplace_back("Authorization", std::move(value));
  } else if (auto* c = std::get_if<SandboxAuthCustomHeader>(&config.auth)) {
    if (!http::is_valid_header_name(c->name)) return auth_error("invalid custom header name: invalid HTTP header name");
    if (!http::is_field_value(c->value)) {
      return auth_error("invalid custom header value: failed to parse header value");
    }
    // HTTP header names are case-insensitive, so lower-casing changes the spelling only.
    s->auth_headers_.emplace_back(ascii::to_lower(c->name), c->value);
  }

  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
  auto client = http::build_http_client(timeout);
  if (!client) {
    return std::unexpected(SdkError::InvalidConfiguration(
        fmt::format("failed to create HTTP client: {}", client.error().message())));
  }
  s->client_ = std::move(*client);
  // Fixed values, not asked of the service. They are matched to the fields by position, so a field
  // added or moved in SandboxCapabilities changes their meaning here.
  s->capabilities_ = SandboxCapabilities{{Language::Python, Language::JavaScript, Language::Bash},
                                         300000, 536870912, true, true, true, true, true, true};
  // Must stay last: the endpoint and prefix views and the auth pointers above refer into `config`.
  s->config_ = std::move(config);
  return s;
}

// The body goes into the message as given, so the caller has to redact it first.
SdkError RemoteSandbox::map_http_error(std::string_view operation, uint16_t status, std::string_view body) {
  std::string message = fmt::format("HTTP {} \u2014 {}", http::status_with_reason(status), body);
  uint8_t kind = kKindGeneral;
  // The kind sorts failures for whoever handles them: 503 is transient, 504 a timeout, and a
  // status in neither list, such as 500, stays general. Note that 404 counts as transient here.
  if (status == 404 || status == 429 || status == 503) kind = kKindTransient;
  if (status == 408 || status == 504) kind = kKindTimeout;
  return sandbox_error(std::move(message), operation, kind);
}

std::string RemoteSandbox::redact(std::string text) const {
  for (const auto& [name, value] : auth_headers_) {
    // The secret part of the header: the whole value, and a bearer's token
    // alone. A server may echo it escaped for JSON or percent-encoded
    // (redact::secret masks those spellings too). Even a one-character
    // secret goes: a short credential is still a credential, and mangled
    // error text is the lesser harm.
    std::string_view secret = value;
    // For "Bearer abc" the search is for "abc", which catches the token echoed alone as well as
    // inside the full header value. A custom header whose value starts this way is treated alike.
    if (secret.starts_with("Bearer ")) secret.remove_prefix(7);
    text = redact::secret(std::move(text), secret);
  }
  return text;
}

// Gives a decoding error its operation name and masks credentials in it, since the message may
// repeat parts of the answer. A good result passes through untouched.
template <class T>
Result<T> RemoteSandbox::parsed(std::string_view operation, Result<T> r) const {
  if (!r) return std::unexpected(parse_error(operation, redact(r.error().message())));
  return r;
}

// The one path to the network for all operations: it adds authentication, sends, and returns the
// body of a 2xx answer. Every error leaving it is already redacted and names its operation, so
// callers hand it on unchanged.
rt::Task<Result<std::string>> RemoteSandbox::send_request(std::string_view operation, http::HttpRequest request) const {
  // An own copy, kept in the coroutine's frame, because the name is used again after the awaits
  // and a view would depend on the caller's buffer.
  std::string op(operation);
  for (const auto& h : auth_headers_) request.headers.push_back(h);
  auto response = co_await client_.send(std::move(request));
  if (!response) {
    const auto& e = response.error();
    if (e.kind == http::HttpError::Kind::Timeout) {
      co_return std::unexpected(sandbox_error(redact(fmt::format("request timed out: {}", e.text)), op, kKindTimeout));
    }
    // Any failure to get a response other than a timeout counts as transient.
    co_return std::unexpected(sandbox_error(redact(fmt::format("request failed: {}", e.text)), op, kKindTransient));
  }
  uint16_t status = response->status();
  // Read before the status is judged, because an error answer's body belongs in the message too.
  auto body = co_await response->text();
  if (status >= 200 && status <= 299) {
    // A success status whose body cannot be read is still a failure, reported as an unparsable
    // response.
    if (!body) co_return std::unexpected(parse_error(op, redact(body.error().text)));
    co_return std::move(*body);
  }
  // With an error status, an unreadable body only leaves the message without text; the status
  // still decides the error. Bytes that are not UTF-8 are replaced so that the message is valid
  // text.
  std::string text = body ? utf8::decode_lossy(*body) : std::string();
  co_return std::unexpected(map_http_error(op, status, redact(std::move(text))));
}

namespace {

// An empty body means none: GET and DELETE requests then go out without a Content-Type.
http::HttpRequest make_request(std::string method, std::string url, std::string body = {}) {
  http::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

rt::Task<Result<ExecuteCodeResult>> RemoteSandbox::execute_code(ExecuteCodeRequest request) const {
  json::Record body;
  body["code"] = request.code;
  body["language"] = std::string(to_text(request.language));
  body["timeout_ms"] = request.timeout_ms;
  // `env` and `work_dir` are left out of the body when not set, rather than sent as null. An env
  // that is set but empty is still sent, as an empty object.
  if (request.env) {
    json::Record env = json::Record::object();
    for (const auto& [k, v] : *request.env) env[k] = v;
    body["env"] = std::move(env);
  }
  if (request.work_dir) body["work_dir"] = *request.work_dir;
  auto text = co_await send_request("execute_code", make_request("POST", base_url_ + "/execute", json::write(body)));
  // Transport and HTTP errors end here, so the decoder sees only bodies of 2xx answers. The other
  // operations follow the same two steps.
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parsed("execute_code", decode_execute(*text));
}

rt::Task<Result<SandboxHealthResult>> RemoteSandbox::health() const {
  auto text = co_await send_request("health", make_request("GET", base_url_ + "/health"));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parsed("health", decode_health(*text));
}

rt::Task<Result<ListFilesResult>> RemoteSandbox::list_files(std::string path, bool recursive) const {
  // The path is the caller's text and is form-encoded, so a '&' or '=' in it cannot start another
  // query parameter.
  std::string url = fmt::format("{}/files/list?path={}&recursive={}", base_url_, form_encode(path), bool_text(recursive));
  auto text = co_await send_request("list_files", make_request("GET", std::move(url)));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parsed("list_files", decode_list(*text));
}

rt::Task<Result<WriteFileResult>> RemoteSandbox::write_file(WriteFileRequest request) const {
  json::Record body;
  body["path"] = request.path;
  // Content is encoded whatever it holds, because it may be arbitrary bytes and a JSON string
  // carries only text; `is_base64` below tells the service to decode it.
  body["content"] = base64_encode(request.content);
  body["mode"] = request.mode;
  body["is_base64"] = true;
  auto text = co_await send_request("write_file", make_request("POST", base_url_ + "/files", json::write(body)));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parsed("write_file", decode_write(*text));
}

rt::Task<Result<ReadFileResult>> RemoteSandbox::read_file(std::string path) const {
  std::string url = fmt::format("{}/files?path={}", base_url_, form_encode(path));
  auto text = co_await send_request("read_file", make_request("GET", std::move(url)));
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Two stages can fail after the request: the JSON answer, checked here, and then the base64
  // inside it.
  auto answer = parsed("read_file", decode_read(*text));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  ReadFileResult r;
  if (answer->is_base64) {
    auto bytes = base64_decode(answer->content);
    // Needs no redact(): the decoder's message holds only a length, a byte value or an offset, not
    // the content.
    if (!bytes) co_return std::unexpected(sandbox_error(fmt::format("invalid base64 in response: {}", bytes.error()), "read_file"));
    r.content = std::move(*bytes);
  } else {
    r.content = std::move(answer->content);
  }
  r.path = std::move(answer->path);
  // The service's own figure, 0 when it sent none; it is not recomputed from the decoded content.
  r.size = answer->size;
  r.mode = answer->mode;
  r.is_dir = answer->is_dir;
  r.error = std::move(answer->error);
  co_return r;
}

// Path and flag travel in the query, as the request has no body. The result has three outcomes:
// true, false when the service reports no success, and an error when the request or its answer
// failed.
rt::Task<Result<bool>> RemoteSandbox::delete_file(std::string path, bool recursive) const {
  std::string url = fmt::format("{}/files?path={}&recursive={}", base_url_, form_encode(path), bool_text(recursive));
  auto text = co_await send_request("delete_file", make_request("DELETE", std::move(url)));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parsed("delete_file", decode_delete(*text));
}

}  // namespace kavro::sandbox::providers::remote
