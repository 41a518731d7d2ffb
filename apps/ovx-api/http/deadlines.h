// Every network read and write of a connection runs under a deadline. One watchdog per
// connection holds the current deadline and closes the connection when it passes; moving the
// deadline is a plain assignment, so the common path pays no timer operation per request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string_view>

namespace ovx::api::http {

// How long each phase of a connection may wait on its peer.
struct Deadlines {
  std::chrono::milliseconds head{10'000};        // the whole request head, from its first byte
  std::chrono::milliseconds body_progress{10'000};  // between two bytes of a request body
  std::chrono::milliseconds idle{60'000};         // a kept-alive connection between requests
  std::chrono::milliseconds write_progress{30'000};  // between two accepted bytes of an answer

  std::chrono::milliseconds shortest() const;
};

class Watchdog {
 public:
  using clock = std::chrono::steady_clock;

  // `resolution` must not exceed the shortest span later passed to expire_after (a shorter
  // span still works, at the price of one timer re-arm).
  Watchdog(const boost::asio::any_io_executor& executor, clock::duration resolution);

  // The connection must make progress within `span` from now; `phase` names the wait in the
  // DEBUG line written when the deadline passes.
  void expire_after(clock::duration span, std::string_view phase);
  // No deadline: the server itself is working on the request.
  void disarm();
  // Ends watch(); called when the connection ends for any other reason.
  void stop();

  bool expired() const { return expired_; }

  // Runs until stop(), or until the deadline passes, when it calls `on_expiry` once.
  boost::asio::awaitable<void> watch(std::function<void()> on_expiry);

 private:
  boost::asio::steady_timer timer_;
  clock::duration resolution_;
  clock::time_point deadline_ = clock::time_point::max();
  clock::time_point armed_ = clock::time_point::max();
  std::string_view phase_;
  bool expired_ = false;
  bool stopped_ = false;
};

}  // namespace ovx::api::http
