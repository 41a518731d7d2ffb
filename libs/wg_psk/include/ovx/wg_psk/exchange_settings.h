// What both sides of the exchange share: the protocol's constants and the settings of a run.
//
// The exchange: a TLS 1.3 connection whose only key-exchange group is X25519MLKEM768, where
// both sides present their identity's certificate and each accepts only the one fingerprint it
// was given. After the handshake each side derives the preshared key with the TLS exporter
// (RFC 8446 section 7.5: kExporterLabel, empty context, 32 bytes). The connecting side then
// sends kConfirmation and the listening side answers kAnswer and writes its key; the connecting
// side writes its key once it has read the answer. Over TLS 1.3 the two lines show each side
// that the other finished the same handshake (the listener checks the connecting side's
// certificate only after the connecting side has finished its part). Anything else on the
// connection fails the exchange, which then writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovx/error.h"
#include "ovx/wg_psk/fingerprint.h"
#include "ovx/wg_psk/identity.h"
#include "ovx/wg_psk/wg_peer.h"

namespace ovx::wg_psk {

inline constexpr char kExporterLabel[] = "EXPORTER-ovx-wireguard-psk";
inline constexpr std::string_view kConfirmation = "OVX-PSK 1\n";
inline constexpr std::string_view kAnswer = "OK\n";

// From the connect (or the accept) to the end of the exchange, whatever the peer does.
inline constexpr std::chrono::seconds kExchangeDeadline{10};

inline constexpr std::chrono::seconds kDefaultInterval{120};
inline constexpr std::chrono::seconds kShortestInterval{10};
inline constexpr std::chrono::seconds kLongestInterval{86400};

struct ExchangeSettings {
  Identity identity;
  Fingerprint peer;       // the only peer accepted
  std::string psk_path;   // checked with check_psk_path before the run
  std::chrono::seconds interval = kDefaultInterval;
  std::optional<WgPeer> wg;  // when set, each new key is handed to `wg set`
};

// The interval as given, in seconds, when it lies within kShortestInterval..kLongestInterval.
Result<std::chrono::seconds> check_interval(std::uint64_t seconds);

}  // namespace ovx::wg_psk
