#include "tunnel/uniform_draw.h"

#include "ovx/os_random.h"

namespace ovx::tunnel {

Result<std::uint8_t> UniformDraw::next_byte() {
  if (used_ == block_.size()) {
    if (!fill_os_random(block_)) {
      return Error("Random source failed");
    }
    used_ = 0;
  }
  return block_[used_++];
}

Result<std::uint8_t> UniformDraw::in_range(std::uint8_t lo, std::uint8_t hi) {
  const unsigned span = static_cast<unsigned>(hi) - lo + 1;  // 1..256
  // The largest multiple of span not above 256: bytes at or beyond it are redrawn.
  const unsigned limit = 256 - (256 % span);
  for (;;) {
    auto byte = next_byte();
    if (!byte) return byte.error();
    if (*byte < limit) return static_cast<std::uint8_t>(lo + *byte % span);
  }
}

Result<std::uint16_t> UniformDraw::any_u16() {
  auto high = next_byte();
  if (!high) return high.error();
  auto low = next_byte();
  if (!low) return low.error();
  return static_cast<std::uint16_t>((*high << 8) | *low);
}

}  // namespace ovx::tunnel
