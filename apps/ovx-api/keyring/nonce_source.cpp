#include "keyring/nonce_source.h"

#include <array>
#include <cstring>

#include "ovx/os_random.h"

namespace ovx::api::keyring {
namespace {

constexpr std::size_t kPoolBytes = 4096;

struct Pool {
  std::array<std::uint8_t, kPoolBytes> bytes;
  std::size_t used = kPoolBytes;  // empty until first use
};

}  // namespace

bool fill_nonce(std::span<std::uint8_t> out) {
  if (out.size() > kPoolBytes) return false;
  thread_local Pool pool;
  if (kPoolBytes - pool.used < out.size()) {
    if (!ovx::fill_os_random(pool.bytes)) return false;
    pool.used = 0;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  // Bytes handed out are never handed out again.
  std::memset(pool.bytes.data() + pool.used, 0, out.size());
  pool.used += out.size();
  return true;
}

}  // namespace ovx::api::keyring
