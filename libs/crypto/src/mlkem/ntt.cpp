#include "mlkem/ntt.h"

#include <array>

#include "mlkem/avx2/avx2.h"
#include "mlkem/dispatch.h"
#include "mlkem/field.h"
#include "mlkem/montgomery.h"
#include "mlkem/zetas.h"

namespace ovx::mlkem {
namespace {

// The butterflies' zetas as Montgomery multipliers.
constexpr std::array<MontConstant, 128> kZetasMont = [] {
  std::array<MontConstant, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = mont_constant(kZetas[i]);
  return t;
}();

using Signed = std::array<std::int16_t, n>;

Signed to_signed(const Poly& f) {
  Signed a;
  for (int i = 0; i < n; ++i) a[i] = static_cast<std::int16_t>(f[i]);
  return a;
}

// One layer of butterflies of half-width len, whose zetas start at index `first` (counting up
// for the forward transform, down for the inverse). len is a template argument so every inner
// loop has a fixed trip count, which the compiler vectorises even for len 4 and 2.
template <int len>
void forward_layer(Signed& a) {
  constexpr int first = n / (2 * len);
  for (int start = 0, i = first; start < n; start += 2 * len, ++i) {
    const MontConstant z = kZetasMont[i];
    for (int j = start; j < start + len; ++j) {
      const std::int16_t t = mul_montgomery(a[j + len], z);
      a[j + len] = static_cast<std::int16_t>(a[j] - t);
      a[j] = static_cast<std::int16_t>(a[j] + t);
    }
  }
}

template <int len>
void inverse_layer(Signed& a) {
  constexpr int first = n / len - 1;
  for (int start = 0, i = first; start < n; start += 2 * len, --i) {
    const MontConstant z = kZetasMont[i];
    for (int j = start; j < start + len; ++j) {
      const std::int16_t t = a[j];
      a[j] = static_cast<std::int16_t>(t + a[j + len]);
      a[j + len] = mul_montgomery(static_cast<std::int16_t>(a[j + len] - t), z);
    }
  }
}

}  // namespace

// Coefficients are signed and reduced lazily: from [0, q) each layer adds less than q to the
// bound (the product is in (-q, q)), so seven layers stay below 8q < 2^15.
void NTT(Poly& f) {
  if (UseAvx2()) return avx2::NTT(f);
  Signed a = to_signed(f);
  forward_layer<128>(a);
  forward_layer<64>(a);
  forward_layer<32>(a);
  forward_layer<16>(a);
  forward_layer<8>(a);
  forward_layer<4>(a);
  forward_layer<2>(a);
  for (int j = 0; j < n; ++j) f[j] = add_q_if_negative(reduce_barrett(a[j]));
}

// Sums double per layer while differences are multiplied back into (-q, q): from [0, q)
// three layers stay below 8q; one Barrett reduction after the third brings every value to
// |x| <= q/2, from where the last four stay below 8q again.
void NTT_inv(Poly& f) {
  if (UseAvx2()) return avx2::NTT_inv(f);
  Signed a = to_signed(f);
  inverse_layer<2>(a);
  inverse_layer<4>(a);
  inverse_layer<8>(a);
  for (auto& c : a) c = reduce_barrett(c);
  inverse_layer<16>(a);
  inverse_layer<32>(a);
  inverse_layer<64>(a);
  inverse_layer<128>(a);
  constexpr MontConstant kScale = mont_constant(kInverse128);
  for (int j = 0; j < n; ++j) f[j] = add_q_if_negative(mul_montgomery(a[j], kScale));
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

namespace {

// gamma_i as Montgomery multipliers.
constexpr std::array<MontConstant, 128> kGammasMont = [] {
  std::array<MontConstant, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = mont_constant(kGammas[i]);
  return t;
}();

}  // namespace

namespace {

// Pairs [8 first, 8 last) of the sum, plus c when given.
void multiply_accumulate(const PolyVec& a, const PolyVec& b, const Poly* c, Poly& h, int first,
                         int last) {
  if (UseAvx2()) return avx2::MultiplyAccumulateNTTs(a.data(), b.data(), k, c, h, first, last);
  constexpr MontConstant kR2 = mont_constant(kR);
  for (int i = 8 * first; i < 8 * last; ++i) {
    std::int32_t c0 = 0;
    std::int32_t c1 = 0;
    for (int j = 0; j < k; ++j) {
      const std::int32_t a0 = static_cast<std::int16_t>(a[j][2 * i]);
      const std::int32_t a1 = static_cast<std::int16_t>(a[j][2 * i + 1]);
      const std::int32_t b0 = static_cast<std::int16_t>(b[j][2 * i]);
      const auto b1 = static_cast<std::int16_t>(b[j][2 * i + 1]);
      c0 += a0 * b0 + a1 * mul_montgomery(b1, kGammasMont[i]);
      c1 += a0 * b1 + a1 * b0;
    }
    h[2 * i] = add_q_if_negative(mul_montgomery(montgomery_reduce(c0), kR2));
    h[2 * i + 1] = add_q_if_negative(mul_montgomery(montgomery_reduce(c1), kR2));
  }
  if (c != nullptr) {
    for (int i = 16 * first; i < 16 * last; ++i) h[i] = add_mod(h[i], (*c)[i]);
  }
}

}  // namespace

// BaseCaseMultiply's two sums over j, as c0 = a0 b0 + a1 (b1 gamma mod q), c1 = a0 b1 + a1 b0
// in signed 32 bits: inputs in [0, q) and b1 gamma in (-q, q), so each term is below 2 q^2 in
// size and k of them below q 2^15, the bound of one Montgomery reduction; that leaves s 2^-16
// in (-q, q), and a Montgomery product with 2^32 mod q turns it back into s. All in the
// 16-bit multiply-high form of mul_montgomery, which the compiler vectorises.
Poly MultiplyAccumulateNTTs(const PolyVec& a, const PolyVec& b) {
  Poly h;
  multiply_accumulate(a, b, nullptr, h, 0, n / 16);
  return h;
}

void MultiplyAccumulateNTTs(const PolyVec& a, const PolyVec& b, const Poly& c, Poly& h, int first,
                            int last) {
  multiply_accumulate(a, b, &c, h, first, last);
}

}  // namespace ovx::mlkem
