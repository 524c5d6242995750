// Where the HTTP client finds CA certificates: OpenSSL's variables first, then
// the usual places of the common Linux families, under a scratch root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "support/log_recorder.h"

namespace kavro::http {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

struct ScratchRoot {
  fs::path path;
  ScratchRoot() {
    std::string pattern = (fs::temp_directory_path() / "kavro-ca-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~ScratchRoot() { fs::remove_all(path); }
  std::string file(const std::string& rel) {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << "-----BEGIN CERTIFICATE-----\n";
    return (path / rel).string();
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(path / rel);
    return (path / rel).string();
  }
};

TEST(CaCertificates, SystemPlacesOfEachFamily) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // bundle files present under the root
    bool certs_dir;                  // /etc/ssl/certs present
    const char* want_file;           // nullptr: none
  };
  const std::vector<Case> cases = {
      {"Debian and Ubuntu", {"etc/ssl/certs/ca-certificates.crt"}, true, "/etc/ssl/certs/ca-certificates.crt"},
      {"Red Hat family", {"etc/pki/tls/certs/ca-bundle.crt"}, false, "/etc/pki/tls/certs/ca-bundle.crt"},
      {"Red Hat family, extracted trust only",
       {"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       false,
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"SUSE", {"etc/ssl/ca-bundle.pem"}, true, "/etc/ssl/ca-bundle.pem"},
      {"Alpine", {"etc/ssl/cert.pem"}, true, "/etc/ssl/cert.pem"},
      {"the first place wins",
       {"etc/ssl/cert.pem", "etc/pki/tls/certs/ca-bundle.crt"},
       false,
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"nothing at all", {}, false, nullptr},
  };
  ScopedEnv env{{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    for (const char* f : c.files) root.file(f);
    if (c.certs_dir) root.dir("etc/ssl/certs");
    const std::string r = root.path.string();
    CaCertificates ca = find_ca_certificates(r);
    EXPECT_EQ(ca.file, c.want_file ? std::optional<std::string>(r + c.want_file) : std::nullopt);
    EXPECT_EQ(ca.dir, c.certs_dir ? std::optional<std::string>(r + "/etc/ssl/certs") : std::nullopt);
  }
}

TEST(CaCertificates, OpenSslVariablesWinAndAreTakenAsGiven) {
  ScratchRoot root;
  root.file("etc/ssl/certs/ca-certificates.crt");
  const std::string r = root.path.string();
  {
    ScopedEnv env{{"SSL_CERT_FILE", "/nowhere/bundle.pem"}, {"SSL_CERT_DIR", "/nowhere/certs"}};
    CaCertificates ca = find_ca_certificates(r);
    EXPECT_EQ(ca.file, "/nowhere/bundle.pem");
    EXPECT_EQ(ca.dir, "/nowhere/certs");
  }
  {
    // Each replaces only its own default; an empty value counts as unset.
    ScopedEnv env{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "/my/certs"}};
    CaCertificates ca = find_ca_certificates(r);
    EXPECT_EQ(ca.file, r + "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(ca.dir, "/my/certs");
  }
}

}  // namespace
}  // namespace kavro::http
