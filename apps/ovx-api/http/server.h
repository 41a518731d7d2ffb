// The listener side: one event loop per processor core, each with its own accepting socket on
// the shared address (SO_REUSEPORT), so connections spread over the cores without a shared
// queue.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "http/graceful_stop.h"
#include "ovx/error.h"

namespace ovx::api {
struct AppState;
}

namespace ovx::api::tls {
class TlsContext;
}

namespace ovx::api::http {

class Router;

// The event loops, created before anything else starts.
class Runtime {
 public:
  // Throws std::system_error (or std::bad_alloc) when the loops cannot be created.
  explicit Runtime(unsigned threads);

  std::vector<std::unique_ptr<boost::asio::io_context>>& loops() { return loops_; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
};

// Parses "host:port" where host is an IPv4 literal or a bracketed IPv6 literal.
// The error describes why the text is not a socket address.
ovx::Result<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text);

// The endpoint as "1.2.3.4:80" or "[::1]:80".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

class Server {
 public:
  // Binds one listening socket per loop; the error is the operating system's description.
  static ovx::Result<std::unique_ptr<Server>> bind(Runtime& runtime,
                                                   const boost::asio::ip::tcp::endpoint& endpoint);

  // The bound address (with the real port when port 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // From now on every accepted connection speaks TLS with the context's current settings.
  void use_tls(std::shared_ptr<const tls::TlsContext> tls) { tls_ = std::move(tls); }

  // Serves, running the first loop on the calling thread and the others on threads of their
  // own. With a monitor in `state`, until a graceful stop (SIGTERM, SIGINT) has ended, and
  // returns how it went; without one, until the process ends.
  StopReport serve(const Router& router, const AppState& state);

 private:
  Server(Runtime& runtime, std::vector<boost::asio::ip::tcp::acceptor> acceptors)
      : runtime_(runtime), acceptors_(std::move(acceptors)) {}

  Runtime& runtime_;
  std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
  std::shared_ptr<const tls::TlsContext> tls_;
};

}  // namespace ovx::api::http
