// Random bytes for secret keys and encapsulations. A key or ephemeral secret drawn from a
// failing random source would be predictable and give the secret away; there is no safe way
// to carry on, so the process stops.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "ovx/random_pool.h"

namespace ovx::crypto_internal {

inline void fill_secret_random(std::span<std::uint8_t> out) {
  if (!fill_pooled_random(out)) {
    std::fputs("Fatal: the operating-system random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace ovx::crypto_internal
