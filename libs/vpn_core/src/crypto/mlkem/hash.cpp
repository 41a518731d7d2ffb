#include "crypto/mlkem/hash.h"

#include <algorithm>

#include "crypto/mlkem/constant_time.h"
#include "crypto/mlkem/dispatch.h"
#include "crypto/sha3/keccak_x4.h"

namespace ovx::mlkem {

void H(ByteParts s, std::span<std::uint8_t, 32> out) { sha3::SHA3_256(s, out); }

void G(ByteParts c, std::span<std::uint8_t, 64> out) { sha3::SHA3_512(c, out); }

void J(ByteParts s, std::span<std::uint8_t, 32> out) { sha3::SHAKE256(s, out); }

template <int eta>
void PRF(Bytes32 s, std::uint8_t b, std::span<std::uint8_t, 64 * eta> out) {
  const std::uint8_t b_byte[1] = {b};
  sha3::SHAKE256({s, b_byte}, out);
}

template <int eta>
void PRFx4(Bytes32 s, std::uint8_t b, int count,
           const std::array<std::span<std::uint8_t, 64 * eta>, 4>& out) {
  static_assert(64 * eta <= sha3::kShake256Rate);  // one block each
  if (!UseAvx2()) {
    for (int i = 0; i < count; ++i) PRF<eta>(s, static_cast<std::uint8_t>(b + i), out[i]);
    return;
  }
  std::array<std::array<std::uint8_t, 33>, 4> inputs;
  const WipeOnExit wipe_inputs(inputs);
  std::array<std::array<std::uint8_t, sha3::kShake256Rate>, 4> blocks;
  const WipeOnExit wipe_blocks(blocks);
  for (int i = 0; i < 4; ++i) {
    std::copy(s.begin(), s.end(), inputs[i].begin());
    inputs[i][32] = static_cast<std::uint8_t>(b + i);
  }
  sha3::SpongeX4 sponge(sha3::kShake256Rate, sha3::kShakeSuffix);
  sponge.absorb_short({inputs[0], inputs[1], inputs[2], inputs[3]});
  sponge.squeeze_blocks({blocks[0], blocks[1], blocks[2], blocks[3]}, 1);
  for (int i = 0; i < count; ++i) std::copy_n(blocks[i].begin(), out[i].size(), out[i].begin());
}

template void PRF<2>(Bytes32, std::uint8_t, std::span<std::uint8_t, 128>);
template void PRFx4<2>(Bytes32, std::uint8_t, int,
                       const std::array<std::span<std::uint8_t, 128>, 4>&);

}  // namespace ovx::mlkem
