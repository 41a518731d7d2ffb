// ovx-api: the process entry and its startup sequence. Every startup failure comes back here
// as a value and is reported in one place: a message on standard error and exit status 1.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>

#include "config/api_config.h"
#include "config/env_file.h"
#include "db/open_key_store.h"
#include "db/open_keyring_store.h"
#include "keyring/keyring.h"
#include "keyring/keyring_setup.h"
#include "keyring/operation_log.h"
#include "config/startup_warnings.h"
#include "app_state.h"
#include "http/access_log.h"
#include "http/memory_budget.h"
#include "http/memory_return.h"
#include "http/request_metrics.h"
#include "http/server.h"
#include "http/server_monitor.h"
#include "http/worker_pool.h"
#include "metrics/exposition.h"
#include "metrics/metrics_listener.h"
#include "ovx/log.h"
#include "ovx/tessary/system.h"
#include "routes.h"
#include "tls/tls_context.h"

namespace {

using namespace ovx::api;

constexpr std::string_view kTarget = "ovx_api";

// How a run ended: a startup failure (the exact text for standard error) or the exit status
// of a server that has stopped.
struct RunOutcome {
  std::optional<std::string> failure;
  int status = 1;
};

// A failing startup step.
RunOutcome failed(std::string message) { return {std::move(message), 1}; }

void warn_about_settings(const ApiConfig& config) {
  for (const StartupWarning& warning : startup_warnings(config)) {
    if (warning.value.empty()) {
      ovx::log::warn(kTarget, warning.message);
    } else {
      ovx::log::warn(kTarget, warning.message, {{"value", warning.value}});
    }
  }
}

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
// router, address, bind, metrics, serve; then, after a graceful stop, the store's last commits.
RunOutcome start(http::Runtime& runtime) {
  load_env_file();

  auto config = ApiConfig::load("config.toml");
  if (!config) return failed("Error: " + config.error().describe());

  ovx::log::install(std::getenv("OVX_LOG"), "ovx_api=info");
  ovx::log::info(kTarget, "\U0001F511 OVX Quantum Security API v0.1.0");
  ovx::log::info(kTarget, fmt::format("\U0001F4E1 Starting on {}:{}", config->server.host, config->server.port));
  warn_about_settings(*config);

  auto db = open_key_store(config->database);
  if (!db) return failed("Error: " + db.error().describe());
  auto keyring = keyring::start_keyring(*config, open_keyring_store(config->database, db.value()));
  if (!keyring) return failed("Error: " + keyring.error().describe());

  std::shared_ptr<tls::TlsContext> tls;
  if (config->tls) {
    auto created = tls::TlsContext::create(*config->tls);
    if (!created) return failed("Error: " + created.error().describe());
    tls = std::move(created).value();
    ovx::log::info(kTarget, fmt::format("\U0001F512 TLS on: groups {}, minimum TLS {}",
                                        fmt::join(config->tls->groups, ", "), config->tls->min_version));
  }

  auto state = std::make_unique<AppState>(AppState{*config, std::move(db).value(), build_security_slot()});
  state->keyring = std::move(keyring).value();
  const http::Router router = build_router();

  auto endpoint = http::parse_socket_address(fmt::format("{}:{}", config->server.host, config->server.port));
  if (!endpoint) return failed("Invalid bind address: " + endpoint.error().describe());
  const std::string address = http::format_socket_address(*endpoint);
  const std::string_view scheme = tls ? "https" : "http";
  ovx::log::info(kTarget, fmt::format("\U0001F680 OVX API ready at {}://{}", scheme, address));
  ovx::log::info(kTarget, fmt::format("\U0001F4D6 Docs at {}://{}/docs", scheme, address));

  // Heavy requests run on the pool; during and after a burst of large ones, the returner
  // hands the freed memory back to the system.
  auto workers = std::make_unique<http::WorkerPool>(config->server.worker_threads.value_or(0));
  http::MemoryReturner returner;
  http::MemoryBudget memory(std::size_t{config->server.memory_budget_mb} * 1024 * 1024,
                            [&returner] { returner.request(); });
  state->memory = &memory;
  state->workers = workers.get();

  http::ServerMonitor monitor(runtime.loops());
  monitor.set_access_log(ovx::log::enabled(ovx::log::Level::Info, http::kAccessTarget),
                         ovx::log::enabled(ovx::log::Level::Debug, http::kAccessTarget));
  state->monitor = &monitor;

  auto bound = http::Server::bind(runtime, *endpoint);
  if (!bound) return failed("Error: " + bound.error().describe());
  std::unique_ptr<http::Server> server = std::move(bound).value();
  std::optional<boost::asio::signal_set> hangup;
  if (tls) {
    server->use_tls(tls);
    hangup.emplace(*runtime.loops().front(), SIGHUP);
    reload_on_hangup(*hangup, *tls);
  }

  std::unique_ptr<http::RequestMetrics> metrics;
  std::unique_ptr<MetricsListener> metrics_listener;
  if (!config->metrics.address.empty()) {
    auto metrics_endpoint = http::parse_socket_address(config->metrics.address);
    if (!metrics_endpoint) return failed("Invalid metrics address: " + metrics_endpoint.error().describe());
    metrics = std::make_unique<http::RequestMetrics>(router);
    monitor.set_metrics(metrics.get());
    auto listener = MetricsListener::bind(
        *runtime.loops().front(), *metrics_endpoint,
        [&metrics = *metrics, &monitor, &db = state->db, &memory, &workers, keyring = state->keyring] {
          return render_metrics(MetricsSources{metrics, monitor, db->stats(), &memory, workers.get(),
                                               keyring ? &keyring->metrics() : nullptr});
        });
    if (!listener) return failed("Error: metrics listener: " + listener.error().describe());
    metrics_listener = std::move(listener).value();
    metrics_listener->start();
    ovx::log::info(kTarget, fmt::format("\U0001F4CA Metrics at http://{}/metrics",
                                        http::format_socket_address(metrics_listener->local_endpoint())));
  }

  const http::StopReport report = server->serve(router, *state);
  keyring::flush_operation_log();
  // Work still running sees the stop and ends early; queued work is dropped.
  workers.reset();
  // The store commits what is still waiting and closes before the loops (and any request
  // still suspended on them after a forced stop) go away; the sockets go before their loops.
  state.reset();
  hangup.reset();
  metrics_listener.reset();
  server.reset();
  runtime.loops().clear();
  ovx::log::info(kTarget, report.forced ? "graceful stop ran out of time" : "graceful stop finished",
                 {{"answered", std::to_string(report.answered)},
                  {"idle_closed", std::to_string(report.idle_closed)},
                  {"forced_closed", std::to_string(report.forced_closed)},
                  {"elapsed_ms", std::to_string(report.elapsed.count())}});
  return {std::nullopt, report.forced ? 1 : 0};
}

}  // namespace

int main() {
  http::configure_heap();
  std::unique_ptr<http::Runtime> runtime;
  try {
    runtime = std::make_unique<http::Runtime>(std::thread::hardware_concurrency());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  RunOutcome outcome = start(*runtime);
  if (outcome.failure) std::fprintf(stderr, "%s\n", outcome.failure->c_str());
  return outcome.status;
}
