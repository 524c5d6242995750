/*
 * Sends HTTP requests through libcurl from coroutines, and turns the outcome into typed errors,
 * metadata and retries. One detached driver thread owns the curl multi handle; other threads reach
 * it only by posting commands, and its callbacks answer through a one-shot channel for the
 * response head and a queue for the body. A Transfer is shared by both sides and lives until the
 * last of them lets go, while a count of unread pieces pauses curl when the reader falls behind.
 * send_with_retry sits on top: it builds a fresh request per attempt, sends it, classifies the
 * result and waits between attempts. Retrying stops once a success head arrives, so later body
 * failures reach the reader directly.
 */
#include "lm/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "json/json.h"
#include "log/log.h"
#include "util/env.h"

namespace kavro::lm {

namespace {

constexpr std::string_view kTarget = "kavro_sdk_core::lm::http";
// Pieces a consumer may leave unread before its transfer is paused.
constexpr std::size_t kQueuedPieces = 16;

// Folds only A to Z by hand, so the result does not depend on the process locale as tolower would.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the terminating NUL of its search string, hence the separate test for '\0'.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Visible ASCII and tab only.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Line ends are stripped only at the back, because curl hands over header lines with their CR LF
// still attached.
std::string_view trim_ascii(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// ---------------------------------------------------------------------------
// The multi driver.

struct BodyItem {
  // Data may repeat; End or Error comes at most once and is the last item of a body.
  enum class Kind : uint8_t { Data, End, Error } kind = Kind::Data;
  std::string data;
  HttpError error;
};

struct Head {
  uint16_t status = 0;
  Headers headers;
};

// State of one request. curl holds raw pointers to it (callback data, header list, body, error
// buffer), so it must outlive the handle's time in the multi; the driver's live_ map keeps a
// reference for that span.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl does not copy POSTFIELDS, so the bytes must stay here, unmoved, until the transfer is
  // over.
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Driver thread only.
  uint16_t status = 0;
  Headers headers;
  bool head_sent = false;
  // True while the easy handle is inside the multi. Commands test it, so a late cancel or resume
  // of a finished transfer does nothing.
  bool active = false;
  std::optional<rt::OneShotSender<std::expected<Head, HttpError>>> head_tx;
  std::optional<rt::Sender<BodyItem>> body_tx;

  // Shared with the consumer.
  std::mutex m;
  // Data pieces handed to the queue and not yet taken by the reader. It changes together with
  // paused under m.
  std::size_t queued = 0;
  bool paused = false;
  // Atomic, so that write_cb and a start still waiting in the command queue see a cancel before
  // the cancel command itself runs.
  std::atomic<bool> cancelled{false};

  ~Transfer() {
    // The handle goes first because it still refers to the header list freed after it.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // Publishes status and headers at most once. The channel gets a copy, and head_sent then makes
  // header_cb ignore further header lines.
  void send_head() {
    if (head_sent) return;
    head_sent = true;
    if (head_tx) head_tx->send(Head{status, headers});
    head_tx.reset();
  }
};

// Maps curl's code to the kinds that classify_transport_error tells apart. curl reports an
// exceeded connect limit as a timed-out operation too, so that becomes Timeout, not Connect.
HttpError error_from_code(CURLcode code, const char* errbuf) {
  HttpError e;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: e.kind = HttpError::Kind::Timeout; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: e.kind = HttpError::Kind::Connect; break;
    case CURLE_BAD_CONTENT_ENCODING: e.kind = HttpError::Kind::Decode; break;
    default: e.kind = HttpError::Kind::Other;
  }
  const char* base = curl_easy_strerror(code);
  // The buffer holds detail for this one transfer and may be empty, in which case the generic text
  // stands alone.
  if (errbuf != nullptr && errbuf[0] != '\0') {
    e.text = fmt::format("{}: {}", base, errbuf);
  } else {
    e.text = base;
  }
  return e;
}

// Runs all transfers on one thread. A multi handle must not be used from several threads at once,
// so start, cancel and resume only queue closures that run() executes.
class Driver {
 public:
  static Driver& get() {
    static Driver* d = new Driver();  // lives until the process exits
    return *d;
  }

  void post(std::function<void()> command) {
    {
      std::lock_guard lk(m_);
      commands_.push_back(std::move(command));
    }
    // Cuts short the wait in curl_multi_poll. A wake-up sent while the driver is not waiting makes
    // its next poll return at once, so a command does not sit out the full second.
    curl_multi_wakeup(multi_);
  }

