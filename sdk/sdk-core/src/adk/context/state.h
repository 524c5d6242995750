// ContextRuntimeState: what a durable context knows about the invocation it
// runs in, filled once and never changed, shared by the four controls of one
// context through reference counting (read without locking from any thread).
// A control without state belongs to a context without runtime: everything
// that needs the platform fails with that control's unavailable error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "adk/runtime_client.h"
#include "api/v1/runtime_service.pb.h"
#include "error.h"

namespace kavro::adk::context {

struct ContextRuntimeState {
  std::string tenant_id;   // held; sent by no control
  std::string session_id;  // the session_id of every request envelope
  std::string run_id;
  std::string step_id;
  std::optional<std::string> invocation_id;  // an empty text counts as present
  // The client the controls use: the shared one's current client when set
  // (replaced once its stream has ended), else this fixed one.
  std::shared_ptr<SharedRuntimeClient> shared;
  std::shared_ptr<RuntimeServiceClient> client;
  int32_t attempt = 0;
};

using StateRef = std::shared_ptr<const ContextRuntimeState>;

namespace detail {

// The envelope of every control: a fresh request id (left empty for the
// client to fill) and the state's session id.
api::v1::RuntimeServiceRequest envelope(const ContextRuntimeState& state);

// Runs the request through the state's client from synchronous code; the
// caller's thread blocks until the answer (or the failure) arrives. The state
// (and so the client) is held for the whole call. With a shared client, a
// client whose stream has ended is replaced first (a failed connection fails
// the control, nothing sent), and a request that a retired or ended stream
// did not take goes on the new one.
Result<api::v1::RuntimeServiceResponse> send(const StateRef& state, api::v1::RuntimeServiceRequest request);

}  // namespace detail

}  // namespace kavro::adk::context
