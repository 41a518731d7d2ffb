#include "ovx/tunnel/ip_address.h"

#include <algorithm>
#include <cstdio>

namespace ovx::tunnel {
namespace {

std::string format_v4(const std::uint8_t* b) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

struct ZeroRun {
  int start = -1;
  int length = 0;
};

// The longest run of two or more zero groups (the first of equal runs), which RFC 5952 shortens
// to "::".
ZeroRun longest_zero_run(const std::array<std::uint16_t, 8>& groups) {
  ZeroRun best;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best.length && end - i >= 2) best = {i, end - i};
    i = end;
  }
  return best;
}

// RFC 5952: lowercase, no leading zeros, the longest zero run as "::". The dotted tail is kept
// for IPv4-mapped addresses only; glibc's inet_ntop would also use it for the deprecated
// IPv4-compatible form (::a.b.c.d).
std::string format_v6(const std::array<std::uint8_t, 16>& b) {
  std::array<std::uint16_t, 8> groups{};
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);

  const bool v4_mapped =
      std::all_of(groups.begin(), groups.begin() + 5, [](std::uint16_t g) { return g == 0; }) &&
      groups[5] == 0xffff;
  if (v4_mapped) return "::ffff:" + format_v4(b.data() + 12);

  const ZeroRun run = longest_zero_run(groups);
  std::string text;
  char group[5];
  for (int i = 0; i < 8; ++i) {
    if (i == run.start) {
      text += "::";
      i += run.length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(octets.begin(), octets.end(), bytes.begin());
  return IpAddress(bytes, true);
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) { return IpAddress(octets, false); }

std::string IpAddress::to_string() const {
  return is_v4_ ? format_v4(bytes_.data()) : format_v6(bytes_);
}

}  // namespace ovx::tunnel
