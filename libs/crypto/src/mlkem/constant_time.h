// Helpers for code that must not branch on, or index by, secret values.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <cstdint>

#ifdef OVX_MLKEM_CT_CHECK
#include <valgrind/memcheck.h>
#endif

namespace ovx::mlkem {

// Hides a value from the optimiser so masking arithmetic is not turned back into a branch.
inline std::uint32_t value_barrier(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// 0xFF when diff_or (an OR of byte differences, < 2^31) is zero, else 0x00; without a branch.
inline std::uint8_t equal_mask(std::uint32_t diff_or) {
  const std::uint32_t is_zero = (value_barrier(diff_or) - 1u) >> 31;
  return static_cast<std::uint8_t>(0u - is_zero);
}

// Marks data derived from secrets that the algorithm publishes anyway (rho, which goes
// into the encapsulation key), so the constant-time check under valgrind does not flag the
// rejection sampling that runs on it. No effect outside that check.
inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t len) {
#ifdef OVX_MLKEM_CT_CHECK
  VALGRIND_MAKE_MEM_DEFINED(p, len);
#endif
}

// Wipes a local holding secret intermediate values when the scope ends. explicit_bzero is
// glibc's memset (vectorised, several times faster than OPENSSL_cleanse on the kilobyte-sized
// polynomial vectors wiped here) behind a barrier that keeps it from being optimised away.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& object) : object_(object) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { explicit_bzero(&object_, sizeof(T)); }

 private:
  T& object_;
};

}  // namespace ovx::mlkem
