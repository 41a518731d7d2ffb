// The command line of ovx-vpn-cli: one subcommand with its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ovx/version.h"

namespace ovx::cli {

inline constexpr const char* kProgramName = "ovx-vpn-cli";
inline constexpr const char* kProgramVersion = OVX_VERSION;

struct KeygenCommand {
  std::string name;
};
struct ExchangeCommand {};
struct InfoCommand {};
struct RegisterCommand {
  std::string name;
  std::string config;
};
struct ScrambleCommand {
  std::size_t pool_size;
};
struct TunnelCommand {};
struct RotateCommand {
  std::uint64_t connection_id;
};
struct PskIdentityCommand {
  std::string out_dir;
};
struct PskFingerprintCommand {
  std::string identity_dir;
};
// Values as typed; the runner checks them, so that a bad value is status 1 and not a usage error.
struct PskExchangeCommand {
  std::string listen;   // exactly one of listen and connect is set
  std::string connect;
  std::string identity_dir;
  std::string peer_fingerprint;
  std::string psk_file;
  std::uint64_t interval_seconds = 120;
  std::string wg_interface;  // both or neither
  std::string wg_peer;
};

using Commands = std::variant<KeygenCommand, ExchangeCommand, InfoCommand, RegisterCommand,
                              ScrambleCommand, TunnelCommand, RotateCommand, PskIdentityCommand,
                              PskFingerprintCommand, PskExchangeCommand>;

struct Cli {
  Commands command;
};

// Either a command to run, or the status to exit with once the parser has printed help, the
// version or a usage error (0 for --help/--version and the help subcommand, 2 otherwise).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

ParseOutcome parse_command_line(int argc, char** argv);

}  // namespace ovx::cli
