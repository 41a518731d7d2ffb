#include "crypto/mlkem/ntt.h"

#include <array>

#include "crypto/mlkem/avx2/avx2.h"
#include "crypto/mlkem/dispatch.h"
#include "crypto/mlkem/field.h"

namespace ovx::mlkem {
namespace {

constexpr int zeta = 17;  // a primitive 256th root of unity mod q

constexpr int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr std::uint16_t power_of_zeta(int e) {
  std::uint32_t r = 1;
  for (int i = 0; i < e; ++i) r = (r * zeta) % q;
  return static_cast<std::uint16_t>(r);
}

// zeta^BitRev7(i) for the butterflies.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = power_of_zeta(BitRev7(i));
  return t;
}();

// zeta^(2 BitRev7(i) + 1), the moduli X^2 - gamma of the base-case products.
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = power_of_zeta(2 * BitRev7(i) + 1);
  return t;
}();

constexpr std::uint16_t kInverse128 = 3303;  // 128^-1 mod q

}  // namespace

void NTT(Poly& f) {
  if (UseAvx2()) return avx2::NTT(f);
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < n; start += 2 * len) {
      const std::uint16_t z = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = mul_mod(z, f[j + len]);
        f[j + len] = sub_mod(f[j], t);
        f[j] = add_mod(f[j], t);
      }
    }
  }
}

void NTT_inv(Poly& f) {
  if (UseAvx2()) return avx2::NTT_inv(f);
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < n; start += 2 * len) {
      const std::uint16_t z = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = add_mod(t, f[j + len]);
        f[j + len] = mul_mod(z, sub_mod(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mul_mod(c, kInverse128);
}

Poly MultiplyNTTs(const Poly& f, const Poly& g) {
  if (UseAvx2()) return avx2::MultiplyAccumulateNTTs(&f, &g, 1);
  Poly h;
  for (int i = 0; i < 128; ++i) {
    const Degree1 c = BaseCaseMultiply(f[2 * i], f[2 * i + 1], g[2 * i], g[2 * i + 1], kGammas[i]);
    h[2 * i] = c.c0;
    h[2 * i + 1] = c.c1;
  }
  return h;
}

Poly MultiplyAccumulateNTTs(const PolyVec& a, const PolyVec& b) {
  if (UseAvx2()) return avx2::MultiplyAccumulateNTTs(a.data(), b.data(), k);
  // BaseCaseMultiply's two sums, kept unreduced over j: each term is below 2 q^2, so k of
  // them stay below 2^32, which reduce() accepts.
  Poly h;
  for (int i = 0; i < 128; ++i) {
    std::uint32_t c0 = 0;
    std::uint32_t c1 = 0;
    for (int j = 0; j < k; ++j) {
      const std::uint32_t a0 = a[j][2 * i], a1 = a[j][2 * i + 1];
      const std::uint32_t b0 = b[j][2 * i], b1 = b[j][2 * i + 1];
      c0 += a0 * b0 + static_cast<std::uint32_t>(mul_mod(static_cast<std::uint16_t>(a1),
                                                         static_cast<std::uint16_t>(b1))) *
                          kGammas[i];
      c1 += a0 * b1 + a1 * b0;
    }
    h[2 * i] = reduce(c0);
    h[2 * i + 1] = reduce(c1);
  }
  return h;
}

}  // namespace ovx::mlkem
