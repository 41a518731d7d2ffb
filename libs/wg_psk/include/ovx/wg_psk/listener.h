// The listening side of the exchange.
#pragma once

#include <cstddef>

#include "ovx/error.h"
#include "ovx/wg_psk/endpoint.h"
#include "ovx/wg_psk/exchange_settings.h"
#include "ovx/wg_psk/signal_events.h"

namespace ovx::wg_psk {

// Connections in the middle of an exchange at one time; a new one beyond this closes the
// oldest, so peers that stall cannot keep the expected peer out for long.
inline constexpr std::size_t kMaxPendingExchanges = 16;

// Listens on `address` and answers every connection with the exchange until a stop is
// requested, then returns. Each completed exchange replaces the key file (and runs `wg` when
// configured); a failed one is logged with its reason and changes nothing. Fails only when it
// cannot start: the address cannot be bound, the TLS settings cannot be made.
Result<void> run_listener(const ExchangeSettings& settings, const ListenAddress& address,
                          SignalEvents& signals);

}  // namespace ovx::wg_psk
