// EntityStateManager: entity state kept by the platform, read and written
// through runtime-service requests on the worker's coordinator stream, with a
// process-local cache.
//
// The manager owns no connection. Whoever runs the worker installs the
// current connection's response-channel sender (set_request_sender) and hands
// every RuntimeServiceResponse to handle_response, which wakes the request
// waiting under that id. A request unanswered for 10 seconds fails.
//
// Handles (clone_arc) share the cache, the pending requests and the sender
// slot. The cache and the sender slot are async locks; the pending requests
// are an rt::PendingReplies, whose lock is held for one map edit. No
// operation holds two of them at once or holds one while waiting for the
// platform.
//
// Cache entries live 300 seconds; an entry is fresh up to and including that
// age (or when the wall clock went backwards). Expired entries are not
// evicted, only replaced on the next load.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "api/v1/coordinator.pb.h"
#include "api/v1/runtime_service.pb.h"
#include "runtime/runtime.h"

namespace kavro::worker_binding {

inline constexpr std::string_view kEntityLogTarget = "kavro_sdk_python::entity_state";
inline constexpr std::chrono::seconds kEntityCacheTtl{300};
inline constexpr std::chrono::seconds kEntityRequestTimeout{10};

struct EntityError {
  enum class Kind { Platform, Timeout, Cancelled, NotConnected };
  Kind kind = Kind::Platform;
  std::string text;  // Platform only

  static EntityError platform(std::string text) { return {Kind::Platform, std::move(text)}; }
  static EntityError timeout() { return {Kind::Timeout, {}}; }
  static EntityError cancelled() { return {Kind::Cancelled, {}}; }
  static EntityError not_connected() { return {Kind::NotConnected, {}}; }
  std::string to_string() const;
};

template <class T>
using EntityResult = std::expected<T, EntityError>;

using ServiceSender = rt::Sender<api::v1::ServiceMessage>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct EntityCacheEntry {
  std::string state_json;
  int64_t version = 0;
  std::chrono::system_clock::time_point cached_at;
  std::optional<std::chrono::system_clock::duration> ttl;

  bool expired(std::chrono::system_clock::time_point now) const;
};

struct LoadResult {
  bool found = false;
  std::string state_json;
  int64_t version = 0;
};

struct CacheStats {
  std::size_t total_entries = 0;
  std::size_t expired_entries = 0;
};

class EntityStateManager {
 public:
  // `timeout` and `clock` exist for tests; the product uses the defaults.
  explicit EntityStateManager(std::string tenant_id, std::chrono::steady_clock::duration timeout = kEntityRequestTimeout,
                              WallClock clock = nullptr);

  // A new handle: a copy of the tenant id sharing every cell.
  EntityStateManager clone_arc() const { return *this; }
  const std::string& tenant_id() const { return tenant_id_; }

  rt::Task<void> set_request_sender(ServiceSender sender) const { return set_request_sender_in(*this, std::move(sender)); }
  rt::Task<void> handle_response(api::v1::RuntimeServiceResponse response) const {
    return handle_response_in(*this, std::move(response));
  }

  // One request (the operation already set in `request`) and its answer.
  rt::Task<EntityResult<api::v1::RuntimeServiceResponse>> send_request(api::v1::RuntimeServiceRequest request) const {
    return send_request_in(*this, std::move(request));
  }

  rt::Task<EntityResult<LoadResult>> load_from_platform(std::string entity_type, std::string entity_key,
                                                        std::string scope, std::string scope_id) const {
    return load_in(*this, std::move(entity_type), std::move(entity_key), std::move(scope), std::move(scope_id));
  }
  rt::Task<EntityResult<int64_t>> save_with_version_check(std::string entity_type, std::string entity_key,
                                                          std::string state_json, int64_t expected_version,
                                                          std::string scope, std::string scope_id) const {
    return save_in(*this, std::move(entity_type), std::move(entity_key), std::move(state_json), expected_version,
                   std::move(scope), std::move(scope_id));
  }
  rt::Task<EntityResult<std::pair<std::string, int64_t>>> get_cached_or_load(std::string entity_type,
                                                                             std::string entity_key,
                                                                             std::string scope,
                                                                             std::string scope_id) const {
    return cached_in(*this, std::move(entity_type), std::move(entity_key), std::move(scope), std::move(scope_id));
  }
  rt::Task<void> invalidate_cache(std::string entity_type, std::string entity_key, std::string scope,
                                  std::string scope_id) const {
    return invalidate_in(*this, std::move(entity_type), std::move(entity_key), std::move(scope),
                         std::move(scope_id));
  }
  rt::Task<void> clear_cache() const { return clear_in(*this); }
  rt::Task<CacheStats> cache_stats() const { return stats_in(*this); }

