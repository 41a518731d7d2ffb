#include "ovx/wg_psk/psk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ovx/encoding/base64.h"

namespace ovx::wg_psk {
namespace {

struct PathParts {
  std::string dir;   // "." for a bare file name
  std::string name;  // the last component
};

PathParts split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Error system_error(const std::string& message, int error = errno) {
  return Error(message, Error(std::strerror(error)));
}

constexpr std::size_t kLineBytes = base64::encoded_length(kPresharedKeyBytes) + 1;

// The file's text, wiped when it goes.
class KeyLine {
 public:
  explicit KeyLine(const PresharedKey& key) {
    base64::encode_into(key.span(), text_.data());
    text_[kLineBytes - 1] = '\n';
  }
  ~KeyLine() { OPENSSL_cleanse(text_.data(), text_.size()); }
  KeyLine(const KeyLine&) = delete;
  KeyLine& operator=(const KeyLine&) = delete;
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }

 private:
  std::array<char, kLineBytes> text_{};
};

}  // namespace

Result<void> check_psk_path(const std::string& path) {
  const PathParts parts = split(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    return Error("PSK file `" + path + "` does not name a file");
  }
  struct stat status {};
  if (::stat(parts.dir.c_str(), &status) != 0) {
    return system_error("Cannot use the directory `" + parts.dir + "` of the PSK file `" + path + "`");
  }
  if (!S_ISDIR(status.st_mode)) {
    return Error("The directory `" + parts.dir + "` of the PSK file `" + path + "` is not a directory");
  }
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return Error("PSK file `" + path + "` is a directory");
  }
  return {};
}

Result<void> write_psk_file(const std::string& path, const PresharedKey& key) {
  const PathParts parts = split(path);
  std::string temporary = parts.dir + "/." + parts.name + ".XXXXXX";
  // mkostemp creates the file with mode 0600 whatever the umask, so the key is never readable
  // by others, not even for a moment.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return system_error("Cannot create a temporary file beside `" + path + "`");
  auto abandon = [&](const std::string& message) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return system_error(message, error);
  };
  const KeyLine line(key);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("Cannot write `" + temporary + "`");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("Cannot flush `" + temporary + "`");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return system_error("Cannot write `" + temporary + "`", error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return system_error("Cannot replace the PSK file `" + path + "`", error);
  }
  // The rename itself reaches the disk only with the directory.
  const int dir_fd = ::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return system_error("Cannot flush the directory `" + parts.dir + "`");
  const bool flushed = ::fsync(dir_fd) == 0;
  const int error = errno;
  ::close(dir_fd);
  if (!flushed) return system_error("Cannot flush the directory `" + parts.dir + "`", error);
  return {};
}

}  // namespace ovx::wg_psk
