// The application's side of one request: the services it reaches and what the route's guard
// attached (the API key it let through). The web layer carries it as an opaque slot.
#pragma once

#include <optional>

#include "app_state.h"
#include "auth_info.h"
#include "http/request_context.h"

namespace ovx::api {

struct ApiRequest : http::RequestSlot {
  explicit ApiRequest(const AppState& state, std::optional<AuthInfo> auth = std::nullopt)
      : state(state), auth(std::move(auth)) {}
  const AppState& state;
  std::optional<AuthInfo> auth;  // set by the API-key guard for the protected group
};

// The slot of a request that the application's handler is serving.
inline ApiRequest& api(http::RequestContext& ctx) { return static_cast<ApiRequest&>(*ctx.app); }
inline const ApiRequest& api(const http::RequestContext& ctx) {
  return static_cast<const ApiRequest&>(*ctx.app);
}

// A request context with its slot beside it, for a request served outside the server (tests,
// benchmarks). Neither copied nor moved: the context points at the slot.
struct ApiRequestContext : http::RequestContext {
  ApiRequestContext(http::Request& request, std::string_view path, const AppState& state,
                    http::BodyReader& body_reader, std::optional<AuthInfo> auth = std::nullopt)
      : http::RequestContext(request, path, body_reader), slot(state, std::move(auth)) {
    app = &slot;
  }
  ApiRequestContext(const ApiRequestContext&) = delete;
  ApiRequestContext& operator=(const ApiRequestContext&) = delete;

  ApiRequest slot;
};

}  // namespace ovx::api
