// Memory configuration: the environment read strictly (a typo fails at start;
// the error is keyed by the variable, while its fixed message describes only
// the value), its validation, and building the memory runtime from it.
#include "memory_service/config.h"

#include <sys/stat.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "log/log.h"
#include "memory_service/providers/libsql.h"
#include "util/ascii.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::memory_service::config {

namespace {

constexpr std::string_view kTarget = "kavro_sdk_core::memory_service::config";

// Each name is both the variable read and the key of the errors about its value. validate() and
// ensure_parent_dir() use the same keys, so a config built in code is also reported under the
// variable's name.
constexpr const char* kEnabledVar = "KAVRO_MEMORY_ENABLED";
constexpr const char* kProviderVar = "KAVRO_MEMORY_PROVIDER";
constexpr const char* kDbPathVar = "KAVRO_MEMORY_DB_PATH";
constexpr const char* kTopKVar = "KAVRO_MEMORY_SEARCH_TOP_K";
constexpr const char* kMinScoreVar = "KAVRO_MEMORY_MIN_SCORE";
constexpr const char* kPolicyVar = "KAVRO_MEMORY_FAILURE_POLICY";
constexpr const char* kSearchCacheVar = "KAVRO_MEMORY_SEARCH_CACHE_MB";

// Trimmed (Unicode white space), then ASCII letters lower-cased.
std::string normalise(std::string_view text) { return ascii::to_lower(utf8::trim(text)); }

}  // namespace

// The key comes first here but second in InvalidConfiguration. Both are strings, so swapped
// arguments would still compile.
SdkError configuration_error(std::string key, std::string message) {
  return SdkError::InvalidConfiguration(std::move(message), std::move(key));
}

SdkError memory_unavailable_error(const std::optional<std::string>& reason) {
  return SdkError::ServiceUnavailable(reason.value_or("memory service is unavailable"), "memory");
}

// Blank text selects libSQL, the same as naming it. Case and outer white space don't matter: "
// LibSQL " becomes "libsql" and matches. The error quotes the normalised text, not the original.
Result<MemoryProviderKind> parse_provider_kind(std::string_view text) {
  const std::string v = normalise(text);
  if (v.empty() || v == "libsql") return MemoryProviderKind::LibSql;
  if (v == "disabled" || v == "none" || v == "off") return MemoryProviderKind::Disabled;
  return fail(configuration_error(
      kProviderVar, fmt::format("unsupported memory provider `{}`; expected `libsql` or `disabled`", v)));
}

// Blank text means best effort. Each policy has two full spellings, all underscores or all
// hyphens; a mix such as "require_memory-or-fail" is refused.
Result<MemoryFailurePolicy> parse_failure_policy(std::string_view text) {
  const std::string v = normalise(text);
  if (v.empty() || v == "best_effort" || v == "best-effort") return MemoryFailurePolicy::BestEffort;
  if (v == "require_memory_or_fail" || v == "require-memory-or-fail") return MemoryFailurePolicy::RequireMemoryOrFail;
  return fail(configuration_error(
      kPolicyVar,
      fmt::format("unsupported memory failure policy `{}`; expected `best_effort` or `require_memory_or_fail`", v)));
}

// Starts from the struct's defaults and replaces only what the environment sets. The first
// variable that does not parse ends the reading, so one error is reported at a time, in the order
// of the steps below.
Result<MemoryRuntimeConfig> MemoryRuntimeConfig::from_env() {
  MemoryRuntimeConfig c;
  KAVRO_TRY(auto enabled, env::bool_var(kEnabledVar));
  if (enabled) c.enabled = *enabled;
  if (auto v = env::get(kProviderVar)) {
    auto p = parse_provider_kind(*v);
    if (!p) return fail(p.error());
    c.provider = *p;
    // Has to come after the enabled flag is read: a disabled provider wins even over an explicit
    // true. The reverse does not hold, since naming libSQL leaves the flag as it was.
    if (c.provider == MemoryProviderKind::Disabled) c.enabled = false;
  }
  if (auto v = env::get(kDbPathVar)) c.db_path = std::move(*v);
  KAVRO_TRY(auto top_k, env::u32_var(kTopKVar));
  if (top_k) c.search_top_k = *top_k;
  KAVRO_TRY(auto min_score, env::f32_var(kMinScoreVar));
  if (min_score) c.min_score = *min_score;
  if (auto v = env::get(kPolicyVar)) {
    auto p = parse_failure_policy(*v);
    if (!p) return fail(p.error());
    c.failure_policy = *p;
  }
  KAVRO_TRY(auto cache_mib, env::u32_var(kSearchCacheVar));
  if (cache_mib) c.search_cache_mib = *cache_mib;
  // Ranges are checked once all values are in, because the path rule depends on both the enabled
  // flag and the provider.
  if (auto ok = c.validate(); !ok) return fail(ok.error());
  return c;
}

