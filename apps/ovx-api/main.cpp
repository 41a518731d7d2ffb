// ovx-api: the process entry and its startup sequence. Every startup failure comes back here
// as a value and is reported in one place: a message on standard error and exit status 1.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>

#include "config/api_config.h"
#include "config/env_file.h"
#include "db/open_key_store.h"
#include "app_state.h"
#include "http/server.h"
#include "ovx/log.h"
#include "ovx/tessary/system.h"
#include "routes.h"
#include "tls/tls_context.h"

namespace {

using namespace ovx::api;

constexpr std::string_view kTarget = "ovx_api";

// A startup failure: the exact text for standard error.
struct StartupFailure {
  std::string message;
};

std::shared_ptr<SecuritySlot> build_security_slot() {
  auto slot = std::make_shared<SecuritySlot>();
  auto system = ovx::tessary::OrvaneSecurityTessary::create(
      ovx::tessary::OVXConfig::defaults(),
      [](std::string_view line) { ovx::log::write_plain_line(line); });
  if (system.has_value()) {
    ovx::log::info(kTarget, "\U0001F6E1\uFE0F  OVX core initialized \u2014 9-level Tessary active");
    slot->system.emplace(std::move(system).value());
  } else {
    ovx::log::warn(kTarget, fmt::format("\u26A0\uFE0F  OVX core init failed: {} \u2014 running in degraded mode",
                                        system.error().display()));
  }
  return slot;
}

// SIGHUP re-reads the certificate and key; a broken pair leaves the old one serving.
void reload_on_hangup(boost::asio::signal_set& signals, tls::TlsContext& tls) {
  signals.async_wait([&signals, &tls](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (auto reloaded = tls.reload(); reloaded) {
      ovx::log::info(kTarget, "TLS certificate reloaded", {{"cert_file", tls.config().cert_file}});
    } else {
      ovx::log::error(kTarget, "TLS certificate reload failed; the previous one stays in use",
                      {{"error", reloaded.error().describe()}});
    }
    reload_on_hangup(signals, tls);
  });
}

// The startup sequence: environment, configuration, logger, store, security model, state,
// router, address, bind, serve. Returns only when startup fails.
StartupFailure start(http::Runtime& runtime) {
  load_env_file();

  auto config = ApiConfig::load("config.toml");
  if (!config) return {"Error: " + config.error().describe()};

  ovx::log::install(std::getenv("OVX_LOG"), "ovx_api=info");
  ovx::log::info(kTarget, "\U0001F511 OVX Quantum Security API v0.1.0");
  ovx::log::info(kTarget, fmt::format("\U0001F4E1 Starting on {}:{}", config->server.host, config->server.port));

  auto db = open_key_store(config->database);
  if (!db) return {"Error: " + db.error().describe()};

  std::shared_ptr<tls::TlsContext> tls;
  if (config->tls) {
    auto created = tls::TlsContext::create(*config->tls);
    if (!created) return {"Error: " + created.error().describe()};
    tls = std::move(created).value();
    ovx::log::info(kTarget, fmt::format("\U0001F512 TLS on: groups {}, minimum TLS {}",
                                        fmt::join(config->tls->groups, ", "), config->tls->min_version));
  }

    auto state = std::make_unique<AppState>(AppState{*config, std::move(db).value(), build_security_slot()});
  const http::Router router = build_router();

  auto endpoint = http::parse_socket_address(fmt::format("{}:{}", config->server.host, config->server.port));
  if (!endpoint) return {"Invalid bind address: " + endpoint.error().describe()};
  const std::string address = http::format_socket_address(*endpoint);
  const std::string_view scheme = tls ? "https" : "http";
  ovx::log::info(kTarget, fmt::format("\U0001F680 OVX API ready at {}://{}", scheme, address));
  ovx::log::info(kTarget, fmt::format("\U0001F4D6 Docs at {}://{}/docs", scheme, address));

  auto server = http::Server::bind(runtime, *endpoint);
  if (!server) return {"Error: " + server.error().describe()};
  std::optional<boost::asio::signal_set> hangup;
  if (tls) {
    server.value()->use_tls(tls);
    hangup.emplace(*runtime.loops().front(), SIGHUP);
    reload_on_hangup(*hangup, *tls);
  }
  server.value()->serve(router, *state);
}

}  // namespace

int main() {
  std::unique_ptr<http::Runtime> runtime;
  try {
    runtime = std::make_unique<http::Runtime>(std::thread::hardware_concurrency());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  StartupFailure failure = start(*runtime);
  std::fprintf(stderr, "%s\n", failure.message.c_str());
  return 1;
}