  void start(std::shared_ptr<Transfer> t) {
    post([this, t] {
      // The caller may have given up before the driver reached this command; the handle then never
      // enters the multi.
      if (t->cancelled.load()) return;
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        // Reports the failure through the head channel, so the waiting send() still gets an
        // answer.
        finish(t, CURLE_FAILED_INIT);
        return;
      }
      t->active = true;
      live_[t->easy] = t;
    });
  }

  // Works at any stage: the flag stops a queued start or a running write at once, and the command
  // then takes the handle out on the driver thread. The closure's copy of t keeps the transfer
  // alive until then.
  void cancel(std::shared_ptr<Transfer> t) {
    t->cancelled.store(true);
    post([this, t] {
      if (!t->active) return;
      curl_multi_remove_handle(multi_, t->easy);
      t->active = false;
      live_.erase(t->easy);
    });
  }

  void resume(std::shared_ptr<Transfer> t) {
    post([t] {
      if (t->active) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

 private:
  Driver() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    // Started last, since run() uses multi_ from its first pass.
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard lk(m_);
        // Swapping empties the queue under the lock and runs the commands outside it, so a thread
        // posting meanwhile is not held up by curl calls.
        commands.swap(commands_);
      }
      for (auto& c : commands) c();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = live_.find(msg->easy_handle);
        if (it == live_.end()) continue;
        // Copied because erasing the map entry may drop the only other reference. The result code
        // is copied next for a similar reason: msg is invalid once the handle is removed.
        auto t = it->second;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, t->easy);
        t->active = false;
        live_.erase(it);
        finish(t, code);
      }
      // Sleeps until a socket is ready, a wake-up arrives or one second has passed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Delivers the outcome on the channel the reader is waiting on: a failure before the head goes
  // to send(), a later one follows the pieces already queued.
  static void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (code == CURLE_OK) {
      // Has an effect only if no callback has published the head yet.
      t->send_head();
      if (t->body_tx) t->body_tx->try_send(BodyItem{BodyItem::Kind::End, {}, {}});
    } else {
      HttpError e = error_from_code(code, t->errbuf);
      if (!t->head_sent) {
        t->head_sent = true;
        if (t->head_tx) t->head_tx->send(std::unexpected(e));
        t->head_tx.reset();
      } else if (t->body_tx) {
        t->body_tx->try_send(BodyItem{BodyItem::Kind::Error, {}, e});
      }
    }
    // Dropping the sender closes the queue; next_piece treats a closed queue as the end of the
    // body.
    t->body_tx.reset();
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::deque<std::function<void()>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> live_;  // driver thread only
};

// curl calls this once per header line. Lines collect in headers until the blank line that ends
// the block, and returning anything but n would abort the transfer.
size_t header_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  std::string_view line(buffer, n);
  if (t->head_sent) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // A status line opens a new block, so headers of an interim response are dropped. After "100
    // Continue" and then "200 OK", only those of the 200 remain.
    t->headers.clear();
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<uint16_t>(code);
    return n;
  }
  std::string_view trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    // The blank line after a 1xx block is not the end of the head; the final status is still to
    // come.
    if (t->status >= 200) t->send_head();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  // Names are stored in lower case, while values keep theirs.
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  t->headers.emplace_back(std::move(name), std::string(trim_ascii(line.substr(colon + 1))));
  return n;
}

// Moves body bytes from curl to the reader's queue. Returning n accepts them, a different count
// aborts the transfer, and the pause code makes curl keep the bytes and offer them again.
size_t write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  if (t->cancelled.load()) return 0;  // aborts the transfer
  // The reader has to get the head before any piece, so it is published here if the header lines
  // have not done so.
  if (!t->head_sent) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<uint16_t>(code);
    t->send_head();
  }
  if (n == 0) return 0;
  {
    std::lock_guard lk(t->m);
    // With 16 pieces unread the next one is refused and paused is set. The reader takes one,
    // leaving 15, and resumes curl, which offers the same bytes again. Test and flag share the
    // lock, so the reader cannot miss a pause.
    if (t->queued >= kQueuedPieces) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ++t->queued;
  }
  // The channel itself is unbounded; the count above is what limits it.
  if (t->body_tx) t->body_tx->try_send(BodyItem{BodyItem::Kind::Data, std::string(ptr, n), {}});
  return n;
}

