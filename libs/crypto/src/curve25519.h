// The X25519 function of RFC 7748 with the scalar given, for the constructions that derive
// their X25519 keys (X-Wing, HPKE's DeriveKeyPair); ovx/crypto/x25519.h draws fresh ones.
#pragma once

#include <cstdint>
#include <span>

namespace ovx::curve25519 {

using Bytes32 = std::span<const std::uint8_t, 32>;

// X25519(k, 9): the public key of the scalar k (clamped inside).
void X25519Base(Bytes32 k, std::span<std::uint8_t, 32> out);

// X25519(k, u). Returns false when the result is all zero, which happens exactly when u is a
// point of small order; `out` then holds those zeros, which is X25519's value there. Callers
// that must refuse such a result (DHKEM) check the return; X-Wing uses the value as it is.
bool X25519(Bytes32 k, Bytes32 u, std::span<std::uint8_t, 32> out);

}  // namespace ovx::curve25519
