// Two hosts on loopback, each with an identity made by `psk-identity`: host "a" listens and
// host "b" connects, and each pins the other unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace ovx::psk_test {

inline constexpr char kCompleted[] = "PSK exchange completed";
inline constexpr char kFailed[] = "PSK exchange failed";

class PskHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    fingerprint_a_ = make_identity("a");
    fingerprint_b_ = make_identity("b");
    port_ = free_port();
  }

  // A new identity in `dir_/<name>`; its fingerprint.
  std::string make_identity(const std::string& name) {
    const Finished made = run_to_end(dir_, cli_program(), {"psk-identity", "--out", name});
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out.substr(0, made.out.find('\n'));
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // `ovx-vpn-cli psk-exchange` with the given side's options and `more` after them.
  std::unique_ptr<ChildProcess> start_exchange(const std::vector<std::string>& side,
                                               const std::string& identity,
                                               const std::string& pinned,
                                               const std::string& psk_file,
                                               const std::vector<std::string>& more = {},
                                               const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"psk-exchange"};
    args.insert(args.end(), side.begin(), side.end());
    args.insert(args.end(), {"--identity", identity, "--peer-fingerprint", pinned, "--psk-file",
                             psk_file});
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> environment = {"OVX_LOG=ovx_psk=debug"};
    environment.insert(environment.end(), env.begin(), env.end());
    return std::make_unique<ChildProcess>(dir_, cli_program(), args, environment);
  }

  // Host a listening, pinning `pinned` (b by default).
  std::unique_ptr<ChildProcess> start_listener(std::string pinned = "",
                                               const std::vector<std::string>& more = {},
                                               const std::vector<std::string>& env = {}) {
    auto listener = start_exchange({"--listen", address()}, "a",
                                   pinned.empty() ? fingerprint_b_ : pinned, "a.psk", more, env);
    EXPECT_TRUE(listener->wait_for_output("PSK exchange listening")) << listener->out() << listener->err();
    return listener;
  }

  // A host connecting to a's address with identity `identity` (b by default), pinning `pinned`
  // (a by default).
  std::unique_ptr<ChildProcess> start_connector(std::string identity = "b", std::string pinned = "",
                                                const std::vector<std::string>& more = {},
                                                const std::vector<std::string>& env = {}) {
    return start_exchange({"--connect", address()}, identity,
                          pinned.empty() ? fingerprint_a_ : pinned, "b.psk", more, env);
  }

  static mode_t mode_of(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }

  // The 32 bytes of a key file, decoded by OpenSSL rather than the code under test; empty when
  // the file is not exactly Base64 of 32 bytes and a newline.
  static std::string key_bytes(const std::string& file_text) {
    if (file_text.size() != 45 || file_text.back() != '\n') return "";
    unsigned char out[33] = {};
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(file_text.data()), 44) != 33) {
      return "";
    }
    return std::string(reinterpret_cast<char*>(out), 32);
  }

  // Ends a running side as an operator would, expecting status 0 within a second.
  static void expect_clean_stop(ChildProcess& side, int signal_number) {
    side.signal(signal_number);
    EXPECT_EQ(side.wait_for_exit(1s), std::optional<int>(0)) << side.out() << side.err();
  }

  ScratchDir dir_;
  std::string fingerprint_a_;
  std::string fingerprint_b_;
  int port_ = 0;
};

}  // namespace ovx::psk_test
