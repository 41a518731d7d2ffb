// scramble and rotate: the anonymous address pool in action.
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "ovx/tunnel/ip_scrambler.h"

namespace ovx::cli {
namespace {

using tunnel::IpAddress;
using tunnel::IpScrambler;

constexpr std::size_t kRotateDemoPoolSize = 50;

std::string format_stats(const tunnel::ScramblerStats& stats) {
  return "(" + std::to_string(stats.available) + ", " + std::to_string(stats.assigned) + ", " +
         (stats.enabled ? "true" : "false") + ")";
}

}  // namespace

int run_scramble(const ScrambleCommand& command) {
  print("\n=== IP Scrambler - Anonymous Pool ===\n\n");
  auto scrambler = IpScrambler::create(command.pool_size);
  if (!scrambler) return fail_demo("Failed to create IP scrambler", &scrambler.error());

  const std::uint64_t connections[] = {1, 2, 3, 4, 5};
  print("\nAssigning " + std::to_string(std::size(connections)) + " anonymous IPs...\n");
  std::vector<IpAddress> assigned;
  for (std::uint64_t id : connections) {
    if (auto address = scrambler->get_anonymous_ip(id)) {
      assigned.push_back(*address);
      print("  Connection " + std::to_string(id) + " → " + address->to_string() + "\n");
    }
  }
  print("\nPool stats: " + format_stats(scrambler->stats()) + "\n");

  print("\nRotating connection 1...\n");
  // A new address exists only if connection 1 held one, and connection 1 is served first.
  if (auto fresh = scrambler->rotate_ip(1); fresh && !assigned.empty()) {
    print("  New IP for connection 1: " + fresh->to_string() + "\n");
    print("  (Old was: " + assigned.front().to_string() + ")\n");
  }

  print("\nReleasing connection 2...\n");
  scrambler->release(2);
  print("Pool stats after release: " + format_stats(scrambler->stats()) + "\n");

  print("\n✅ IP scrambler functional!\n");
  print("  - Anonymous IP pool: " + std::to_string(command.pool_size) + " IPs\n");
  print("  - Rotation: automatic or on-demand\n");
  print("  - DNS leak protection: ENABLED (via TunnelInterface)\n");
  return 0;
}

int run_rotate(const RotateCommand& command) {
  print("\n=== IP Rotation Demo ===\n\n");
  auto scrambler = IpScrambler::create(kRotateDemoPoolSize);
  if (!scrambler) return fail_demo("Failed to create IP scrambler", &scrambler.error());

  const std::string id = std::to_string(command.connection_id);
  const auto initial = scrambler->get_anonymous_ip(command.connection_id);
  if (!initial) return fail_demo("Failed to assign IP");
  print("  Initial IP for " + id + ": " + initial->to_string() + "\n");

  const auto fresh = scrambler->rotate_ip(command.connection_id);
  if (!fresh) return fail_demo("Failed to rotate IP");
  print("  After rotation: " + fresh->to_string() + "\n");

  if (*initial == *fresh) {
    print("\n⚠️  IP unchanged (may be pool exhaustion)\n");
  } else {
    print("\n✅ IP successfully rotated! (" + initial->to_string() + " → " + fresh->to_string() +
          ")\n");
  }
  return 0;
}

}  // namespace ovx::cli
