#include "crypto/sha3/keccak_x4.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>

namespace ovx::sha3 {

SpongeX4::~SpongeX4() { OPENSSL_cleanse(state_.lanes.data(), sizeof(state_.lanes)); }

void SpongeX4::absorb_short(const std::array<std::span<const std::uint8_t>, 4>& in) {
  for (std::size_t s = 0; s < 4; ++s) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {  // whole lanes at once
      for (; i + 8 <= in[s].size(); i += 8) {
        std::uint64_t lane;
        std::memcpy(&lane, in[s].data() + i, 8);
        state_.lanes[4 * (i / 8) + s] ^= lane;
      }
    }
    // pad10*1 right after the message (the suffix byte), closed by the block's top bit.
    for (; i <= in[s].size(); ++i) {
      const std::uint64_t byte = i < in[s].size() ? in[s][i] : suffix_;
      state_.lanes[4 * (i / 8) + s] ^= byte << (8 * (i % 8));
    }
    state_.lanes[4 * ((rate_ - 1) / 8) + s] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  }
  KeccakF1600x4(state_);
  fresh_ = true;
}

void SpongeX4::absorb_padded(const std::array<std::span<const std::uint8_t>, 4>& blocks) {
  for (std::size_t at = 0; at < blocks[0].size(); at += rate_) {
    for (std::size_t s = 0; s < 4; ++s) {
      for (std::size_t i = 0; i < rate_; i += 8) {
        std::uint64_t lane = 0;
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(&lane, blocks[s].data() + at + i, 8);
        } else {
          for (int b = 0; b < 8; ++b) {
            lane |= static_cast<std::uint64_t>(blocks[s][at + i + b]) << (8 * b);
          }
        }
        state_.lanes[4 * (i / 8) + s] ^= lane;
      }
    }
    KeccakF1600x4(state_);
  }
  fresh_ = true;
}

void SpongeX4::squeeze_blocks(const std::array<std::span<std::uint8_t>, 4>& out,
                              std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    if (!fresh_) KeccakF1600x4(state_);
    fresh_ = false;
    for (std::size_t s = 0; s < 4; ++s) {
      std::uint8_t* block = out[s].data() + b * rate_;
      std::size_t i = 0;
      if constexpr (std::endian::native == std::endian::little) {  // whole lanes at once
        for (; i + 8 <= rate_; i += 8) std::memcpy(block + i, &state_.lanes[4 * (i / 8) + s], 8);
      }
      for (; i < rate_; ++i) {
        block[i] = static_cast<std::uint8_t>(state_.lanes[4 * (i / 8) + s] >> (8 * (i % 8)));
      }
    }
  }
}

}  // namespace ovx::sha3
