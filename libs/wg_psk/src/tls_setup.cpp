#include "tls_setup.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "openssl_reason.h"
#include "ovx/pq_tls/provider.h"

namespace ovx::wg_psk {
namespace {

// Replaces the chain check: the peer's own certificate is accepted when its key has the pinned
// fingerprint, whatever issued it and whatever its dates (the pin is the trust).
int check_pin(X509_STORE_CTX* store, void* pinned_arg) {
  const auto* pinned = static_cast<const Fingerprint*>(pinned_arg);
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl != nullptr ? static_cast<PeerCheck*>(SSL_get_app_data(ssl)) : nullptr;
  const X509* presented = X509_STORE_CTX_get0_cert(store);
  Result<Fingerprint> fingerprint = presented != nullptr
                                         ? Fingerprint::of_certificate(presented)
                                         : Result<Fingerprint>(Error("no certificate"));
  if (!fingerprint) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  const bool accepted = *fingerprint == *pinned;
  if (check != nullptr) {
    check->seen = *fingerprint;
    check->accepted = accepted;
  }
  if (!accepted) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

Result<SslCtxPtr> make_tls_context(Role role, const Identity& identity, const Fingerprint& pinned) {
  // The hybrid group must be known to OpenSSL before a context lists its groups.
  if (auto loaded = pq_tls::load(); !loaded) return loaded.error();
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(role == Role::Listening ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return Error("Cannot make a TLS context", Error(take_openssl_reason()));
  SSL_CTX* c = ctx.get();
  // Every exchange is a full handshake with a fresh hybrid key exchange: no tickets, no
  // resumption, nothing cached between exchanges.
  const bool configured =
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
      SSL_CTX_set1_groups_list(c, pq_tls::kGroupName) == 1 &&
      SSL_CTX_set1_sigalgs_list(c, "ed25519") == 1 &&
      SSL_CTX_set_num_tickets(c, 0) == 1 &&
      SSL_CTX_use_certificate(c, identity.certificate()) == 1 &&
      SSL_CTX_use_PrivateKey(c, identity.key()) == 1 && SSL_CTX_check_private_key(c) == 1;
  if (!configured) return Error("Cannot set up TLS", Error(take_openssl_reason()));
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, check_pin, const_cast<Fingerprint*>(&pinned));
  return ctx;
}

}  // namespace ovx::wg_psk
