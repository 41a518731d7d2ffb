/*
 * Supplies the default tunnel settings, renders a device configuration as TOML and writes it to
 * disk. save() finishes the text before it opens the file, so a rendering failure leaves an
 * existing file untouched. System call failures become errors through errno, which has to be read
 * before another call can change it.
 */
#include "ovx/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "toml_writer.h"

namespace ovx {
namespace {

Error os_error() { return Error(std::strerror(errno)); }

Result<void> write_all(int fd, std::string_view text) {
  // write() may accept only part of the text, so the loop drops what was written and continues
  // with the rest. An interrupted call is repeated.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> write_file(const std::string& path, std::string_view text) {
  // The mode applies only when the file is created, and the umask reduces it; an existing file
  // keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error();
  auto written = write_all(fd, text);
  // The descriptor is closed in either case, but a close error is reported only if writing
  // succeeded, so the first failure wins.
  if (::close(fd) != 0 && written) return os_error();
  return written;
}

}  // namespace

TunnelConfig default_tunnel_config() {
  return TunnelConfig{
      .address = "10.0.0.2/32",
      .dns = {"1.1.1.1", "1.0.0.1"},
      .mtu = 1420,
      .endpoint = std::string(kDemoServerEndpoint),
      .allowed_ips = {"0.0.0.0/0", "::/0"},
  };
}

Result<std::string> DeviceConfig::to_toml() const {
  toml_writer::Document doc;
  doc.string("id", device.id.to_string());
  doc.string("name", device.name);
  doc.string("created_at", device.created_at);
  doc.bytes("server_public_key", server_public_key);
  doc.string("server_endpoint", server_endpoint);

  // In TOML, keys after a table header belong to that table, so the top-level keys must all be
  // written before this.
  doc.table("public_key");
  doc.bytes("kyber_public_key", device.public_key.kyber_public_key);
  doc.bytes("x25519_public_key", device.public_key.x25519_public_key);

  doc.table("tunnel");
  doc.string("address", tunnel.address);
  doc.strings("dns", tunnel.dns);
  doc.integer("mtu", tunnel.mtu);
  doc.string("endpoint", tunnel.endpoint);
  doc.strings("allowed_ips", tunnel.allowed_ips);
  return std::move(doc).finish();
}

Result<void> DeviceConfig::save(const std::string& path) const {
  auto text = to_toml();
  if (!text) return text.error();
  return write_file(path, *text);
}

}  // namespace ovx
