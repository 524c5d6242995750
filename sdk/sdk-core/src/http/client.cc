// The HTTP client's transfers: one libcurl multi handle driven by one thread, each transfer's head, body pieces and
// errors handed to the awaiting task.
#include "http/client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "http/headers.h"
#include "runtime/fork.h"
#include "util/ascii.h"
#include "util/env.h"

namespace kavro::http {

redact::Secrets request_secrets(const HttpRequest& request) {
  redact::Secrets secrets;
  secrets.add_url(request.url);
  static constexpr std::string_view kWords[] = {"auth", "key", "token", "secret", "signature", "password", "cookie"};
  for (const auto& [name, value] : request.headers) {
    const std::string lower = ascii::to_lower(name);
    if (!std::ranges::any_of(kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; })) continue;
    secrets.add_secret(value);
    if (const auto blank = value.find(' '); blank != std::string::npos) {
      secrets.add_secret(ascii::trim_blanks(std::string_view(value).substr(blank + 1)));
    }
  }
  return secrets;
}

namespace {

// Pieces a consumer may leave unread before its transfer is paused.
constexpr std::size_t kQueuedPieces = 16;

// ---------------------------------------------------------------------------
// The multi driver.

struct BodyItem {
  enum class Kind : uint8_t { Data, End, Error } kind = Kind::Data;
  std::string data;
  HttpError error;
};

struct Head {
  uint16_t status = 0;
  Headers headers;
};

// Set on the driven thread whenever a transfer hands something to its task
// (head, body piece, end); read and cleared only there.
bool g_handed = false;

struct Transfer;

// The bound of HttpClient::with_connection_limit, shared by a client and its
// copies: how many of their transfers hold a connection, and the ones waiting
// for a slot, in arrival order. Touched only on the driven thread. A forked
// child counts afresh: the parent's transfers are not its own, and the
// parent's count may have been changing when the fork happened, so it is
// leaked rather than read.
class ConnectionGate {
 public:
  struct Slots {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Transfer>> waiting;
  };

  explicit ConnectionGate(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;
  ~ConnectionGate() {
    if (generation_ != rt::fork_generation()) (void)slots_.release();
  }

  std::size_t limit() const { return limit_; }
  Slots& slots() {
    if (generation_ != rt::fork_generation()) {
      (void)slots_.release();
      slots_ = std::make_unique<Slots>();
      generation_ = rt::fork_generation();
    }
    return *slots_;
  }

 private:
  const std::size_t limit_;
  uint64_t generation_ = rt::fork_generation();
  std::unique_ptr<Slots> slots_ = std::make_unique<Slots>();
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Driver thread only.
  uint16_t status = 0;
  Headers headers;
  bool head_sent = false;
  bool active = false;
  // TimeoutScope::Idle: the bound, when the transfer began and when it last
  // received a byte; while the consumer holds it paused the peer's silence
  // is not counted. `idle_expired` tells the abort from the bound's.
  std::chrono::milliseconds idle_bound{0};
  rt::Clock::time_point started;
  rt::Clock::time_point last_received;
  bool held_back = false;
  bool idle_expired = false;
  // libcurl sends a request again, on a fresh connection, when the reused
  // one it went out on closed before any answer. The peer may have read it
  // all the same, so only a request whose repetition changes nothing more
  // than the first sending (an idempotent method) goes out a second time;
  // any other fails instead (`resend_refused`). Counted in the pre-request
  // callback, which runs once per sending.
  bool may_resend = false;
  int sendings = 0;
  bool resend_refused = false;
  std::optional<rt::OneShotSender<std::expected<Head, HttpError>>> head_tx;
  std::optional<rt::Sender<BodyItem>> body_tx;
  // The client's gate (null: no bound), whether this transfer holds one of
  // its slots, and the end of its time-out while it waits for one.
  std::shared_ptr<ConnectionGate> gate;
  bool holds_slot = false;
  rt::Clock::time_point wait_deadline = rt::Clock::time_point::max();
  // When it began to wait for a slot, and how long it waited: a time-out
  // then says that most of it went on the wait.
  std::optional<rt::Clock::time_point> queued_at;
  std::chrono::milliseconds waited{0};

  // Shared with the consumer.
  std::mutex m;
  std::size_t queued = 0;
  bool paused = false;
  std::atomic<bool> cancelled{false};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  void send_head() {
    if (head_sent) return;
    head_sent = true;
    g_handed = true;
    if (head_tx) head_tx->send(Head{status, headers});
    head_tx.reset();
  }
};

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
  if (errbuf != nullptr && errbuf[0] != '\0') {
    e.text = fmt::format("{}: {}", base, errbuf);
  } else {
    e.text = base;
  }
  return e;
}

class Driver;
std::atomic<Driver*> g_driver{nullptr};
std::mutex g_driver_m;  // creation, and held around fork()

// The multi handle's thread is a driven runtime thread (runtime/driven.h)
// that waits in curl_multi_poll: a task spawned there (transfer_executor)
// starts its transfers and is resumed by their completions on the same
// thread, without waking a second one.
class Driver final : public rt::Driver {
 public:
  // Lives until the process exits. In a forked child the parent's driver is
  // abandoned (leaked: its thread is gone, and its connections are the
  // parent's, so closing them here would end the parent's TLS sessions) and
  // the next request starts one of the child's own, with fresh connections.
  static Driver& get() {
    if (Driver* d = g_driver.load(std::memory_order_acquire)) return *d;
    (void)rt::Runtime::get();
    std::lock_guard lk(g_driver_m);
    Driver* d = g_driver.load(std::memory_order_acquire);
    if (d == nullptr) {
      // Never freed: the driven thread holds it for the life of the process.
      auto owned = std::shared_ptr<Driver>(new Driver());
      d = owned.get();
      d->executor_ = rt::start_driven_thread(owned, "kavro-http");
      g_driver.store(d, std::memory_order_release);
    }
    return *d;
  }

