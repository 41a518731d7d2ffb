#include "cli_grammar.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <functional>
#include <iostream>
#include <string_view>

namespace ovx::cli {
namespace {

constexpr const char* kAbout = "OVX v2.0 Quantum-Safe VPN Core CLI";

// Numbers are read as plain decimal only: the parser's own conversion would also take
// hexadecimal and octal forms ("0x10", "010").
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

template <typename T>
CLI::Validator decimal(const char* what) {
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        if (parse_decimal<T>(text)) return {};
        return "'" + text + "' is not a valid " + what;
      },
      "");
}

// The raw texts the parser fills in; converted into a Commands value once parsing succeeded.
struct RawArguments {
  std::string keygen_name = "my-device";
  std::string register_name = "my-device";
  std::string register_config = "ovx-device.toml";
  std::string pool_size = "100";
  std::string connection_id = "1";
  std::string help_topic;
  PskIdentityCommand psk_identity;
  PskFingerprintCommand psk_fingerprint;
  PskExchangeCommand psk_exchange;
  std::string psk_interval = "120";
};

struct Subcommands {
  CLI::App* keygen;
  CLI::App* exchange;
  CLI::App* info;
  CLI::App* register_device;
  CLI::App* scramble;
  CLI::App* tunnel;
  CLI::App* rotate;
  CLI::App* psk_identity;
  CLI::App* psk_fingerprint;
  CLI::App* psk_exchange;
  CLI::App* help;
};

void add_name_argument(CLI::App& sub, std::string& name) {
  sub.add_option("NAME", name)->type_name("")->capture_default_str();
}

// Whether `name` is among the arguments.
using NamedInArguments = std::function<bool(std::string_view name)>;

void define_psk_identity_options(CLI::App& sub, PskIdentityCommand& c) {
  sub.add_option("--out", c.out_dir, "Directory for the identity")->type_name("DIR")->required();
}

void define_psk_fingerprint_options(CLI::App& sub, PskFingerprintCommand& c) {
  sub.add_option("--identity", c.identity_dir, "Directory of the identity")
      ->type_name("DIR")
      ->required();
}

void define_psk_exchange_options(CLI::App& sub, PskExchangeCommand& c, std::string& interval) {
  CLI::Option* listen =
      sub.add_option("--listen", c.listen, "Wait for the peer on this address")->type_name("ADDR:PORT");
  CLI::Option* connect =
      sub.add_option("--connect", c.connect, "Connect to the peer")->type_name("HOST:PORT");
  listen->excludes(connect);
  sub.add_option("--identity", c.identity_dir, "This host's identity (psk-identity --out)")
      ->type_name("DIR")
      ->required();
  sub.add_option("--peer-fingerprint", c.peer_fingerprint, "The only peer accepted")
      ->type_name("HEX")
      ->required();
  sub.add_option("--psk-file", c.psk_file, "Where each new key is written")
      ->type_name("PATH")
      ->required();
  sub.add_option("--interval", interval, "Seconds between exchanges (10-86400)")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(decimal<std::uint64_t>("interval (an unsigned decimal number of seconds)"));
  CLI::Option* wg_interface =
      sub.add_option("--wg-interface", c.wg_interface, "Apply each key to this WireGuard interface")
          ->type_name("IF");
  CLI::Option* wg_peer =
      sub.add_option("--wg-peer", c.wg_peer, "The WireGuard peer, by public key, whose key to set")
          ->type_name("PUBKEY");
  wg_interface->needs(wg_peer);
  wg_peer->needs(wg_interface);
  sub.callback([listen, connect] {
    if (listen->count() == 0 && connect->count() == 0) {
      throw CLI::RequiredError("--listen or --connect");
    }
  });
}

// The psk-* subcommands' options are defined only when the subcommand is named among the
// arguments: each CLI11 option costs about ten thousand instructions to build, which every
// other command would otherwise pay at every start (bench/cli/run.sh). A subcommand that is
// not named cannot be selected, and the program's own help lists subcommands without options.
void define_psk_grammar(CLI::App& app, RawArguments& raw, Subcommands& subs,
                        const NamedInArguments& named) {
  subs.psk_identity = app.add_subcommand(
      "psk-identity", "Create this host's identity for psk-exchange and print its fingerprint");
  if (named("psk-identity")) define_psk_identity_options(*subs.psk_identity, raw.psk_identity);

  subs.psk_fingerprint =
      app.add_subcommand("psk-fingerprint", "Print the fingerprint of a psk-identity identity");
  if (named("psk-fingerprint")) {
    define_psk_fingerprint_options(*subs.psk_fingerprint, raw.psk_fingerprint);
  }

  subs.psk_exchange = app.add_subcommand(
      "psk-exchange",
      "Agree on WireGuard preshared keys with a peer over post-quantum TLS 1.3, every interval");
  if (named("psk-exchange")) {
    define_psk_exchange_options(*subs.psk_exchange, raw.psk_exchange, raw.psk_interval);
  }
}

