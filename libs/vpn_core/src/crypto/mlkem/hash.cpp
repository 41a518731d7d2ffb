/*
 * Provides the hash functions of ML-KEM on top of SHA-3 and SHAKE256. Where AVX2 is available,
 * independent hashes run side by side in a four-lane sponge; otherwise they are computed one after
 * another with the same results. Buffers that hold secret input or output are wiped when the
 * batched functions return.
 */
#include "crypto/mlkem/hash.h"

#include <algorithm>

#include "crypto/mlkem/constant_time.h"
#include "crypto/mlkem/dispatch.h"
#include "crypto/sha3/keccak_x4.h"

namespace ovx::mlkem {

void H(ByteParts s, std::span<std::uint8_t, kSeedBytes> out) { sha3::SHA3_256(s, out); }

void G(ByteParts c, std::span<std::uint8_t, 64> out) { sha3::SHA3_512(c, out); }

void J(ByteParts s, std::span<std::uint8_t, kSeedBytes> out) { sha3::SHAKE256(s, out); }

void H_and_J(std::span<const std::uint8_t, kEncapsulationKeyBytes> ek, Bytes32 z,
             std::span<const std::uint8_t, kCiphertextBytes> c, std::span<std::uint8_t, kSeedBytes> h,
             std::span<std::uint8_t, kSeedBytes> K_bar) {
  if (!UseAvx2()) {
    H({ek}, h);
    J({z, c}, K_bar);
    return;
  }
  static_assert(sha3::kSha3_256Rate == sha3::kShake256Rate);
  constexpr std::size_t kRate = sha3::kShake256Rate;
  // The extra block leaves room for padding, even after an exact multiple of the rate. With a rate
  // of 136, the 1184-byte key gives 8 + 1 = 9 blocks, and z with the ciphertext, 1120 bytes, also
  // gives 9. The lanes advance together, so the counts must match.
  constexpr std::size_t kBlocks = kEncapsulationKeyBytes / kRate + 1;
  static_assert((32 + kCiphertextBytes) / kRate + 1 == kBlocks);  // the same block count
  std::array<std::uint8_t, kBlocks * kRate> ek_blocks;
  std::array<std::uint8_t, kBlocks * kRate> zc_blocks;
  const WipeOnExit wipe_zc(zc_blocks);  // holds z
  // Padding each message beforehand gives it its own suffix, which lets SHA3-256 in lane 0 and
  // SHAKE256 in lane 1 share one sponge.
  sha3::pad_message({ek}, kRate, sha3::kSha3Suffix, ek_blocks);
  sha3::pad_message({z, c}, kRate, sha3::kShakeSuffix, zc_blocks);
  std::array<std::uint8_t, kBlocks * kRate> unused{};  // two idle lanes
  sha3::SpongeX4 sponge(kRate, sha3::kShakeSuffix);  // the suffix only matters for absorb_short
  sponge.absorb_padded({ek_blocks, zc_blocks, unused, unused});
  std::array<std::array<std::uint8_t, kRate>, 4> out;
  // Lane 1 of the output contains K_bar.
  const WipeOnExit wipe_out(out);
  sponge.squeeze_blocks({out[0], out[1], out[2], out[3]}, 1);
  std::copy_n(out[0].begin(), kSeedBytes, h.begin());
  std::copy_n(out[1].begin(), kSeedBytes, K_bar.begin());
}

template <int eta>
void PRF(Bytes32 s, std::uint8_t b, std::span<std::uint8_t, 64 * eta> out) {
  const std::uint8_t b_byte[1] = {b};
  sha3::SHAKE256({s, b_byte}, out);
}

// Computes PRF for the counter values b to b + count - 1, with count at most 4. For b = 4 and
// count = 2 it fills out[0] and out[1] from counters 4 and 5 and leaves the other spans alone.
template <int eta>
void PRFx4(Bytes32 s, std::uint8_t b, int count,
           const std::array<std::span<std::uint8_t, 64 * eta>, 4>& out) {
  static_assert(64 * eta <= sha3::kShake256Rate);  // one block each
  if (!UseAvx2()) {
    for (int i = 0; i < count; ++i) PRF<eta>(s, static_cast<std::uint8_t>(b + i), out[i]);
    return;
  }
  std::array<std::array<std::uint8_t, 33>, 4> inputs;
  // Each input holds a full copy of the seed s.
  const WipeOnExit wipe_inputs(inputs);
  std::array<std::array<std::uint8_t, sha3::kShake256Rate>, 4> blocks;
  const WipeOnExit wipe_blocks(blocks);
  // All four lanes are filled whatever count is, because the sponge processes them together;
  // surplus lanes are dropped when copying out.
  for (int i = 0; i < 4; ++i) {
    std::copy(s.begin(), s.end(), inputs[i].begin());
    inputs[i][32] = static_cast<std::uint8_t>(b + i);
  }
  sha3::SpongeX4 sponge(sha3::kShake256Rate, sha3::kShakeSuffix);
  sponge.absorb_short({inputs[0], inputs[1], inputs[2], inputs[3]});
  sponge.squeeze_blocks({blocks[0], blocks[1], blocks[2], blocks[3]}, 1);
  // For eta = 2, 128 of the block's 136 bytes are used.
  for (int i = 0; i < count; ++i) std::copy_n(blocks[i].begin(), out[i].size(), out[i].begin());
}

template void PRF<2>(Bytes32, std::uint8_t, std::span<std::uint8_t, 128>);
template void PRFx4<2>(Bytes32, std::uint8_t, int,
                       const std::array<std::span<std::uint8_t, 128>, 4>&);

}  // namespace ovx::mlkem
