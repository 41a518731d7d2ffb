#include "key_use.h"

#include <cstdio>

#include "log_target.h"
#include "ovx/log.h"

namespace ovx::wg_psk {
namespace {

std::string milliseconds_since(Clock::time_point start) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(micros) / 1000.0);
  return text;
}

}  // namespace

void use_key(const ExchangeSettings& settings, const TlsExchange& exchange, SignalEvents& signals) {
  if (auto written = write_psk_file(settings.psk_path, exchange.key()); !written) {
    log::error(kLogTarget, "PSK exchange completed but the key was not written",
               {{"peer", exchange.peer().hex()}, {"reason", written.error().describe()}});
    return;
  }
  log::info(kLogTarget, "PSK exchange completed",
            {{"peer", exchange.peer().hex()},
             {"group", exchange.group()},
             {"elapsed_ms", milliseconds_since(exchange.started())},
             {"address", exchange.peer_address()}});
  if (!settings.wg) return;
  if (auto applied = apply_psk_with_wg(*settings.wg, settings.psk_path, &signals); !applied) {
    log::error(kLogTarget, "wg set failed; the next exchange tries again",
               {{"interface", settings.wg->interface}, {"reason", applied.error().describe()}});
    return;
  }
  log::debug(kLogTarget, "wg set applied the key", {{"interface", settings.wg->interface}});
}

}  // namespace ovx::wg_psk
