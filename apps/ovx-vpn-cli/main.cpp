// ovx-vpn-cli: the client side of the quantum-safe VPN, as a set of demonstration commands.
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "cli_grammar.h"
#include "commands.h"
#include "output.h"
#include "ovx/log.h"

namespace {

struct CommandRunner {
  char** argv;  // handed on unchanged with the psk-* commands
  int operator()(const ovx::cli::KeygenCommand& c) const { return ovx::cli::run_keygen(c); }
  int operator()(const ovx::cli::ExchangeCommand& c) const { return ovx::cli::run_exchange(c); }
  int operator()(const ovx::cli::InfoCommand& c) const { return ovx::cli::run_info(c); }
  int operator()(const ovx::cli::RegisterCommand& c) const { return ovx::cli::run_register(c); }
  int operator()(const ovx::cli::ScrambleCommand& c) const { return ovx::cli::run_scramble(c); }
  int operator()(const ovx::cli::TunnelCommand& c) const { return ovx::cli::run_tunnel(c); }
  int operator()(const ovx::cli::RotateCommand& c) const { return ovx::cli::run_rotate(c); }
  int operator()(const ovx::cli::PskIdentityCommand&) const {
    return ovx::cli::run_psk_program(argv);
  }
  int operator()(const ovx::cli::PskFingerprintCommand&) const {
    return ovx::cli::run_psk_program(argv);
  }
  int operator()(const ovx::cli::PskExchangeCommand&) const {
    return ovx::cli::run_psk_program(argv);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!ovx::log::install(std::getenv("OVX_LOG"), "info")) {
    return ovx::cli::fail_demo("Unable to install global subscriber");
  }
  const ovx::cli::ParseOutcome parsed = ovx::cli::parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  return std::visit(CommandRunner{argv}, parsed.cli->command);
}
