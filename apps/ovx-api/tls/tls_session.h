// One TLS connection up to the point where it is an ordinary HTTP/1.1 connection: the
// plain-HTTP check, the handshake under a deadline, the DEBUG line; then the usual session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace ovx::api {
struct AppState;
}

#include "http/deadlines.h"

namespace ovx::api::http {
class Router;
}

namespace ovx::api::tls {

// How long a client may take from connecting to the end of the handshake.
inline constexpr int kHandshakeSeconds = 10;

boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<boost::asio::ssl::context> context,
                                                  const http::Router& router, const AppState& state,
                                                  const http::Deadlines& deadlines);

}  // namespace ovx::api::tls
