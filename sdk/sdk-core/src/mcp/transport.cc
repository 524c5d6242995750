// The pending-answer table shared by the stream transports, the HTTP header
// rules, and the SSE and streamable HTTP transports. The stdio transport and
// its child processes live in stdio_transport.cc.
#include "mcp/transport.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "http/sse.h"
#include "http/url.h"
#include "log/log.h"
#include "mcp/link.h"
#include "mcp/server_request.h"
#include "util/ascii.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace kavro::mcp {

namespace detail {

void Link::deliver(JsonRpcResponse answer) {
  const uint64_t* id = answer.id.as_number();
  if (id == nullptr) return;  // string and null ids are never ours
  const uint64_t key = *id;
  pending.deliver(key, std::move(answer));
}

void Link::fail(uint64_t id, McpError why) { pending.deliver(id, std::unexpected(std::move(why))); }

void Link::end() {
  connected.store(false);
  pending.close();  // every waiting request wakes with ConnectionClosed
}

void Link::end_with(const McpError& why) {
  {
    std::lock_guard lk(m_);
    if (!reason_) reason_ = why;
  }
  connected.store(false);
  pending.close_with([&](uint64_t) -> McpResult<JsonRpcResponse> { return std::unexpected(why); });
}

McpError Link::closed_error() const {
  std::lock_guard lk(m_);
  return reason_.value_or(McpError::ConnectionClosed());
}

Link::Watch Link::watch(uint64_t id, AnswerWait& wait) {
  std::lock_guard lk(m_);
  deadlines_[id] = &wait;
  return Watch(*this, id);
}

Link::Watch::~Watch() {
  std::lock_guard lk(link_->m_);
  link_->deadlines_.erase(id_);
}

void Link::progress(uint64_t id) {
  std::lock_guard lk(m_);  // the deadline lives while it is listed
  if (auto it = deadlines_.find(id); it != deadlines_.end()) it->second->progress();
}

namespace {

void fail_shown(Link& link, std::optional<uint64_t> id, const std::string& reader_error) {
  if (id) link.fail(*id, unreadable_answer(*id, reader_error));
}

// POSTs queued messages one after another until the queue is closed and drained.
rt::Task<void> post_answers(rt::Receiver<detail::AnswerPoster::Outgoing> queue,
                            std::shared_ptr<std::atomic<std::size_t>> waiting, http::HttpClient client) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;
    if (next->answer) waiting->fetch_sub(1);
    http::HttpRequest answer = std::move(next->request);
    answer.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerPostTimeout);
    auto response = co_await client.send(std::move(answer));
    if (!response) {
      log::warn(kTransportTarget, "Failed to answer a server request: {}",
                McpError::from_http(response.error()).to_string());
    } else if (response->status() < 200 || response->status() > 299) {
      log::warn(kTransportTarget, "Failed to answer a server request: {}",
                http::status_with_reason(response->status()));
    }
  }
}

}  // namespace

void fail_unreadable(Link& link, std::string_view text, const std::string& reader_error) {
  fail_shown(link, shown_request_id(text), reader_error);
}

void fail_unreadable(Link& link, const json::Value& message, const std::string& reader_error) {
  fail_shown(link, shown_request_id(message), reader_error);
}

void ask_progress(JsonRpcRequest& message, uint64_t token) {
  if (!message.params || !message.params->is_object()) {
    if (message.params && !message.params->is_null()) return;  // no object to carry it
    message.params = json::Value::object();
  }
  json::Value& meta = (*message.params)["_meta"];
  if (!meta.is_object()) meta = json::Value::object();
  meta["progressToken"] = token;
}

AnswerPoster::AnswerPoster(http::HttpClient client) {
  auto [tx, rx] = rt::unbounded_channel<Outgoing>();
  queue_ = std::move(tx);
  // Nobody joins them: they end when the queue closes with the poster.
  for (std::size_t i = 0; i < kAnswerConnections; ++i) rt::spawn(post_answers(rx, waiting_, client));
}

AnswerPoster::~AnswerPoster() = default;

bool AnswerPoster::post(http::HttpRequest answer) {
  if (!queue_) return false;
  // Counted before it is queued, so that a worker taking it cannot count
  // below zero; handed back when the queue refuses it.
  if (waiting_->fetch_add(1) >= kMaxWaitingAnswers) {
    waiting_->fetch_sub(1);
    return false;
  }
  if (queue_->try_send(Outgoing{std::move(answer), true})) return true;
  waiting_->fetch_sub(1);
  return false;
}

void AnswerPoster::call_off(http::HttpRequest notice) {
  if (queue_) (void)queue_->try_send(Outgoing{std::move(notice), false});
}

}  // namespace detail

namespace {

// The content type as the "unrecognized response" text shows it: in double
// quotes, with only a quote or backslash escaped (it is visible ASCII or tab
// by now, and a tab stays as it is; this is not JSON string escaping).
std::string quoted_content_type(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// `own` first, then every default header `own` does not set itself.
http::Headers merged(http::Headers own, const http::Headers& defaults) {
  for (const auto& [name, value] : defaults) {
    if (!http::find_header(own, name)) own.emplace_back(name, value);
  }
  return own;
}

McpResult<http::HttpClient> build_client() {
  auto c = http::build_http_client(std::chrono::duration_cast<std::chrono::milliseconds>(kHttpTimeout));
  if (!c) return std::unexpected(McpError::Transport("Failed to create HTTP client: " + c.error().to_string()));
  return std::move(*c);
}

// A response body read whole, up to kMaxMessageBytes. A body cut by the
// peer after all of it arrived (a reset where the end of the chunks should
// be) is handed out with the error beside it: the caller takes it when it
// holds the complete answer.
struct Body {
  std::string text;  // decoded as UTF-8, invalid sequences replaced
  std::optional<McpError> cut;
};

rt::Task<McpResult<Body>> read_body(http::HttpResponse& response, std::optional<uint64_t> id) {
  std::string bytes;
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) co_return Body{utf8::decode_lossy(bytes), McpError::from_http(piece.error())};
    if (!*piece) break;
    if (bytes.size() + (*piece)->size() > kMaxMessageBytes) co_return std::unexpected(too_large(id));
    bytes += **piece;
  }
  co_return Body{utf8::decode_lossy(bytes), std::nullopt};
}

