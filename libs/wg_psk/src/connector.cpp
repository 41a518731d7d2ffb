#include "ovx/wg_psk/connector.h"

#include <poll.h>

#include <algorithm>
#include <memory>

#include "key_use.h"
#include "log_target.h"
#include "ovx/log.h"
#include "sockets.h"
#include "tls_exchange.h"
#include "tls_setup.h"

namespace ovx::wg_psk {
namespace {

// One exchange from the connect on, to Done or Failed; an error when no connection was made.
// Returns early, whatever the state, once a stop is requested.
Result<std::unique_ptr<TlsExchange>> exchange_once(SSL_CTX* ctx, const Endpoint& peer,
                                                   SignalEvents& signals) {
  const auto started = Clock::now();
  const auto deadline = started + kExchangeDeadline;
  auto socket = connect_to(peer, deadline, signals);
  if (!socket) return socket.error();
  auto exchange = TlsExchange::start(ctx, Role::Connecting, std::move(socket).value(), started);
  if (!exchange) return exchange.error();
  TlsExchange& e = **exchange;
  log::debug(kLogTarget, "Connected", {{"address", e.peer_address()}});
  while (e.advance() == TlsExchange::Status::Running) {
    const WaitResult waited = wait_for(e.fd(), e.wanted_events(), deadline, signals);
    if (waited == WaitResult::Stopped) break;
    if (waited == WaitResult::TimedOut) {
      e.abandon(Error("The exchange did not finish within " +
                      std::to_string(kExchangeDeadline.count()) + " s"));
    }
  }
  return exchange;
}

// Sleeps until `until`, a stop, or SIGHUP's request for an exchange now.
void wait_until(Clock::time_point until, SignalEvents& signals) {
  while (!signals.stop_requested() && !signals.take_exchange_request()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd fd{signals.fd(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60'000))) > 0) signals.collect();
  }
}

}  // namespace

Result<void> run_connector(const ExchangeSettings& settings, const Endpoint& peer,
                           SignalEvents& signals) {
  auto ctx = make_tls_context(Role::Connecting, settings.identity, settings.peer);
  if (!ctx) return ctx.error();
  log::info(kLogTarget, "PSK exchange connecting",
            {{"address", peer.to_string()},
             {"interval_s", std::to_string(settings.interval.count())},
             {"identity", settings.identity.fingerprint().hex()},
             {"peer", settings.peer.hex()}});

  auto retry = std::chrono::seconds(kFirstRetry);
  auto next = Clock::now();
  for (;;) {
    wait_until(next, signals);
    if (signals.stop_requested()) break;
    const auto started = Clock::now();
    auto exchange = exchange_once(ctx->get(), peer, signals);
    if (signals.stop_requested()) break;
    if (exchange && (*exchange)->status() == TlsExchange::Status::Done) {
      use_key(settings, **exchange, signals);
      next = started + settings.interval;
      retry = kFirstRetry;
      continue;
    }
    const Error& reason = exchange ? (*exchange)->failure() : exchange.error();
    log::warn(kLogTarget, "PSK exchange failed",
              {{"address", peer.to_string()},
               {"reason", reason.describe()},
               {"retry_in_s", std::to_string(retry.count())}});
    next = Clock::now() + retry;
    retry = std::min(retry * 2, settings.interval);
  }
  log::info(kLogTarget, "PSK exchange stopped");
  return {};
}

}  // namespace ovx::wg_psk