  // Made while the library loads (runtime/fork.h), the runtime's hook first:
  // its handlers then run inside ours (the reverse of registration), taking
  // the runtime's start lock after g_driver_m, in the order that get() takes
  // them.
  static bool hook_fork() {
    rt::hook_runtime_fork();
    pthread_atfork([] { g_driver_m.lock(); }, [] { g_driver_m.unlock(); },
                   [] {
                     g_driver.store(nullptr, std::memory_order_relaxed);
                     g_driver_m.unlock();
                   });
    return true;
  }

  const rt::Executor& executor() const { return executor_; }

  void start(std::shared_ptr<Transfer> t) {
    post([this, t] {
      if (t->cancelled.load()) return;
      if (t->gate) {
        ConnectionGate::Slots& slots = t->gate->slots();
        if (slots.running >= t->gate->limit()) {
          t->queued_at = rt::Clock::now();
          slots.waiting.push_back(t);
          return;
        }
      }
      add(t);
    });
  }

  void cancel(std::shared_ptr<Transfer> t) {
    t->cancelled.store(true);
    post([this, t] {
      if (!t->active) {
        if (t->gate) std::erase(t->gate->slots().waiting, t);
        return;
      }
      curl_multi_remove_handle(multi_, t->easy);
      t->active = false;
      live_.erase(t->easy);
      release(t);
    });
  }

  void resume(std::shared_ptr<Transfer> t) {
    post([t] {
      if (!t->active) return;
      // The silence while paused was the consumer's, not the peer's.
      t->held_back = false;
      t->last_received = rt::Clock::now();
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

  // On the driven thread, which moves the transfers on (handle) before it
  // waits: commands just run may have added or resumed one, and a resumed one
  // may have its data buffered already, with nothing left to poll for. Waits
  // for sockets, curl's own timers, a wake() or `deadline` (the thread's
  // timers); the transfers move on again after it. The driver never lends the
  // thread: the multi handle is not to be used beside a wait in progress.
  void wait_until(rt::Clock::time_point deadline) override {
    curl_multi_poll(multi_, nullptr, 0, wait_ms(std::min(deadline, idle_deadline_)), nullptr);
  }
  bool handle() override { return advance(); }

  // Moves every transfer on and completes the finished ones; true when
  // anything was handed to a task.
  bool advance() {
    g_handed = false;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = live_.find(msg->easy_handle);
      if (it == live_.end()) continue;
      auto t = it->second;
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_, t->easy);
      t->active = false;
      live_.erase(it);
      finish(t, code);
      release(t);
    }
    // The next idle bound to expire: the wait ends then, so the progress
    // callback sees it on time rather than at the next second.
    idle_deadline_ = rt::Clock::time_point::max();
    for (const auto& [easy, t] : live_) {
      if (t->idle_bound.count() == 0 || t->held_back) continue;
      idle_deadline_ = std::min(idle_deadline_, (t->head_sent ? t->last_received : t->started) + t->idle_bound);
    }
    return g_handed;
  }

  void wake() override { curl_multi_wakeup(multi_); }

 private:
  Driver() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  }

