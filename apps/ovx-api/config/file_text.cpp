#include "config/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovx::api {
namespace {

ovx::Error read_error(const std::string& path, int error_number) {
  return ovx::Error("failed to read `" + path + "`: " + std::strerror(error_number));
}

}  // namespace

ovx::Result<std::string> read_file_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_error(path, errno);
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (text.size() + static_cast<std::size_t>(n) > kMaxFileText) {
        close(fd);
        return ovx::Error("failed to read `" + path + "`: larger than " + std::to_string(kMaxFileText) +
                          " bytes");
      }
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error_number = errno;
      close(fd);
      return read_error(path, error_number);
    }
  }
  close(fd);
  return text;
}

}  // namespace ovx::api
