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

using Commands = std::variant<KeygenCommand, ExchangeCommand, InfoCommand, RegisterCommand,
                              ScrambleCommand, TunnelCommand, RotateCommand>;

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
