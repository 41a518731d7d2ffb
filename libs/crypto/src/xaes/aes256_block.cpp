#include "xaes/aes256_block.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ovx::xaes {

#if defined(__x86_64__)

bool AesInstructionsAvailable() {
  static const bool supported = __builtin_cpu_supports("aes");
  return supported;
}

namespace {

// One step of the word recurrence w[i] = w[i-Nk] ^ f(w[i-1]) for four words at once: `word`
// holds f(w[i-1]) in every lane, `previous` the four words Nk before.
__attribute__((target("sse2"))) inline __m128i next_round_key(__m128i previous, __m128i word) {
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  return _mm_xor_si128(previous, word);
}

// Round keys 2i and 2i + 1 from 2i - 2 and 2i - 1; Rcon must be an immediate operand, hence
// the template. The last step (i = 7) needs only the even key.
template <int kRcon, bool kBoth>
__attribute__((target("aes,sse2"))) inline void expand_pair(__m128i* rk, int i) {
  // RotWord(SubWord(w)) ^ Rcon of the last word of round key 2i - 1.
  const __m128i rotated = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[2 * i - 1], kRcon), 0xff);
  rk[2 * i] = next_round_key(rk[2 * i - 2], rotated);
  if constexpr (kBoth) {
    // Nk = 8 inserts SubWord alone (no rotation, no Rcon) halfway through.
    const __m128i substituted = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[2 * i], 0), 0xaa);
    rk[2 * i + 1] = next_round_key(rk[2 * i - 1], substituted);
  }
}

}  // namespace

__attribute__((target("aes,sse2"))) void Aes256ExpandKey(
    std::span<const std::uint8_t, 32> key, std::span<std::uint8_t, kAes256ScheduleBytes> schedule) {
  __m128i rk[15];
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  expand_pair<0x01, true>(rk, 1);
  expand_pair<0x02, true>(rk, 2);
  expand_pair<0x04, true>(rk, 3);
  expand_pair<0x08, true>(rk, 4);
  expand_pair<0x10, true>(rk, 5);
  expand_pair<0x20, true>(rk, 6);
  expand_pair<0x40, false>(rk, 7);
  for (int r = 0; r < 15; ++r) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(schedule.data() + 16 * r), rk[r]);
    rk[r] = _mm_setzero_si128();
  }
}

__attribute__((target("aes,sse2"))) void Aes256EncryptBlocks(
    std::span<const std::uint8_t, kAes256ScheduleBytes> schedule, std::span<const std::uint8_t> in,
    std::span<std::uint8_t> out) {
  __m128i rk[15];
  for (int r = 0; r < 15; ++r) {
    rk[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule.data() + 16 * r));
  }
  for (std::size_t at = 0; at + 16 <= in.size(); at += 16) {
    __m128i state = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + at));
    state = _mm_xor_si128(state, rk[0]);
    for (int r = 1; r < 14; ++r) state = _mm_aesenc_si128(state, rk[r]);
    state = _mm_aesenclast_si128(state, rk[14]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + at), state);
  }
  for (auto& key : rk) key = _mm_setzero_si128();
}

#else

bool AesInstructionsAvailable() { return false; }
void Aes256ExpandKey(std::span<const std::uint8_t, 32>,
                     std::span<std::uint8_t, kAes256ScheduleBytes>) {}
void Aes256EncryptBlocks(std::span<const std::uint8_t, kAes256ScheduleBytes>,
                         std::span<const std::uint8_t>, std::span<std::uint8_t>) {}

#endif

}  // namespace ovx::xaes