class TransferBody final : public BodySource {
 public:
  TransferBody(std::shared_ptr<Transfer> t, rt::Receiver<BodyItem> rx) : t_(std::move(t)), rx_(std::move(rx)) {}
  ~TransferBody() override {
    // A body dropped before its end would otherwise keep downloading. If the transfer has already
    // finished, the cancel finds it inactive and does nothing.
    if (!done_) Driver::get().cancel(t_);
  }

  // Yields the next piece, or an empty optional at the end and on each call after it. An error is
  // returned once, and later calls also report the end.
  rt::Task<std::expected<std::optional<std::string>, HttpError>> next_piece() override {
    if (done_) co_return std::optional<std::string>();
    auto item = co_await rx_.recv();
    if (!item || item->kind == BodyItem::Kind::End) {
      done_ = true;
      co_return std::optional<std::string>();
    }
    if (item->kind == BodyItem::Kind::Error) {
      done_ = true;
      co_return std::unexpected(std::move(item->error));
    }
    bool resume = false;
    {
      std::lock_guard lk(t_->m);
      if (t_->queued > 0) --t_->queued;
      if (t_->paused) {
        t_->paused = false;
        resume = true;
      }
    }
    // Posted after the lock is released, so the driver's own lock is never taken while m is held.
    if (resume) Driver::get().resume(t_);
    co_return std::optional<std::string>(std::move(item->data));
  }

 private:
  std::shared_ptr<Transfer> t_;
  rt::Receiver<BodyItem> rx_;
  bool done_ = false;
};

// Replays fixed pieces without a network, then the optional error once, then the end.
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
      error_.reset();
      co_return std::unexpected(std::move(e));
    }
    co_return std::optional<std::string>();
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<HttpError> error_;
};

// Cancels a started transfer unless ownership moved on to a response.
struct TransferGuard {
  std::shared_ptr<Transfer> t;
  // Stays true while send() waits, so a coroutine destroyed during that wait cancels its transfer
  // as well.
  bool armed = true;
  ~TransferGuard() {
    if (armed && t) Driver::get().cancel(t);
  }
};

std::optional<uint64_t> parse_u64_trimmed(std::string_view v) {
  if (!is_visible_ascii(v)) return std::nullopt;
  return env::parse_u64(trim_ascii(v));
}

