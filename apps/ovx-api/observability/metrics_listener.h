// The second listener, for Prometheus: answers GET /metrics (and HEAD) with the exposition and
// anything else with 404, one request per connection. Apart from the API listener so that the
// metrics can stay on an internal address and out of the API's counts, guards and CORS.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "ovx/error.h"

namespace ovx::api::observability {

class MetricsListener {
 public:
  using Render = std::function<std::string()>;

  // Binds `endpoint` on `loop`; the error is the operating system's description.
  static ovx::Result<std::unique_ptr<MetricsListener>> bind(boost::asio::io_context& loop,
                                                            const boost::asio::ip::tcp::endpoint& endpoint,
                                                            Render render);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

  // Starts accepting on the loop; `this` must outlive the loop's run.
  void start();

 private:
  MetricsListener(boost::asio::ip::tcp::acceptor acceptor, Render render)
      : acceptor_(std::move(acceptor)), render_(std::move(render)) {}

  boost::asio::ip::tcp::acceptor acceptor_;
  Render render_;
};

}  // namespace ovx::api::observability
