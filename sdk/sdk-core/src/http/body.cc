// HttpResponse's body: pieces from a live transfer or from memory, and reading a whole body up to a limit.
#include "http/body.h"

#include <deque>

#include <fmt/format.h>

namespace kavro::http {

namespace {

// Serves a response body piece by piece through BodySource, here from a queue in memory that
// yields its pieces, then its error if set, then the end. HttpResponse forwards next_piece to its
// source, and text() drains the same stream, so it returns only what earlier calls left.
class MemoryBody final : public BodySource {
 public:
  MemoryBody(std::vector<std::string> pieces, std::optional<HttpError> error)
      : pieces_(pieces.begin(), pieces.end()), error_(std::move(error)) {}
  rt::Task<std::expected<std::optional<std::string>, HttpError>> next_piece() override {
    if (!pieces_.empty()) {
      std::string p = std::move(pieces_.front());
      pieces_.pop_front();
      co_return std::optional<std::string>(std::move(p));
    }
    if (error_) {
      HttpError e = std::move(*error_);
      // Clearing the error reports it once; later calls see the end of the body.
      error_.reset();
      co_return std::unexpected(std::move(e));
    }
    co_return std::optional<std::string>();
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<HttpError> error_;
};

}  // namespace

HttpResponse HttpResponse::from_pieces(uint16_t status, Headers headers, std::vector<std::string> pieces,
                                       std::optional<HttpError> error) {
  return HttpResponse(status, std::move(headers), std::make_unique<MemoryBody>(std::move(pieces), std::move(error)));
}

rt::Task<std::expected<std::optional<std::string>, HttpError>> HttpResponse::next_piece() {
  // A response without a source reads as an ended body.
  if (!body_) co_return std::optional<std::string>();
  co_return co_await body_->next_piece();
}

rt::Task<std::expected<std::string, HttpError>> HttpResponse::text(std::size_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await next_piece();
    // An error discards the text gathered so far.
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    // Checked before appending, so exactly `limit` bytes pass: with a limit of 10, 8 held and 3
    // more fail.
    if (out.size() + (*piece)->size() > limit) {
      body_.reset();
      co_return std::unexpected(HttpError{HttpError::Kind::Other,
                                          fmt::format("response body exceeds {} bytes", limit)});
    }
    out += **piece;
  }
  co_return out;
}

}  // namespace kavro::http
