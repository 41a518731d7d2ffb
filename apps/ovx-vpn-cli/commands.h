// One runner per subcommand; each prints its report to standard output and returns the process
// exit status (0, 1 for a failed registration or refused psk-* input, 101 for a failed
// demonstration step).
#pragma once

#include "cli_grammar.h"

namespace ovx::cli {

int run_keygen(const KeygenCommand& command);
int run_exchange(const ExchangeCommand& command);
int run_info(const InfoCommand& command);
int run_register(const RegisterCommand& command);
int run_scramble(const ScrambleCommand& command);
int run_tunnel(const TunnelCommand& command);
int run_rotate(const RotateCommand& command);

// In ovx-vpn-cli: replaces the process with ovx-vpn-psk, given the same arguments, for the
// psk-* commands; returns only when that program cannot be started (status 1, with a message).
int run_psk_program(char** argv);

// In ovx-vpn-psk.
int run_psk_identity(const PskIdentityCommand& command);
int run_psk_fingerprint(const PskFingerprintCommand& command);
int run_psk_exchange(const PskExchangeCommand& command);

}  // namespace ovx::cli
