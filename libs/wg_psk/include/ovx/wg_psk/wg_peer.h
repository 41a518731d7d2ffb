// Handing each new key to WireGuard: `wg set IF peer PUBKEY preshared-key PATH`.
#pragma once

#include <string>
#include <string_view>

#include "ovx/error.h"
#include "ovx/wg_psk/signal_events.h"

namespace ovx::wg_psk {

struct WgPeer {
  std::string interface;   // a Linux interface name: 1-15 bytes, no '/', ':' or whitespace
  std::string public_key;  // the peer's WireGuard public key, Base64 of 32 bytes
};

// Checks both names as `wg` would take them, before anything runs.
Result<WgPeer> parse_wg_peer(std::string_view interface, std::string_view public_key);

// How long `wg` may run before it is killed and counted as failed.
inline constexpr int kWgSeconds = 10;

// Runs `wg` (found on PATH) with the arguments above, with the default signal dispositions and
// an unblocked signal mask whatever the caller's. Fails when it cannot start, ends with a
// non-zero status or a signal, or outlasts kWgSeconds; the message carries the start of what
// it wrote (at most 1 KiB). With `signals`, a stop request ends the wait at once (the child is
// killed): stopping must not wait for `wg`.
Result<void> apply_psk_with_wg(const WgPeer& peer, const std::string& psk_path,
                               SignalEvents* signals = nullptr);

}  // namespace ovx::wg_psk
