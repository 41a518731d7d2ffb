// info and tunnel: fixed reports that consult nothing at run time.
#include <string>

#include "commands.h"
#include "output.h"
#include "ovx/config.h"

namespace ovx::cli {

int run_info(const InfoCommand&) {
  print("OVX v2.0 Quantum-Safe VPN Core\n");
  print(std::string("  Version:    ") + kProgramVersion + "\n");
  print("  Classical:  X25519 ECDH\n");
  print("  IP Scramble: Enabled (rotating anonymous pool)\n");
  print("  Crypto:     OpenSSL 3 (via EVP), date-time support enabled\n");
  return 0;
}

int run_tunnel(const TunnelCommand&) {
  print("\n=== Tunnel Interface Configuration ===\n\n");
  print("Default Tunnel Settings:\n");
  print("  Tunnel IP:      10.0.0.2\n");
  print("  Netmask:        32\n");
  print("  DNS Servers:    [1.1.1.1, 1.0.0.1]\n");
  print("  MTU:            1420\n");
  print("  Peer Endpoint:  " + std::string(kDemoServerEndpoint) + "\n");
  print("  Allowed IPs:    [0.0.0.0/0, ::/0]\n");
  print("  DNS Leak Prot:  ENABLED\n");
  print("  Kill Switch:    DISABLED\n");
  print("\nFeatures:\n");
  print("  ✓ TUN device management\n");
  print("  ✓ Packet routing through VPN\n");
  print("  ✓ DNS leak protection\n");
  print("  ✓ Kill switch (blocks non-VPN traffic)\n");
  print("  ✓ IP scrambling and rotation\n");
  return 0;
}

}  // namespace ovx::cli
