// The 24 rounds of Keccak-f[1600] (FIPS 202, section 3.3), generic over the lane type so the
// same code runs on one state (64-bit lanes) or on four interleaved states (one AVX2 register
// per lane). The including file declares, before the include, for its lane type L:
// L operator^(L, L), L and_not(L a, L b) = ~a & b, template <int r> L rotate_left(L) and
// L xor_constant(L, std::uint64_t) (the constant in every state).
//
// Included by exactly one translation unit per lane type, each with its own target options;
// everything here has internal linkage so the instruction sets never mix at link time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

// Lane (x, y) is at index x + 5y.
constexpr std::size_t lane(int x, int y) { return static_cast<std::size_t>(x + 5 * y); }

// rho offsets (Algorithm 2): (t + 1)(t + 2) / 2 mod 64 along the walk (x, y) -> (y, 2x + 3y).
constexpr std::array<int, 25> kRhoOffsets = [] {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[lane(x, y)] = ((t + 1) * (t + 2) / 2) % 64;
    const int next_y = (2 * x + 3 * y) % 5;
    x = y;
    y = next_y;
  }
  return r;
}();

// rc(t) (Algorithm 5): the output bit of an LFSR with polynomial x^8 + x^6 + x^5 + x^4 + 1.
constexpr bool rc(int t) {
  if (t % 255 == 0) return true;
  unsigned R = 0x01;  // bit i holds R[i]
  for (int i = 1; i <= t % 255; ++i) {
    R <<= 1;  // R = 0 || R, then R[8] is the bit shifted out
    const unsigned r8 = (R >> 8) & 1;
    R ^= r8 | (r8 << 4) | (r8 << 5) | (r8 << 6);
    R &= 0xFF;
  }
  return R & 1;
}

// iota's round constants (Algorithm 6).
constexpr std::array<std::uint64_t, 24> kRoundConstants = [] {
  std::array<std::uint64_t, 24> c{};
  for (int ir = 0; ir < 24; ++ir) {
    for (int j = 0; j <= 6; ++j) {
      if (rc(j + 7 * ir)) c[ir] |= std::uint64_t{1} << ((1 << j) - 1);
    }
  }
  return c;
}();

// One round: theta, rho and pi fused into one pass that lands each lane at its pi position,
// then chi and iota.
template <typename L>
[[gnu::always_inline]] inline void keccak_round(std::array<L, 25>& A,
                                                std::uint64_t round_constant) {
  std::array<L, 5> C;
  [&]<std::size_t... x>(std::index_sequence<x...>) {
    ((C[x] = A[lane(x, 0)] ^ A[lane(x, 1)] ^ A[lane(x, 2)] ^ A[lane(x, 3)] ^ A[lane(x, 4)]), ...);
  }(std::make_index_sequence<5>{});
  std::array<L, 5> D;
  [&]<std::size_t... x>(std::index_sequence<x...>) {
    ((D[x] = C[(x + 4) % 5] ^ rotate_left<1>(C[(x + 1) % 5])), ...);
  }(std::make_index_sequence<5>{});
  // pi: B[y, 2x + 3y] = rho(A[x, y] ^ D[x]).
  std::array<L, 25> B;
  [&]<std::size_t... i>(std::index_sequence<i...>) {
    ((B[lane(static_cast<int>(i / 5), (2 * static_cast<int>(i % 5) + 3 * static_cast<int>(i / 5)) %
                                          5)] = rotate_left<kRhoOffsets[i]>(A[i] ^ D[i % 5])),
     ...);
  }(std::make_index_sequence<25>{});
  [&]<std::size_t... i>(std::index_sequence<i...>) {
    ((A[i] = B[i] ^ and_not(B[lane((i % 5 + 1) % 5, i / 5)], B[lane((i % 5 + 2) % 5, i / 5)])),
     ...);
  }(std::make_index_sequence<25>{});
  A[0] = xor_constant(A[0], round_constant);
}

template <typename L>
inline void keccak_f1600(std::array<L, 25>& A) {
  for (const std::uint64_t round_constant : kRoundConstants) keccak_round(A, round_constant);
}

}  // namespace
