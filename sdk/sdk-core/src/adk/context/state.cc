// What every control shares: the request envelope stamped with the context's
// session, and the one send path (a context without a client fails here;
// an ended shared client is replaced here).
#include "adk/context/state.h"

#include "adk/context/utils.h"

namespace kavro::adk::context::detail {

api::v1::RuntimeServiceRequest envelope(const ContextRuntimeState& state) {
  api::v1::RuntimeServiceRequest request;
  request.set_session_id(state.session_id);
  return request;
}

namespace {

rt::Task<Result<api::v1::RuntimeServiceResponse>> send_shared(StateRef held, api::v1::RuntimeServiceRequest request) {
  co_return co_await held->shared->request(std::move(request));
}

}  // namespace

Result<api::v1::RuntimeServiceResponse> send(const StateRef& state, api::v1::RuntimeServiceRequest request) {
  StateRef held = state;
  if (held->shared) return block_on_runtime(send_shared(held, std::move(request)));
  if (!held->client) return fail(SdkError::Internal("durable context has no runtime service client"));
  return block_on_runtime(held->client->request(std::move(request)));
}

}  // namespace kavro::adk::context::detail
