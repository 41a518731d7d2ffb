// The TLS settings of both sides: TLS 1.3 only, X25519MLKEM768 the only group, Ed25519
// signatures, a certificate on both sides, and the peer accepted by its pinned fingerprint in
// place of any chain check (the certificates are self-signed; only the key counts).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>

#include "ovx/error.h"
#include "ovx/wg_psk/fingerprint.h"
#include "ovx/wg_psk/identity.h"

namespace ovx::wg_psk {

enum class Role { Listening, Connecting };

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// What the pin check saw on one connection; a connection's SSL app data points at it.
struct PeerCheck {
  std::optional<Fingerprint> seen;  // the fingerprint of the certificate the peer presented
  bool accepted = false;
};

// Loads the post-quantum provider first. `pinned` must outlive the context.
Result<SslCtxPtr> make_tls_context(Role role, const Identity& identity, const Fingerprint& pinned);

}  // namespace ovx::wg_psk
