// Every endpoint's handler. Each reads what it needs from the request context and returns the
// answer as a value; the router has already applied the route's guard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request_context.h"
#include "http/response.h"

namespace ovx::api {

using HandlerResult = boost::asio::awaitable<http::Response>;

// Public group.
HandlerResult status(http::RequestContext& ctx);
HandlerResult docs(http::RequestContext& ctx);

// Protected group (the API-key guard has attached ctx.auth).
HandlerResult encrypt(http::RequestContext& ctx);
HandlerResult decrypt(http::RequestContext& ctx);
HandlerResult generate_keys(http::RequestContext& ctx);
HandlerResult audit(http::RequestContext& ctx);

// Admin group (the master-key guard has passed the request).
HandlerResult create_api_key(http::RequestContext& ctx);
HandlerResult list_api_keys(http::RequestContext& ctx);

}  // namespace ovx::api