  rt::Task<EntityResult<std::string>> send_message(std::string correlation_id, std::string message_type,
                                                   std::string payload) const {
    return send_message_in(*this, std::move(correlation_id), std::move(message_type), std::move(payload));
  }
  rt::Task<EntityResult<std::vector<std::string>>> list_messages(std::string correlation_id, int32_t limit) const {
    return list_messages_in(*this, std::move(correlation_id), limit);
  }
  rt::Task<EntityResult<std::string>> create_session(std::string session_id, std::string component_name,
                                                     std::string session_type) const {
    return create_session_in(*this, std::move(session_id), std::move(component_name), std::move(session_type));
  }

  // For tests: the number of requests waiting for an answer.
  rt::Task<std::size_t> pending_count() const { return pending_count_in(*this); }

 private:
  using CacheKey = std::tuple<std::string, std::string, std::string, std::string>;
  struct Shared {
    rt::AsyncRwLock cache_lock;
    std::map<CacheKey, EntityCacheEntry> cache;
    // A waiter that stops listening (its caller went away) keeps its entry
    // until the answer comes, so the late answer is reported as such.
    rt::PendingReplies<std::string, api::v1::RuntimeServiceResponse> pending;
    rt::AsyncMutex sender_lock;
    std::optional<ServiceSender> sender;
  };

  // The bodies take the handle by value: a task may outlive the object it
  // was started from.
  static rt::Task<void> set_request_sender_in(EntityStateManager self, ServiceSender sender);
  static rt::Task<void> handle_response_in(EntityStateManager self, api::v1::RuntimeServiceResponse response);
  static rt::Task<EntityResult<api::v1::RuntimeServiceResponse>> send_request_in(
      EntityStateManager self, api::v1::RuntimeServiceRequest request);
  static rt::Task<EntityResult<LoadResult>> load_in(EntityStateManager self, std::string entity_type,
                                                    std::string entity_key, std::string scope, std::string scope_id);
  static rt::Task<EntityResult<int64_t>> save_in(EntityStateManager self, std::string entity_type,
                                                 std::string entity_key, std::string state_json,
                                                 int64_t expected_version, std::string scope, std::string scope_id);
  static rt::Task<EntityResult<std::pair<std::string, int64_t>>> cached_in(EntityStateManager self,
                                                                           std::string entity_type,
                                                                           std::string entity_key, std::string scope,
                                                                           std::string scope_id);
  static rt::Task<void> invalidate_in(EntityStateManager self, std::string entity_type, std::string entity_key,
                                      std::string scope, std::string scope_id);
  static rt::Task<void> clear_in(EntityStateManager self);
  static rt::Task<CacheStats> stats_in(EntityStateManager self);
  static rt::Task<EntityResult<std::string>> send_message_in(EntityStateManager self, std::string correlation_id,
                                                             std::string message_type, std::string payload);
  static rt::Task<EntityResult<std::vector<std::string>>> list_messages_in(EntityStateManager self,
                                                                           std::string correlation_id, int32_t limit);
  static rt::Task<EntityResult<std::string>> create_session_in(EntityStateManager self, std::string session_id,
                                                               std::string component_name, std::string session_type);
  static rt::Task<std::size_t> pending_count_in(EntityStateManager self);
  static rt::Task<void> insert(std::shared_ptr<Shared> shared, CacheKey key, EntityCacheEntry entry);

  std::chrono::system_clock::time_point now() const;
  EntityCacheEntry entry(std::string state_json, int64_t version) const;

  std::string tenant_id_;
  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::duration timeout_;
  WallClock clock_;
};

}  // namespace kavro::worker_binding
