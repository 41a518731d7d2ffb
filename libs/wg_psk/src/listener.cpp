#include "ovx/wg_psk/listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "key_use.h"
#include "log_target.h"
#include "ovx/log.h"
#include "sockets.h"
#include "tls_exchange.h"
#include "tls_setup.h"

namespace ovx::wg_psk {
namespace {

using Pending = std::deque<std::unique_ptr<TlsExchange>>;  // oldest first

void report_failure(const TlsExchange& exchange) {
  log::warn(kLogTarget, "PSK exchange failed",
            {{"address", exchange.peer_address()}, {"reason", exchange.failure().describe()}});
}

// Milliseconds until the earliest deadline, for poll; -1 (no limit) with nothing pending.
int poll_timeout(const Pending& pending) {
  if (pending.empty()) return -1;
  Clock::time_point earliest = pending.front()->deadline();
  for (const auto& exchange : pending) earliest = std::min(earliest, exchange->deadline());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void accept_new(int listener, SSL_CTX* ctx, Pending& pending) {
  // A bounded batch per wake-up, so a flood of connections cannot starve the exchanges.
  for (std::size_t i = 0; i < kMaxPendingExchanges; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log::warn(kLogTarget, "Cannot accept a connection", {{"reason", std::strerror(errno)}});
      }
      return;
    }
    UniqueFd socket(fd);
    send_small_writes_at_once(socket.get());
    auto exchange = TlsExchange::start(ctx, Role::Listening, std::move(socket), Clock::now());
    if (!exchange) {
      log::warn(kLogTarget, "PSK exchange failed", {{"reason", exchange.error().describe()}});
      continue;
    }
    if (pending.size() == kMaxPendingExchanges) {
      pending.front()->abandon(Error("Closed for a newer connection: " +
                                     std::to_string(kMaxPendingExchanges) +
                                     " exchanges were pending"));
      report_failure(*pending.front());
      pending.pop_front();
    }
    log::debug(kLogTarget, "Connection accepted", {{"address", (*exchange)->peer_address()}});
    pending.push_back(std::move(exchange).value());
    pending.back()->advance();
  }
}

// Uses the keys of the exchanges that are done, reports the failed ones, and drops both.
void settle(Pending& pending, const ExchangeSettings& settings, SignalEvents& signals) {
  for (auto it = pending.begin(); it != pending.end();) {
    TlsExchange& exchange = **it;
    if (exchange.status() == TlsExchange::Status::Running) {
      ++it;
      continue;
    }
    if (exchange.status() == TlsExchange::Status::Done) {
      use_key(settings, exchange, signals);
    } else {
      report_failure(exchange);
    }
    it = pending.erase(it);
  }
}

}  // namespace

Result<void> run_listener(const ExchangeSettings& settings, const ListenAddress& address,
                          SignalEvents& signals) {
  auto ctx = make_tls_context(Role::Listening, settings.identity, settings.peer);
  if (!ctx) return ctx.error();
  auto listener = listen_on(address);
  if (!listener) return listener.error();
  log::info(kLogTarget, "PSK exchange listening",
            {{"address", address.endpoint.to_string()},
             {"identity", settings.identity.fingerprint().hex()},
             {"peer", settings.peer.hex()}});

  Pending pending;
  std::vector<pollfd> fds;
  while (!signals.stop_requested()) {
    fds.clear();
    fds.push_back({listener->get(), POLLIN, 0});
    fds.push_back({signals.fd(), POLLIN, 0});
    for (const auto& exchange : pending) fds.push_back({exchange->fd(), exchange->wanted_events(), 0});
    if (::poll(fds.data(), fds.size(), poll_timeout(pending)) < 0 && errno != EINTR) {
      return Error("Cannot wait for connections", Error(std::strerror(errno)));
    }
    if ((fds[1].revents & POLLIN) != 0) {
      signals.collect();
      signals.take_exchange_request();  // the listening side only answers
      if (signals.stop_requested()) break;
    }

    const auto now = Clock::now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      TlsExchange& exchange = *pending[i];
      if (fds[i + 2].revents != 0) exchange.advance();
      if (exchange.status() == TlsExchange::Status::Running && exchange.deadline() <= now) {
        exchange.abandon(Error("The exchange did not finish within " +
                               std::to_string(kExchangeDeadline.count()) + " s"));
      }
    }
    settle(pending, settings, signals);
    // A new connection's exchange may finish in its first step, when the peer's messages are
    // all there already: settled at once, not at the next wake-up.
    if ((fds[0].revents & POLLIN) != 0) {
      accept_new(listener->get(), ctx->get(), pending);
      settle(pending, settings, signals);
    }
  }
  log::info(kLogTarget, "PSK exchange stopped");
  return {};
}

}  // namespace ovx::wg_psk