  // Hands the transfer to curl, taking a slot of its gate.
  void add(const std::shared_ptr<Transfer>& t) {
    // The idle clock starts when the transfer reaches curl, not while it
    // waits for a connection slot.
    t->started = t->last_received = rt::Clock::now();
    if (t->queued_at) t->waited = std::chrono::duration_cast<std::chrono::milliseconds>(t->started - *t->queued_at);
    // curl counts a whole-request bound from here, so one that waited for a
    // slot gets only what its wait left of it.
    if (t->idle_bound.count() == 0 && t->wait_deadline != rt::Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(t->wait_deadline - t->started);
      curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    }
    if (t->gate) {
      ++t->gate->slots().running;
      t->holds_slot = true;
    }
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      if (t->holds_slot) {
        t->holds_slot = false;
        --t->gate->slots().running;
      }
      finish(t, CURLE_FAILED_INIT);
      return;
    }
    t->active = true;
    live_[t->easy] = t;
  }

  // Gives back the slot of a transfer that left curl and lets the waiting
  // ones in, in arrival order; one whose time-out ended while it waited fails.
  // Its connection, when reusable, is idle in curl's cache by now and is what
  // the next one gets.
  void release(const std::shared_ptr<Transfer>& t) {
    if (!t->holds_slot) return;
    t->holds_slot = false;
    ConnectionGate& gate = *t->gate;
    ConnectionGate::Slots& slots = gate.slots();
    --slots.running;
    while (slots.running < gate.limit() && !slots.waiting.empty()) {
      std::shared_ptr<Transfer> next = std::move(slots.waiting.front());
      slots.waiting.pop_front();
      if (next->cancelled.load()) continue;
      if (rt::Clock::now() >= next->wait_deadline) {
        std::snprintf(next->errbuf, CURL_ERROR_SIZE, "no connection became free within the time-out");
        finish(next, CURLE_OPERATION_TIMEDOUT);
        continue;
      }
      add(next);
    }
  }

  // A command for the driven thread, which alone touches the multi handle.
  void post(std::function<void()> command) { rt::post(executor_, std::move(command)); }

  static int wait_ms(rt::Clock::time_point deadline) {
    constexpr auto kLongest = std::chrono::milliseconds(1000);
    if (deadline == rt::Clock::time_point::max()) return static_cast<int>(kLongest.count());
    auto now = rt::Clock::now();
    if (deadline <= now) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return static_cast<int>(std::min(left, kLongest).count());
  }

