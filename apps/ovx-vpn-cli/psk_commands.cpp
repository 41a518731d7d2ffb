// psk-identity, psk-fingerprint and psk-exchange: preshared keys for WireGuard agreed with a
// peer over post-quantum TLS (libs/wg_psk does the work). Every value is checked before the
// exchange opens a socket, so a mistake ends the command at once with status 1.
#include <optional>
#include <string>

#include "commands.h"
#include "output.h"
#include "ovx/wg_psk/connector.h"
#include "ovx/wg_psk/endpoint.h"
#include "ovx/wg_psk/exchange_settings.h"
#include "ovx/wg_psk/identity.h"
#include "ovx/wg_psk/listener.h"
#include "ovx/wg_psk/psk_file.h"
#include "ovx/wg_psk/signal_events.h"
#include "ovx/wg_psk/wg_peer.h"

namespace ovx::cli {

int run_psk_identity(const PskIdentityCommand& command) {
  auto identity = wg_psk::Identity::create(command.out_dir);
  if (!identity) return fail_input(identity.error());
  print(identity->fingerprint().hex() + "\n");
  return 0;
}

int run_psk_fingerprint(const PskFingerprintCommand& command) {
  auto identity = wg_psk::Identity::load(command.identity_dir);
  if (!identity) return fail_input(identity.error());
  print(identity->fingerprint().hex() + "\n");
  return 0;
}

int run_psk_exchange(const PskExchangeCommand& command) {
  auto identity = wg_psk::Identity::load(command.identity_dir);
  if (!identity) return fail_input(identity.error());
  auto peer = wg_psk::Fingerprint::parse(command.peer_fingerprint);
  if (!peer) return fail_input(peer.error());
  if (auto usable = wg_psk::check_psk_path(command.psk_file); !usable) {
    return fail_input(usable.error());
  }
  auto interval = wg_psk::check_interval(command.interval_seconds);
  if (!interval) return fail_input(interval.error());
  std::optional<wg_psk::WgPeer> wg;
  if (!command.wg_interface.empty() || !command.wg_peer.empty()) {
    auto parsed = wg_psk::parse_wg_peer(command.wg_interface, command.wg_peer);
    if (!parsed) return fail_input(parsed.error());
    wg = std::move(parsed).value();
  }
  std::optional<wg_psk::ListenAddress> listen_address;
  std::optional<wg_psk::Endpoint> connect_address;
  if (!command.listen.empty()) {
    auto parsed = wg_psk::parse_listen_address(command.listen);
    if (!parsed) return fail_input(parsed.error());
    listen_address = std::move(parsed).value();
  } else {
    auto parsed = wg_psk::parse_endpoint(command.connect);
    if (!parsed) return fail_input(parsed.error());
    connect_address = std::move(parsed).value();
  }

  auto signals = wg_psk::SignalEvents::open();
  if (!signals) return fail_input(signals.error());
  const wg_psk::ExchangeSettings settings{.identity = std::move(identity).value(),
                                          .peer = *peer,
                                          .psk_path = command.psk_file,
                                          .interval = *interval,
                                          .wg = std::move(wg)};
  const Result<void> ran = listen_address
                               ? run_listener(settings, *listen_address, *signals)
                               : run_connector(settings, *connect_address, *signals);
  if (!ran) return fail_input(ran.error());
  return 0;
}

}  // namespace ovx::cli
