// Four Keccak-f[1600] states side by side, for callers with four independent sponges of the
// same rate and input length (the entries of A_hat, the PRF outputs of ML-KEM). The
// permutation runs on AVX2 only; callers check for it (crypto/mlkem/dispatch.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ovx::sha3 {

// Lane i of state s at index 4i + s, so one 256-bit load holds lane i of all four.
struct KeccakStateX4 {
  alignas(32) std::array<std::uint64_t, 100> lanes{};
};

// Keccak-p[1600, 24] on each of the four states. Requires AVX2.
void KeccakF1600x4(KeccakStateX4& A);

// Four sponges in step, for inputs shorter than one block (all of the same length): absorb
// pads and permutes once, then each squeeze_blocks hands out the next `blocks` whole
// rate-sized blocks of each output. The states are wiped on destruction.
class SpongeX4 {
 public:
  SpongeX4(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  SpongeX4(const SpongeX4&) = delete;
  SpongeX4& operator=(const SpongeX4&) = delete;
  ~SpongeX4();

  void absorb_short(const std::array<std::span<const std::uint8_t>, 4>& in);

  // Four messages already padded (pad10*1 with the domain bits) to the same whole number of
  // blocks, absorbed block by block; then squeeze_blocks continues from there.
  void absorb_padded(const std::array<std::span<const std::uint8_t>, 4>& blocks);
  void squeeze_blocks(const std::array<std::span<std::uint8_t>, 4>& out, std::size_t blocks);

 private:
  KeccakStateX4 state_;
  std::size_t rate_;
  std::uint8_t suffix_;
  bool fresh_ = true;  // the first block is ready after absorb_short
};

}  // namespace ovx::sha3