  static void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    g_handed = true;
    if (code == CURLE_OK) {
      t->send_head();
      if (t->body_tx) t->body_tx->try_send(BodyItem{BodyItem::Kind::End, {}, {}});
    } else {
      HttpError e = error_from_code(code, t->errbuf);
      if (code == CURLE_ABORTED_BY_CALLBACK && t->idle_expired) {
        e.kind = HttpError::Kind::Timeout;
        e.text = t->head_sent ? fmt::format("Timeout was reached: no data received for {} milliseconds",
                                            t->idle_bound.count())
                              : fmt::format("Timeout was reached: no response within {} milliseconds",
                                            t->idle_bound.count());
      }
      if (code == CURLE_ABORTED_BY_CALLBACK && t->resend_refused) {
        e.text = "Empty reply from server: the connection closed before any response, and the request was not "
                 "sent again because the server may have received it";
      }
      if (code == CURLE_OUT_OF_MEMORY && !t->head_sent) {
        // libcurl refuses a response header line longer than it reads as if
        // memory ran out: say which limit the peer passed.
        // libcurl's own text ("Out of memory") would only mislead.
        e.text = fmt::format("response header too large: a header line may hold at most {} bytes",
                             CURL_MAX_HTTP_HEADER);
      }
      if (code == CURLE_OPERATION_TIMEDOUT && t->waited.count() > 0) {
        e.text += fmt::format(" (after waiting {} ms for a free connection)", t->waited.count());
      }
      e.request_sent = t->resend_refused || request_was_sent(*t);
      if (!t->head_sent) {
        t->head_sent = true;
        if (t->head_tx) t->head_tx->send(std::unexpected(e));
        t->head_tx.reset();
      } else if (t->body_tx) {
        t->body_tx->try_send(BodyItem{BodyItem::Kind::Error, {}, e});
      }
    }
    t->body_tx.reset();
  }

  // Whether the peer got the whole request: its head went out and every byte
  // of its body.
  static bool request_was_sent(const Transfer& t) {
    long head_bytes = 0;
    curl_off_t body_bytes = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &head_bytes) != CURLE_OK) return false;
    if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &body_bytes) != CURLE_OK) return false;
    return head_bytes > 0 && body_bytes >= static_cast<curl_off_t>(t.body.size());
  }

  CURLM* multi_ = nullptr;
  rt::Executor executor_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> live_;  // driven thread only
  rt::Clock::time_point idle_deadline_ = rt::Clock::time_point::max();  // driven thread only
};

[[maybe_unused]] const bool driver_hooked_at_load = Driver::hook_fork();

size_t header_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  std::string_view line(buffer, n);
  if (t->head_sent) return n;  // trailers
  t->last_received = rt::Clock::now();
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<uint16_t>(code);
    return n;
  }
  std::string_view trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    if (t->status >= 200) t->send_head();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  t->headers.emplace_back(std::move(name), std::string(trim_ascii(line.substr(colon + 1))));
  return n;
}

size_t write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  if (t->cancelled.load()) return 0;  // aborts the transfer
  if (!t->head_sent) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<uint16_t>(code);
    t->send_head();
  }
  if (n == 0) return 0;
  {
    std::lock_guard lk(t->m);
    if (t->queued >= kQueuedPieces) {
      t->paused = true;
      t->held_back = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ++t->queued;
  }
  t->last_received = rt::Clock::now();
  g_handed = true;
  if (t->body_tx) t->body_tx->try_send(BodyItem{BodyItem::Kind::Data, std::string(ptr, n), {}});
  return n;
}

// TimeoutScope::Idle's clock, called by libcurl on the driver thread at
// least about once a second while the transfer is in progress (the driver
// never waits longer). Non-zero aborts the transfer.
int idle_cb(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->held_back) return 0;
  const auto now = rt::Clock::now();
  const auto since = t->head_sent ? t->last_received : t->started;
  if (now - since < t->idle_bound) return 0;
  t->idle_expired = true;
  return 1;
}

// The methods HTTP defines as idempotent (RFC 9110, 9.2.2): sent twice,
// they have the effect of one sending.
bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

// Called by libcurl on the driver thread each time the request is about to
// go out on a connection; non-zero fails the transfer.
int prereq_cb(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  if (++t->sendings > 1 && !t->may_resend) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

class TransferBody final : public BodySource {
 public:
  TransferBody(std::shared_ptr<Transfer> t, rt::Receiver<BodyItem> rx) : t_(std::move(t)), rx_(std::move(rx)) {}
  ~TransferBody() override {
    if (!done_) Driver::get().cancel(t_);
  }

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
    if (resume) Driver::get().resume(t_);
    co_return std::optional<std::string>(std::move(item->data));
  }

 private:
  std::shared_ptr<Transfer> t_;
  rt::Receiver<BodyItem> rx_;
  bool done_ = false;
};

// Cancels a started transfer unless ownership moved on to a response.
struct TransferGuard {
  std::shared_ptr<Transfer> t;
  bool armed = true;
  ~TransferGuard() {
    if (armed && t) Driver::get().cancel(t);
  }
};

}  // namespace

rt::Executor transfer_executor() { return Driver::get().executor(); }

struct HttpClient::Settings {
  std::chrono::milliseconds timeout;
  CaCertificates ca;
  std::shared_ptr<ConnectionGate> gate;  // null: no bound
};

