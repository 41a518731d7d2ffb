// The number-theoretic transform and multiplication in T_q (FIPS 203, section 4.3).
#pragma once

#include <cstdint>

#include "mlkem/field.h"
#include "mlkem/params.h"

namespace ovx::mlkem {

// Algorithm 9: f -> f_hat, in place.
void NTT(Poly& f);

// Algorithm 10: f_hat -> f, in place.
void NTT_inv(Poly& f);

// Algorithm 12: the product of two degree-one polynomials modulo X^2 - gamma.
struct Degree1 {
  std::uint16_t c0;
  std::uint16_t c1;
};
// Inline: MultiplyNTTs calls it 128 times per product.
inline Degree1 BaseCaseMultiply(std::uint16_t a0, std::uint16_t a1, std::uint16_t b0,
                                std::uint16_t b1, std::uint16_t gamma) {
  const std::uint32_t a1b1 = mul_mod(a1, b1);
  const std::uint16_t c0 = reduce(static_cast<std::uint32_t>(a0) * b0 + a1b1 * gamma);
  const std::uint16_t c1 =
      reduce(static_cast<std::uint32_t>(a0) * b1 + static_cast<std::uint32_t>(a1) * b0);
  return {c0, c1};
}

// Algorithm 11: f_hat x g_hat in T_q.
Poly MultiplyNTTs(const Poly& f, const Poly& g);

// The sum of MultiplyNTTs(a[j], b[j]) over j (the products of vectors and matrices in K-PKE),
// reduced once at the end instead of once per product.
Poly MultiplyAccumulateNTTs(const PolyVec& a, const PolyVec& b);

// Coefficients [16 first, 16 last) of MultiplyAccumulateNTTs(a, b) + c into the same places of
// h, the rest of h untouched: K-PKE.KeyGen's A_hat o s_hat + e_hat in one pass, piece by piece
// as A_hat's samples come in. Only those coefficients of a, b and c are read.
void MultiplyAccumulateNTTs(const PolyVec& a, const PolyVec& b, const Poly& c, Poly& h, int first,
                            int last);

}  // namespace ovx::mlkem
