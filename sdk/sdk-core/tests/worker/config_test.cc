/*
 * Checks what the worker reads from the process environment: the settings WorkerConfig::create
 * takes from it, with their defaults and number parsing, and the KAVRO_ variables and machine
 * facts that collect_kavro_env_vars reports. The environment is shared by the whole process, so
 * each test that depends on it makes its changes through a ScopedEnv before calling the code.
 * Expected machine facts come from uname and gethostname, so the tests hold on whatever host runs
 * them.
 */
#include <sys/utsname.h>

#include <regex>

#include <gtest/gtest.h>

#include "worker/config.h"
#include "worker/support.h"

namespace kavro::worker {
namespace {

using testing::ScopedEnv;

// A variable that create() starts to read belongs in this list too; otherwise a value set on the
// developer's machine would leak into the default checks.
const char* kWorkerVars[] = {"KAVRO_WORKER_ID",   "KAVRO_COORDINATOR_ENDPOINT", "KAVRO_EE_ENDPOINT",
                             "KAVRO_MAX_RETRIES", "KAVRO_ENGINE_URL",           "KAVRO_MAX_CONCURRENCY"};

// Starts from unset, not empty, because create() treats the two differently. Each caller keeps the
// returned object for the length of the test and sets its own values through it.
ScopedEnv clean_env() {
  ScopedEnv env;
  for (auto* v : kWorkerVars) env.set(v, std::nullopt);
  return env;
}

TEST(WorkerConfigTest, DefaultsWithNothingSet) {
  auto env = clean_env();
  auto c = WorkerConfig::create("svc", "1.2", "python");
  EXPECT_EQ(c.service_name, "svc");
  EXPECT_EQ(c.service_version, "1.2");
  EXPECT_EQ(c.service_type, "python");
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(c.worker_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << c.worker_id;
  EXPECT_EQ(c.coordinator_endpoint, kDefaultCoordinatorEndpoint);
  EXPECT_EQ(c.ee_endpoint, kDefaultCoordinatorEndpoint);
  EXPECT_EQ(c.resolved_coordinator_endpoint(), c.coordinator_endpoint);
  EXPECT_EQ(c.engine_url, std::nullopt);
  EXPECT_EQ(c.max_concurrency, std::nullopt);
  EXPECT_EQ(c.max_retries, 5u);
  // The generated id is new on each call, so two workers with no KAVRO_WORKER_ID do not share one.
  EXPECT_NE(WorkerConfig::create("a", "b", "c").worker_id, c.worker_id);
}

TEST(WorkerConfigTest, ValuesFromTheEnvironment) {
  auto env = clean_env();
  env.set("KAVRO_WORKER_ID", "");
  env.set("KAVRO_COORDINATOR_ENDPOINT", "http://10.0.0.1:9000");
  env.set("KAVRO_ENGINE_URL", "");
  auto c = WorkerConfig::create("s", "v", "t");
  EXPECT_EQ(c.worker_id, "");  // set but empty is used as it is
  EXPECT_EQ(c.coordinator_endpoint, "http://10.0.0.1:9000");
  EXPECT_EQ(c.ee_endpoint, "http://10.0.0.1:9000");  // follows the coordinator
  EXPECT_EQ(c.engine_url, std::optional<std::string>(""));
  // An explicit engine endpoint beats the coordinator's, which is only the fallback. A new config
  // is created because the environment is read at creation.
  env.set("KAVRO_EE_ENDPOINT", "http://ee:1");
  EXPECT_EQ(WorkerConfig::create("s", "v", "t").ee_endpoint, "http://ee:1");
}

// Each text goes into both variables at once. One that does not parse as a whole counts as unset,
// giving 5 retries and no concurrency limit, while "0" is a real value and is kept.
TEST(WorkerConfigTest, NumberParsingTable) {
  struct Case {
    const char* text;
    uint32_t retries;
    std::optional<uint32_t> concurrency;
  };
  // 4294967295 is the largest uint32_t; one more must fall back to the default and not wrap round
  // to 0.
  const Case cases[] = {
      {"+7", 7, 7},         {"0", 0, 0},          {"-1", 5, std::nullopt},  {" 3", 5, std::nullopt},
      {"3 ", 5, std::nullopt}, {"", 5, std::nullopt}, {"abc", 5, std::nullopt}, {"12x", 5, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},   {"4294967296", 5, std::nullopt}, {"++1", 5, std::nullopt},
  };
  auto env = clean_env();
  for (const auto& c : cases) {
    env.set("KAVRO_MAX_RETRIES", c.text);
    env.set("KAVRO_MAX_CONCURRENCY", c.text);
    auto cfg = WorkerConfig::create("s", "v", "t");
    EXPECT_EQ(cfg.max_retries, c.retries) << "'" << c.text << "'";
    EXPECT_EQ(cfg.max_concurrency, c.concurrency) << "'" << c.text << "'";
  }
}

// Names are judged by whole words between underscores, in any letter case: MONKEY and KEYSPACE
// contain KEY but are not secrets, while TOKEN_TTL has the word TOKEN and is.
TEST(SensitiveEnvVarTest, AnySecretWordCounts) {
  struct Case {
    const char* name;
    bool sensitive;
  };
  const Case cases[] = {
      {"KAVRO_API_KEY", true},         {"KAVRO_DB_PASSWORD", true},       {"KAVRO_my_token", true},
      {"KAVRO_AUTH_TOKEN", true},      {"KAVRO_PRIVATE_KEY", true},       {"KAVRO_CLIENT_SECRET", true},
      {"KAVRO_CREDENTIAL", true},      {"KAVRO_GCP_CREDENTIALS", true},   {"KAVRO_API_KEYS", true},
      {"KAVRO_TOKEN_TTL", true},       {"KAVRO_SECRET_PATH", true},       {"KAVRO_DB_PASSWD", true},
      {"KAVRO_PASSWORDS_FILE", true},  {"kavro_secrets", true},           {"KAVRO_TOKENS", true},
      {"KAVRO_DEBUG", false},          {"KAVRO_KEYSPACE", false},         {"KAVRO_MONKEY", false},
      {"KAVRO_TOKENIZER", false},      {"KAVRO_", false},                 {"KAVRO_WORKER_ID", false},
      // Words compare after full upper-casing: "ß" is "SS".
      {"KAVRO_DB_PA\xC3\x9FWORD", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_env_var(c.name), c.sensitive) << c.name;
}

// The prefix is matched in its exact case, so "kavro_debug" is left out although it is no secret,
// and the bare "KAVRO_" is kept. Secrets are dropped by name, whatever they hold.
TEST(CollectEnvVarsTest, ReportsOnlyNonSecretKavroVariables) {
  ScopedEnv env{{"KAVRO_API_KEY", "k"},          {"KAVRO_DB_PASSWORD", "p"},   {"KAVRO_my_token", "t"},
                {"KAVRO_TOKEN_TTL", "60"},       {"KAVRO_", "bare"},           {"kavro_debug", "1"},
                {"KAVRO_REGION", "eu"},          {"KAVRO_SYS_OS", "beos"},     {"KAVRO_SYS_ARCH", "pdp11"},
                {"KAVRO_GCP_CREDENTIALS", "c"},  {"KAVRO_SECRET_PATH", "/s"}};
  auto vars = collect_kavro_env_vars();
  for (auto* hidden : {"KAVRO_API_KEY", "KAVRO_DB_PASSWORD", "KAVRO_my_token", "kavro_debug", "KAVRO_TOKEN_TTL",
                       "KAVRO_GCP_CREDENTIALS", "KAVRO_SECRET_PATH"}) {
    EXPECT_FALSE(vars.contains(hidden)) << hidden;
  }
  EXPECT_EQ(vars["KAVRO_"], "bare");
  EXPECT_EQ(vars["KAVRO_REGION"], "eu");
  // The computed facts replace same-named variables and describe this machine.
  struct utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // On Linux the expected name is fixed here; on other systems this line only compares with
  // current_os().
  EXPECT_EQ(vars["KAVRO_SYS_OS"], std::string(u.sysname) == "Linux" ? "linux" : current_os());
  std::string machine = u.machine;
  EXPECT_EQ(vars["KAVRO_SYS_ARCH"], machine == "arm64" ? "aarch64" : machine);
  EXPECT_EQ(vars["KAVRO_SYS_OS"], current_os());
  EXPECT_EQ(vars["KAVRO_SYS_ARCH"], current_arch());
  // The zeroed buffer, with one byte held back from the call, keeps the name terminated even if it
  // was cut short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(vars["KAVRO_SYS_HOSTNAME"], host);
}

// The bytes 0xff and 0xfe never occur in UTF-8. Such a value drops only its own entry; the other
// variables are still reported.
TEST(CollectEnvVarsTest, SkipsValuesThatAreNotText) {
  ScopedEnv env{{"KAVRO_BINARY", std::string("\xff\xfe")}, {"KAVRO_TEXT", "ok"}};
  auto vars = collect_kavro_env_vars();
  EXPECT_FALSE(vars.contains("KAVRO_BINARY"));
  EXPECT_EQ(vars["KAVRO_TEXT"], "ok");
}

}  // namespace
}  // namespace kavro::worker