CaCertificates find_ca_certificates(const std::string& root) {
  CaCertificates ca{env::get_nonempty("SSL_CERT_FILE"), env::get_nonempty("SSL_CERT_DIR")};
  if (!ca.file) {
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                               "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
                               "/etc/ssl/cert.pem"}) {
      std::string path = root + bundle;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ca.file = std::move(path);
        break;
      }
    }
  }
  if (!ca.dir) {
    std::string path = root + "/etc/ssl/certs";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ca.dir = std::move(path);
  }
  return ca;
}

std::chrono::milliseconds HttpClient::timeout() const {
  return settings_ ? settings_->timeout : std::chrono::milliseconds(0);
}

HttpClient HttpClient::with_connection_limit(std::size_t connections) const {
  Settings s = settings_ ? *settings_ : Settings{std::chrono::milliseconds(0), {}, nullptr};
  s.gate = std::make_shared<ConnectionGate>(connections);
  HttpClient c;
  c.settings_ = std::make_shared<const Settings>(std::move(s));
  return c;
}

Result<HttpClient> build_http_client(std::chrono::milliseconds timeout) {
  if (curl_version_info(CURLVERSION_NOW) == nullptr) {
    return fail(SdkError::Other("failed to construct HTTP client: libcurl unavailable"));
  }
  HttpClient c;
  c.settings_ = std::make_shared<const HttpClient::Settings>(HttpClient::Settings{timeout, find_ca_certificates()});
  return c;
}

rt::Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // curl reads the URL only up to a NUL: a URL checked as a whole would be
  // requested cut short.
  if (request.url.find('\0') != std::string::npos) {
    co_return std::unexpected(HttpError{HttpError::Kind::Other, "builder error: the URL contains a NUL byte"});
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) co_return std::unexpected(HttpError{HttpError::Kind::Other, "builder error: invalid HTTP header name"});
    if (!is_valid_header_value(value)) {
      co_return std::unexpected(
          HttpError{HttpError::Kind::Other, fmt::format("builder error: invalid value for HTTP header `{}`", name)});
    }
  }
  Driver& driver = Driver::get();
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) co_return std::unexpected(HttpError{HttpError::Kind::Other, "failed to create transfer"});
  t->body = std::move(request.body);
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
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
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!t->body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
  }
  const auto bound = request.timeout.value_or(timeout());
  // curl reads 0 as "no limit"; a zero time-out means "expire at once".
  const long bound_ms = static_cast<long>(std::max<int64_t>(1, std::min<int64_t>(bound.count(), LONG_MAX)));
  if (request.timeout_scope == TimeoutScope::Whole) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, bound_ms);
  } else {
    // curl's own limits cannot say "no byte for so long" (its low-speed
    // check averages over seconds and counts a paused transfer's silence),
    // so the progress callback keeps this clock.
    t->idle_bound = std::chrono::milliseconds(bound_ms);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, idle_cb);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  }
  if (settings_ && settings_->gate) {
    t->gate = settings_->gate;
    // A year stands for "no limit" and keeps the sum from overflowing.
    if (bound < std::chrono::hours(24 * 365)) t->wait_deadline = rt::Clock::now() + bound;
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(10000L, bound_ms));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Null replaces libcurl's built-in place, which may not exist on this system.
  if (settings_) {
    const CaCertificates& ca = settings_->ca;
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.file ? ca.file->c_str() : nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, ca.dir ? ca.dir->c_str() : nullptr);
  }
  t->may_resend = idempotent(request.method);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  auto [head_tx, head_rx] = rt::oneshot<std::expected<Head, HttpError>>();
  auto [body_tx, body_rx] = rt::unbounded_channel<BodyItem>();
  t->head_tx.emplace(std::move(head_tx));
  t->body_tx.emplace(std::move(body_tx));

  TransferGuard guard{t};
  driver.start(t);
  auto head = co_await head_rx.wait();
  if (!head) co_return std::unexpected(HttpError{HttpError::Kind::Other, "transfer ended without a response"});
  if (!head->has_value()) co_return std::unexpected(std::move(head->error()));
  guard.armed = false;
  Head h = std::move(**head);
  co_return HttpResponse(h.status, std::move(h.headers), std::make_unique<TransferBody>(t, std::move(body_rx)));
}

}  // namespace kavro::http
