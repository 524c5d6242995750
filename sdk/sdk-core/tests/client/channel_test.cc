// Endpoint parsing and channel connection: what is a URI, fast failure on a
// refused connection, TLS for https.
#include "client/channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/coordinator_client.h"
#include "client/devplatform_process.h"
#include "client/endpoint.h"

namespace kavro::client {
namespace {

using testing::ClientLogScope;
using testing::DevPlatformProcess;
using testing::run;
using ::testing::StartsWith;

TEST(Endpoint, ParsesUrisAndRefusesOtherTexts) {
  struct Case {
    std::string text;
    std::string scheme, host, port;
  };
  // An empty scheme or port means the text had none. The scheme is lowered but the host keeps its
  // case, the brackets of an IPv6 host are removed, and a path or query is accepted without
  // showing up in host or port.
  const std::vector<Case> good = {
      {"http://127.0.0.1:50051", "http", "127.0.0.1", "50051"},
      {"HTTPS://Example.com/", "https", "Example.com", ""},
      {"http://[::1]:8080/path?q", "http", "::1", "8080"},
      {"localhost:7000", "", "localhost", "7000"},
  };
  for (const auto& c : good) {
    auto ep = parse_endpoint(c.text);
    ASSERT_TRUE(ep.has_value()) << c.text << ": " << ep.error();
    EXPECT_EQ(ep->scheme, c.scheme);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "empty string"},
      {"http://host name:1", "invalid uri character"},
      {"http://", "empty authority"},
      {"http://host:99999", "invalid port"},
      {"http://host:", "invalid port"},
      {"1http://host", "invalid scheme"},
      {"/just/a/path", "invalid format"},
      {"http://\xc3\xa9", "invalid uri character"},
  };
  for (const auto& [text, error] : bad) {
    auto ep = parse_endpoint(text);
    ASSERT_FALSE(ep.has_value()) << text;
    EXPECT_EQ(ep.error(), error) << text;
  }
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // The address is zeroed, so bind asks for port 0 and the kernel picks a free one; getsockname
  // then reads back which. Since listen is not called, connecting there is refused.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Holding the socket until here keeps the port from being handed to another process during the
  // test.
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(PlatformChannel, RefusedConnectionFailsFastAsTransportError) {
  ClientLogScope log;
  RefusingPort port;
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port.port());
  auto start = std::chrono::steady_clock::now();
  auto client = run(WorkerCoordinatorClient::connect(endpoint));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), SdkError::Kind::GrpcTransport);
  EXPECT_THAT(client.error().to_string(), StartsWith("gRPC transport error: "));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(log->find(log::Level::Debug, "Connecting to Worker Coordinator at " + endpoint).size(), 1u);
  EXPECT_EQ(log->find(log::Level::Debug, "Connection to " + endpoint + " failed: ").size(), 1u);
}

// The platform serves plain text, so a TLS handshake on its port must fail. The plain connection
// to the same process afterwards succeeds, which shows that the first failure was due to the
// scheme and not to a server that was down.
TEST(PlatformChannel, HttpsUsesTlsSoAPlainTextServerIsNotReached) {
  DevPlatformProcess platform;
  std::string https = "https://127.0.0.1:" + std::to_string(platform.port());
  auto tls = run(connect_platform_channel(https));
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().kind, ChannelError::Kind::Transport);
  auto plain = run(connect_platform_channel(platform.address()));
  EXPECT_TRUE(plain.has_value()) << plain.error().text;
  // Here the address is well formed and the scheme is what gets refused, with an error text that
  // quotes it.
  auto unknown = run(connect_platform_channel("ftp://127.0.0.1:1"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "unsupported URI scheme \"ftp\"");
}

}  // namespace
}  // namespace kavro::client
