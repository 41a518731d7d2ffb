// What a guard or handler sees of one request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "auth_info.h"
#include "http/response.h"

namespace ovx::api {
struct AppState;
}

namespace ovx::api::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Reads the request body on demand, so that a request refused by its guard or by its
// content type is answered without reading (or asking for) the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, or the HTTP layer's plain-text refusal (413 over the limit, 400 when
  // reading fails). Sends "100 Continue" first when the client waits for it.
  virtual boost::asio::awaitable<std::optional<Response>> read_body() = 0;
};

struct RequestContext {
  Request& request;          // header; body() filled by body_reader.read_body()
  std::string_view path;     // target without the query
  const AppState& state;
  BodyReader& body_reader;
  std::optional<AuthInfo> auth;  // set by the API-key guard for the protected group
};

}  // namespace ovx::api::http
