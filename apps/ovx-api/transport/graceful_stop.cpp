#include "transport/graceful_stop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "transport/server_monitor.h"
#include "ovx/log.h"

namespace ovx::api::transport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "ovx_api";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often the stop looks whether the last connection has gone; the stop only lasts as long
// as the slowest request, so a coarse look costs nothing anyone would notice.
constexpr auto kPollInterval = 10ms;
// How long closed connections get to unwind after the grace period.
constexpr auto kUnwindLimit = 1s;

asio::awaitable<void> pause(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(kTuple);
}

}  // namespace

GracefulStop::GracefulStop(std::vector<std::unique_ptr<asio::io_context>>& loops,
                           std::vector<asio::ip::tcp::acceptor>& acceptors, ServerMonitor& monitor,
                           std::chrono::seconds grace)
    : loops_(loops), acceptors_(acceptors), monitor_(monitor), grace_(grace) {}

void GracefulStop::arm() { asio::co_spawn(*loops_.front(), run(), asio::detached); }

template <typename Task>
asio::awaitable<void> GracefulStop::on_every_loop(Task task) {
  // Only the loops with an acceptor run.
  auto pending = std::make_shared<std::atomic<std::size_t>>(acceptors_.size());
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::post(*loops_[i], [i, task, pending] {
      task(i);
      pending->fetch_sub(1);
    });
  }
  while (pending->load() != 0) co_await pause(1ms);
}

asio::awaitable<void> GracefulStop::run() {
  asio::signal_set signals(*loops_.front(), SIGTERM, SIGINT);
  auto [ec, number] = co_await signals.async_wait(kTuple);
  if (ec) co_return;
  const auto started = std::chrono::steady_clock::now();
  report_.signal = number == SIGINT ? "SIGINT" : "SIGTERM";
  signals.async_wait([](const boost::system::error_code& error, int) {
    if (error) return;
    log::warn(kTarget, "second signal during the graceful stop: exiting at once");
    std::_Exit(1);
  });

  const std::size_t open_at_start = monitor_.open_connections();
  monitor_.begin_stop();
  std::atomic<std::size_t> closed{0}, in_request{0}, reading{0};
  co_await on_every_loop([&](std::size_t i) {
    boost::system::error_code ignored;
    acceptors_[i].close(ignored);
    const ConnectionList::Tally tally = monitor_.lists()[i]->close_idle();
    closed += tally.closed;
    in_request += tally.in_request;
    reading += tally.reading;
  });
  report_.idle_closed = closed.load();
  log::info(kTarget, "graceful stop started",
            {{"signal", report_.signal},
             {"connections", std::to_string(open_at_start)},
             {"in_flight", std::to_string(in_request.load())},
             {"reading", std::to_string(reading.load())},
             {"idle_closed", std::to_string(report_.idle_closed)},
             {"grace_seconds", std::to_string(grace_.count())}});

  const auto deadline = started + grace_;
  while (monitor_.open_connections() != 0 && std::chrono::steady_clock::now() < deadline) {
    co_await pause(kPollInterval);
  }
  if (monitor_.open_connections() != 0) {
    std::atomic<std::size_t> forced{0};
    co_await on_every_loop([&](std::size_t i) { forced += monitor_.lists()[i]->close_all(); });
    report_.forced = true;
    report_.forced_closed = forced.load();
    const auto unwind_until = std::chrono::steady_clock::now() + kUnwindLimit;
    while (monitor_.open_connections() != 0 && std::chrono::steady_clock::now() < unwind_until) {
      co_await pause(kPollInterval);
    }
  }
  report_.answered = monitor_.answered_while_stopping();
  report_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  for (auto& loop : loops_) loop->stop();
}

}  // namespace ovx::api::transport
