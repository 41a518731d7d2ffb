#include "curve25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ovx/secret.h"

namespace ovx::curve25519 {
namespace {

// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs: only what the map from an Edwards y
// to the Montgomery u needs. Limbs stay below 2^54 between operations, so a product's sums fit
// in 128 bits.
struct Fe {
  std::uint64_t v[5];
};
using u128 = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

std::uint64_t load64(const std::uint8_t* s) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | s[i];
  return x;
}

// The 255 low bits of s (the top bit, an Edwards encoding's sign of x, is dropped).
Fe fe_from_bytes(const std::uint8_t* s) {
  return {{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
           (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  return h;
}

// a - b + 2p, limb by limb (b's limbs below 2^52).
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t two_p0 = 2 * (kMask51 - 18), two_p = 2 * kMask51;
  Fe h;
  h.v[0] = a.v[0] + two_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + two_p - b.v[i];
  return h;
}

// Schoolbook product; 2^255 = 19 folds the upper half back in.
Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const std::uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const std::uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 +
            (u128)a4 * b1_19;
  u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 +
            (u128)a4 * b2_19;
  u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 +
            (u128)a4 * b3_19;
  u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  Fe h;
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  h.v[0] = static_cast<std::uint64_t>(r0) & kMask51;
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  h.v[1] = static_cast<std::uint64_t>(r1) & kMask51;
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  h.v[2] = static_cast<std::uint64_t>(r2) & kMask51;
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  h.v[3] = static_cast<std::uint64_t>(r3) & kMask51;
  h.v[4] = static_cast<std::uint64_t>(r4) & kMask51;
  const u128 low = (u128)h.v[0] + (u128)19 * static_cast<std::uint64_t>(r4 >> 51);
  h.v[0] = static_cast<std::uint64_t>(low) & kMask51;
  h.v[1] += static_cast<std::uint64_t>(low >> 51);
  return h;
}

Fe fe_sq_times(Fe a, int times) {
  for (int i = 0; i < times; ++i) a = fe_mul(a, a);
  return a;
}

// z^(p - 2) = z^(2^255 - 21), the inverse of z (0 for 0), by the usual chain of 254 squarings
// and 11 multiplications.
Fe fe_invert(const Fe& z) {
  const Fe z2 = fe_mul(z, z);                            // 2
  const Fe z9 = fe_mul(fe_sq_times(z2, 2), z);           // 9
  const Fe z11 = fe_mul(z9, z2);                         // 11
  const Fe z_5_0 = fe_mul(fe_mul(z11, z11), z9);         // 2^5 - 1
  const Fe z_10_0 = fe_mul(fe_sq_times(z_5_0, 5), z_5_0);
  const Fe z_20_0 = fe_mul(fe_sq_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = fe_mul(fe_sq_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = fe_mul(fe_sq_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = fe_mul(fe_sq_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_sq_times(z_100_0, 100), z_100_0);
  const Fe z_250_0 = fe_mul(fe_sq_times(z_200_0, 50), z_50_0);
  return fe_mul(fe_sq_times(z_250_0, 5), z11);           // 2^255 - 32 + 11
}

// The canonical encoding: fully carried, then p subtracted once where the value reaches it.
void fe_to_bytes(Fe h, std::uint8_t* out) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask51;
  }
  // Now h < 2^255 + 2^51; q = 1 exactly when h >= p.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;  // drops the 2^255 that the subtraction of p carried up
  const std::uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38),
                              (h.v[2] >> 26) | (h.v[3] << 25), (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
  }
}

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
  // The Edwards form of the curve is birationally equivalent with u = (1 + y) / (1 - y), and
  // its base point maps to u = 9 (RFC 7748, section 4.1); so X25519(k, 9) is the u of
  // clamp(k) times the Edwards base point. That multiple comes from a fixed-base method with a
  // precomputed table of the base point's multiples, constant time, in under half the time
  // of the Montgomery ladder (libsodium's, which runs the ladder for the base point as well).
  SecretArray<32> scalar;
  std::copy(k.begin(), k.end(), scalar.data());
  scalar.data()[0] &= 248;  // clamping, RFC 7748 section 5
  scalar.data()[31] &= 127;
  scalar.data()[31] |= 64;
  // The point is the public key in another form: y = (u - 1) / (u + 1).
  std::uint8_t point[32];
  // Refused only for a multiple of the group order, which no clamped scalar is (it lies in
  // [2^254, 2^255) and is divisible by 8, while 8 times the order exceeds 2^255).
  if (crypto_scalarmult_ed25519_base_noclamp(point, scalar.data()) != 0) {
    (void)crypto_scalarmult_curve25519_base(out.data(), k.data());
    return;
  }
  Fe one{{1, 0, 0, 0, 0}};
  const Fe y = fe_from_bytes(point);
  fe_to_bytes(fe_mul(fe_add(one, y), fe_invert(fe_sub(one, y))), out.data());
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
