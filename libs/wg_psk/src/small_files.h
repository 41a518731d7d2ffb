// Whole small files in and out: the identity's PEM files. Reads are bounded, since a path may
// name something huge or endless; the key's bytes stay in wiped memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

#include "ovx/error.h"
#include "ovx/secret.h"

namespace ovx::wg_psk {

inline constexpr std::size_t kSmallFileLimit = 64 * 1024;

struct SmallFile {
  SecretBytes bytes;
  mode_t mode = 0;  // permission bits of the file that was read
};

// `what` names the file in messages ("identity key").
Result<SmallFile> read_small_file(const std::string& what, const std::string& path);

// Creates `path` (never replacing a file), writes `bytes`, sets `mode` exactly and flushes the
// file to disk. On failure nothing is left at `path`.
Result<void> write_new_file(const std::string& what, const std::string& path,
                            std::span<const std::uint8_t> bytes, mode_t mode);

}  // namespace ovx::wg_psk
