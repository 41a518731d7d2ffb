// The X25519MLKEM768 group through OpenSSL's public KEM interface with our provider loaded,
// each half checked against an implementation that does not go through the provider.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ovx/crypto/kyber_kem.h"
#include "ovx/pq_tls/provider.h"

namespace {

using ovx::Bytes;
using ovx::pq_tls::kClientShareBytes;
using ovx::pq_tls::kGroupName;
using ovx::pq_tls::kServerShareBytes;
using ovx::pq_tls::kSharedSecretBytes;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

class HybridKem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(ovx::pq_tls::load().has_value()); }

  // A client key pair made by the provider, as libssl makes it.
  static Pkey client_key() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kGroupName, nullptr));
    EVP_PKEY* key = nullptr;
    EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_group_name(ctx.get(), kGroupName) == 1 &&
                EVP_PKEY_keygen(ctx.get(), &key) == 1);
    return Pkey(key);
  }

  static Bytes encoded_public(EVP_PKEY* key) {
    unsigned char* data = nullptr;
    const std::size_t size = EVP_PKEY_get1_encoded_public_key(key, &data);
    Bytes out(data, data + size);
    OPENSSL_free(data);
    return out;
  }

  // The server side's view of a received client share, as libssl builds it: an empty key from
  // parameter generation, then the encoded public key. Null when the share is refused.
  static Pkey peer_key(const Bytes& share) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kGroupName, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), kGroupName) != 1 ||
        EVP_PKEY_paramgen(ctx.get(), &key) != 1) {
      ADD_FAILURE() << "parameter generation failed";
      return nullptr;
    }
    Pkey owned(key);
    if (EVP_PKEY_set1_encoded_public_key(key, share.data(), share.size()) != 1) return nullptr;
    return owned;
  }

  struct Encapsulated {
    Bytes share;
    Bytes secret;
  };

  static std::optional<Encapsulated> encapsulate(EVP_PKEY* peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
    std::size_t share_len = 0;
    std::size_t secret_len = 0;
    if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1 ||
        EVP_PKEY_encapsulate(ctx.get(), nullptr, &share_len, nullptr, &secret_len) != 1) {
      return std::nullopt;
    }
    Encapsulated out{Bytes(share_len), Bytes(secret_len)};
    if (EVP_PKEY_encapsulate(ctx.get(), out.share.data(), &share_len, out.secret.data(),
                             &secret_len) != 1) {
      return std::nullopt;
    }
    return out;
  }

  static std::optional<Bytes> decapsulate(EVP_PKEY* own, const Bytes& server_share) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::size_t secret_len = 0;
    if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1 ||
        EVP_PKEY_decapsulate(ctx.get(), nullptr, &secret_len, server_share.data(),
                             server_share.size()) != 1) {
      return std::nullopt;
    }
    Bytes secret(secret_len);
    if (EVP_PKEY_decapsulate(ctx.get(), secret.data(), &secret_len, server_share.data(),
                             server_share.size()) != 1) {
      return std::nullopt;
    }
    return secret;
  }
};

// X25519 through OpenSSL's default provider, named explicitly so our provider takes no part.
Pkey x25519_key() {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, "provider=default", "X25519"));
}

Bytes x25519_public(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t size = out.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, out.data(), &size), 1);
  return out;
}