double thread_unit_draw() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The distribution excludes its upper bound; moving that bound one step above 1.0 lets 1.0
  // itself be drawn, and the clamp below removes any excess.
  std::uniform_real_distribution<double> dist(-1.0, std::nextafter(1.0, 2.0));
  return std::clamp(dist(gen), -1.0, 1.0);
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // The first match wins when a header is repeated. The view points into headers and must not
  // outlive it.
  for (const auto& [k, v] : headers) {
    if (ascii_iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// A line break would split one header into two, and a NUL would end the C string passed to curl
// early.
bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

RetryConfig RetryConfig::from_env() {
  RetryConfig c;
  c.max_retries = env::u32_or("KAVRO_LM_MAX_RETRIES", c.max_retries);
  // Capping at half of INT64_MAX before the cast keeps a huge setting from turning into a negative
  // delay.
  c.initial_delay = std::chrono::milliseconds(
      static_cast<int64_t>(std::min<uint64_t>(env::u64_or("KAVRO_LM_INITIAL_DELAY_MS", 500), INT64_MAX / 2)));
  c.max_delay = std::chrono::milliseconds(
      static_cast<int64_t>(std::min<uint64_t>(env::u64_or("KAVRO_LM_MAX_DELAY_MS", 8000), INT64_MAX / 2)));
  return c;
}

HttpResponse HttpResponse::from_pieces(uint16_t status, Headers headers, std::vector<std::string> pieces,
                                       std::optional<HttpError> error) {
  return HttpResponse(status, std::move(headers), std::make_unique<MemoryBody>(std::move(pieces), std::move(error)));
}

rt::Task<std::expected<std::optional<std::string>, HttpError>> HttpResponse::next_piece() {
  if (!body_) co_return std::optional<std::string>();
  co_return co_await body_->next_piece();
}

// A body of exactly limit bytes is accepted. One byte more fails the whole read, and the part
// already collected is discarded.
rt::Task<std::expected<std::string, HttpError>> HttpResponse::text(std::size_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await next_piece();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    if (out.size() + (*piece)->size() > limit) {
      // Destroying the source cancels the transfer, so the rest is not downloaded; a later
      // next_piece reports the end.
      body_.reset();
      co_return std::unexpected(HttpError{HttpError::Kind::Other,
                                          fmt::format("response body exceeds {} bytes", limit)});
    }
    out += **piece;
  }
  co_return out;
}

struct HttpClient::Settings {
  std::chrono::milliseconds timeout;
};

// A client without settings reports zero, which send() raises to one millisecond unless the
// request brings its own time-out.
std::chrono::milliseconds HttpClient::timeout() const {
  return settings_ ? settings_->timeout : std::chrono::milliseconds(0);
}

Result<HttpClient> build_http_client(std::chrono::milliseconds timeout) {
  if (curl_version_info(CURLVERSION_NOW) == nullptr) {
    return fail(SdkError::Other("failed to construct HTTP client: libcurl unavailable"));
  }
  HttpClient c;
  c.settings_ = std::make_shared<const HttpClient::Settings>(HttpClient::Settings{timeout});
  return c;
}

// Checks the headers, configures one curl handle, gives it to the driver and waits for the head
// only. The returned response then pulls the body piece by piece.
rt::Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  for (const auto& [name, value] : request.headers) {
    bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
    if (!name_ok) co_return std::unexpected(HttpError{HttpError::Kind::Other, "builder error: invalid HTTP header name"});
    if (!is_valid_header_value(value)) {
      co_return std::unexpected(
          HttpError{HttpError::Kind::Other, fmt::format("builder error: invalid value for HTTP header `{}`", name)});
    }
  }
  Driver& driver = Driver::get();
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) co_return std::unexpected(HttpError{HttpError::Kind::Other, "failed to create transfer"});
  // Moved before its address is given to curl below.
  t->body = std::move(request.body);
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // A name with nothing after the colon removes a header curl adds itself; here it prevents the
  // extra round trip of "Expect: 100-continue".
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  // curl would otherwise add "Accept: */*" of its own.
  if (!find_header(request.headers, "Accept")) t->header_list = curl_slist_append(t->header_list, "Accept:");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Setting POSTFIELDS alone would turn the request into a POST; the custom verb keeps, say, PUT
    // in the request line.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!t->body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
  }
  auto total = request.timeout.value_or(timeout());
  // curl reads 0 as "no limit"; a zero time-out means "expire at once".
  long total_ms = static_cast<long>(std::max<int64_t>(1, std::min<int64_t>(total.count(), LONG_MAX)));
  // Covers the whole transfer including the body, so a slowly read stream can also run into it.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  // Keeps curl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  // Both channels are in place before the driver sees the transfer, since its callbacks may run as
  // soon as start() posts.
  auto [head_tx, head_rx] = rt::oneshot<std::expected<Head, HttpError>>();
  auto [body_tx, body_rx] = rt::unbounded_channel<BodyItem>();
  t->head_tx.emplace(std::move(head_tx));
  t->body_tx.emplace(std::move(body_tx));

  TransferGuard guard{t};
  driver.start(t);
  auto head = co_await head_rx.wait();
  if (!head) co_return std::unexpected(HttpError{HttpError::Kind::Other, "transfer ended without a response"});
  if (!head->has_value()) co_return std::unexpected(std::move(head->error()));
  // From here on the TransferBody made below is responsible for cancelling; leaving the guard
  // armed would stop the download on return.
  guard.armed = false;
  Head h = std::move(**head);
  co_return HttpResponse(h.status, std::move(h.headers), std::make_unique<TransferBody>(t, std::move(body_rx)));
}

// ---------------------------------------------------------------------------
// Classification.

std::optional<std::string_view> reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// 404 gives "404 Not Found", while 599, missing from the table, gives "599 <unknown status code>".
std::string status_with_reason(uint16_t status) {
  auto r = reason_phrase(status);
  return fmt::format("{} {}", status, r ? *r : std::string_view("<unknown status code>"));
}

// Accepts {"error":{"message":"x"}} first and {"message":"x"} second, both giving x. Other shapes,
// such as an error that is a plain string with no top-level message, yield nothing.
std::optional<std::string> parse_error_message(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto err = v->find("error");
  if (err != v->end() && err->is_object()) {
    auto m = err->find("message");
    if (m != err->end() && m->is_string()) return m->get<std::string>();
  }
  auto m = v->find("message");
  if (m != v->end() && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// The millisecond header wins because it is finer; if it is absent or not a number, the seconds
// header is tried. A date in retry-after does not parse and counts as no hint.
std::optional<std::chrono::milliseconds> parse_retry_after(const Headers& headers) {
  if (auto v = find_header(headers, "retry-after-ms")) {
    if (auto n = parse_u64_trimmed(*v)) {
      return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*n, INT64_MAX / 2)));
    }
  }
  if (auto v = find_header(headers, "retry-after")) {
    if (auto n = parse_u64_trimmed(*v)) {
      // Capped before multiplying so the product fits in 64 bits; "2" gives 2000 ms.
      return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*n, INT64_MAX / 2000) * 1000));
    }
  }
  return std::nullopt;
}

