// What the server keeps about itself while it serves: whether a graceful stop has begun, the
// open connections of each event loop (so that a stop can close the idle ones), and who is told
// of each answered request (metrics, the access log) when anyone is.
//
// Every connection list belongs to one loop and is touched only on that loop's thread, so
// nothing here takes a lock; the few values other threads read are relaxed atomics.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/request_context.h"
#include "http/response.h"

namespace ovx::api::transport {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// One open connection as a stop sees it.
struct TrackedConnection {
  boost::asio::ip::tcp::socket* socket = nullptr;
  const boost::beast::flat_buffer* buffer = nullptr;  // received bytes not yet parsed
  // The parser of the request being read; it takes in the request line as soon as that is
  // complete, so bytes of a request may be in it while the buffer is empty.
  const std::optional<RequestParser>* parser = nullptr;
  bool in_request = false;  // from a complete request header until its answer is written
  TrackedConnection* prev = nullptr;
  TrackedConnection* next = nullptr;
};

// The remote address of a connection as "1.2.3.4:80", formatted on first use only.
class ClientAddress {
 public:
  explicit ClientAddress(const boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  std::string_view text();

 private:
  const boost::asio::ip::tcp::socket& socket_;
  std::string text_;
};

// One answered request as the transport saw it.
struct FinishedRequest {
  const http::RequestContext& ctx;
  const http::Response& response;
  std::chrono::nanoseconds latency;
  std::size_t bytes_in;   // header and body as received
  std::size_t bytes_out;  // head and body as written
  ClientAddress& client;
};

// Told of every answered request, on the connection's loop thread.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void request_finished(const FinishedRequest& request) = 0;
};

// The open connections of one loop.
class ConnectionList {
 public:
  explicit ConnectionList(boost::asio::io_context& loop) : loop_(loop) {}

  boost::asio::io_context& loop() const { return loop_; }
  void add(TrackedConnection& connection);
  void remove(TrackedConnection& connection);
  // Any thread.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }

  struct Tally {
    std::size_t closed = 0;     // idle connections closed
    std::size_t in_request = 0;  // requests being handled
    std::size_t reading = 0;     // connections with part of a request received
  };
  // Closes the connections that wait for a request and have received none of it.
  Tally close_idle();
  // Closes every connection; returns how many.
  std::size_t close_all();

 private:
  boost::asio::io_context& loop_;
  TrackedConnection* head_ = nullptr;
  std::atomic<std::size_t> size_{0};
};

class ServerMonitor {
 public:
  explicit ServerMonitor(const std::vector<std::unique_ptr<boost::asio::io_context>>& loops);
  ~ServerMonitor();

  // Who is told of each answered request; nullptr (nobody) spares the timing too. Set before
  // the server serves.
  void set_observer(RequestObserver* observer) { observer_ = observer; }

  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // The flag stopping() reads, for readers that should not see the monitor.
  const std::atomic<bool>& stop_flag() const { return stopping_; }
  void begin_stop() { stopping_.store(true, std::memory_order_relaxed); }

  // The list of `loop`; nullptr for a loop the monitor was not built with.
  ConnectionList* list_for(const boost::asio::execution_context& loop);
  std::vector<std::unique_ptr<ConnectionList>>& lists() { return lists_; }
  std::size_t open_connections() const;

  // Requests answered since the stop began.
  std::uint64_t answered_while_stopping() const {
    return answered_while_stopping_.load(std::memory_order_relaxed);
  }

 private:
  friend class ConnectionScope;

  std::vector<std::unique_ptr<ConnectionList>> lists_;
  RequestObserver* observer_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answered_while_stopping_{0};
};

// A session's tie to the monitor for as long as its connection is open; every call does
// nothing when there is no monitor.
class ConnectionScope {
 public:
  ConnectionScope(ServerMonitor* monitor, boost::asio::ip::tcp::socket& socket,
                  const boost::beast::flat_buffer& buffer, const std::optional<RequestParser>& parser);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

  // A request header was read (`header_bytes` long).
  void request_started(std::size_t header_bytes);
  // Whether the connection must close after the answer being written.
  bool stopping() const { return monitor_ != nullptr && monitor_->stopping(); }
  // The answer (`bytes_out` long, head included) was written: counts and logs the request.
  void request_finished(const http::RequestContext& ctx, const http::Response& response,
                        std::size_t bytes_out);

 private:
  ServerMonitor* monitor_;
  ConnectionList* list_ = nullptr;
  TrackedConnection entry_;
  std::chrono::steady_clock::time_point started_;
  std::size_t header_bytes_ = 0;
  std::optional<ClientAddress> client_;
};

}  // namespace ovx::api::transport
