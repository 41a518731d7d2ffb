// Four Keccak-f[1600] states side by side, for independent sponges run in step (see
// sponge_jobs.h). The permutation runs on AVX2 only; callers check for it
// (crypto/mlkem/dispatch.h).
#pragma once

#include <array>
#include <cstdint>

namespace ovx::sha3 {

// Lane i of state s at index 4i + s, so one 256-bit load holds lane i of all four.
struct KeccakStateX4 {
  alignas(32) std::array<std::uint64_t, 100> lanes{};
};

// Keccak-p[1600, 24] on each of the four states. Requires AVX2.
void KeccakF1600x4(KeccakStateX4& A);

}  // namespace ovx::sha3
