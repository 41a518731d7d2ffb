// Reading a whole configuration file into memory.
#pragma once

#include <string>

#include "ovx/error.h"

namespace ovx::api {

// The complete contents of the file at `path`. Fails with the operating system's description
// when the file cannot be opened or read (a directory, no permission, an I/O error).
ovx::Result<std::string> read_file_text(const std::string& path);

}  // namespace ovx::api
