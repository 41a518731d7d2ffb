// Bytes straight from the operating system's random source (getrandom).
//
// The VPN core draws its secrets here rather than through OpenSSL's generator: short-lived
// programs such as the CLI would otherwise pay the generator's one-time set-up (several
// milliseconds) on every start, for the same kernel entropy.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ovx {

// Fills `out` completely; false only when the kernel refuses (never a partial fill).
inline bool fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace ovx
