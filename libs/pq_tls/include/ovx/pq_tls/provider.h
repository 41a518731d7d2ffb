// An OpenSSL 3 provider that adds the hybrid TLS 1.3 key-exchange group X25519MLKEM768
// (ML-KEM-768 from the VPN core, X25519 from OpenSSL's default provider) as a KEM group.
//
// In-process use: load() once at start, before the first TLS context is made; the group is
// then available by name to SSL_CTX_set1_groups_list. The same provider is also built as the
// loadable module `ovxpq` for the stock OpenSSL tools.
#pragma once

#include <openssl/core.h>
#include <openssl/types.h>

#include <cstddef>

#include "ovx/error.h"

namespace ovx::pq_tls {

inline constexpr char kProviderName[] = "ovxpq";
inline constexpr char kGroupName[] = "X25519MLKEM768";
inline constexpr unsigned kGroupId = 0x11EC;  // the TLS NamedGroup code point

// Share and secret sizes of the group: ML-KEM part first, X25519 part second.
inline constexpr std::size_t kClientShareBytes = 1184 + 32;
inline constexpr std::size_t kServerShareBytes = 1088 + 32;
inline constexpr std::size_t kSharedSecretBytes = 32 + 32;

// The provider's entry point, with the signature of OSSL_provider_init.
int provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                  const OSSL_DISPATCH** out, void** provctx);

// Registers the provider as built in and loads it and OpenSSL's default provider into
// `libctx` (nullptr: the default library context). Loading any provider explicitly stops
// OpenSSL from loading the default one on its own, hence both. Idempotent.
Result<void> load(OSSL_LIB_CTX* libctx = nullptr);

}  // namespace ovx::pq_tls
