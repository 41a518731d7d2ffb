#include "curve25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ovx::curve25519 {
namespace {

// sodium_init only fails when the library cannot set itself up at all; nothing here could
// go on without it.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("Fatal: libsodium failed to initialise\n", stderr);
    std::abort();
  }
}

}  // namespace

void X25519Base(Bytes32 k, std::span<std::uint8_t, 32> out) {
  ensure_sodium();
  // Fails only for a scalar that clamps to zero, which clamping rules out.
  (void)crypto_scalarmult_curve25519_base(out.data(), k.data());
}

bool X25519(Bytes32 k, Bytes32 u, std::span<std::uint8_t, 32> out) {
  ensure_sodium();
  // libsodium refuses small-order points (and the all-zero result) with -1, and may then leave
  // `out` unwritten; the scalar multiple of such a point is the identity, whose u is zero.
  if (crypto_scalarmult_curve25519(out.data(), k.data(), u.data()) != 0) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return false;
  }
  return true;
}

}  // namespace ovx::curve25519
