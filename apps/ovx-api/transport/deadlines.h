// Every network read and write of a connection runs under a deadline. One watchdog per
// connection holds the current deadline and closes the connection when it passes; moving the
// deadline is a plain assignment, so the common path pays no timer operation per request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace ovx::api::transport {

// How long each phase of a connection may wait on its peer.
struct Deadlines {
  std::chrono::milliseconds head{10'000};        // the whole request head, from its first byte
  std::chrono::milliseconds body_progress{10'000};  // between two bytes of a request body
  std::chrono::milliseconds idle{60'000};         // a kept-alive connection between requests
  std::chrono::milliseconds write_progress{30'000};  // between two accepted bytes of an answer

  std::chrono::milliseconds shortest() const;
};

// Lives on one event loop: every call, and `on_expiry`, run on that loop's thread. The timer
// waits with a plain completion handler rather than beside the session as a second coroutine,
// so the session's own reads and writes carry no cancellation hooks.
class Watchdog {
 public:
  using clock = std::chrono::steady_clock;

  // `resolution` must not exceed the shortest span later passed to expire_after (a shorter
  // span still works, at the price of one timer re-arm).
  Watchdog(const boost::asio::any_io_executor& executor, clock::duration resolution);
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts watching: from now until stop(), `on_expiry` is called once if the deadline passes.
  void start(std::function<void()> on_expiry);
  // The connection must make progress within `span` from now; `phase` names the wait in the
  // DEBUG line written when the deadline passes.
  void expire_after(clock::duration span, std::string_view phase);
  // No deadline: the server itself is working on the request.
  void disarm() { state_->deadline = clock::time_point::max(); }
  // Ends the watch; called when the connection ends for any other reason. A wait still pending
  // completes later without touching the connection.
  void stop();

  bool expired() const { return state_->expired; }

 private:
  // Shared with the pending wait, which may complete after the watchdog is gone.
  struct State {
    State(const boost::asio::any_io_executor& executor, clock::duration resolution)
        : timer(executor), resolution(resolution) {}
    boost::asio::steady_timer timer;
    clock::duration resolution;
    clock::time_point deadline = clock::time_point::max();
    clock::time_point armed = clock::time_point::max();
    std::string_view phase;
    std::function<void()> on_expiry;
    bool expired = false;
    bool stopped = false;
  };
  // Expires the connection if its deadline has passed, else waits until the deadline or one
  // resolution ahead, whichever comes first.
  static void check(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace ovx::api::transport
