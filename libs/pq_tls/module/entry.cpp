// The entry point OpenSSL looks up when it loads the provider from a file (-provider ovxpq).
#include <openssl/core.h>

#include "ovx/pq_tls/provider.h"

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(
    const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
    void** provctx) {
  return ovx::pq_tls::provider_init(handle, in, out, provctx);
}
