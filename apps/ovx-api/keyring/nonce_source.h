// Nonces for XAES-256-GCM: 24 random bytes per message, drawn from a per-thread pool that the
// kernel's random source refills a few kilobytes at a time. A nonce is public (it travels
// with its ciphertext), so pooling its bytes costs no secrecy, and the request path pays
// neither a system call nor a locked generator per message.
#pragma once

#include <cstdint>
#include <span>

namespace ovx::api::keyring {

// Fills `out` (at most 4 KiB) with fresh random bytes; false only when the kernel refuses.
bool fill_nonce(std::span<std::uint8_t> out);

}  // namespace ovx::api::keyring
