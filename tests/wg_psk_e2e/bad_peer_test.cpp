// The listener outlives peers that leave in the middle of the handshake, send garbage or never
// send a byte, and still serves the real peer meanwhile.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ovx/pq_tls/provider.h"
#include "psk_hosts.h"

namespace ovx::psk_test {
namespace {

using Listener = PskHosts;

// Sends a real ClientHello for the hybrid group, waits for the first bytes of the listener's
// answer and disconnects: the listener is then in the middle of its handshake.
bool leave_mid_handshake(int port) {
  if (!ovx::pq_tls::load()) return false;
  const UniqueSocket socket(connected_socket(port));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, ovx::pq_tls::kGroupName);
  SSL* ssl = SSL_new(ctx);
  BIO* to_server = nullptr;
  BIO* from_client = nullptr;
  // The handshake runs against memory, so the test decides exactly what reaches the socket.
  BIO_new_bio_pair(&to_server, 0, &from_client, 0);
  SSL_set_bio(ssl, to_server, to_server);
  SSL_connect(ssl);
  char hello[8192];
  const int length = BIO_read(from_client, hello, sizeof hello);
  bool answered = false;
  if (socket.get() >= 0 && length > 0 && ::send(socket.get(), hello, length, 0) == length) {
    char answer[64];
    answered = ::recv(socket.get(), answer, sizeof answer, 0) > 0;
  }
  BIO_free(from_client);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return answered;
}

TEST_F(Listener, OutlivesPeersThatLeaveStallOrSendGarbageAndServesTheRealOneMeanwhile) {
  auto listener = start_listener();
  ASSERT_TRUE(leave_mid_handshake(port_));
  EXPECT_TRUE(listener->wait_for_output(kFailed, 1)) << listener->out();

  {
    const UniqueSocket garbage(connected_socket(port_));
    const std::string text = "GET / HTTP/1.1\r\nhost: x\r\n\r\n";
    ASSERT_EQ(::send(garbage.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    char buffer[256];
    EXPECT_LE(::recv(garbage.get(), buffer, sizeof buffer, 0), 64)  // at most an alert, then closed
        << "the listener answered garbage with more than an alert";
  }
  EXPECT_TRUE(listener->wait_for_output(kFailed, 2)) << listener->out();

  const auto silent_since = std::chrono::steady_clock::now();
  const UniqueSocket silent(connected_socket(port_));
  ASSERT_GE(silent.get(), 0);
  auto connector = start_connector();
  ASSERT_TRUE(connector->wait_for_output(kCompleted)) << connector->out();
  ASSERT_TRUE(listener->wait_for_output(kCompleted)) << listener->out();
  EXPECT_FALSE(key_bytes(dir_.read("a.psk")).empty());
  EXPECT_EQ(dir_.read("a.psk"), dir_.read("b.psk"));
  expect_clean_stop(*connector, SIGTERM);

  // The silent peer is closed at its deadline (recv gives up after 15 s by itself).
  char byte;
  EXPECT_LE(::recv(silent.get(), &byte, 1, 0), 0);
  const auto waited = std::chrono::steady_clock::now() - silent_since;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 14s);
  EXPECT_TRUE(listener->wait_for_output("did not finish within 10 s")) << listener->out();
  EXPECT_EQ(listener->count_in_output(kCompleted), 1);
  EXPECT_TRUE(listener->running());
  expect_clean_stop(*listener, SIGTERM);
}

}  // namespace
}  // namespace ovx::psk_test
