// The preshared-key file that `wg set ... preshared-key PATH` reads: the 32-byte key in Base64
// and a newline, the format `wg genpsk` prints.
#pragma once

#include <string>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::wg_psk {

inline constexpr std::size_t kPresharedKeyBytes = 32;
using PresharedKey = SecretArray<kPresharedKeyBytes>;

// Checks, before any key exists, that a key file could be put at `path`: its directory exists
// and is a directory, and `path` is not one.
Result<void> check_psk_path(const std::string& path);

// Replaces the file at `path` with `key`, mode 0600 whatever the umask: a temporary file in the
// same directory is written, flushed to disk and renamed over the old one, and the directory is
// flushed, so a reader sees the old key or the new one and never a part of either. On failure
// the old file is untouched and no temporary file is left behind.
Result<void> write_psk_file(const std::string& path, const PresharedKey& key);

}  // namespace ovx::wg_psk
