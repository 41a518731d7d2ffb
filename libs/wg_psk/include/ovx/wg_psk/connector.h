// The connecting side of the exchange.
#pragma once

#include <chrono>

#include "ovx/error.h"
#include "ovx/wg_psk/endpoint.h"
#include "ovx/wg_psk/exchange_settings.h"
#include "ovx/wg_psk/signal_events.h"

namespace ovx::wg_psk {

// The first wait after a failed exchange; it doubles after every further failure, up to the
// interval.
inline constexpr std::chrono::seconds kFirstRetry{1};

// Runs an exchange with `peer` at once and then every interval until a stop is requested, then
// returns. The name is resolved again for every exchange. A failed exchange is logged with its
// reason and retried after a wait that doubles (kFirstRetry up to the interval); SIGHUP asks for
// an exchange now. Fails only when it cannot start (the TLS settings cannot be made).
Result<void> run_connector(const ExchangeSettings& settings, const Endpoint& peer,
                           SignalEvents& signals);

}  // namespace ovx::wg_psk