// Event-stream bytes to complete events: pieces are decoded as UTF-8 with
// invalid sequences replaced (a character split between pieces waits for its
// rest), lines and events are reassembled across pieces. An event past
// kMaxMessageBytes is not kept: it streams through a RequestIdScanner and is
// handed out as Skipped, and the events after it are read as usual.
class EventReader final : private http::OversizedEvents {
 public:
  // What the scan of a skipped event found.
  struct Skipped {
    std::optional<uint64_t> id;  // the answer's id it shows
    bool from_server = false;    // a top-level "method": the server's own message
  };

  EventReader() { splitter_.skip_oversized(this); }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  McpResult<std::vector<http::RawSseEvent>> ingest(std::string_view piece) {
    carry_.append(piece);
    std::size_t complete = utf8::complete_prefix_len(carry_);
    std::string text = utf8::decode_lossy(std::string_view(carry_).substr(0, complete));
    carry_.erase(0, complete);
    auto events = splitter_.ingest(text);
    if (!events) return std::unexpected(McpError::Transport(events.error().message()));
    return std::move(*events);
  }
  McpResult<std::vector<http::RawSseEvent>> finish() {
    std::vector<http::RawSseEvent> out;
    if (!carry_.empty()) {
      auto rest = ingest(utf8::decode_lossy(std::exchange(carry_, {})));
      if (!rest) return rest;
      out = std::move(*rest);
    }
    auto last = splitter_.finish();
    if (!last) return std::unexpected(McpError::Transport(last.error().message()));
    if (*last) out.push_back(std::move(**last));
    return out;
  }
  // The oversized events that ended since the last call.
  std::vector<Skipped> take_skipped() { return std::exchange(skipped_, {}); }

 private:
  void data(std::string_view piece) override { scanner_.feed(piece); }
  void ended() override {
    skipped_.push_back({scanner_.id(), scanner_.from_server()});
    scanner_ = RequestIdScanner();
  }

  std::string carry_;
  http::SseSplitter splitter_{kMaxMessageBytes};
  RequestIdScanner scanner_;
  std::vector<Skipped> skipped_;
};

// The messages of one event. Its data lines joined are read first (a message
// pretty-printed over several lines); when that is not one message, each
// line is read on its own, so an event that carries a notification on one
// line and the answer on the next loses neither. An event none of whose
// forms reads is handed to `unreadable` with the reader's error.
using Unreadable = std::function<void(std::string_view text, const std::string& error)>;

std::vector<json::Value> messages_of_event(const http::RawSseEvent& event, const Unreadable& unreadable = {}) {
  std::vector<json::Value> out;
  auto joined = http::SseDecoder::data_of(event);
  if (!joined) return out;
  auto trimmed = utf8::trim(*joined);
  if (trimmed.empty()) return out;
  auto whole = read_message(trimmed);
  if (whole) {
    out.push_back(std::move(*whole));
    return out;
  }
  if (event.data.size() >= 2) {
    for (const auto& line : event.data) {
      auto one = utf8::trim(line);
      if (one.empty()) continue;
      if (auto message = read_message(one)) out.push_back(std::move(*message));
    }
  }
  if (out.empty() && unreadable) unreadable(trimmed, whole.error());
  return out;
}

// The answer to request `id` in `message`; never a request of the server,
// whatever its id.
std::optional<JsonRpcResponse> answer_with_id(const json::Value& message, uint64_t id) {
  if (answer_server_request(message)) return std::nullopt;
  auto answer = read_response_value(message);
  if (!answer) return std::nullopt;
  if (const uint64_t* n = answer->id.as_number(); n != nullptr && *n == id) return std::move(*answer);
  return std::nullopt;
}

}  // namespace

McpResult<http::Headers> default_headers(const StringMap& configured) {
  http::Headers out;
  for (const auto& [name, value] : configured) {
    if (!http::is_valid_header_name(name)) {
      return std::unexpected(McpError::Transport("Invalid header name: invalid HTTP header name"));
    }
    if (!http::is_field_value(value)) {
      return std::unexpected(McpError::Transport("Invalid header value: failed to parse header value"));
    }
    http::set_header(out, name, value);
  }
  return out;
}

