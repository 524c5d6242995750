// How the model providers read an HTTP answer: a non-2xx answer becomes an
// ApiErrorInfo (message, request id, retry-after), and that or a transport
// failure becomes an SdkError. Also the response metadata (request id, rate
// limits) a provider reports with every answer.
//
// The lm folder speaks the HTTP client's vocabulary unqualified: the
// using-declarations below bring kavro::http's names into kavro::lm.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http/body.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/status.h"
#include "json/json.h"
#include "lm/core/interface.h"
#include "runtime/runtime.h"

namespace kavro::lm {

using http::BodySource;
using http::build_http_client;
using http::find_header;
using http::Headers;
using http::HttpClient;
using http::HttpError;
using http::HttpRequest;
using http::HttpResponse;
using http::is_valid_header_value;
using http::reason_phrase;
using http::status_with_reason;

struct ApiErrorInfo {
  uint16_t status = 0;
  std::string message;
  std::optional<std::string> request_id;
  std::optional<std::chrono::milliseconds> retry_after;
};

rt::Task<std::expected<HttpResponse, ApiErrorInfo>> classify_response(HttpResponse response,
                                                                      std::string_view provider);
SdkError to_sdk_error(const ApiErrorInfo& info, std::string_view provider);
SdkError classify_transport_error(const HttpError& error, std::string_view provider);
// A failure the service reports inside a 2xx answer, as a stream event or a
// whole document holding "error" (what its HTTP error answer would have
// carried): the LmApi error that answer would have given. The message is the
// error's "message" (or the error itself when it is a text), else the whole
// event text; the status is its numeric "code" when that is an HTTP status,
// else 500.
SdkError stream_error_event(std::string_view provider, const json::Value& error, std::string_view event,
                            std::optional<std::string> request_id = std::nullopt);
std::optional<std::string> parse_error_message(std::string_view body);
// "retry-after-ms" (milliseconds), else "retry-after": whole seconds, or an
// HTTP date, waited from `now` (a date past is no wait).
std::optional<std::chrono::milliseconds> parse_retry_after(
    const Headers& headers, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::optional<std::string> extract_request_id(const Headers& headers);
ResponseMetadata extract_metadata(const HttpResponse& response);

}  // namespace kavro::lm
