// ovx-vpn-psk: the psk-* commands of ovx-vpn-cli, which starts this program for them with its
// own arguments (psk_handoff.cpp). The command line is parsed again with the same grammar, so
// the two programs cannot disagree on it.
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "cli_grammar.h"
#include "commands.h"
#include "output.h"
#include "ovx/log.h"

namespace {

struct PskRunner {
  int operator()(const ovx::cli::PskIdentityCommand& c) const {
    return ovx::cli::run_psk_identity(c);
  }
  int operator()(const ovx::cli::PskFingerprintCommand& c) const {
    return ovx::cli::run_psk_fingerprint(c);
  }
  int operator()(const ovx::cli::PskExchangeCommand& c) const {
    return ovx::cli::run_psk_exchange(c);
  }
  template <typename Other>
  int operator()(const Other&) const {
    std::fprintf(stderr, "This program runs only the psk-* commands; run ovx-vpn-cli instead.\n");
    return 2;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!ovx::log::install(std::getenv("OVX_LOG"), "info")) {
    return ovx::cli::fail_demo("Unable to install global subscriber");
  }
  const ovx::cli::ParseOutcome parsed = ovx::cli::parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  return std::visit(PskRunner{}, parsed.cli->command);
}
