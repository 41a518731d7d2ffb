// Two ovx-vpn-cli processes agreeing on keys over loopback, and the ways that must fail.
#include <signal.h>

#include <cctype>

#include "psk_hosts.h"

namespace ovx::psk_test {
namespace {

using TwoHosts = PskHosts;

TEST_F(TwoHosts, AgreeOnAKeyAtOnceAndOnANewOneEveryInterval) {
  // The connecting side starts first: it must keep trying until the listener is there.
  auto connector = start_connector("b", "", {"--interval", "10"});
  ASSERT_TRUE(connector->wait_for_output("Connection refused")) << connector->out();
  auto listener = start_listener();

  ASSERT_TRUE(connector->wait_for_output(kCompleted, 1, 5s)) << connector->out();
  ASSERT_TRUE(listener->wait_for_output(kCompleted, 1)) << listener->out();
  const std::string first = dir_.read("a.psk");
  EXPECT_FALSE(key_bytes(first).empty()) << "not Base64 of 32 bytes and a newline: " << first;
  EXPECT_EQ(dir_.read("b.psk"), first);
  EXPECT_EQ(mode_of(dir_.file("a.psk")), 0600u);
  EXPECT_EQ(mode_of(dir_.file("b.psk")), 0600u);

  ASSERT_TRUE(connector->wait_for_output(kCompleted, 2, 15s)) << connector->out();
  ASSERT_TRUE(listener->wait_for_output(kCompleted, 2)) << listener->out();
  const std::string second = dir_.read("a.psk");
  EXPECT_FALSE(key_bytes(second).empty());
  EXPECT_EQ(dir_.read("b.psk"), second);
  EXPECT_NE(second, first);

  // The INFO line names the peer and the group; no key appears in any output.
  EXPECT_NE(listener->out().find("INFO ovx_psk: PSK exchange completed peer=" + fingerprint_b_ +
                                 " group=X25519MLKEM768 elapsed_ms="),
            std::string::npos)
      << listener->out();
  EXPECT_NE(connector->out().find("peer=" + fingerprint_a_ + " group=X25519MLKEM768"),
            std::string::npos);
  for (const std::string& key : {first, second}) {
    const std::string base64 = key.substr(0, 44);
    for (ChildProcess* side : {listener.get(), connector.get()}) {
      EXPECT_EQ(side->out().find(base64), std::string::npos);
      EXPECT_EQ(side->err().find(base64), std::string::npos);
    }
  }
  expect_clean_stop(*listener, SIGINT);
  expect_clean_stop(*connector, SIGTERM);
}

TEST_F(TwoHosts, APeerWithAnotherCertificateIsRefusedOnBothSidesAndNoFileChanges) {
  const std::string fingerprint_c = make_identity("c");
  const struct {
    const char* name;
    std::string connector_identity;
    std::string connector_pins;
    const char* refused_by;  // the side that sees the unexpected certificate
  } cases[] = {
      {"the listener is shown c instead of b", "c", fingerprint_a_, "listener"},
      {"the connecting side pins c instead of a", "b", fingerprint_c, "connector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_key = "kept as it was\n";
    dir_.write("a.psk", old_key, 0600);
    dir_.write("b.psk", old_key, 0600);
    auto listener = start_listener();
    auto connector = start_connector(c.connector_identity, c.connector_pins);
    ASSERT_TRUE(connector->wait_for_output(kFailed)) << connector->out();
    ASSERT_TRUE(listener->wait_for_output(kFailed)) << listener->out();
    ChildProcess& refusing = std::string(c.refused_by) == "listener" ? *listener : *connector;
    EXPECT_NE(refusing.out().find("which is not the pinned one"), std::string::npos)
        << refusing.out();
    expect_clean_stop(*connector, SIGTERM);
    expect_clean_stop(*listener, SIGTERM);
    EXPECT_EQ(listener->count_in_output(kCompleted) + connector->count_in_output(kCompleted), 0);
    EXPECT_EQ(dir_.read("a.psk"), old_key);
    EXPECT_EQ(dir_.read("b.psk"), old_key);
  }
}

TEST_F(TwoHosts, OnlyTheHybridGroupIsOfferedAndAccepted) {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl program not installed";
  // A client that offers X25519 alone is refused by the listener.
  auto listener = start_listener();
  const Finished client = run_to_end(
      dir_, "openssl",
      {"s_client", "-connect", address(), "-groups", "X25519", "-cert", "b/identity.crt", "-key",
       "b/identity.key"});
  EXPECT_NE(client.status, std::optional<int>(0)) << client.out;
  EXPECT_TRUE(listener->wait_for_output("does not offer X25519MLKEM768")) << listener->out();
  expect_clean_stop(*listener, SIGTERM);

  // The connecting side refuses a server that accepts X25519 alone.
  auto server = std::make_unique<ChildProcess>(
      dir_, "openssl",
      std::vector<std::string>{"s_server", "-accept", address(), "-groups",
                               "X25519", "-cert", "a/identity.crt", "-key", "a/identity.key",
                               "-Verify", "1"},
      std::vector<std::string>{}, kOpenInput);
  ASSERT_TRUE(server->wait_for_output("ACCEPT")) << server->err();
  auto connector = start_connector();
  EXPECT_TRUE(connector->wait_for_output("does it accept X25519MLKEM768?")) << connector->out();
  expect_clean_stop(*connector, SIGTERM);
  EXPECT_EQ(dir_.read("a.psk") + dir_.read("b.psk"), "");
}

TEST_F(TwoHosts, OpensslWithOurModuleDerivesTheKeyTheListenerWrote) {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl program not installed";
  auto listener = start_listener();
  dir_.write("confirmation", "OVX-PSK 1\n");
  const Finished client = run_to_end(
      dir_, "openssl",
      {"s_client", "-connect", address(), "-provider-path", OVX_PQ_MODULE_DIR, "-provider",
       "ovxpq", "-provider", "default", "-groups", "X25519MLKEM768", "-cert", "b/identity.crt",
       "-key", "b/identity.key", "-CAfile", "a/identity.crt", "-verify_return_error",
       "-keymatexport", "EXPORTER-ovx-wireguard-psk", "-keymatexportlen", "32", "-ign_eof"},
      {}, "confirmation");
  ASSERT_EQ(client.status, std::optional<int>(0)) << client.out << client.err;
  ASSERT_TRUE(listener->wait_for_output(kCompleted)) << listener->out();

  const std::string marker = "Keying material: ";
  const auto at = client.out.find(marker);
  ASSERT_NE(at, std::string::npos) << client.out;
  const std::string exported = client.out.substr(at + marker.size(), 64);
  std::string written;
  for (const unsigned char byte : key_bytes(dir_.read("a.psk"))) {
    static const char digits[] = "0123456789ABCDEF";
    written += digits[byte >> 4];
    written += digits[byte & 15];
  }
  EXPECT_EQ(written, exported);
  EXPECT_NE(client.out.find("\nOK\n"), std::string::npos) << client.out;
  expect_clean_stop(*listener, SIGTERM);
}

TEST_F(TwoHosts, EachKeyIsHandedToWgWithItsExactArguments) {
  const std::string peer_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  // One fake `wg` per side, first on PATH, recording its arguments one per line.
  const auto fake_wg = [&](const std::string& side, int status) {
    dir_.write(side + "-bin/wg",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + dir_.file(side + "-wg.args") +
                   "\necho 'Unable to modify interface: Operation not permitted' >&2\nexit " +
                   std::to_string(status) + "\n",
               0755);
    return "PATH=" + dir_.file(side + "-bin") + ":" + std::getenv("PATH");
  };
  auto listener = start_listener("", {"--wg-interface", "wg0", "--wg-peer", peer_key},
                                 {fake_wg("a", 0)});
  auto connector = start_connector("b", "", {"--wg-interface", "wg-b", "--wg-peer", peer_key},
                                   {fake_wg("b", 1)});
  ASSERT_TRUE(listener->wait_for_output(kCompleted)) << listener->out();
  ASSERT_TRUE(connector->wait_for_output("wg set failed")) << connector->out();

  // The exchange's completion is logged before wg runs; its arguments are there once it says so.
  ASSERT_TRUE(listener->wait_for_output("wg set applied the key")) << listener->out();
  EXPECT_EQ(dir_.read("a-wg.args"), "set\nwg0\npeer\n" + peer_key + "\npreshared-key\na.psk\n");
  // A failing wg is reported with what it said; the key file is written all the same, the
  // process keeps running and the next exchange runs wg again.
  EXPECT_NE(connector->out().find("ERROR ovx_psk: wg set failed"), std::string::npos);
  EXPECT_NE(connector->out().find("wg exited with status 1: Unable to modify interface"),
            std::string::npos)
      << connector->out();
  EXPECT_EQ(dir_.read("b.psk"), dir_.read("a.psk"));
  connector->signal(SIGHUP);
  ASSERT_TRUE(connector->wait_for_output("wg set failed", 2)) << connector->out();
  const std::string once = "set\nwg-b\npeer\n" + peer_key + "\npreshared-key\nb.psk\n";
  EXPECT_EQ(dir_.read("b-wg.args"), once + once);
  expect_clean_stop(*listener, SIGTERM);
  expect_clean_stop(*connector, SIGTERM);
}

TEST_F(TwoHosts, StopSignalsEndEitherSideWithinASecondWhateverItWaitsFor) {
  const struct {
    const char* name;
    bool listening;
    bool with_silent_peer;
    int signal_number;
  } cases[] = {
      {"listener waiting for connections", true, false, SIGINT},
      {"connecting side between retries", false, false, SIGTERM},
      {"connecting side waiting for a silent peer", false, true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A silent peer: the kernel completes the connection, nothing ever answers.
    const UniqueSocket silent(c.with_silent_peer ? listening_socket(port_) : -1);
    auto side = c.listening ? start_listener() : start_connector();
    if (!c.listening) {
      ASSERT_TRUE(side->wait_for_output(c.with_silent_peer ? "Connected" : kFailed)) << side->out();
    }
    expect_clean_stop(*side, c.signal_number);
    EXPECT_EQ(side->count_in_output("PSK exchange stopped"), 1) << side->out();
  }
}

}  // namespace
}  // namespace ovx::psk_test
