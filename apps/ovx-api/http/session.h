// One HTTP/1.1 connection: reads requests one after another (keep-alive, pipelining,
// HTTP/1.0), hands each to the router, writes the answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/deadlines.h"

namespace ovx::api {
struct AppState;
}

namespace ovx::api::http {

class Router;

// The largest request body the server reads.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Serves the connection until either side ends it or a deadline passes. `deadlines` must
// outlive the connection.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const Router& router, const AppState& state,
                                              const Deadlines& deadlines);

// The same over TLS, after the handshake.
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
boost::asio::awaitable<void> serve_connection(TlsStream stream, const Router& router,
                                              const AppState& state, const Deadlines& deadlines);

}  // namespace ovx::api::http