// Goes by the order of names, not of headers. A match with unprintable characters is passed over
// and the search continues.
std::optional<std::string> extract_request_id(const Headers& headers) {
  for (std::string_view name : {"x-request-id", "request-id", "x-amzn-requestid"}) {
    for (const auto& [k, v] : headers) {
      if (ascii_iequal(k, name) && is_visible_ascii(v)) return v;
    }
  }
  return std::nullopt;
}

// Fills what it can and leaves a field unset when its header is missing or malformed; it never
// fails the response.
ResponseMetadata extract_metadata(const HttpResponse& response) {
  ResponseMetadata m;
  const Headers& h = response.headers();
  m.request_id = extract_request_id(h);
  auto remaining = find_header(h, "x-ratelimit-remaining-requests");
  if (!remaining) remaining = find_header(h, "x-ratelimit-remaining");
  if (remaining && is_visible_ascii(*remaining)) m.rate_limit_remaining = env::parse_u32(*remaining);
  auto reset = find_header(h, "x-ratelimit-reset-requests");
  if (!reset) reset = find_header(h, "x-ratelimit-reset");
  if (reset && is_visible_ascii(*reset)) {
    std::string s(trim_ascii(*reset));
    char* end = nullptr;
    double secs = s.empty() ? NAN : std::strtod(s.c_str(), &end);
    // The whole text has to be a number: "1.5" gives 1.5 seconds, while "6m0s" stops at the m and
    // is ignored.
    bool parsed = !s.empty() && end == s.c_str() + s.size();
    // strtod also accepts "inf", "nan" and hex forms; keep plain decimals only.
    bool plain = s.find_first_not_of("0123456789.+-eE") == std::string::npos;
    if (parsed && plain && std::isfinite(secs) && secs >= 0 && secs < 1e15) {
      m.rate_limit_reset = std::chrono::duration<double>(secs);
    }
  }
  m.status = response.status();
  return m;
}

SdkError to_sdk_error(const ApiErrorInfo& info, std::string_view provider) {
  return SdkError::LmApi(std::string(provider), info.message, info.status, info.request_id);
}

// Timeout and Connect keep their own error types; the default case takes Decode along with Other.
SdkError classify_transport_error(const HttpError& error, std::string_view provider) {
  switch (error.kind) {
    case HttpError::Kind::Timeout:
      return SdkError::Timeout(fmt::format("{} API request timed out: {}", provider, error.text), "lm_request");
    case HttpError::Kind::Connect:
      return SdkError::Connection(fmt::format("{} API connection failed: {}", provider, error.text), 0, error.text);
    default:
      return SdkError::Other(fmt::format("{} API request failed: {}", provider, error.text));
  }
}

// Passes a 2xx response on with its body unread. Anything else, redirects included, has its body
// read here and becomes an ApiErrorInfo.
rt::Task<std::expected<HttpResponse, ApiErrorInfo>> classify_response(HttpResponse response, std::string_view provider) {
  const uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  ApiErrorInfo info;
  info.status = status;
  info.retry_after = parse_retry_after(response.headers());
  info.request_id = extract_request_id(response.headers());
  // An error body is only read for its message; a peer sending more is cut.
  auto body = co_await response.text(1u << 20);
  // A failed read, also one over the limit, costs only the message; status, request id and retry
  // hint were taken from the headers beforehand.
  std::string text = body ? std::move(*body) : std::string("<unable to read body>");
  if (auto m = parse_error_message(text)) {
    info.message = std::move(*m);
  } else {
    info.message = fmt::format("{} API error ({}): {}", provider, status_with_reason(status), text);
  }
  co_return std::unexpected(std::move(info));
}

