#include "crypto/mlkem/sampling.h"

#include <algorithm>
#include <vector>

#include "crypto/mlkem/field.h"
#include "crypto/mlkem/hash.h"

namespace ovx::mlkem {

Poly SampleNTT(std::span<const std::uint8_t, 34> B, std::size_t first_squeeze) {
  Poly a;
  int j = 0;
  std::size_t pos = 0;  // next unread stream byte
  std::vector<std::uint8_t> stream;
  for (std::size_t len = std::max<std::size_t>(first_squeeze, 3); j < n; len *= 2) {
    // The stream is a prefix-stable function of B, so parsing resumes where it stopped.
    stream.resize(len);
    XOF(B, stream);
    for (; pos + 3 <= stream.size() && j < n; pos += 3) {
      const std::uint16_t C0 = stream[pos];
      const std::uint16_t C1 = stream[pos + 1];
      const std::uint16_t C2 = stream[pos + 2];
      const std::uint16_t d1 = C0 + 256 * (C1 % 16);
      const std::uint16_t d2 = C1 / 16 + 16 * C2;
      if (d1 < q) a[j++] = d1;
      if (d2 < q && j < n) a[j++] = d2;
    }
  }
  return a;
}

template <int eta>
Poly SamplePolyCBD(std::span<const std::uint8_t, 64 * eta> B) {
  // Bit i of BytesToBits(B) (Algorithm 4).
  const auto b = [&B](int i) -> std::uint32_t { return (B[i / 8] >> (i % 8)) & 1u; };
  Poly f;
  for (int i = 0; i < n; ++i) {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    for (int j = 0; j < eta; ++j) {
      x += b(2 * i * eta + j);
      y += b(2 * i * eta + eta + j);
    }
    f[i] = reduce_once(x + q - y);  // x - y mod q, with x, y <= eta
  }
  return f;
}

template Poly SamplePolyCBD<2>(std::span<const std::uint8_t, 128>);

}  // namespace ovx::mlkem
