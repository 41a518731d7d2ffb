// The graceful stop: on SIGTERM or SIGINT the server stops accepting, closes its idle
// connections, lets the requests it is reading or handling finish (each answered with
// "connection: close"), and stops its loops once no connection is left or the grace period is
// over; then the remaining connections are closed. A second signal ends the process at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovx::api::transport {

class ServerMonitor;

// How a stop went, for the line that ends it.
struct StopReport {
  std::string signal;               // "SIGTERM" or "SIGINT"
  std::uint64_t answered = 0;       // requests answered after the stop began
  std::size_t idle_closed = 0;      // idle connections closed at the start
  std::size_t forced_closed = 0;    // connections closed when the grace period ran out
  std::chrono::milliseconds elapsed{0};
  bool forced = false;              // the grace period ran out
};

// Watches for the signals on the first loop and runs the stop. `acceptors[i]` belongs to
// `loops[i]`. All references must outlive the loops' run.
class GracefulStop {
 public:
  GracefulStop(std::vector<std::unique_ptr<boost::asio::io_context>>& loops,
               std::vector<boost::asio::ip::tcp::acceptor>& acceptors, ServerMonitor& monitor,
               std::chrono::seconds grace);

  // Starts waiting for the first signal; call before the loops run.
  void arm();

  const StopReport& report() const { return report_; }

 private:
  boost::asio::awaitable<void> run();
  // Runs `task(i)` on every loop i and resumes once all have run.
  template <typename Task>
  boost::asio::awaitable<void> on_every_loop(Task task);

  std::vector<std::unique_ptr<boost::asio::io_context>>& loops_;
  std::vector<boost::asio::ip::tcp::acceptor>& acceptors_;
  ServerMonitor& monitor_;
  std::chrono::seconds grace_;
  StopReport report_;
};

}  // namespace ovx::api::transport