std::optional<JsonRpcResponse> parse_sse_for_response(std::string_view body, uint64_t id) {
  EventReader reader;
  auto events = reader.ingest(body);
  if (!events) return std::nullopt;
  auto tail = reader.finish();
  if (tail) std::move(tail->begin(), tail->end(), std::back_inserter(*events));
  for (const auto& event : *events) {
    for (const auto& message : messages_of_event(event)) {
      if (auto answer = answer_with_id(message, id)) return answer;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Server-sent events.

struct SseTransport::Shared {
  explicit Shared(std::string base) : url(std::move(base)) {}
  const std::string url;  // the event stream's URL: the origin every POST must stay on
  mutable std::mutex m;
  std::optional<std::string> session;
  // Where the server asked for messages to be posted ("endpoint" event),
  // resolved and checked against `url`.
  std::optional<std::string> endpoint;
  // Set when the stream's first event named an endpoint the client refuses:
  // nothing is posted anywhere then.
  std::optional<McpError> refused;

  // The stream's first event (comments aside). Messages sent before it wait
  // for it up to kEndpointGrace after the stream opened, since it may name
  // where they belong; a server that says nothing until asked costs that
  // grace once. `first_seen` is set, then `first_event` sent (or dropped,
  // when the stream ends first); a waiter subscribes before it looks at the
  // flag, so it cannot miss the signal.
  std::atomic<bool> first_seen{false};
  std::optional<rt::BroadcastSender<bool>> first_event;
  rt::Clock::time_point opened_at{};
  // The connection's bound: how long after the stream opened an endpoint
  // event is still waited for when the stream's own URL refuses a POST.
  rt::Clock::duration bound{kHttpTimeout};

  void saw_first_event() {
    if (first_seen.exchange(true)) return;
    std::optional<rt::BroadcastSender<bool>> signal;
    {
      std::lock_guard lk(m);
      signal.swap(first_event);
    }
    if (signal) signal->send(true);
  }
  void stream_over() {
    std::optional<rt::BroadcastSender<bool>> signal;
    std::lock_guard lk(m);
    signal.swap(first_event);  // dropped: waiters wake with Closed
  }
};

namespace {

// Where messages are POSTed: the URL of the server's "endpoint" event when it
// sent one, else the stream's URL with the session once known.
std::string sse_post_url(const SseTransport::Shared& shared) {
  std::lock_guard lk(shared.m);
  if (shared.endpoint) return *shared.endpoint;  // the server's own URL, session included
  std::string out = shared.url;
  if (shared.session) {
    out += out.find('?') == std::string::npos ? "?session=" : "&session=";
    out += percent::encode(*shared.session);
  }
  return out;
}

http::HttpRequest sse_post(const SseTransport::Shared& shared, const http::Headers& headers, std::string body) {
  http::HttpRequest req;
  req.method = "POST";
  req.url = sse_post_url(shared);
  req.headers = merged({{"Content-Type", "application/json"}}, headers);
  req.body = std::move(body);
  return req;
}

// What the event-stream reader needs to answer the server's requests: the
// transport's POST settings, copied, and its poster, shared, so that no
// answer depends on the transport still being there.
struct SseAnswerer {
  std::shared_ptr<detail::AnswerPoster> poster;
  http::Headers headers;
  std::string server;
};

// One message of the server, from the event stream or from the body of a
// POST's response (read the same way): its requests are answered, its
// progress reports restart the wait of the request they name, its other
// messages (a top-level "method" of any value) are no answers, and an answer
// goes to the request waiting under its id. False when the server had to be
// given up (it leaves our answers untaken).
bool take_message(const json::Value& message, detail::Link& link, const SseTransport::Shared& shared,
                  const SseAnswerer& answerer) {
  if (auto reply = answer_server_request(message)) {
    // Sent beside the stream: the server may write more events before it
    // takes the answer.
    if (answerer.poster->post(sse_post(shared, answerer.headers, std::move(*reply)))) return true;
    McpError why = server_not_reading(answerer.server, fmt::format("{} answers", kMaxWaitingAnswers));
    log::error(kTransportTarget, "{}", why.to_string());
    link.end_with(why);
    return false;
  }
  if (auto token = progress_token(message)) {
    link.progress(*token);
    return true;
  }
  if (tools_list_changed(message)) {
    link.tools_changed->store(true);
    return true;
  }
  auto answer = read_response_value(message);
  if (!answer) {
    detail::fail_unreadable(link, message, answer.error());
    return true;
  }
  link.deliver(std::move(*answer));
  return true;
}

// Returns once the stream's first event came, it ended, or `until` passed.
rt::Task<void> first_event_or(const SseTransport::Shared& shared, rt::Clock::time_point until) {
  if (shared.first_seen.load()) co_return;
  std::optional<rt::BroadcastReceiver<bool>> signal;
  {
    std::lock_guard lk(shared.m);
    if (shared.first_event) signal = shared.first_event->subscribe();
  }
  const auto left = until - rt::Clock::now();
  if (signal && !shared.first_seen.load() && left > rt::Clock::duration::zero()) {
    co_await rt::timeout(left, signal->recv());
  }
}

bool endpoint_known(const SseTransport::Shared& shared) {
  std::lock_guard lk(shared.m);
  return shared.endpoint.has_value();
}

// What a message's POST needs, copied or shared, so that it may run as a
// task of its own beside the wait for its answer.
struct SsePoster {
  http::HttpClient client;
  std::shared_ptr<SseTransport::Shared> shared;
  http::Headers headers;
  std::chrono::milliseconds timeout;
};

// POSTs `body`. A server that names its endpoint late (a cold start, a
// buffering proxy) refuses the stream's own URL with 404 or 405: the client
// acted on nothing, so once the endpoint event comes (within the
// connection's bound from the stream's opening) the POST goes there.
rt::Task<McpResult<http::HttpResponse>> sse_send(const SsePoster& poster, std::string body) {
  for (bool again = true;; again = false) {
    http::HttpRequest req = sse_post(*poster.shared, poster.headers, body);
    req.timeout = poster.timeout;
    auto response = co_await poster.client.send(std::move(req));
    if (!response) {
      McpError e = McpError::from_http(response.error());
      if (!response.error().request_sent) e = std::move(e).unsent();
      co_return std::unexpected(std::move(e));
    }
    const auto status = response->status();
    // Only while the stream has said nothing yet: its first event may still
    // name the endpoint. A refusal after that is the answer.
    if ((status != 404 && status != 405) || !again || poster.shared->first_seen.load()) {
      co_return std::move(*response);
    }
    co_await first_event_or(*poster.shared, poster.shared->opened_at + poster.shared->bound);
    if (!endpoint_known(*poster.shared)) {
      co_return std::unexpected(McpError::Http(
          fmt::format("SSE server named no endpoint within {} of opening its stream, and its stream's URL refused "
                      "the message: {}",
                      wait_text(std::chrono::duration_cast<std::chrono::milliseconds>(poster.shared->bound)),
                      http::status_with_reason(status)))
                                .unsent());
    }
  }
}


// One event of the stream. An "endpoint" event names where to POST; any other
// event's payloads may announce a session, ask something of the client or
// carry answers. Fails for an endpoint the client refuses to post to, and
// for a server given up.
McpResult<void> handle_event(const http::RawSseEvent& event, detail::Link& link, SseTransport::Shared& shared,
                             const SseAnswerer& answerer) {
  if (event.has_event && event.event == "endpoint") {
    auto target = http::SseDecoder::data_of(event);
    if (!target) return McpResult<void>();
    auto resolved = http::resolve_same_origin(shared.url, utf8::trim(*target));
    if (!resolved) return std::unexpected(McpError::Transport("SSE endpoint refused: " + resolved.error()));
    std::lock_guard lk(shared.m);
    shared.endpoint = std::move(*resolved);
    return McpResult<void>();
  }
  auto unreadable = [&](std::string_view text, const std::string& error) {
    log::warn(kTransportTarget, "Failed to parse response: {}", error);
    detail::fail_unreadable(link, text, error);
  };
  for (const auto& message : messages_of_event(event, unreadable)) {
    if (message.is_object()) {
      auto it = message.find("session");
      if (it != message.end() && it->is_string()) {
        std::lock_guard lk(shared.m);
        shared.session = it->get<std::string>();
      }
    }
    if (!take_message(message, link, shared, answerer)) return std::unexpected(link.closed_error());
  }
  return McpResult<void>();
}

bool is_comment_only(const http::RawSseEvent& event) { return !event.has_event && event.data.empty(); }

// Owns the event stream until it ends, fails or the transport goes away.
rt::Task<void> read_events(std::shared_ptr<detail::Link> link, std::shared_ptr<SseTransport::Shared> shared,
                           SseAnswerer answerer, http::HttpResponse response) {
  // However the task ends (aborted included), nobody waits for a first event any more.
  struct Over {
    SseTransport::Shared& shared;
    ~Over() { shared.stream_over(); }
  } over{*shared};
  EventReader reader;
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) {
      log::error(kTransportTarget, "SSE stream error: {}", piece.error().text);
      break;
    }
    auto events = *piece ? reader.ingest(**piece) : reader.finish();
    for (const auto& skipped : reader.take_skipped()) {
      // Not kept, so never delivered: the call it answers fails with the
      // limit (not with a lost connection, so it is not sent again); the
      // server's own messages and events that show no id are only logged.
      if (skipped.from_server || !skipped.id) {
        log::warn(kTransportTarget, "Skipped an event past the message limit of {} MiB", kMaxMessageBytes >> 20);
        continue;
      }
      log::error(kTransportTarget, "{}", too_large(skipped.id).to_string());
      link->fail(*skipped.id, too_large(skipped.id));
    }
    if (!events) {
      log::error(kTransportTarget, "SSE stream error: {}", events.error().detail());
      break;
    }
    for (const auto& event : *events) {
      if (is_comment_only(event)) continue;
      const bool first = !shared->first_seen.load();
      auto handled = handle_event(event, *link, *shared, answerer);
      if (!handled && !link->connected.load()) co_return;  // the server was given up
      if (!handled && first) {
        // The first event names where to post, and the client will not post
        // there: nothing is sent at all.
        log::error(kTransportTarget, "{}", handled.error().detail());
        {
          std::lock_guard lk(shared->m);
          shared->refused = handled.error();
        }
        link->end_with(handled.error());
        co_return;
      }
      // A later endpoint elsewhere is ignored: messages keep going where they went.
      if (!handled) log::error(kTransportTarget, "{}", handled.error().detail());
      shared->saw_first_event();
    }
    if (!*piece) break;  // the server ended the stream
  }
  link->end();
}

}  // namespace

rt::Task<McpResult<std::unique_ptr<SseTransport>>> SseTransport::create(SseConfig config, TransportOptions options) {
  auto headers = default_headers(config.headers);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  auto client = build_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::unique_ptr<SseTransport> t(new SseTransport());
  t->url_ = std::move(config.url);
  t->options_ = std::move(options);
  t->client_ = std::move(*client);
  t->headers_ = std::move(*headers);
  t->answers_ = std::make_shared<detail::AnswerPoster>(t->client_);
  t->link_ = std::make_shared<detail::Link>();
  t->link_->connected.store(false);
  t->shared_ = std::make_shared<Shared>(t->url_);
  co_return t;
}

rt::Task<McpResult<void>> SseTransport::before_post() const {
  rt::Clock::time_point until;
  {
    std::lock_guard lk(shared_->m);
    until = shared_->opened_at + kEndpointGrace;
  }
  co_await first_event_or(*shared_, until);
  if (auto why = closed_reason()) co_return std::unexpected(std::move(*why));
  co_return McpResult<void>();
}

std::optional<McpError> SseTransport::closed_reason() const {
  std::lock_guard lk(shared_->m);
  return shared_->refused;
}

rt::Task<McpResult<void>> SseTransport::connect(std::chrono::milliseconds bound) {
  // The response head must arrive within `bound` of sending the GET; a peer
  // that accepts and stays silent would otherwise hold connect, and the
  // server's gate around it, for ever. Nothing more is awaited: a server may
  // say nothing on the stream until it is asked something.
  http::HttpRequest get;
  get.method = "GET";
  get.url = url_;
  get.headers = merged({{"Accept", "text/event-stream"}}, headers_);
  // Once open, the stream lives as long as the connection: no whole-request
  // time-out (TCP keep-alive notices a dead peer).
  get.timeout = std::chrono::milliseconds::max();
  auto response = co_await rt::timeout(bound, client_.send(std::move(get)));
  if (!response) co_return std::unexpected(McpError::Timeout());
  if (!*response) co_return std::unexpected(McpError::from_http(response->error()));
  if ((*response)->status() < 200 || (*response)->status() > 299) {
    co_return std::unexpected(
        McpError::Http("SSE connection failed: " + http::status_with_reason((*response)->status())));
  }
  {
    auto signal = rt::broadcast<bool>(1);
    std::lock_guard lk(shared_->m);
    shared_->first_event = std::move(signal.first);
    shared_->opened_at = rt::Clock::now();
    shared_->bound = bound;
  }
  link_->connected.store(true);
  reader_ = rt::spawn(
      read_events(link_, shared_, SseAnswerer{answers_, headers_, options_.server}, std::move(**response)));
  co_return McpResult<void>();
}

SseTransport::~SseTransport() {
  if (inherited()) {
    // The stream's task and response are the parent's: never touched here.
    rt::abandon_inherited(std::move(link_), std::move(shared_), std::move(answers_), std::move(reader_));
    return;
  }
  if (link_) link_->end();
  reader_.abort();  // drops the stream's response, which ends the transfer
}

std::string SseTransport::post_url() const { return sse_post_url(*shared_); }

rt::Task<McpResult<JsonRpcResponse>> SseTransport::request(JsonRpcRequest message, RequestOptions options) {
  if (!is_connected()) co_return std::unexpected(link_->closed_error().unsent());
  const uint64_t id = next_id_.fetch_add(1);
  message.id = JsonRpcId::number(id);
  if (options.progress) detail::ask_progress(message, id);
  const auto wait = options.wait.value_or(options_.answer_wait);
  detail::AnswerWait bound(wait, options_.total_wait);
  // Until this returns, an answer may come on the event stream; the entry
  // goes with the waiter, however this ends.
  auto waiter = link_->add(id);
  if (!waiter) co_return std::unexpected(link_->closed_error().unsent());
  auto watch = link_->watch(id, bound);
  if (auto ready = co_await before_post(); !ready) co_return std::unexpected(std::move(ready.error()).unsent());
  // Given up, the request is called off with a POST of its own.
  detail::CallOff call_off(message.method != "initialize", [this, id](std::string_view why) {
    answers_->call_off(sse_post(*shared_, headers_, cancelled_notification(id, why)));
  });
  auto answered = co_await rt::within(bound.deadline, posted_then_answered(message, *waiter));
  if (!answered) {
    call_off.now("no answer in time");
    co_return std::unexpected(no_answer(message.method, wait, options_.total_wait, bound.at_limit()));
  }
  call_off.settled();
  co_return std::move(*answered);
}

namespace {

// A request's POST, run beside the wait for its answer: whatever the POST's
// response does (a 202 that comes late, or never), an answer on the stream
// is taken when it arrives. The POST's failure, or an answer in its own
// body, goes to the request's waiter.
rt::Task<void> post_request(SsePoster poster, std::shared_ptr<detail::Link> link, SseAnswerer answerer, uint64_t id,
                            std::string body) {
  auto response = co_await sse_send(poster, std::move(body));
  if (!response) {
    link->fail(id, std::move(response.error()));
    co_return;
  }
  if (response->status() < 200 || response->status() > 299) {
    link->fail(id, McpError::Http("Request failed: " + http::status_with_reason(response->status())));
    co_return;
  }
  auto read = co_await read_body(*response, id);
  if (!read) {
    link->fail(id, std::move(read.error()));
    co_return;
  }
  // A server may answer in the POST's own response rather than on the
  // stream; the body is read as an event's message would be. Our answer
  // there (or the reason it cannot be had) reaches the waiter at once; a
  // request of the server is answered and the call waits on.
  const std::string_view text = utf8::trim(read->text);
  const bool ours = !text.empty() && shown_request_id(text) == id;
  if (!text.empty()) {
    if (auto in_body = read_message(text)) {
      take_message(*in_body, *link, *poster.shared, answerer);
    } else {
      detail::fail_unreadable(*link, text, in_body.error());
    }
  }
  if (read->cut && !ours) link->fail(id, std::move(*read->cut));
}

}  // namespace

rt::Task<McpResult<JsonRpcResponse>> SseTransport::posted_then_answered(const JsonRpcRequest& message,
                                                                       detail::PendingAnswers::Waiter& waiter) {
  const uint64_t id = *message.id.as_number();
  auto posting = rt::spawn(post_request(SsePoster{client_, shared_, headers_, std::chrono::milliseconds::max()}, link_,
                                        SseAnswerer{answers_, headers_, options_.server}, id, message.serialize()));
  rt::AbortOnUnwind unwind(posting);
  auto answer = co_await waiter.wait();
  if (!answer) co_return std::unexpected(link_->closed_error());
  co_return std::move(*answer);
}

rt::Task<McpResult<void>> SseTransport::notify(JsonRpcRequest message) {
  if (!is_connected()) co_return std::unexpected(link_->closed_error().unsent());
  if (auto ready = co_await before_post(); !ready) co_return std::unexpected(std::move(ready.error()).unsent());
  // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
  const SsePoster poster{client_, shared_, headers_, options_.answer_wait};
  auto response = co_await sse_send(poster, message.serialize());
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(McpError::Http("Notification failed: " + http::status_with_reason(response->status())));
  }
  co_return McpResult<void>();
}

