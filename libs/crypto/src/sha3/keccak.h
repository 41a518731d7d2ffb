// Keccak-f[1600] and the sponge functions of FIPS 202: SHA3-256, SHA3-512, SHAKE128 and
// SHAKE256, with a squeeze that can be called any number of times.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace ovx::sha3 {

// The 1600-bit state as 25 lanes, lane (x, y) at index x + 5y; byte i of the state is byte
// i % 8 (least significant first) of lane i / 8.
using KeccakState = std::array<std::uint64_t, 25>;

// Keccak-p[1600, 24] (FIPS 202, section 3.4), in place.
void KeccakF1600(KeccakState& A);

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

// Domain bits and the first bit of pad10*1, as one byte: SHA3 appends 01, SHAKE 1111.
inline constexpr std::uint8_t kSha3Suffix = 0x06;
inline constexpr std::uint8_t kShakeSuffix = 0x1F;

// A sponge of the given rate (bytes): absorb any number of times, then squeeze any number of
// times; the first squeeze pads. The state is wiped on destruction, since the inputs are
// often secret.
class Sponge {
 public:
  Sponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;
  ~Sponge();

  // Must not be called after the first squeeze.
  void absorb(std::span<const std::uint8_t> data);
  void squeeze(std::span<std::uint8_t> out);

 private:
  void finish_absorbing();

  KeccakState state_{};
  std::size_t rate_;
  std::size_t position_ = 0;  // bytes absorbed into, or squeezed from, the current block
  std::uint8_t suffix_;
  bool squeezing_ = false;
};

using ByteParts = std::initializer_list<std::span<const std::uint8_t>>;

// Each hashes the concatenation of the parts.
void SHA3_256(ByteParts in, std::span<std::uint8_t, 32> out);
void SHA3_512(ByteParts in, std::span<std::uint8_t, 64> out);
void SHAKE128(ByteParts in, std::span<std::uint8_t> out);
void SHAKE256(ByteParts in, std::span<std::uint8_t> out);

// Writes the concatenation of the parts into `out`, followed by pad10*1 with the domain
// suffix, to a whole number of rate-sized blocks; returns the padded length, which must fit
// in out.
std::size_t pad_message(ByteParts in, std::size_t rate, std::uint8_t suffix,
                        std::span<std::uint8_t> out);

// XORs `in` into the state from byte offset `offset` on (offset + in.size() <= 200), and reads
// state bytes back out; the bridge between byte strings and lanes.
void xor_bytes(KeccakState& A, std::size_t offset, std::span<const std::uint8_t> in);
void extract_bytes(const KeccakState& A, std::size_t offset, std::span<std::uint8_t> out);

}  // namespace ovx::sha3
