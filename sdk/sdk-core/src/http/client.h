// The one HTTP client of the core. Every HTTP peer (model providers, and the
// clients to come) sends through it.
//
// Transfers run on libcurl's multi interface, driven by one process-wide
// driven runtime thread (runtime/driven.h; it waits in curl_multi_poll) that
// completes runtime one-shots and channels; there is never a thread per
// request. A task spawned on that thread (transfer_executor) sends, is
// resumed and ends there, so a request and its response cost no hand-off
// between threads; the same task elsewhere costs two per await. A response's body is handed
// out after its headers as a stream of pieces with back-pressure: when the
// consumer falls behind, the transfer is paused, and dropping the response
// aborts the transfer. TLS verification is always on.
//
// Connections live in the multi handle's cache and are kept alive for the
// next request to the same peer. A client may bound how many it holds at once
// (with_connection_limit); the rest of its requests queue on the transfer
// thread for a free one.
//
// When a reused connection closes before any answer (the peer's keep-alive
// close met the request), libcurl sends the request again on a fresh
// connection. Only a request of an idempotent method (GET, HEAD, OPTIONS,
// TRACE, PUT, DELETE) goes out that second time: sent twice, it does what
// one sending does. Any other request (POST) is sent once: it fails with
// "Empty reply from server: ..." and `request_sent` set, since the peer may
// have read and acted on it: a tool call or a model generation must not run
// twice unasked.
//
// Retries and the mapping of answers to SdkError belong to the caller (the
// model providers' rules are in lm/retry.h and lm/errors.h).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "http/body.h"
#include "http/headers.h"
#include "runtime/runtime.h"
#include "util/redact.h"

namespace kavro::http {

// What a request's time-out bounds.
//   Whole: the attempt, from the start to the end of the body.
//   Idle: the wait for the response head (connecting and sending included),
//     then each silence between received bytes. A body that keeps arriving
//     takes as long as it takes, and time the consumer holds the body back
//     (back-pressure) is never counted as the peer's silence. For streams.
enum class TimeoutScope : uint8_t { Whole, Idle };

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;  // sent in this order; a repeated name is sent twice
  std::string body;
  // This attempt's time-out in place of the client's.
  std::optional<std::chrono::milliseconds> timeout;
  TimeoutScope timeout_scope = TimeoutScope::Whole;
};

// What a peer may echo of a request that no error text may quote: its URL
// and the values of its credential headers (Authorization and the like, any
// header whose name speaks of a key, token, secret or signature), a
// scheme's token ("Bearer <token>") also on its own.
redact::Secrets request_secrets(const HttpRequest& request);

// One peer's client: its settings over the process-wide connection pool.
// Copies share the settings. Thread-safe.
class HttpClient {
 public:
  HttpClient() = default;
  std::chrono::milliseconds timeout() const;
  // Sends one request and waits for the response headers. A header name that
  // is not a token or a value with CR, LF or NUL fails before anything is sent.
  rt::Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  // A copy of this client whose requests, together with those of its own
  // copies, hold at most `connections` connections at a time (0 counts as
  // 1): a request beyond them waits, in arrival order, until one of those
  // ends (its response read out or dropped), and then reuses the connection
  // that one leaves idle. The wait counts against the request's time-out; a
  // request that has waited its whole time-out fails with a time-out (checked
  // whenever a request of the client ends). Dropping a waiting request
  // withdraws it. Meant for one peer's client, so that a burst of calls
  // queues rather than opening a socket per call (each costs a descriptor,
  // and the process has only `ulimit -n` of them).
  HttpClient with_connection_limit(std::size_t connections) const;

 private:
  friend Result<HttpClient> build_http_client(std::chrono::milliseconds timeout);
  struct Settings;
  std::shared_ptr<const Settings> settings_;
};

// The thread that runs every transfer (started on first use; a forked child
// gets its own). Work spawned there must not block it: everything in flight
// waits meanwhile.
rt::Executor transfer_executor();

// Time-out `timeout` (what it bounds is each request's TimeoutScope); connect
// 10 s, or the time-out when that is shorter; idle connections closed
// after 90 s; TCP keep-alive 60 s; the CA certificates of find_ca_certificates
// at the time of the call. Fails with "failed to construct HTTP client: {e}".
Result<HttpClient> build_http_client(std::chrono::milliseconds timeout);

// The CA certificates TLS peers are verified against: a bundle file and a
// directory of hashed certificates, either possibly absent. The libcurl the
// wheel bundles knows only the places of the system it was built on (Debian),
// so they are chosen here:
//   - SSL_CERT_FILE and SSL_CERT_DIR, the variables OpenSSL itself reads, each
//     when set and not empty, taken as given;
//   - otherwise the first bundle file found among the usual places of Debian
//     and Ubuntu, the Red Hat family (RHEL, Fedora, Amazon Linux), SUSE and
//     Alpine, and /etc/ssl/certs when it is a directory.
// `root` stands for "/" (tests).
struct CaCertificates {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};
CaCertificates find_ca_certificates(const std::string& root = "");

}  // namespace kavro::http