rt::Task<void> SseTransport::close() {
  if (inherited()) co_return;  // the destructor lets go of the parent's stream
  link_->end();
  reader_.abort();
  co_return;
}

bool SseTransport::is_connected() const { return !inherited() && link_ && link_->connected.load(); }

// ---------------------------------------------------------------------------
// Streamable HTTP.

rt::Task<McpResult<std::unique_ptr<StreamableHttpTransport>>> StreamableHttpTransport::create(
    StreamableHttpConfig config, TransportOptions options) {
  auto headers = default_headers(config.headers);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  auto client = build_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::unique_ptr<StreamableHttpTransport> t(new StreamableHttpTransport());
  t->url_ = std::move(config.url);
  t->options_ = std::move(options);
  t->client_ = std::move(*client);
  t->headers_ = std::move(*headers);
  t->answers_ = std::make_shared<detail::AnswerPoster>(t->client_);
  t->protocol_version_ = std::string(kProtocolVersion);
  co_return t;
}

http::HttpRequest StreamableHttpTransport::build_post(const JsonRpcRequest& message) const {
  return build_post_body(message.serialize());
}

http::HttpRequest StreamableHttpTransport::build_post_body(std::string body) const {
  http::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  std::optional<std::string> session;
  std::string version;
  {
    std::lock_guard lk(session_mutex_);
    session = session_;
    version = protocol_version_;
  }
  http::Headers own{{"Accept", "application/json, text/event-stream"},
                    {"MCP-Protocol-Version", std::move(version)},
                    {"Content-Type", "application/json"}};
  if (session) own.emplace_back("MCP-Session-Id", std::move(*session));
  req.headers = merged(std::move(own), headers_);
  req.body = std::move(body);
  // A request's POST lasts as long as its answer takes (bounded by the
  // answer wait, see request()); a notification's is bounded here.
  req.timeout = options_.answer_wait;
  return req;
}

