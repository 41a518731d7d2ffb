// psk-identity and psk-fingerprint: the files they leave and the fingerprint they print.
#include <fcntl.h>
#include <sys/socket.h>

#include "psk_hosts.h"

namespace ovx::psk_test {
namespace {

using Identity = PskHosts;

TEST_F(Identity, FilesAreAPrivateEd25519KeyAndItsCertificateAndTheFingerprintIsStable) {
  EXPECT_EQ(mode_of(dir_.file("a/identity.key")), 0600u);
  EXPECT_EQ(mode_of(dir_.file("a")), 0700u);
  EXPECT_TRUE(dir_.read("a/identity.key").starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(dir_.read("a/identity.crt").starts_with("-----BEGIN CERTIFICATE-----\n"));
  ASSERT_EQ(fingerprint_a_.size(), 64u);
  EXPECT_EQ(fingerprint_a_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fingerprint_a_, fingerprint_b_);

  const Finished printed = run_to_end(dir_, cli_program(), {"psk-fingerprint", "--identity", "a"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, fingerprint_a_ + "\n");

  if (!have_program("openssl") || !have_program("sha256sum")) {
    GTEST_SKIP() << "openssl or sha256sum not installed: the independent check is skipped";
  }
  // The check the README gives operators, on the key the certificate carries.
  const Finished checked = run_to_end(
      dir_, "sh",
      {"-c", "openssl x509 -in a/identity.crt -pubkey -noout | openssl pkey -pubin -outform DER "
             "| sha256sum"});
  EXPECT_EQ(checked.out, fingerprint_a_ + "  -\n");
  const Finished text =
      run_to_end(dir_, "openssl", {"pkey", "-in", "a/identity.key", "-noout", "-text"});
  EXPECT_TRUE(text.out.starts_with("ED25519 Private-Key:")) << text.out;
}

TEST_F(Identity, AnExistingIdentityIsNeverOverwritten) {
  const std::string key = dir_.read("a/identity.key");
  const std::string cert = dir_.read("a/identity.crt");
  const Finished again = run_to_end(dir_, cli_program(), {"psk-identity", "--out", "a"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: Refusing to overwrite `a/identity.key`: an identity exists in `a`\n");
  EXPECT_EQ(dir_.read("a/identity.key"), key);
  EXPECT_EQ(dir_.read("a/identity.crt"), cert);
}

}  // namespace
}  // namespace ovx::psk_test