// Top-k and the score are checked even when memory is off, so a bad value there still fails. The
// path matters only when libSQL will really be opened.
Status MemoryRuntimeConfig::validate() const {
  if (search_top_k == 0) return fail(configuration_error(kTopKVar, "memory search top-k must be greater than zero"));
  // Written as "not inside the range" so that NaN is refused: both comparisons with NaN are false,
  // and the negation makes that an error. Testing for below 0 or above 1 would let NaN through.
  if (min_score && !(*min_score >= 0.0f && *min_score <= 1.0f)) {
    return fail(configuration_error(kMinScoreVar, "memory min score must be between 0.0 and 1.0"));
  }
  // Trimming serves this test only; the stored path keeps its outer blanks.
  if (enabled && provider == MemoryProviderKind::LibSql && utf8::trim(db_path).empty()) {
    return fail(configuration_error(kDbPathVar, "libSQL memory path must not be empty"));
  }
  return {};
}

// Makes the directories above the database file, not the file itself. It makes blocking file
// system calls, so build_libsql_service runs it through spawn_blocking. The in-memory name has no
// directory to make.
Status ensure_parent_dir(std::string_view path) {
  if (path == ":memory:") return {};
  // mkdir takes a C string and would stop at the NUL, making a directory other than the one named.
  if (path.find('\0') != std::string_view::npos) {
    return fail(configuration_error(kDbPathVar, "libSQL memory path must not contain NUL bytes"));
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as "memory.db" has no parent part and lands in the working directory.
  if (parent.empty()) return {};
  auto failed = [](int err) {
    return fail(configuration_error(kDbPathVar, fmt::format("create memory database parent directory: {}",
                                                            std::error_code(err, std::generic_category()).message())));
  };
  // One level at a time, each directory made here 0700 (it holds every
  // tenant's memories); directories that exist keep their mode.
  std::filesystem::path built;
  // For "/var/lib/app/m.db" the parent is "/var/lib/app", and built becomes "/", "/var",
  // "/var/lib" and "/var/lib/app" in turn.
  for (const auto& part : parent) {
    built /= part;
    // EEXIST is accepted for directories already there, including one another process makes at the
    // same moment. errno is read before any other call can change it.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  }
  std::error_code ec;
  // EEXIST is also what mkdir gives when a plain file has the name. In the middle of the path the
  // next mkdir would fail, but for the last part only this check notices. A plain file leaves ec
  // clear, hence the ENOTDIR.
  if (!std::filesystem::is_directory(parent, ec)) return failed(ec ? ec.value() : ENOTDIR);
  return {};
}

// --- the runtime ---------------------------------------------------------------

std::shared_ptr<const MemoryRuntime> MemoryRuntime::disabled(MemoryRuntimeConfig config, std::string reason) {
  // service_ stays null, and that is what the save, search and delete calls test to see that
  // memory is off. The fields are filled in before the object is handed out as const.
  auto r = std::make_shared<MemoryRuntime>();
  r->config_ = std::move(config);
  r->unavailable_reason_ = std::move(reason);
  return r;
}

std::shared_ptr<const MemoryRuntime> MemoryRuntime::working(MemoryRuntimeConfig config,
                                                            std::shared_ptr<const MemoryService> service) {
  auto r = std::make_shared<MemoryRuntime>();
  r->config_ = std::move(config);
  r->service_ = std::move(service);
  return r;
}

std::optional<std::string> MemoryRuntime::provider_name() const {
  if (!service_) return std::nullopt;
  return service_->provider()->provider_name();
}

// The policy decides what a call gets when there is no service: an error carrying the stored
// reason, or success with an empty value. This also covers memory switched off by configuration,
// so the strict policy makes saves fail there too.
Result<std::optional<MemoryRecord>> MemoryRuntime::unavailable_save_result() const {
  if (config_.failure_policy == MemoryFailurePolicy::RequireMemoryOrFail) {
    return fail(memory_unavailable_error(unavailable_reason_));
  }
  return std::optional<MemoryRecord>{};
}

Result<std::vector<MemorySearchResult>> MemoryRuntime::unavailable_search_result() const {
  if (config_.failure_policy == MemoryFailurePolicy::RequireMemoryOrFail) {
    return fail(memory_unavailable_error(unavailable_reason_));
  }
  return std::vector<MemorySearchResult>{};
}

// Under best effort the answer is a count of zero, which by itself does not tell "nothing deleted"
// from "memory is off".
Result<uint64_t> MemoryRuntime::unavailable_delete_result() const {
  if (config_.failure_policy == MemoryFailurePolicy::RequireMemoryOrFail) {
    return fail(memory_unavailable_error(unavailable_reason_));
  }
  return uint64_t{0};
}

namespace {

// Guards the causes already written to standard error; held across fork() so
// that a child never finds it taken, and made while the library loads
// (runtime/fork.h).
std::mutex& warned_lock() {
  // The function-local static makes the mutex and registers the fork handlers exactly once. The
  // handlers call warned_lock() only when a fork happens, after this initialiser has finished.
  // Parent and child each unlock their own copy. The mutex is not deleted, so warnings during
  // process exit can still take it.
  static std::mutex* m = [] {
    auto* mutex = new std::mutex;
    pthread_atfork([] { warned_lock().lock(); }, [] { warned_lock().unlock(); }, [] { warned_lock().unlock(); });
    return mutex;
  }();
  return *m;
}
[[maybe_unused]] const bool warned_lock_made_at_load = (warned_lock(), true);

// Under best effort a failure is answered with an empty result, so its
// warning is all that tells of it. Where nothing shows log events (no
// init_telemetry(), no worker running), the first warning of each cause (the
// message and the error's kind and codes) is written to standard error
// instead, once: a program failing on every call must not flood its output.
void warn(std::string_view message, const SdkError& error) {
  // Returns without recording the cause, so a failure logged here can still get its one line on
  // standard error later if the layers are gone.
  if (log::has_layers()) {
    log::emit(log::Level::Warn, kTarget, std::string(message), {{"error", error.to_string()}});
    return;
  }
  using Cause = std::tuple<std::string, SdkError::Kind, int, uint16_t>;
  // Never destroyed (a failure may be reported while the process exits).
  static auto* shown = new std::set<Cause>;
  {
    std::lock_guard lock(warned_lock());
    // The error's text is not part of the cause: two failures with the same message, kind, code
    // and status but different texts count as one, and only the first is printed. The lock is
    // released before the output is written.
    if (!shown->emplace(std::string(message), error.kind(), error.code(), error.status()).second) return;
  }
  std::string line = "kavro: ";
  // Only the message and error text are escaped; the closing newline is added afterwards and stays
  // a real one.
  log::append_escaped(line, fmt::format("{}: {}", message, error.to_string()));
  line += " (shown once; with init_telemetry() every failure is logged)\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool best_effort(const MemoryRuntime& runtime) {
  return runtime.config().failure_policy == MemoryFailurePolicy::BestEffort;
}

}  // namespace

// self is held by value, so the coroutine keeps the runtime alive while it is suspended. A failed
// save is returned under the strict policy; under best effort it is warned about and answered with
// an empty optional.
rt::Task<Result<std::optional<MemoryRecord>>> MemoryRuntime::save_memory(std::shared_ptr<const MemoryRuntime> self,
                                                                         SaveMemoryRequest request) {
  if (!self->service_) co_return self->unavailable_save_result();
  auto task = MemoryService::save_memory(self->service_, std::move(request));
  auto saved = co_await std::move(task);
  if (saved) co_return std::optional<MemoryRecord>(std::move(*saved));
  if (!best_effort(*self)) co_return fail(saved.error());
  warn("best-effort memory save failed", saved.error());
  co_return std::optional<MemoryRecord>{};
}

rt::Task<Result<std::vector<MemorySearchResult>>> MemoryRuntime::search_memory(
    std::shared_ptr<const MemoryRuntime> self, SearchMemoryRequest request) {
  if (!self->service_) co_return self->unavailable_search_result();
  // A limit of 0 means "not given" and takes the configured top-k, while a limit of 3 stays 3.
  if (request.limit == 0) request.limit = self->config_.search_top_k;
  // The test is for presence, not value, so an explicit 0.0 is kept. If the configuration has no
  // score either, the request goes on without one.
  if (!request.min_score) request.min_score = self->config_.min_score;
  auto task = MemoryService::search_memory(self->service_, std::move(request));
  auto found = co_await std::move(task);
  if (found) co_return std::move(*found);
  if (!best_effort(*self)) co_return fail(found.error());
  warn("best-effort memory search failed", found.error());
  co_return std::vector<MemorySearchResult>{};
}

rt::Task<Result<uint64_t>> MemoryRuntime::delete_memory(std::shared_ptr<const MemoryRuntime> self,
                                                        DeleteMemoryRequest request) {
  if (!self->service_) co_return self->unavailable_delete_result();
  auto task = MemoryService::delete_memory(self->service_, std::move(request));
  auto count = co_await std::move(task);
  if (count) co_return *count;
  // The error is passed on only under the strict policy. Otherwise the caller gets 0, as if
  // nothing had been deleted, and the warning carries the cause.
  if (!best_effort(*self)) co_return fail(count.error());
  warn("best-effort memory delete failed", count.error());
  co_return uint64_t{0};
}

// --- building ------------------------------------------------------------------

rt::Task<std::expected<RuntimeHandle, MemoryBuildError>> build_runtime_from_env() {
  using Stage = MemoryBuildError::Stage;
  // A configuration error ends the build under either policy; best effort covers only the failures
  // further down.
  auto config = MemoryRuntimeConfig::from_env();
  if (!config) co_return std::unexpected(MemoryBuildError{Stage::Configuration, config.error()});
  // Tested before the embedder is made, so a program with memory off needs no working embedder
  // settings.
  if (!config->enabled || config->provider == MemoryProviderKind::Disabled) {
    co_return MemoryRuntime::disabled(std::move(*config), std::string(kDisabledReason));
  }
  auto embedder = lm::embedder::OpenAiEmbedder::from_env();
  if (!embedder) {
    if (config->failure_policy == MemoryFailurePolicy::BestEffort) {
      // Memory asked for but off: every save would answer None and every
      // search nothing, so this warning is all that tells the caller why.
      warn("memory embedder unavailable; disabling best-effort memory", embedder.error());
      co_return MemoryRuntime::disabled(std::move(*config), embedder.error().to_string());
    }
    co_return std::unexpected(MemoryBuildError{Stage::Build, embedder.error()});
  }
  std::shared_ptr<lm::embedder::Embedder> shared = std::move(*embedder);
  // Errors from here on are marked Stage::Build, even those of the configuration kind, such as a
  // database directory that cannot be made.
  auto task = MemoryServiceFactory::from_config(std::move(*config), std::move(shared));
  auto runtime = co_await std::move(task);
  if (!runtime) co_return std::unexpected(MemoryBuildError{Stage::Build, runtime.error()});
  co_return std::move(*runtime);
}

// Validates and tests for disabled again because a caller may pass a config that did not come from
// from_env(). Errors found here are returned under either policy; the fallback to a disabled
// runtime happens in build_libsql_runtime.
rt::Task<Result<RuntimeHandle>> MemoryServiceFactory::from_config(MemoryRuntimeConfig config,
                                                                  std::shared_ptr<lm::embedder::Embedder> embedder) {
  if (auto ok = config.validate(); !ok) co_return fail(ok.error());
  if (!config.enabled || config.provider == MemoryProviderKind::Disabled) {
    co_return MemoryRuntime::disabled(std::move(config), std::string(kDisabledReason));
  }
  // The embedder must not be null from here on. A disabled config has already returned without
  // touching it.
  if (embedder->dimension() == 0) {
    co_return fail(configuration_error("embedding_dim", "memory embedder dimension must be greater than zero"));
  }
  auto task = build_libsql_runtime(std::move(config), std::move(embedder));
  co_return co_await std::move(task);
}

rt::Task<Result<RuntimeHandle>> build_libsql_runtime(MemoryRuntimeConfig config,
                                                     std::shared_ptr<lm::embedder::Embedder> embedder) {
  // config is passed as a copy because it is still needed after the await, for the policy and for
  // the runtime made from it.
  auto task = build_libsql_service(config, std::move(embedder));
  auto service = co_await std::move(task);
  if (service) co_return MemoryRuntime::working(std::move(config), std::move(*service));
  if (config.failure_policy != MemoryFailurePolicy::BestEffort) co_return fail(service.error());
  warn("memory provider unavailable; disabling best-effort memory", service.error());
  std::string reason = service.error().to_string();
  co_return MemoryRuntime::disabled(std::move(config), std::move(reason));
}

rt::Task<Result<std::shared_ptr<const MemoryService>>> build_libsql_service(
    MemoryRuntimeConfig config, std::shared_ptr<lm::embedder::Embedder> embedder) {
  // The lambda owns its copy of the path, so the blocking job does not depend on this coroutine's
  // frame.
  auto make_dirs = [path = config.db_path] { return ensure_parent_dir(path); };
  auto dirs = co_await rt::spawn_blocking(std::move(make_dirs));
  if (!dirs) co_return fail(dirs.error());
  const auto dimension = static_cast<uint32_t>(embedder->dimension());
  // The cache size goes from MiB to bytes and is widened first: 4096 << 20 is 2^32, which would
  // wrap to 0 in 32 bits.
  auto create = providers::libsql::LibSqlMemoryProvider::create(config.db_path, dimension,
                                                                uint64_t{config.search_cache_mib} << 20);
  auto store = co_await std::move(create);
  if (!store) co_return fail(store.error());
  // A store that opens but does not answer fails the build here, where the policy can still choose
  // a disabled runtime, instead of failing at the first call.
  auto check = (*store)->health_check();
  auto healthy = co_await std::move(check);
  if (!healthy) co_return fail(healthy.error());
  std::shared_ptr<VectorMemoryProvider> provider = std::move(*store);
  co_return std::make_shared<const MemoryService>(std::move(provider), std::move(embedder));
}

}  // namespace kavro::memory_service::config