void StreamableHttpTransport::use_protocol_version(std::string version) {
  if (version.empty() || !http::is_visible_ascii(version)) return;
  std::lock_guard lk(session_mutex_);
  protocol_version_ = std::move(version);
}

void StreamableHttpTransport::capture_session(const http::Headers& headers) {
  auto id = http::find_header(headers, "mcp-session-id");
  if (!id || !http::is_visible_ascii(*id)) return;
  std::lock_guard lk(session_mutex_);
  session_ = std::string(*id);
}

std::optional<std::string> StreamableHttpTransport::session() const {
  std::lock_guard lk(session_mutex_);
  return session_;
}

void StreamableHttpTransport::give_up(const McpError& why) {
  {
    std::lock_guard lk(session_mutex_);
    if (!failure_) failure_ = why;
  }
  failed_.store(true);
  log::error(kTransportTarget, "{}", why.to_string());
}

std::optional<McpError> StreamableHttpTransport::given_up() const {
  std::lock_guard lk(session_mutex_);
  return failure_;
}

rt::Task<McpResult<http::HttpResponse>> StreamableHttpTransport::send_following(http::HttpRequest post) const {
  // A server behind a moved path answers 307 or 308: the same POST, body and
  // all, goes to the new place when it is on the same origin as the
  // configured URL (the session header and credentials must not leave it).
  // Any other redirect is the answer. A redirect says the server did not act
  // on the POST, so a hop that fails before it was sent leaves the whole
  // request unsent.
  for (int hop = 0;; ++hop) {
    auto response = co_await client_.send(post);
    if (!response) {
      McpError e = McpError::from_http(response.error());
      if (!response.error().request_sent) e = std::move(e).unsent();
      co_return std::unexpected(std::move(e));
    }
    const auto status = response->status();
    if ((status != 307 && status != 308) || hop == kMaxRedirects) co_return std::move(*response);
    auto location = http::find_header(response->headers(), "location");
    if (!location) co_return std::move(*response);
    auto target = http::resolve_same_origin(post.url, utf8::trim(*location));
    if (!target) co_return std::move(*response);
    post.url = std::move(*target);
  }
}

