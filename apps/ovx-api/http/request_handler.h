// What a connection hands each request to: the transport knows only this, the application
// decides what stands behind it (the route table with its guards).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request_context.h"
#include "http/response.h"

namespace ovx::api::http {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The whole answer to one request. May throw; the connection then answers 500.
  virtual boost::asio::awaitable<Response> handle(RequestContext& ctx) const = 0;
};

}  // namespace ovx::api::http
