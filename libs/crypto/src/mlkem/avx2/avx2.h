// The AVX2 implementations under the FIPS 203 functions. Each computes exactly what the
// portable function of the same name computes (same inputs, byte-identical outputs), and may
// only be called once dispatch.h has chosen the AVX2 path. The sources are compiled for
// AVX2 through a target pragma placed after their includes, so the inline code of shared
// headers is never emitted with AVX2 instructions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mlkem/params.h"

namespace ovx::mlkem::avx2 {

// sampling.h: ParseCandidates on bytes[0, len); reads nothing past len.
std::size_t ParseCandidates(const std::uint8_t* bytes, std::size_t len, Poly& a, int& j);

// sampling.h: SamplePolyCBD<2>.
Poly SamplePolyCBD2(std::span<const std::uint8_t, 128> B);

// encode.h: ByteEncode<d> and ByteDecode<d> for d = 1, 4, 10, 12; B holds 32 d bytes.
void ByteEncode(const Poly& F, int d, std::uint8_t* B);
// encode.h: ByteEncode12Part, B the start of the whole encoding.
void ByteEncode12Part(const Poly& F, int first, int last, std::uint8_t* B);
Poly ByteDecode(const std::uint8_t* B, int d);

// ml_kem.h: EncapsulationKeyModulusCheck's test on the first 384 * polys bytes of B: true
// when every 12-bit value in them is below q.
bool CoefficientsBelowQ(const std::uint8_t* B, std::size_t polys);

// compress.h: Compress<d> and Decompress<d> of a polynomial, for d = 1, 4, 10.
Poly Compress(const Poly& f, int d);
Poly Decompress(const Poly& f, int d);

// ntt.h: NTT, NTT_inv, and MultiplyAccumulateNTTs on count (1 to 3) pairs; the second form
// adds *c unless c is null, and writes coefficients [16 first, 16 last) of h only.
void NTT(Poly& f);
void NTT_inv(Poly& f);
Poly MultiplyAccumulateNTTs(const Poly* a, const Poly* b, int count);
void MultiplyAccumulateNTTs(const Poly* a, const Poly* b, int count, const Poly* c, Poly& h,
                            int first, int last);

}  // namespace ovx::mlkem::avx2
