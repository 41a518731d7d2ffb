#include "small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ovx::wg_psk {
namespace {

Error system_error(const std::string& message) { return Error(message, Error(std::strerror(errno))); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<SmallFile> read_small_file(const std::string& what, const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return system_error("Cannot read " + what + " `" + path + "`");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return system_error("Cannot read " + what + " `" + path + "`");
  if (!S_ISREG(status.st_mode)) return Error(what + " `" + path + "` is not a regular file");
  SmallFile file;
  file.mode = status.st_mode & 07777;
  file.bytes.resize(kSmallFileLimit + 1);
  std::size_t used = 0;
  while (used < file.bytes.size()) {
    const ssize_t n = ::read(fd.get(), file.bytes.data() + used, file.bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("Cannot read " + what + " `" + path + "`");
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kSmallFileLimit) {
    return Error(what + " `" + path + "` is larger than " + std::to_string(kSmallFileLimit / 1024) +
                 " KiB");
  }
  file.bytes.resize(used);
  return file;
}

Result<void> write_new_file(const std::string& what, const std::string& path,
                            std::span<const std::uint8_t> bytes, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.get() < 0) return system_error("Cannot create " + what + " `" + path + "`");
  auto failed = [&](const std::string& message) {
    Error error = system_error(message);
    ::close(fd.release());
    ::unlink(path.c_str());
    return error;
  };
  // The umask may have taken bits away; the file gets exactly the mode asked for.
  if (::fchmod(fd.get(), mode) != 0) return failed("Cannot set the mode of " + what + " `" + path + "`");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("Cannot write " + what + " `" + path + "`");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failed("Cannot flush " + what + " `" + path + "`");
  if (::close(fd.release()) != 0) {
    Error error = system_error("Cannot write " + what + " `" + path + "`");
    ::unlink(path.c_str());
    return error;
  }
  return {};
}

}  // namespace ovx::wg_psk
