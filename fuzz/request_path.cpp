// The whole request path: raw bytes from a client → session (framing, deadlines, body reads)
// → router → guards → handlers → the written answers, with the key store on a fresh SQLite
// file for every input. The input is what the client sends on one connection; the client
// then closes its sending side and reads until the server closes.
//
// Seeds that reach the guarded routes carry placeholders: "@KEY@" becomes an API key issued
// for the input (enterprise tier, so no quota stops the fuzzer), "@MASTER@" the configured
// master key.
//
// Besides the sanitizers, the answers are checked: the stream the server writes is a series
// of HTTP/1.1 answers, and no request ends in 500 (the store is healthy, so a 500 means a
// handler failed).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.h"
#include "db/sqlite/sqlite_key_store.h"
#include "fuzz_check.h"
#include "transport/session.h"
#include "ovx/log.h"
#include "ovx/tessary/system.h"
#include "routes.h"
#include "scratch_dir.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::string_view kMasterKey = "fuzz-master-key-0123456789abcdef";

// What stays from one input to the next: nothing a request can change.
struct World {
  ovx::fuzz::ScratchDir dir;
  std::shared_ptr<ovx::api::SecuritySlot> security = std::make_shared<ovx::api::SecuritySlot>();
  ovx::api::http::Router router = ovx::api::build_router();
  // A deadline that passes means the server waits for a client that has already said all.
  ovx::api::transport::Deadlines deadlines{5s, 5s, 5s, 5s};

  World() {
    auto system = ovx::tessary::OrvaneSecurityTessary::create(ovx::tessary::OVXConfig::defaults(),
                                                              [](std::string_view) {});
    FUZZ_CHECK(system.has_value());
    security->system.emplace(std::move(system).value());
  }
};

World& world() {
  static World w;
  return w;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  io.restart();
  io.run();
  FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

// The server's output, as a client reads it: answers one after another. A HEAD answer has
// no body although it states a length, so reading stops at the first that does not parse.
void check_answers(std::string_view out) {
  if (out.empty()) return;
  FUZZ_CHECK(out.starts_with("HTTP/1.1 "));
  while (!out.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(asio::buffer(out.data(), out.size()), ec);
    if (ec || !parser.is_done()) return;
    FUZZ_CHECK(parser.get().result_int() != 500);
    out.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovx::log::install("off", "off");
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string input(reinterpret_cast<const char*>(data), size);
  asio::io_context io(1);

  const std::string db_path = (w.dir.path() / "keys.db").string();
  auto store = ovx::api::SqliteKeyStore::open(db_path);
  FUZZ_CHECK(store.has_value());
  ovx::api::ApiConfig config;
  config.auth.master_key.assign(kMasterKey.begin(), kMasterKey.end());
  ovx::api::AppState state{std::move(config), std::move(store).value(), w.security};
  const ovx::api::ApiHandler handler(w.router, state);
  const ovx::api::transport::ConnectionServices services{handler, w.deadlines};
  if (input.find("@KEY@") != std::string::npos) {
    auto key = run(io, state.db->create_api_key("fuzz", ovx::api::ApiTier::Enterprise, "live"));
    FUZZ_CHECK(key.has_value());
    replace_all(input, "@KEY@", *key);
  }
  replace_all(input, "@MASTER@", kMasterKey);

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // The session is written for TCP sockets; a stream socket pair serves it the same bytes.
  asio::ip::tcp::socket server_end(io);
  server_end.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(io, asio::local::stream_protocol(), fds[1]);

  std::string out;
  bool served = false;
  asio::co_spawn(io,
                 ovx::api::transport::serve_connection(std::move(server_end), services),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   served = true;
                 });
  asio::co_spawn(io,
                 [&]() -> asio::awaitable<void> {
                   auto [ec, n] = co_await asio::async_write(client, asio::buffer(input),
                                                             asio::as_tuple(asio::use_awaitable));
                   (void)n;
                   boost::system::error_code ignored;
                   client.shutdown(asio::socket_base::shutdown_send, ignored);
                 },
                 asio::detached);
  asio::co_spawn(io,
                 [&]() -> asio::awaitable<void> {
                   char chunk[16384];
                   for (;;) {
                     auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk),
                                                                    asio::as_tuple(asio::use_awaitable));
                     out.append(chunk, n);
                     if (ec) break;
                   }
                 },
                 asio::detached);
  io.restart();
  io.run();
  FUZZ_CHECK(served);
  // OVX_FUZZ_SHOW=1 prints what the server wrote: for checking what a new seed reaches.
  static const bool show = std::getenv("OVX_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "---- answers\n%s\n", out.c_str());
  check_answers(out);

  state.db.reset();  // joins the store's threads before its file goes
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(db_path + suffix, ignored);
  }
  return 0;
}
