// EntityStateManager (worker_binding/entity_state.h): requests to the
// platform's entity state and their answers, and the process-local cache.
#include "worker_binding/entity_state.h"

#include "journal/backend.h"
#include "log/log.h"
#include "worker/config.h"

namespace kavro::worker_binding {

// Only Platform carries its own text; the other kinds have fixed strings, and `text` is ignored
// for them. The switch has no default, so a compiler can warn when a new kind is left out. The
// last return serves a value outside the enumerators.
std::string EntityError::to_string() const {
  switch (kind) {
    case Kind::Platform:
      return "Platform error: " + text;
    case Kind::Timeout:
      return "Operation timed out";
    case Kind::Cancelled:
      return "Operation cancelled";
    case Kind::NotConnected:
      return "Not connected to platform";
  }
  return text;
}

// An entry without a ttl never expires. The comparison is strict: cached at 12:00:00 with 300
// seconds, it is still served at 12:05:00 and expired one clock tick later.
bool EntityCacheEntry::expired(std::chrono::system_clock::time_point now) const {
  if (!ttl) return false;
  if (now < cached_at) return false;  // the clock went back: the age is unknown, count it fresh
  return now - cached_at > *ttl;
}

// Each constructed manager gets its own Shared, so two managers built for the same tenant see
// neither each other's cache nor each other's sender. Only copies of one manager share them.
EntityStateManager::EntityStateManager(std::string tenant_id, std::chrono::steady_clock::duration timeout,
                                       WallClock clock)
    : tenant_id_(std::move(tenant_id)), shared_(std::make_shared<Shared>()), timeout_(timeout),
      clock_(std::move(clock)) {}

// An empty `clock_` means the system clock. Entries are stamped and aged through this one
// function, so both times come from the same clock.
std::chrono::system_clock::time_point EntityStateManager::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Stamps the entry when it is built. The callers do that after the platform has answered, so the
// age counts from the answer and not from the request.
EntityCacheEntry EntityStateManager::entry(std::string state_json, int64_t version) const {
  return EntityCacheEntry{std::move(state_json), version, now(),
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(kEntityCacheTtl)};
}

// Replacing matters here: an expired entry stays in the map, and a plain insert would keep it and
// drop the fresh one. The shared state comes in by value, so it outlives the wait for the lock.
rt::Task<void> EntityStateManager::insert(std::shared_ptr<Shared> shared, CacheKey key, EntityCacheEntry entry) {
  auto guard = co_await shared->cache_lock.write();
  shared->cache.insert_or_assign(std::move(key), std::move(entry));
}

// Installs the sender for the requests that follow. Requests already sent are untouched: they stay
// in the pending table and end by answer or timeout. Every handle sees the new sender, since the
// slot is in Shared.
rt::Task<void> EntityStateManager::set_request_sender_in(EntityStateManager self, ServiceSender sender) {
  auto lock = co_await self.shared_->sender_lock.lock();
  self.shared_->sender = std::move(sender);
  log::debug(kEntityLogTarget, "EntityStateManager: Request sender configured");
}

rt::Task<void> EntityStateManager::handle_response_in(EntityStateManager self,
                                                      api::v1::RuntimeServiceResponse response) {
  // A copy, because the response is moved into the pending table below while the id is still
  // needed for the warnings.
  const std::string id = response.request_id();
  log::debug(kEntityLogTarget, "EntityStateManager: Received response for request {}", id);
  using Delivery = decltype(Shared::pending)::Delivery;
  // Departed means the entry was still there but its waiter had gone; Unknown means no entry was
  // found, as after a timeout, which forgets the id. Both are only logged, so a stray answer does
  // not disturb whoever delivers responses.
  switch (self.shared_->pending.deliver(id, std::move(response))) {
    case Delivery::Delivered:
      break;
    case Delivery::Departed:
      log::warn(kEntityLogTarget,
                "EntityStateManager: Failed to deliver response for request {} (receiver dropped)", id);
      break;
    case Delivery::Unknown:
      log::warn(kEntityLogTarget, "EntityStateManager: Received response for unknown request: {}", id);
      break;
  }
  // Nothing in this body awaits, so this statement is what makes the function a coroutine.
  co_return;
}

// The common path of every platform operation: register a waiter under a new id, send the request,
// then wait for handle_response to deliver the answer with that id. Failures come back as an
// EntityError, and an answer that reports failure becomes a Platform error.
rt::Task<EntityResult<api::v1::RuntimeServiceResponse>> EntityStateManager::send_request_in(
    EntityStateManager self, api::v1::RuntimeServiceRequest request) {
  auto shared = self.shared_;
  // The id must be in the pending table before the request goes out. The answer may arrive on
  // another thread right after the send, and without an entry it would be dropped as unknown.
  const std::string request_id = worker::new_uuid_v4();
  // Kept when this frame goes (the caller aborted us): the answer, when it
  // comes, is then reported as one nobody waits for.
  auto waiter = shared->pending.add(request_id, decltype(Shared::pending)::OnDrop::Keep);
  if (!waiter) co_return std::unexpected(EntityError::cancelled());  // never closed: the table lives with the manager

  api::v1::ServiceMessage message;
  // The tenant id travels as "project_id" in the message metadata. With an empty tenant the key is
  // left out altogether, not sent empty.
  if (!self.tenant_id_.empty()) (*message.mutable_metadata())["project_id"] = self.tenant_id_;
  auto* rsr = message.mutable_runtime_service_request();
  *rsr = std::move(request);
  // This has to follow the assignment above, which overwrites the whole submessage. An id or
  // session id the caller put into the request is therefore not sent.
  rsr->set_request_id(request_id);
  rsr->clear_session_id();

  // The error is only noted under the lock and dealt with after its release, so that forget() does
  // not take the pending table's lock while the sender lock is held.
  std::optional<EntityError> send_error;
  {
    // The lock covers the check and the send, so the sender cannot be replaced between them.
    // try_send does not wait, so the lock is held only briefly.
    auto lock = co_await shared->sender_lock.lock();
    if (!shared->sender) {
      send_error = EntityError::not_connected();
    } else if (!shared->sender->try_send(std::move(message))) {
      // The response channel is unbounded: a refused send means it is closed.
      send_error = EntityError::platform(std::string("Failed to send request: ") + journal::kClosedChannelText);
    }
  }
  if (send_error) {
    // No answer will come for a request that was not sent. Since the waiter was added with
    // OnDrop::Keep, its entry would otherwise stay in the table for good.
    waiter->forget();
    co_return std::unexpected(std::move(*send_error));
  }
  log::debug(kEntityLogTarget, "EntityStateManager: Sent request {} and waiting for response", request_id);

  // The time limit starts here, after the send, so waiting for the sender lock does not count
  // towards it. The result has two layers: an empty outer one is the timeout, an empty inner one a
  // wait that ended without an answer.
  auto reply = co_await rt::timeout(self.timeout_, waiter->wait());
  if (!reply) {
    waiter->forget();  // an answer after this is for an unknown request
    co_return std::unexpected(EntityError::timeout());
  }
  if (!*reply) co_return std::unexpected(EntityError::cancelled());
  api::v1::RuntimeServiceResponse response = std::move(**reply);
  // Callers get only answers marked successful, so what is left for them to check is which result
  // is set.
  if (!response.success()) co_return std::unexpected(EntityError::platform(response.error_message()));
  co_return response;
}

// Goes to the platform each time and leaves the cache alone; cached_in stores what it loads. An
// entity the platform does not have is no error: it comes back with `found` false.
rt::Task<EntityResult<LoadResult>> EntityStateManager::load_in(EntityStateManager self, std::string entity_type,
                                                               std::string entity_key, std::string scope,
                                                               std::string scope_id) {
  log::debug(kEntityLogTarget, "EntityStateManager: Loading from platform {}:{} (scope: {}, scope_id: {})",
             entity_type, entity_key, scope, scope_id);
  api::v1::RuntimeServiceRequest request;
  auto* load = request.mutable_entity_state_load();
  load->set_entity_type(std::move(entity_type));
  load->set_entity_key(std::move(entity_key));
  load->set_scope(std::move(scope));
  load->set_scope_id(std::move(scope_id));
  auto response = co_await send_request_in(self, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Reading an unset protobuf result gives default values, so without this check a wrong answer
  // would pass for a missing entity at version 0. The other operations check for the same reason.
  if (response->result_case() != api::v1::RuntimeServiceResponse::kEntityStateLoad) {
    co_return std::unexpected(EntityError::platform("Unexpected response type for entity load"));
  }
  auto* r = response->mutable_entity_state_load();
  log::debug(kEntityLogTarget, "EntityStateManager: Platform load result - found: {}, version: {}", r->found(),
             r->version());
  co_return LoadResult{r->found(), std::move(*r->mutable_state_json()), r->version()};
}

// The cache changes only after the platform has accepted the save; a failed save leaves the old
// entry in place. `expected_version` is passed on and not compared with the cached version here.
rt::Task<EntityResult<int64_t>> EntityStateManager::save_in(EntityStateManager self, std::string entity_type,
                                                            std::string entity_key, std::string state_json,
                                                            int64_t expected_version, std::string scope,
                                                            std::string scope_id) {
  log::debug(kEntityLogTarget,
             "EntityStateManager: Saving to platform {}:{} (expected version: {}, scope: {}, scope_id: {})",
             entity_type, entity_key, expected_version, scope, scope_id);
  // Built from copies before the strings are moved into the request below.
  CacheKey key{entity_type, entity_key, scope, scope_id};
  api::v1::RuntimeServiceRequest request;
  auto* save = request.mutable_entity_state_save();
  save->set_entity_type(std::move(entity_type));
  save->set_entity_key(std::move(entity_key));
  // Copied, not moved, because the same text goes into the cache after the save.
  save->set_state_json(state_json);
  save->set_expected_version(expected_version);
  save->set_scope(std::move(scope));
  save->set_scope_id(std::move(scope_id));
  auto response = co_await send_request_in(self, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->result_case() != api::v1::RuntimeServiceResponse::kEntityStateSave) {
    co_return std::unexpected(EntityError::platform("Unexpected response type for entity save"));
  }
  const int64_t new_version = response->entity_state_save().new_version();
  log::debug(kEntityLogTarget, "EntityStateManager: Platform save successful - new version: {}", new_version);
  // Awaited before returning, so a caller that reads through the cache after its save finds the
  // entry already replaced.
  co_await insert(self.shared_, std::move(key), self.entry(std::move(state_json), new_version));
  co_return new_version;
}

// Serves a fresh entry from the cache, otherwise loads and stores it. Concurrent misses for one
// key are not merged: each sends its own request. The returned pair has no `found` flag, so a
// missing entity shows only through the state and version the platform sent.
rt::Task<EntityResult<std::pair<std::string, int64_t>>> EntityStateManager::cached_in(EntityStateManager self,
                                                                                      std::string entity_type,
                                                                                      std::string entity_key,
                                                                                      std::string scope,
                                                                                      std::string scope_id) {
  CacheKey key{entity_type, entity_key, scope, scope_id};
  {
    // The guard must end before the load. The insert after it takes the write lock on the same
    // cache and would wait for this read lock for ever.
    auto guard = co_await self.shared_->cache_lock.read();
    if (auto it = self.shared_->cache.find(key); it != self.shared_->cache.end()) {
      if (!it->second.expired(self.now())) {
        log::debug(kEntityLogTarget, "EntityStateManager: Cache hit for {}:{} (version {})", entity_type, entity_key,
                   it->second.version);
        co_return std::pair<std::string, int64_t>(it->second.state_json, it->second.version);
      }
      log::debug(kEntityLogTarget, "EntityStateManager: Cache expired for {}:{}", entity_type, entity_key);
    }
  }
  log::debug(kEntityLogTarget, "EntityStateManager: Cache miss for {}:{}, loading from platform", entity_type,
             entity_key);
  auto loaded = co_await load_in(self, std::move(entity_type), std::move(entity_key), std::move(scope),
                                 std::move(scope_id));
  // A failed load is reported even if an expired entry exists; old state is not used as a
  // fallback.
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A missing entity is not cached, so the next call asks the platform again and can see it once
  // it has been created.
  if (loaded->found) co_await insert(self.shared_, std::move(key), self.entry(loaded->state_json, loaded->version));
  co_return std::pair<std::string, int64_t>(std::move(loaded->state_json), loaded->version);
}

// All four parts of the key must match; the same entity under another scope keeps its entry.
// Erasing a key that is not cached does nothing.
rt::Task<void> EntityStateManager::invalidate_in(EntityStateManager self, std::string entity_type,
                                                 std::string entity_key, std::string scope, std::string scope_id) {
  {
    auto guard = co_await self.shared_->cache_lock.write();
    self.shared_->cache.erase(CacheKey{entity_type, entity_key, scope, scope_id});
  }
  log::debug(kEntityLogTarget, "EntityStateManager: Invalidated cache for {}:{} (scope: {}, scope_id: {})",
             entity_type, entity_key, scope, scope_id);
}

// Drops the entries of every handle that shares this state. Requests in flight are not affected,
// so a load answered afterwards stores its entry again.
rt::Task<void> EntityStateManager::clear_in(EntityStateManager self) {
  {
    auto guard = co_await self.shared_->cache_lock.write();
    self.shared_->cache.clear();
  }
  log::debug(kEntityLogTarget, "EntityStateManager: Cleared entire cache");
}

rt::Task<CacheStats> EntityStateManager::stats_in(EntityStateManager self) {
  auto guard = co_await self.shared_->cache_lock.read();
  CacheStats stats;
  stats.total_entries = self.shared_->cache.size();
  // One reading for the whole count, so all entries are judged at the same moment. With ages of
  // 10, 300 and 301 seconds the result is three in total, one of them expired.
  const auto now = self.now();
  for (const auto& [key, entry] : self.shared_->cache) {
    if (entry.expired(now)) ++stats.expired_entries;
  }
  co_return stats;
}

// Does not involve the cache. The returned message id is the one in the platform's answer.
rt::Task<EntityResult<std::string>> EntityStateManager::send_message_in(EntityStateManager self,
                                                                        std::string correlation_id,
                                                                        std::string message_type,
                                                                        std::string payload) {
  api::v1::RuntimeServiceRequest request;
  auto* m = request.mutable_message_send();
  m->set_correlation_id(std::move(correlation_id));
  m->set_message_type(std::move(message_type));
  m->set_payload(std::move(payload));
  auto response = co_await send_request_in(self, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->result_case() != api::v1::RuntimeServiceResponse::kMessageSend) {
    co_return std::unexpected(EntityError::platform("Unexpected response type for message send"));
  }
  co_return std::move(*response->mutable_message_send()->mutable_message_id());
}

rt::Task<EntityResult<std::vector<std::string>>> EntityStateManager::list_messages_in(EntityStateManager self,
                                                                                      std::string correlation_id,
                                                                                      int32_t limit) {
  api::v1::RuntimeServiceRequest request;
  auto* m = request.mutable_message_list();
  m->set_correlation_id(std::move(correlation_id));
  m->set_limit(limit);
  auto response = co_await send_request_in(self, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->result_case() != api::v1::RuntimeServiceResponse::kMessageList) {
    co_return std::unexpected(EntityError::platform("Unexpected response type for message list"));
  }
  auto* list = response->mutable_message_list()->mutable_messages();
  // The response is local to this call, so its strings are moved out instead of copied.
  co_return std::vector<std::string>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
}

rt::Task<EntityResult<std::string>> EntityStateManager::create_session_in(EntityStateManager self,
                                                                          std::string session_id,
                                                                          std::string component_name,
                                                                          std::string session_type) {
  api::v1::RuntimeServiceRequest request;
  auto* s = request.mutable_session_create();
  // This is the field inside the create operation. The session id that send_request_in clears
  // belongs to the enclosing request, so this one reaches the platform.
  s->set_session_id(std::move(session_id));
  s->set_component_name(std::move(component_name));
  s->set_session_type(std::move(session_type));
  auto response = co_await send_request_in(self, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->result_case() != api::v1::RuntimeServiceResponse::kSessionCreate) {
    co_return std::unexpected(EntityError::platform("Unexpected response type for session create"));
  }
  // The id comes from the answer, so callers should go on with it and not with the one they asked
  // for.
  co_return std::move(*response->mutable_session_create()->mutable_session_id());
}

// Requests whose caller went away keep their entry until the answer comes, so they count here too.
rt::Task<std::size_t> EntityStateManager::pending_count_in(EntityStateManager self) {
  co_return self.shared_->pending.size();
}

}  // namespace kavro::worker_binding