Subcommands define_grammar(CLI::App& app, RawArguments& raw, const NamedInArguments& named) {
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion);
  app.require_subcommand(1);

  Subcommands subs{};
  subs.keygen =
      app.add_subcommand("keygen", "Generate a new device identity with ML-KEM-768 + X25519 keys");
  add_name_argument(*subs.keygen, raw.keygen_name);

  subs.exchange = app.add_subcommand("exchange", "Demonstrate the hybrid key exchange");
  subs.info = app.add_subcommand("info", "Show build information");

  subs.register_device =
      app.add_subcommand("register", "Register a new device and save its configuration");
  add_name_argument(*subs.register_device, raw.register_name);
  subs.register_device->add_option("-c,--config", raw.register_config)
      ->type_name("CONFIG")
      ->capture_default_str();

  subs.scramble = app.add_subcommand("scramble", "Start IP scrambler with anonymous pool");
  subs.scramble->add_option("-p,--pool-size", raw.pool_size)
      ->type_name("POOL_SIZE")
      ->capture_default_str()
      ->check(decimal<std::size_t>("pool size (an unsigned decimal integer)"));

  subs.tunnel = app.add_subcommand("tunnel", "Show tunnel configuration options");

  subs.rotate = app.add_subcommand("rotate", "Demonstrate IP rotation");
  subs.rotate->add_option("-c,--connection-id", raw.connection_id)
      ->type_name("CONNECTION_ID")
      ->capture_default_str()
      ->check(decimal<std::uint64_t>("connection id (an unsigned 64-bit decimal integer)"));

  define_psk_grammar(app, raw, subs, named);

  subs.help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  subs.help->add_option("SUBCOMMAND", raw.help_topic)->type_name("");
  return subs;
}

Commands to_command(const Subcommands& subs, const RawArguments& raw) {
  if (subs.keygen->parsed()) return KeygenCommand{raw.keygen_name};
  if (subs.exchange->parsed()) return ExchangeCommand{};
  if (subs.info->parsed()) return InfoCommand{};
  if (subs.register_device->parsed()) {
    return RegisterCommand{raw.register_name, raw.register_config};
  }
  if (subs.scramble->parsed()) return ScrambleCommand{*parse_decimal<std::size_t>(raw.pool_size)};
  if (subs.tunnel->parsed()) return TunnelCommand{};
  if (subs.psk_identity->parsed()) return raw.psk_identity;
  if (subs.psk_fingerprint->parsed()) return raw.psk_fingerprint;
  if (subs.psk_exchange->parsed()) {
    PskExchangeCommand command = raw.psk_exchange;
    command.interval_seconds = *parse_decimal<std::uint64_t>(raw.psk_interval);
    return command;
  }
  return RotateCommand{*parse_decimal<std::uint64_t>(raw.connection_id)};
}

const CLI::App* find_subcommand(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

int report_unknown_subcommand(std::string_view name) {
  std::cerr << "Unknown subcommand: " << name << "\nRun with --help for more information.\n";
  return 2;
}

// The help subcommand: the program's help, or that of the named subcommand. The formatter is
// called directly because App::help() would describe the selected `help` subcommand itself.
int show_help_topic(CLI::App& app, const std::string& topic) {
  if (topic.empty()) {
    std::cout << app.get_formatter()->make_help(&app, kProgramName, CLI::AppFormatMode::Normal);
    return 0;
  }
  const CLI::App* sub = find_subcommand(app, topic);
  if (sub == nullptr) return report_unknown_subcommand(topic);
  std::cout << sub->help(kProgramName);
  return 0;
}

// The parser would report a mistyped subcommand as a missing one; name it instead.
bool names_unknown_subcommand(const CLI::App& app, std::string_view first_argument) {
  return !first_argument.empty() && first_argument.front() != '-' &&
         find_subcommand(app, first_argument) == nullptr;
}

}  // namespace

ParseOutcome parse_command_line(int argc, char** argv) {
  CLI::App app{kAbout, kProgramName};
  RawArguments raw;
  const Subcommands subs = define_grammar(app, raw, [argc, argv](std::string_view name) {
    for (int i = 1; i < argc; ++i) {
      if (name == argv[i]) return true;
    }
    return false;
  });

  if (argc <= 1) {
    std::cerr << app.help();
    return {std::nullopt, 2};
  }
  if (names_unknown_subcommand(app, argv[1])) {
    return {std::nullopt, report_unknown_subcommand(argv[1])};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help or --version
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return {std::nullopt, 2};
  }
  if (subs.help->parsed()) return {std::nullopt, show_help_topic(app, raw.help_topic)};
  return {Cli{to_command(subs, raw)}, 0};
}

}  // namespace ovx::cli
