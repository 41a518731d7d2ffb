#include "mlkem/sampling.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "mlkem/avx2/avx2.h"
#include "mlkem/dispatch.h"
#include "mlkem/field.h"

namespace ovx::mlkem {

std::size_t ParseCandidates(std::span<const std::uint8_t> bytes, std::span<std::uint16_t, n> a,
                            int& j) {
  std::size_t pos = 0;
  for (; pos + 3 <= bytes.size() && j < n; pos += 3) {
    const std::uint16_t C0 = bytes[pos];
    const std::uint16_t C1 = bytes[pos + 1];
    const std::uint16_t C2 = bytes[pos + 2];
    const std::uint16_t d1 = C0 + 256 * (C1 % 16);
    const std::uint16_t d2 = C1 / 16 + 16 * C2;
    if (d1 < q) a[j++] = d1;
    if (d2 < q && j < n) a[j++] = d2;
  }
  return pos;
}

Poly SampleNTT(std::span<const std::uint8_t, 34> B, std::size_t first_squeeze) {
  XOF ctx;
  ctx.Absorb(B);
  Poly a;
  int j = 0;
  // Up to two bytes of an incomplete group are carried to the front for the next squeeze.
  std::array<std::uint8_t, 2 + kSampleNTTFirstSqueeze> stream{};
  std::size_t carried = 0;
  std::size_t len = std::clamp<std::size_t>(first_squeeze, 1, kSampleNTTFirstSqueeze);
  while (j < n) {
    ctx.Squeeze(std::span(stream).subspan(carried, len));
    const std::size_t available = carried + len;
    const std::size_t used =
        UseAvx2() ? avx2::ParseCandidates(stream.data(), available, a, j)
                  : ParseCandidates(std::span(stream).first(available), a, j);
    carried = available - used;
    std::memmove(stream.data(), stream.data() + used, carried);
    len = XOF::kBlockBytes;
  }
  return a;
}

SampleNTTJob::SampleNTTJob(std::span<const std::uint8_t, 34> B, Poly& a) : a_(&a) {
  std::copy(B.begin(), B.end(), B_.begin());
}

sha3::SpongeJob SampleNTTJob::job() {
  return {.message = {B_},
          .rate = XOF::kBlockBytes,
          .suffix = sha3::kShakeSuffix,
          .out = {},
          .consume = &SampleNTTJob::consume,
          .context = this};
}

bool SampleNTTJob::consume(void* self, std::span<const std::uint8_t> block) {
  auto& job = *static_cast<SampleNTTJob*>(self);
  // Each block holds whole 3-byte groups, so it is parsed where it lies.
  static_assert(XOF::kBlockBytes % 3 == 0);
  if (UseAvx2()) {
    avx2::ParseCandidates(block.data(), block.size(), *job.a_, job.j_);
  } else {
    ParseCandidates(block, *job.a_, job.j_);
  }
  return job.j_ == n;
}

template <>
Poly SamplePolyCBD<2>(std::span<const std::uint8_t, 128> B) {
  if (UseAvx2()) return avx2::SamplePolyCBD2(B);
  // Two coefficients per byte: after adding neighbouring bits, the 2-bit fields of the sums
  // hold x = b_4i + b_4i+1, y = b_4i+2 + b_4i+3 for the low coefficient, then the same for
  // the high one. x - y in [-2, 2] is brought into [0, q) by adding q to a negative one.
  // Written so the compiler vectorises the loop (the file is built with -O3).
  Poly f;
  for (int i = 0; i < n / 2; ++i) {
    const unsigned sums = (B[i] & 0x55u) + ((B[i] >> 1) & 0x55u);
    const auto low = static_cast<std::int16_t>((sums & 3) - ((sums >> 2) & 3));
    const auto high = static_cast<std::int16_t>(((sums >> 4) & 3) - ((sums >> 6) & 3));
    f[2 * i] = static_cast<std::uint16_t>(low + ((low >> 15) & q));
    f[2 * i + 1] = static_cast<std::uint16_t>(high + ((high >> 15) & q));
  }
  return f;
}

}  // namespace ovx::mlkem
