// What either side does with a key both sides have confirmed: write it, report the exchange,
// hand the key to WireGuard.
#pragma once

#include "ovx/wg_psk/exchange_settings.h"
#include "ovx/wg_psk/signal_events.h"
#include "tls_exchange.h"

namespace ovx::wg_psk {

// Replaces the key file, logs the one INFO line of the exchange (peer, group, elapsed time,
// never the key) and, when configured, runs `wg set`. A file that cannot be written or a `wg`
// that fails is logged as an ERROR; the program goes on, and the next exchange tries again.
void use_key(const ExchangeSettings& settings, const TlsExchange& exchange, SignalEvents& signals);

}  // namespace ovx::wg_psk
