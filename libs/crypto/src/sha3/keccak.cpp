#include "sha3/keccak.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using Lane = std::uint64_t;

inline Lane and_not(Lane a, Lane b) { return ~a & b; }
template <int r>
inline Lane rotate_left(Lane a) {
  return std::rotl(a, r);
}
inline Lane xor_constant(Lane a, std::uint64_t c) { return a ^ c; }

}  // namespace

#include "sha3/keccak_rounds.h"

namespace ovx::sha3 {

void KeccakF1600(KeccakState& A) { keccak_f1600(A); }

// Whole lanes through memcpy, which is a plain load or store on little-endian machines.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

void xor_bytes(KeccakState& A, std::size_t offset, std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  // Byte-wise up to a lane boundary, then whole lanes, then the tail.
  for (; i < in.size() && (offset + i) % 8 != 0; ++i) {
    A[(offset + i) / 8] ^= static_cast<Lane>(in[i]) << (8 * ((offset + i) % 8));
  }
  for (; i + 8 <= in.size(); i += 8) {
    Lane v = 0;
    if constexpr (kLittleEndian) {
      std::memcpy(&v, in.data() + i, 8);
    } else {
      for (int b = 0; b < 8; ++b) v |= static_cast<Lane>(in[i + b]) << (8 * b);
    }
    A[(offset + i) / 8] ^= v;
  }
  for (; i < in.size(); ++i) {
    A[(offset + i) / 8] ^= static_cast<Lane>(in[i]) << (8 * ((offset + i) % 8));
  }
}

void extract_bytes(const KeccakState& A, std::size_t offset, std::span<std::uint8_t> out) {
  std::size_t i = 0;
  for (; i < out.size() && (offset + i) % 8 != 0; ++i) {
    out[i] = static_cast<std::uint8_t>(A[(offset + i) / 8] >> (8 * ((offset + i) % 8)));
  }
  for (; i + 8 <= out.size(); i += 8) {
    const Lane v = A[(offset + i) / 8];
    if constexpr (kLittleEndian) {
      std::memcpy(out.data() + i, &v, 8);
    } else {
      for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
  for (; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(A[(offset + i) / 8] >> (8 * ((offset + i) % 8)));
  }
}

Sponge::~Sponge() { OPENSSL_cleanse(state_.data(), sizeof(state_)); }

void Sponge::absorb(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t take = std::min(rate_ - position_, data.size());
    xor_bytes(state_, position_, data.first(take));
    position_ += take;
    data = data.subspan(take);
    if (position_ == rate_) {
      KeccakF1600(state_);
      position_ = 0;
    }
  }
}

void Sponge::finish_absorbing() {
  // pad10*1 after the domain bits: the suffix byte starts it, the top bit of the last byte of
  // the block ends it (both in one byte when only one byte is left).
  const std::uint8_t first[1] = {suffix_};
  xor_bytes(state_, position_, first);
  const std::uint8_t last[1] = {0x80};
  xor_bytes(state_, rate_ - 1, last);
  KeccakF1600(state_);
  position_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish_absorbing();
  while (!out.empty()) {
    if (position_ == rate_) {
      KeccakF1600(state_);
      position_ = 0;
    }
    const std::size_t take = std::min(rate_ - position_, out.size());
    extract_bytes(state_, position_, out.first(take));
    position_ += take;
    out = out.subspan(take);
  }
}

std::size_t pad_message(ByteParts in, std::size_t rate, std::uint8_t suffix,
                        std::span<std::uint8_t> out) {
  std::size_t length = 0;
  for (const auto& part : in) {
    std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(length));
    length += part.size();
  }
  const std::size_t padded = (length / rate + 1) * rate;
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(length),
            out.begin() + static_cast<std::ptrdiff_t>(padded), std::uint8_t{0});
  out[length] ^= suffix;
  out[padded - 1] ^= 0x80;
  return padded;
}

namespace {

void hash(std::size_t rate, std::uint8_t suffix, ByteParts in, std::span<std::uint8_t> out) {
  Sponge sponge(rate, suffix);
  for (const auto& part : in) sponge.absorb(part);
  sponge.squeeze(out);
}

}  // namespace

void SHA3_256(ByteParts in, std::span<std::uint8_t, 32> out) {
  hash(kSha3_256Rate, kSha3Suffix, in, out);
}
void SHA3_512(ByteParts in, std::span<std::uint8_t, 64> out) {
  hash(kSha3_512Rate, kSha3Suffix, in, out);
}
void SHAKE128(ByteParts in, std::span<std::uint8_t> out) {
  hash(kShake128Rate, kShakeSuffix, in, out);
}
void SHAKE256(ByteParts in, std::span<std::uint8_t> out) {
  hash(kShake256Rate, kShakeSuffix, in, out);
}

}  // namespace ovx::sha3
