#include "crypto/mlkem/hash.h"

namespace ovx::mlkem {

void H(ByteParts s, std::span<std::uint8_t, 32> out) { sha3::SHA3_256(s, out); }

void G(ByteParts c, std::span<std::uint8_t, 64> out) { sha3::SHA3_512(c, out); }

void J(ByteParts s, std::span<std::uint8_t, 32> out) { sha3::SHAKE256(s, out); }

template <int eta>
void PRF(Bytes32 s, std::uint8_t b, std::span<std::uint8_t, 64 * eta> out) {
  const std::uint8_t b_byte[1] = {b};
  sha3::SHAKE256({s, b_byte}, out);
}

template void PRF<2>(Bytes32, std::uint8_t, std::span<std::uint8_t, 128>);

}  // namespace ovx::mlkem
