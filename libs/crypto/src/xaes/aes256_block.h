// AES-256 encryption of single blocks under a key schedule expanded once (FIPS 197, sections
// 5.1 and 5.2), with the processor's AES instructions. XAES-256-GCM derives every message's
// subkey from two such blocks; going through the AES library instead would expand the key
// again for each message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovx::xaes {

inline constexpr std::size_t kAes256ScheduleBytes = 15 * 16;

// Whether this processor has the AES instructions (checked once); without them the functions
// below must not be called.
bool AesInstructionsAvailable();

// KeyExpansion for Nk = 8: the 15 round keys, one after the other.
void Aes256ExpandKey(std::span<const std::uint8_t, 32> key,
                     std::span<std::uint8_t, kAes256ScheduleBytes> schedule);

// Cipher() on each 16-byte block of `in` (a whole number of blocks), into `out`.
void Aes256EncryptBlocks(std::span<const std::uint8_t, kAes256ScheduleBytes> schedule,
                         std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace ovx::xaes
