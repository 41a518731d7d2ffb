// Reading a whole configuration file into memory.
#pragma once

#include <cstddef>
#include <string>

#include "ovx/error.h"

namespace ovx::api {

// A configuration file larger than this is refused unread: the server's own files are a few
// kilobytes, and a path pointing at a huge or endless file (a log, /dev/zero) must not grow the
// process.
inline constexpr std::size_t kMaxFileText = 1024 * 1024;

// The complete contents of the file at `path`. Fails with the operating system's description
// when the file cannot be opened or read (a directory, no permission, an I/O error), and when
// it holds more than kMaxFileText bytes.
ovx::Result<std::string> read_file_text(const std::string& path);

}  // namespace ovx::api