rt::Task<McpResult<JsonRpcResponse>> StreamableHttpTransport::request(JsonRpcRequest message, RequestOptions options) {
  if (!is_connected()) {
    co_return std::unexpected(given_up().value_or(McpError::ConnectionClosed()).unsent());
  }
  const uint64_t id = next_id_.fetch_add(1);
  message.id = JsonRpcId::number(id);
  if (options.progress) detail::ask_progress(message, id);
  const auto wait = options.wait.value_or(options_.answer_wait);
  detail::AnswerWait bound(wait, options_.total_wait);
  http::HttpRequest post = build_post(message);
  // Bounded by the deadline, which progress reports move.
  post.timeout = std::chrono::milliseconds::max();
  // Given up, the request is called off with a POST of its own (dropping
  // the call's response does not tell the server to stop).
  detail::CallOff call_off(message.method != "initialize", [this, id](std::string_view why) {
    answers_->call_off(build_post_body(cancelled_notification(id, why)));
  });
  auto answered = co_await rt::within(bound.deadline, exchange(std::move(post), id, bound));
  if (!answered) {
    call_off.now("no answer in time");
    co_return std::unexpected(no_answer(message.method, wait, options_.total_wait, bound.at_limit()));
  }
  call_off.settled();
  co_return std::move(*answered);
}

