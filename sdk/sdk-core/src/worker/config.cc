// WorkerConfig from the environment (config.h) and the registration's report
// of the process: its KAVRO_ variables with secrets left out, OS and CPU.
#include "worker/config.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>

#include "util/env.h"
#include "util/utf8.h"

// Reads a worker's settings from environment variables with fallbacks, and gathers the process
// details that build_registration merges into the registration's metadata, where they replace
// worker metadata under the same key. The two paths are independent. Nothing is cached, so a later
// call sees the environment as it is then.
extern char** environ;

namespace kavro::worker {

WorkerConfig WorkerConfig::create(std::string service_name, std::string service_version, std::string service_type) {
  WorkerConfig c;
  std::string generated = new_uuid_v4();
  c.worker_id = env::get("KAVRO_WORKER_ID").value_or(std::move(generated));
  c.coordinator_endpoint = env::get("KAVRO_COORDINATOR_ENDPOINT").value_or(std::string(kDefaultCoordinatorEndpoint));
  // Falls back to the coordinator endpoint as just resolved, so this must stay after that
  // assignment.
  c.ee_endpoint = env::get("KAVRO_EE_ENDPOINT").value_or(c.coordinator_endpoint);
  c.max_retries = kDefaultMaxRetries;
  if (auto v = env::get("KAVRO_MAX_RETRIES")) c.max_retries = env::parse_u32(*v).value_or(kDefaultMaxRetries);
  c.engine_url = env::get("KAVRO_ENGINE_URL");
  // Stays empty when unset or unparsable; concurrency_limit then applies its own default, and it
  // raises a 0 to 1.
  if (auto v = env::get("KAVRO_MAX_CONCURRENCY")) c.max_concurrency = env::parse_u32(*v);
  c.service_name = std::move(service_name);
  c.service_version = std::move(service_version);
  c.service_type = std::move(service_type);
  return c;
}

namespace {

bool is_secret_word(std::string_view w) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "KEY",        "KEYS",        "SECRET", "SECRETS",   "TOKEN", "TOKENS",
      "PASSWORD",   "PASSWORDS",   "PASSWD", "CREDENTIAL", "CREDENTIALS"};
  for (auto k : kWords)
    if (w == k) return true;
  return false;
}

}  // namespace

bool is_sensitive_env_var(std::string_view name) {
  std::string u = utf8::to_upper(name);
  std::string_view rest = u;
  while (true) {
    auto pos = rest.find('_');
    // Whole words are compared: KAVRO_TOKEN_TTL matches at its second word, while KAVRO_MONKEY
    // does not match KEY. With no underscore left, pos is npos and substr yields the last word.
    if (is_secret_word(rest.substr(0, pos))) return true;
    if (pos == std::string_view::npos) return false;
    rest.remove_prefix(pos + 1);
  }
}

std::string current_os() {
  struct utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string sys = utf8::to_lower(u.sysname);
  if (sys == "darwin") return "macos";
  return sys;
}

std::string current_arch() {
  struct utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "arm64") return "aarch64";
  if (m == "amd64") return "x86_64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "x86";
  return m;
}

EnvMap collect_kavro_env_vars() {
  EnvMap out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so a value may itself contain more of them.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (name.size() < 6 || name.substr(0, 6) != "KAVRO_") continue;
    // Entries that are not text cannot be reported faithfully; leave them out.
    if (!utf8::is_valid(name) || !utf8::is_valid(value)) continue;
    if (is_sensitive_env_var(name)) continue;
    out[std::string(name)] = std::string(value);
  }
  // The buffer starts zeroed and gethostname is given one byte less, so a cut-off name still ends
  // in a null.
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) == 0) {
    out["KAVRO_SYS_HOSTNAME"] = utf8::decode_lossy(std::string_view(host.data()));
  }
  // Written after the loop, so the detected values replace environment variables of the same
  // names.
  out["KAVRO_SYS_OS"] = current_os();
  out["KAVRO_SYS_ARCH"] = current_arch();
  return out;
}


}  // namespace kavro::worker