Bytes x25519_derive(EVP_PKEY* own, const std::uint8_t* peer_public) {
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", "provider=default", peer_public, 32));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, "provider=default"));
  Bytes out(32);
  std::size_t size = out.size();
  EXPECT_TRUE(peer && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
              EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
              EVP_PKEY_derive(ctx.get(), out.data(), &size) == 1);
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(HybridKem, RoundTripAgreesOnSharesAndSecret) {
  Pkey client = client_key();
  ASSERT_TRUE(client);
  const Bytes client_share = encoded_public(client.get());
  ASSERT_EQ(client_share.size(), kClientShareBytes);

  Pkey peer = peer_key(client_share);
  ASSERT_TRUE(peer);
  auto server = encapsulate(peer.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->share.size(), kServerShareBytes);
  ASSERT_EQ(server->secret.size(), kSharedSecretBytes);

  auto client_secret = decapsulate(client.get(), server->share);
  ASSERT_TRUE(client_secret);
  EXPECT_EQ(*client_secret, server->secret);
  // Fresh randomness on both sides: a second exchange must not repeat the first.
  auto again = encapsulate(peer.get());
  ASSERT_TRUE(again);
  EXPECT_NE(again->secret, server->secret);
}

// Server side by the provider, client side by our KEM and OpenSSL's X25519 directly: proves the
// byte layout (ML-KEM first in every share and in the secret).
TEST_F(HybridKem, ServerSideHalvesMatchIndependentComputations) {
  auto kem = ovx::kyber_kem::keygen();
  ASSERT_TRUE(kem);
  Pkey dh = x25519_key();
  ASSERT_TRUE(dh);
  Pkey peer = peer_key(concat(kem->public_key, x25519_public(dh.get())));
  ASSERT_TRUE(peer);
  auto server = encapsulate(peer.get());
  ASSERT_TRUE(server);

  const Bytes ciphertext(server->share.begin(), server->share.begin() + 1088);
  auto kem_secret = ovx::kyber_kem::decapsulate(ciphertext, kem->secret_key);
  ASSERT_TRUE(kem_secret);
  EXPECT_EQ(Bytes(server->secret.begin(), server->secret.begin() + 32),
            Bytes(kem_secret->begin(), kem_secret->end()));
  EXPECT_EQ(Bytes(server->secret.begin() + 32, server->secret.end()),
            x25519_derive(dh.get(), server->share.data() + 1088));
}

TEST_F(HybridKem, ClientSideHalvesMatchIndependentComputations) {
  Pkey client = client_key();
  ASSERT_TRUE(client);
  const Bytes client_share = encoded_public(client.get());

  auto kem = ovx::kyber_kem::encapsulate(
      std::span<const std::uint8_t>(client_share).first(1184));
  ASSERT_TRUE(kem);
  Pkey dh = x25519_key();
  ASSERT_TRUE(dh);
  const Bytes dh_secret = x25519_derive(dh.get(), client_share.data() + 1184);

  auto secret = decapsulate(client.get(), concat(kem->ciphertext, x25519_public(dh.get())));
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret,
            concat(Bytes(kem->shared_secret.begin(), kem->shared_secret.end()), dh_secret));
}

// Each malformed client share is refused, either when the server takes it in (the handshake's
// illegal_parameter) or at the latest when it encapsulates; never a secret.
TEST_F(HybridKem, MalformedClientSharesAreRefused) {
  Pkey client = client_key();
  ASSERT_TRUE(client);
  const Bytes good = encoded_public(client.get());

  Bytes unreduced = good;  // first coefficient 0xFFF >= q
  unreduced[0] = 0xFF;
  unreduced[1] |= 0x0F;
  Bytes zero_point = good;  // X25519 u = 0: every scalar gives the all-zero secret
  std::fill(zero_point.begin() + 1184, zero_point.end(), 0);
  Bytes order_one_point = zero_point;  // u = 1, also low order
  order_one_point[1184] = 1;

  const struct {
    const char* what;
    Bytes share;
  } cases[] = {
      {"empty", {}},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte long", concat(good, Bytes{0})},
      {"ML-KEM key only", Bytes(good.begin(), good.begin() + 1184)},
      {"modulus check fails", unreduced},
      {"X25519 point zero", zero_point},
      {"X25519 point one", order_one_point},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pkey peer = peer_key(c.share);
    if (peer) {
      EXPECT_FALSE(encapsulate(peer.get()).has_value());
    }
  }
  // The ones the server can see at once are refused at once.
  EXPECT_FALSE(peer_key(unreduced));
  EXPECT_FALSE(peer_key(Bytes(good.begin(), good.end() - 1)));
}

TEST_F(HybridKem, MalformedServerSharesAreRefused) {
  Pkey client = client_key();
  ASSERT_TRUE(client);
  Pkey peer = peer_key(encoded_public(client.get()));
  ASSERT_TRUE(peer);
  auto server = encapsulate(peer.get());
  ASSERT_TRUE(server);

  Bytes zero_point = server->share;
  std::fill(zero_point.begin() + 1088, zero_point.end(), 0);
  const struct {
    const char* what;
    Bytes share;
  } cases[] = {
      {"empty", {}},
      {"one byte short", Bytes(server->share.begin(), server->share.end() - 1)},
      {"one byte long", concat(server->share, Bytes{0})},
      {"client-sized", Bytes(kClientShareBytes, 1)},
      {"X25519 point zero", zero_point},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decapsulate(client.get(), c.share).has_value());
  }
}

// The loadable module works in the stock openssl program (shared libcrypto).
TEST(HybridKemModule, LoadsIntoTheOpensslProgram) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "openssl program not installed";
  }
  const std::string command = std::string("openssl list -kem-algorithms -provider-path ") +
                              OVX_PQ_MODULE_DIR + " -provider ovxpq -provider default 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("X25519MLKEM768 @ ovxpq"), std::string::npos) << output;
}

}  // namespace
