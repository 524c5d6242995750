// A response and its body. The body is handed out after the headers as a
// stream of pieces; where the pieces come from (a live transfer, or pieces in
// memory for decoders under test) is a BodySource. Dropping a response drops
// its source, which aborts a live transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "runtime/runtime.h"

namespace kavro::http {

struct HttpError {
  enum class Kind : uint8_t { Timeout, Connect, Decode, Other };
  Kind kind = Kind::Other;
  std::string text;
  // The whole request (head and body) had been sent when the transfer failed:
  // the peer may be acting on it, so sending it again may do the work twice.
  bool request_sent = false;
};

// Where a response's body comes from (a live transfer, or pieces in memory).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece; nullopt at the end of the body.
  virtual rt::Task<std::expected<std::optional<std::string>, HttpError>> next_piece() = 0;
};

class HttpResponse {
 public:
  HttpResponse() = default;
  HttpResponse(uint16_t status, Headers headers, std::unique_ptr<BodySource> body)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;

  // A response whose body is the given pieces, then `error` if set. For
  // decoders fed explicit network pieces.
  static HttpResponse from_pieces(uint16_t status, Headers headers, std::vector<std::string> pieces,
                                  std::optional<HttpError> error = std::nullopt);

  uint16_t status() const { return status_; }
  // Names lower-cased, in arrival order.
  const Headers& headers() const { return headers_; }

  rt::Task<std::expected<std::optional<std::string>, HttpError>> next_piece();
  // The whole remaining body. Bodies beyond `limit` bytes fail (Other).
  rt::Task<std::expected<std::string, HttpError>> text(std::size_t limit = kMaxBodyBytes);

  static constexpr std::size_t kMaxBodyBytes = 256u << 20;

 private:
  uint16_t status_ = 0;
  Headers headers_;
  std::unique_ptr<BodySource> body_;
};

}  // namespace kavro::http
