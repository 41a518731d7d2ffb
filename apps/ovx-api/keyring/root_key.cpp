#include "keyring/root_key.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "ovx/encoding/hex.h"
#include "ovx/os_random.h"

namespace ovx::api::keyring {
namespace {

constexpr std::string_view kCheckLabel = "ovx keyring root key check v1";
constexpr std::string_view kWrapLabel = "ovx-keyring-wrap:v1";
// Room for 64 digits and a line break, and a little more to tell "too long" apart.
constexpr std::size_t kMostFileBytes = 80;

std::string system_error(int error) { return std::strerror(error); }

// Closes the descriptor when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

ovx::Result<SecretArray<kRootKeyBytes>> parse_key_text(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  SecretArray<kRootKeyBytes> bytes;
  if (text.size() != 2 * kRootKeyBytes || !ovx::hex::decode_exact(text, bytes.span())) {
    return ovx::Error("it must hold exactly 64 hexadecimal digits");
  }
  return bytes;
}

void append_big_endian(Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

Bytes wrap_data(const WrapLabel& label) {
  Bytes ad(kWrapLabel.begin(), kWrapLabel.end());
  append_big_endian(ad, static_cast<std::uint64_t>(label.owner), 8);
  ad.push_back(static_cast<std::uint8_t>(label.name.size()));
  ad.insert(ad.end(), label.name.begin(), label.name.end());
  ad.push_back(static_cast<std::uint8_t>(label.type.size()));
  ad.insert(ad.end(), label.type.begin(), label.type.end());
  append_big_endian(ad, label.version, 4);
  return ad;
}

ovx::Result<void> sync_directory_of(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = std::filesystem::path(".");
  FileDescriptor d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0 || ::fsync(d.fd) != 0) return ovx::Error(system_error(errno));
  return {};
}

}  // namespace

std::string root_key_file_text(std::span<const std::uint8_t> bytes) {
  return ovx::hex::encode(bytes) + "\n";
}

ovx::Result<RootKey> RootKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kRootKeyBytes) return ovx::Error("a root key is 32 bytes");
  auto key = make_sealing_key(bytes);
  if (!key) return key.error();
  unsigned char mac[32];
  unsigned int mac_size = sizeof mac;
  if (HMAC(EVP_sha256(), bytes.data(), static_cast<int>(bytes.size()),
           reinterpret_cast<const unsigned char*>(kCheckLabel.data()), kCheckLabel.size(), mac,
           &mac_size) == nullptr) {
    return ovx::Error("computing the root key's check value failed");
  }
  return RootKey(std::move(key).value(), ovx::hex::encode(std::span<const std::uint8_t>(mac, mac_size)));
}

ovx::Result<RootKey> RootKey::load(const std::string& path) {
  const auto refused = [&path](const std::string& why) {
    return ovx::Error(fmt::format("root key file {}: {}", path, why));
  };
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return refused(system_error(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return refused(system_error(errno));
  if (!S_ISREG(info.st_mode)) return refused("not a regular file");
  if ((info.st_mode & 077) != 0) {
    return refused(fmt::format("group or others may access it (mode {:04o}); make it private with "
                               "chmod 600 {}",
                               info.st_mode & 07777, path));
  }
  SecretBytes text(kMostFileBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(system_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMostFileBytes) return refused("it must hold exactly 64 hexadecimal digits");
  auto bytes = parse_key_text(std::string_view(reinterpret_cast<const char*>(text.data()), got));
  if (!bytes) return refused(bytes.error().message());
  return from_bytes(bytes->span());
}

ovx::Result<RootKey> RootKey::create(const std::string& path) {
  const auto failed = [&path](const std::string& why) {
    return ovx::Error(fmt::format("creating the root key file {} failed: {}", path, why));
  };
  SecretArray<kRootKeyBytes> bytes;
  if (!ovx::fill_os_random(bytes.span())) return failed("the random source failed");
  std::string text = root_key_file_text(bytes.span());
  const auto wipe_text = [&text] { OPENSSL_cleanse(text.data(), text.size()); };

  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0) {
    wipe_text();
    return failed(system_error(errno));
  }
  std::size_t written = 0;
  int error = 0;
  // A umask cannot widen 0600, but the mode is set explicitly in case the file system does.
  if (::fchmod(file.fd, 0600) != 0) error = errno;
  while (error == 0 && written < text.size()) {
    const ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(file.fd) != 0) error = errno;
  wipe_text();
  if (error != 0) {
    ::unlink(path.c_str());
    return failed(system_error(error));
  }
  if (auto synced = sync_directory_of(path); !synced) {
    ::unlink(path.c_str());
    return failed(synced.error().message());
  }
  return from_bytes(bytes.span());
}

ovx::Result<Bytes> RootKey::wrap(const WrapLabel& label, std::span<const std::uint8_t> material) const {
  return seal_with_random_nonce(*key_, material, wrap_data(label));
}

ovx::Result<SecretBytes> RootKey::unwrap(const WrapLabel& label,
                                         std::span<const std::uint8_t> wrapped) const {
  SecretBytes material;
  if (!open_sealed(*key_, wrapped, wrap_data(label), material)) {
    return ovx::Error("stored key material does not unwrap under the root key");
  }
  return material;
}

}  // namespace ovx::api::keyring
