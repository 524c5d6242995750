// The one refill loop of the streaming providers: a ChunkSource that reads an
// HTTP body piece by piece and hands each piece to a provider's decoder.
//
// A Decoder provides
//   std::vector<Result<StreamChunk>> feed(std::string_view piece);  // items of one piece
//   std::vector<Result<StreamChunk>> finish();                      // items at the end of the body
//   bool finished() const;                                          // the stream is over
//   SdkError transport_error(const HttpError& e) const;             // a broken body (optional:
//                                                                   // "error reading streaming chunk: ...")
//   std::vector<Result<StreamChunk>> broken();                      // items of a body that broke (optional:
//                                                                   // none, the transport error stands)
// A decoder whose answer may be whole before the body ends (the end marker
// came, only extras may follow) gives it from broken(), so a cut or a silence
// after the marker costs nothing.
// An error item is the last item of a stream: a decoder that yields one
// reports finished(). When the stream is over the response is dropped at
// once, which releases its transfer.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "http/body.h"
#include "json/json.h"
#include "lm/core/interface.h"
#include "runtime/runtime.h"
#include "util/utf8.h"

namespace kavro::lm {

// Whether the data of a body's last event, whose closing blank line never
// came, reads whole ("[DONE]" or one JSON value): the service still meant
// such an event, while data cut short is where the body broke.
inline bool last_event_reads_whole(std::string_view data) {
  const std::string_view trimmed = utf8::trim(data);
  return trimmed == "[DONE]" || json::parse(trimmed).has_value();
}

template <class Decoder>
class BodyChunkSource final : public ChunkSource {
 public:
  BodyChunkSource(http::HttpResponse response, Decoder decoder)
      : response_(std::move(response)), decoder_(std::move(decoder)) {}

  rt::Task<std::optional<Result<StreamChunk>>> next() override {
    while (pos_ >= queue_.size()) {
      if (done_) co_return std::nullopt;
      queue_.clear();
      pos_ = 0;
      auto piece = co_await response_.next_piece();
      if (!piece) {
        if constexpr (requires { decoder_.broken(); }) queue_ = decoder_.broken();
        if (queue_.empty()) queue_.push_back(fail(transport_error(piece.error())));
        end();
      } else if (!*piece) {
        queue_ = decoder_.finish();
        end();
      } else {
        queue_ = decoder_.feed(**piece);
        if (decoder_.finished()) end();
      }
    }
    co_return std::move(queue_[pos_++]);
  }

 private:
  SdkError transport_error(const http::HttpError& e) const {
    if constexpr (requires { decoder_.transport_error(e); }) {
      return decoder_.transport_error(e);
    } else {
      return SdkError::Other("error reading streaming chunk: " + e.text);
    }
  }
  void end() {
    done_ = true;
    response_ = http::HttpResponse();
  }

  http::HttpResponse response_;
  Decoder decoder_;
  std::vector<Result<StreamChunk>> queue_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace kavro::lm