rt::Task<McpResult<JsonRpcResponse>> StreamableHttpTransport::exchange(http::HttpRequest post, uint64_t id,
                                                                      detail::AnswerWait& wait) {
  const bool with_session = http::find_header(post.headers, "MCP-Session-Id").has_value();
  auto response = co_await send_following(std::move(post));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    std::string text = "Streamable HTTP request failed: " + http::status_with_reason(response->status());
    if (response->status() == 404 && with_session) co_return std::unexpected(McpError::SessionGone(std::move(text)));
    co_return std::unexpected(McpError::Http(std::move(text)));
  }
  capture_session(response->headers());
  std::string content_type;
  if (auto ct = http::find_header(response->headers(), "content-type"); ct && http::is_visible_ascii(*ct)) {
    content_type = ascii::to_lower(*ct);
  }
  if (content_type.starts_with("text/event-stream")) co_return co_await read_event_stream(*response, id, wait);
  auto body = co_await read_body(*response, id);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (body->cut) {
    // Cut after the whole answer arrived: the answer stands.
    auto answer = read_response(body->text);
    if (answer) co_return std::move(*answer);
    co_return std::unexpected(std::move(*body->cut));
  }
  const std::string& text = body->text;
  if (content_type.starts_with("application/json")) {
    auto answer = read_response(text);
    if (!answer) co_return std::unexpected(McpError::Transport("Invalid JSON response: " + answer.error()));
    co_return std::move(*answer);
  }
  if (auto answer = read_response(text)) co_return std::move(*answer);
  if (auto answer = parse_sse_for_response(text, id)) co_return std::move(*answer);
  co_return std::unexpected(McpError::Transport(
      fmt::format("Unrecognized Streamable HTTP response (content-type={})", quoted_content_type(content_type))));
}

rt::Task<McpResult<JsonRpcResponse>> StreamableHttpTransport::read_event_stream(http::HttpResponse& response,
                                                                               uint64_t id, detail::AnswerWait& wait) {
  // Read as it arrives: the server may ask something of the client in the
  // middle of the call and hold the answer back until it gets a reply, and
  // may keep the stream open after the answer. The answer is taken as soon
  // as it is whole; dropping the response then ends the transfer.
  EventReader reader;
  bool readable = true;
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) co_return std::unexpected(McpError::from_http(piece.error()));
    const auto& got = *piece;
    if (readable) {
      auto events = got ? reader.ingest(*got) : reader.finish();
      // This body is the call's own: an oversized event is taken for its
      // answer unless it shows it is not (the server's own message, or an
      // answer to another id).
      for (const auto& skipped : reader.take_skipped()) {
        if (!skipped.from_server && (!skipped.id || *skipped.id == id)) co_return std::unexpected(too_large(id));
        log::warn(kTransportTarget, "Skipped an event past the message limit of {} MiB", kMaxMessageBytes >> 20);
      }
      readable = events.has_value();  // past a broken event nothing more is read, the body still ends
      std::optional<std::string> unreadable;  // the reason our answer did not read
      auto ours = [&](std::string_view text, const std::string& error) {
        if (shown_request_id(text) == id) unreadable = error;
      };
      for (const auto& event : readable ? *events : std::vector<http::RawSseEvent>{}) {
        for (const auto& message : messages_of_event(event, ours)) {
          if (auto reply = answer_server_request(message)) {
            // Not awaited: the server may hold the POST of our answer open
            // while it goes on with the call.
            if (!answers_->post(build_post_body(std::move(*reply)))) {
              McpError why = server_not_reading(options_.server, fmt::format("{} answers", kMaxWaitingAnswers));
              give_up(why);
              co_return std::unexpected(std::move(why));
            }
            continue;
          }
          if (progress_token(message) == id) {
            wait.progress();
            continue;
          }
          if (auto found = answer_with_id(message, id)) co_return std::move(*found);
        }
      }
      if (unreadable) co_return std::unexpected(unreadable_answer(id, *unreadable));
    }
    if (!got) break;
  }
  co_return std::unexpected(
      McpError::Transport(fmt::format("SSE response did not contain JSON-RPC response with id {}", id)));
}

rt::Task<McpResult<void>> StreamableHttpTransport::notify(JsonRpcRequest message) {
  if (!is_connected()) {
    co_return std::unexpected(given_up().value_or(McpError::ConnectionClosed()).unsent());
  }
  auto response = co_await send_following(build_post(message));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(
        McpError::Http("Streamable HTTP notification failed: " + http::status_with_reason(response->status())));
  }
  capture_session(response->headers());
  co_return McpResult<void>();
}