// Doubles the initial delay per attempt, caps it, applies jitter and then lets the server's hint
// lengthen it. With 500 ms initial and 8000 ms maximum, attempts 1 to 5 start from 500, 1000,
// 2000, 4000 and 8000 ms.
std::chrono::milliseconds calculate_retry_delay_with(const RetryConfig& config, uint32_t attempt,
                                                     std::optional<std::chrono::milliseconds> retry_after,
                                                     double unit) {
  const uint64_t initial = static_cast<uint64_t>(std::max<int64_t>(0, config.initial_delay.count()));
  const uint64_t ceiling = static_cast<uint64_t>(std::max<int64_t>(0, config.max_delay.count()));
  const uint32_t shift = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 10);
  // Widened to 128 bits because a large configured delay shifted by up to 10 would overflow 64.
  const unsigned __int128 exponential = static_cast<unsigned __int128>(initial) << shift;
  const uint64_t base = exponential < ceiling ? static_cast<uint64_t>(exponential) : ceiling;
  const double factor = 1.0 + std::clamp(unit, -1.0, 1.0) * config.jitter;
  double d = static_cast<double>(base) * factor;
  // Written as a negation so that NaN is caught along with negative values.
  if (!(d >= 0)) d = 0;
  // Keeps the value within what a double holds exactly and the cast to int64_t can represent.
  if (d > 9.0e15) d = 9.0e15;
  auto delay = std::chrono::milliseconds(static_cast<int64_t>(d));
  if (retry_after) {
    // The server's wait is honoured, but a peer cannot park us beyond our own ceiling.
    auto wait = std::min(*retry_after, std::max(config.max_delay, std::chrono::milliseconds(0)));
    // The hint can lengthen the delay but not shorten it: with the 8000 ms ceiling, a computed 500
    // ms becomes 3000 for a hint of 3000, and 8000 for a hint of 30000.
    delay = std::max(delay, wait);
  }
  return delay;
}

std::chrono::milliseconds calculate_retry_delay(const RetryConfig& config, uint32_t attempt,
                                                std::optional<std::chrono::milliseconds> retry_after) {
  return calculate_retry_delay_with(config, attempt, retry_after, thread_unit_draw());
}

// With max_retries of 2 it sends at most three requests. The arguments are held by reference or
// view, so they must stay alive until the task completes.
rt::Task<Result<HttpResponse>> send_with_retry(const HttpClient& client, std::string_view provider,
                                               const RetryConfig& retry, const RequestBuilder& build,
                                               std::optional<std::chrono::milliseconds> per_request_timeout,
                                               const RetryHooks* hooks) {
  std::optional<SdkError> last_error;
  std::optional<std::chrono::milliseconds> retry_after;
  for (uint32_t attempt = 0; attempt <= retry.max_retries; ++attempt) {
    if (attempt >= 1) {
      double unit = hooks && hooks->unit_draw ? hooks->unit_draw() : thread_unit_draw();
      auto delay = calculate_retry_delay_with(retry, attempt, retry_after, unit);
      // A hint serves one wait only; otherwise an old one would also stretch the delay after a
      // later transport error.
      retry_after.reset();
      log::emit(log::Level::Warn, kTarget, "Retrying LM API request",
                {{"provider", std::string(provider)},
                 {"attempt", fmt::format("{}", attempt)},
                 {"max_retries", fmt::format("{}", retry.max_retries)},
                 {"delay_ms", fmt::format("{}", delay.count())}});
      if (hooks && hooks->sleep) {
        co_await hooks->sleep(delay);
      } else {
        co_await rt::sleep_for(delay);
      }
    }
    // Built anew for each attempt because send() consumes the request.
    HttpRequest request = build();
    if (per_request_timeout) request.timeout = per_request_timeout;
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      SdkError err = classify_transport_error(sent.error(), provider);
      // On the last attempt the error is returned as it is, without another wait.
      if (err.is_retryable() && attempt < retry.max_retries) {
        last_error = std::move(err);
        continue;
      }
      co_return fail(std::move(err));
    }
    auto classified = co_await classify_response(std::move(*sent), provider);
    if (classified) co_return std::move(*classified);
    SdkError err = to_sdk_error(classified.error(), provider);
    if (err.is_retryable() && attempt < retry.max_retries) {
      // Kept for the delay at the top of the next pass; a transport failure has no response to
      // take a hint from.
      retry_after = classified.error().retry_after;
      last_error = std::move(err);
      continue;
    }
    co_return fail(std::move(err));
  }
  if (last_error) co_return fail(std::move(*last_error));
  co_return fail(SdkError::Internal("retry loop exhausted"));
}

}  // namespace kavro::lm
