// A loopback TCP relay for tests: each connection it accepts is forwarded to
// the target port of that moment. go_dead() makes the connections it holds
// behave like a route that silently drops everything: they stay open, and
// nothing more passes either way (no reset, no close), while connections made
// afterwards are forwarded to the (possibly new) target. reset_and_hold()
// resets every connection it holds (RST) and from then on stands for a peer
// that accepts and never answers: new connections are held, passed nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavro::test_support {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port) : target_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~TcpRelay() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
    for (const Pair& p : pairs_) {
      ::close(p.a);
      ::close(p.b);
    }
    for (int h : held_) ::close(h);
  }

  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  void retarget(int port) { target_.store(port); }
  void go_dead() { dead_before_.store(accepted_.load()); }
  void reset_and_hold() {
    hold_.store(true);
    reset_before_.store(accepted_.load());
  }

 private:
  struct Pair {
    int a = -1, b = -1;  // accepted side, target side
    int index = 0;       // order of acceptance
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept_one() {
    int a = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) return;
    if (hold_.load()) {
      held_.push_back(a);
      accepted_.fetch_add(1);
      return;
    }
    int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(target_.load());
    if (b < 0 || ::connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(a);
      if (b >= 0) ::close(b);
      return;
    }
    pairs_.push_back(Pair{a, b, accepted_.fetch_add(1)});
  }

  // Copies what one side has to the other; false when that side closed.
  static bool pass(int from, int to) {
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  void run() {
    while (!stop_.load()) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::size_t> owner{0};
      const int dead_before = dead_before_.load();
      const int reset_before = reset_before_.load();
      for (Pair& p : pairs_) {
        if (p.a < 0 || p.index >= reset_before) continue;
        linger abort{1, 0};  // closing sends a reset
        ::setsockopt(p.a, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(p.a);
        ::close(p.b);
        p.a = p.b = -1;
      }
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].a < 0 || pairs_[i].index < dead_before) continue;  // closed, or gone dead: left alone
        fds.push_back({pairs_[i].a, POLLIN, 0});
        owner.push_back(i);
        fds.push_back({pairs_[i].b, POLLIN, 0});
        owner.push_back(i);
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one();
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Pair& p = pairs_[owner[k]];
        if (p.a < 0) continue;
        const bool from_a = fds[k].fd == p.a;
        if (!pass(from_a ? p.a : p.b, from_a ? p.b : p.a)) {
          ::close(p.a);
          ::close(p.b);
          p.a = p.b = -1;
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> target_;
  std::atomic<int> accepted_{0};
  std::atomic<int> dead_before_{0};
  std::atomic<int> reset_before_{0};
  std::atomic<bool> hold_{false};
  std::vector<int> held_;  // accepted while holding: never answered
  std::atomic<bool> stop_{false};
  std::vector<Pair> pairs_;  // touched by the relay's thread only (and the destructor after the join)
  std::thread thread_;
};

}  // namespace kavro::test_support