namespace {

// Reads the session's GET stream until it ends or the transport goes: the
// server's requests are answered with `answer` (a POST carrying the
// session) as on a call's stream, a change of its tool list is noted. The
// head's outcome goes to `opened` as soon as it is known.
rt::Task<void> listen_session(http::HttpClient client, http::HttpRequest get, http::HttpRequest answer,
                              std::shared_ptr<detail::AnswerPoster> answers,
                              std::shared_ptr<std::atomic<bool>> tools_changed, std::string server,
                              rt::OneShotSender<bool> opened) {
  auto response = co_await client.send(std::move(get));
  if (!response) {
    opened.send(false);
    log::debug(kTransportTarget, "MCP server {}: no session stream ({})", server,
               McpError::from_http(response.error()).to_string());
    co_return;
  }
  const auto status = response->status();
  std::string content_type;
  if (auto ct = http::find_header(response->headers(), "content-type"); ct && http::is_visible_ascii(*ct)) {
    content_type = ascii::to_lower(*ct);
  }
  if (status < 200 || status > 299 || !content_type.starts_with("text/event-stream")) {
    opened.send(false);
    // 405: the server sends nothing apart from the calls.
    if (status != 405) {
      log::debug(kTransportTarget, "MCP server {}: no session stream ({})", server, http::status_with_reason(status));
    }
    co_return;
  }
  opened.send(true);
  EventReader reader;
  for (;;) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return;
    auto events = *piece ? reader.ingest(**piece) : reader.finish();
    if (!reader.take_skipped().empty()) {
      log::warn(kTransportTarget, "Skipped an event past the message limit of {} MiB", kMaxMessageBytes >> 20);
    }
    if (!events) co_return;
    for (const auto& event : *events) {
      for (const auto& message : messages_of_event(event)) {
        if (auto reply = answer_server_request(message)) {
          http::HttpRequest post = answer;
          post.body = std::move(*reply);
          if (!answers->post(std::move(post))) {
            log::error(kTransportTarget, "{}",
                       server_not_reading(server, fmt::format("{} answers", kMaxWaitingAnswers)).to_string());
            co_return;
          }
        } else if (tools_list_changed(message)) {
          tools_changed->store(true);
        }
      }
    }
    if (!*piece) co_return;
  }
}

// One DELETE carrying the session id, bounded by kSessionEndTimeout; whatever
// the answer (405 from a server that does not allow it, an error, none), the
// session is given up.
rt::Task<void> end_session(http::HttpClient client, http::HttpRequest end) {
  auto response = co_await rt::timeout(kSessionEndTimeout, client.send(std::move(end)));
  if (!response || !*response) {
    log::debug(kTransportTarget, "Ending the MCP session got no answer");
  } else if (const auto status = (**response).status(); (status < 200 || status > 299) && status != 405) {
    log::debug(kTransportTarget, "Ending the MCP session: {}", http::status_with_reason(status));
  }
}

}  // namespace

std::optional<http::HttpRequest> StreamableHttpTransport::take_session_end() {
  if (closed_.exchange(true)) return std::nullopt;  // closed before: the session was ended then
  if (fork_generation_ != rt::fork_generation()) return std::nullopt;
  auto id = session();
  if (!id) return std::nullopt;
  http::HttpRequest end;
  end.method = "DELETE";
  end.url = url_;
  std::string version;
  {
    std::lock_guard lk(session_mutex_);
    version = protocol_version_;
  }
  end.headers = merged({{"MCP-Protocol-Version", std::move(version)}, {"MCP-Session-Id", std::move(*id)}}, headers_);
  end.timeout = kSessionEndTimeout;
  return end;
}

rt::Task<void> StreamableHttpTransport::initialized() {
  if (listener_ || !is_connected() || fork_generation_ != rt::fork_generation()) co_return;
  http::HttpRequest get;
  get.method = "GET";
  get.url = url_;
  {
    std::lock_guard lk(session_mutex_);
    // Without a session there is no stream of its own to open.
    if (!session_) co_return;
    get.headers = merged({{"Accept", "text/event-stream"},
                          {"MCP-Protocol-Version", protocol_version_},
                          {"MCP-Session-Id", *session_}},
                         headers_);
  }
  // Open as long as the session: no whole-request time-out.
  get.timeout = std::chrono::milliseconds::max();
  auto [opened, head] = rt::oneshot<bool>();
  listener_ = rt::spawn(listen_session(client_, std::move(get), build_post_body({}), answers_, options_.tools_changed,
                                       options_.server, std::move(opened)));
  // The server may send something on it as soon as a call starts: the
  // stream's head is waited for, a little.
  (void)co_await rt::timeout(kEndpointGrace, head.wait());
}

rt::Task<void> StreamableHttpTransport::close() {
  // In a forked process the stream's task is the parent's: left alone.
  if (fork_generation_ == rt::fork_generation()) listener_.abort();
  if (auto end = take_session_end()) co_await end_session(client_, std::move(*end));
}

StreamableHttpTransport::~StreamableHttpTransport() {
  if (fork_generation_ != rt::fork_generation()) {
    // The stream's task and response are the parent's: never touched here.
    rt::abandon_inherited(std::move(listener_));
    return;
  }
  listener_.abort();
  // Dropped without close (a connect abandoned half-way, say): the session
  // is still ended, by a task of its own that nobody waits for.
  if (auto end = take_session_end()) rt::spawn(end_session(client_, std::move(*end)));
}

bool StreamableHttpTransport::is_connected() const { return !closed_.load() && !failed_.load(); }

}  // namespace kavro::mcp
