// The provider's dispatch tables: a key manager and a KEM for X25519MLKEM768, and the
// "TLS-GROUP" capability through which libssl learns that the group exists and is a KEM
// group (the client keeps the key pair, the server encapsulates to the client's share).
#include "ovx/pq_tls/provider.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/prov_ssl.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "hybrid_share.h"

namespace ovx::pq_tls {
namespace {

constexpr char kProperties[] = "provider=ovxpq";
constexpr int kSecurityBits = 192;

// One key of the group. A key we generated holds the client's secrets and its share; a key
// made from parameters and then given the peer's encoded public key holds only that share.
struct HybridKey {
  Bytes share;
  std::unique_ptr<ClientKeys> own;
};

struct GenContext {
  int selection = 0;
};

struct KemContext {
  const HybridKey* key = nullptr;
};

// OpenSSL calls in through C function pointers: nothing may throw across them, and an
// allocation failure becomes the "failed" return value of the operation.
template <typename F>
auto no_throw(F&& body, decltype(body()) failure) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// ---- key management ----

void* key_new(void*) { return new (std::nothrow) HybridKey; }

void key_free(void* key) { delete static_cast<HybridKey*>(key); }

int key_has(const void* keydata, int selection) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->share.empty()) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->own == nullptr) return 0;
  return 1;
}

int gen_set_params(void*, const OSSL_PARAM params[]) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p == nullptr) return 1;
  const char* name = nullptr;
  return OSSL_PARAM_get_utf8_string_ptr(p, &name) == 1 && std::strcmp(name, kGroupName) == 0;
}

const OSSL_PARAM* gen_settable_params(void*, void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return settable;
}

void* gen_init(void*, int selection, const OSSL_PARAM params[]) {
  auto* gen = new (std::nothrow) GenContext{selection};
  if (gen != nullptr && gen_set_params(gen, params) != 1) {
    delete gen;
    return nullptr;
  }
  return gen;
}

void* gen(void* genctx, OSSL_CALLBACK*, void*) {
  const auto* context = static_cast<const GenContext*>(genctx);
  return no_throw(
      [&]() -> void* {
        auto key = std::make_unique<HybridKey>();
        if ((context->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
          auto keys = generate_client_keys();
          if (!keys) return nullptr;
          key->own = std::make_unique<ClientKeys>(std::move(*keys));
          key->share = key->own->share;
        }
        return key.release();
      },
      nullptr);
}

void gen_cleanup(void* genctx) { delete static_cast<GenContext*>(genctx); }

int key_get_params(void* keydata, OSSL_PARAM params[]) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS);
  // ML-KEM-768 has no "bits" of its own; the rank times the degree is what others report.
  if (p != nullptr && OSSL_PARAM_set_int(p, 768) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS);
  if (p != nullptr && OSSL_PARAM_set_int(p, kSecurityBits) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
  if (p != nullptr && OSSL_PARAM_set_int(p, static_cast<int>(kClientShareBytes)) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p != nullptr) {
    if (key->share.empty()) return 0;
    if (OSSL_PARAM_set_octet_string(p, key->share.data(), key->share.size()) != 1) return 0;
  }
  return 1;
}

const OSSL_PARAM* key_gettable_params(void*) {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END};
  return gettable;
}

// The server receives the client's share here; a malformed one fails the handshake with an
// illegal_parameter alert before any work is spent on it.
int key_set_params(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p == nullptr) return 1;
  const void* data = nullptr;
  std::size_t size = 0;
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &size) != 1) return 0;
  const std::span<const std::uint8_t> share(static_cast<const std::uint8_t*>(data), size);
  if (!check_client_share(share)) return 0;
  return no_throw(
      [&] {
        key->own.reset();
        key->share.assign(share.begin(), share.end());
        return 1;
      },
      0);
}

const OSSL_PARAM* key_settable_params(void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return settable;
}

// ---- KEM ----

void* kem_new(void*) { return new (std::nothrow) KemContext; }

void kem_free(void* ctx) { delete static_cast<KemContext*>(ctx); }

void* kem_dup(void* ctx) { return new (std::nothrow) KemContext(*static_cast<KemContext*>(ctx)); }

int encapsulate_init(void* ctx, void* keydata, const OSSL_PARAM*) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr || key->share.size() != kClientShareBytes) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

int encapsulate(void* ctx, unsigned char* out, std::size_t* outlen, unsigned char* secret,
                std::size_t* secretlen) {
  if (out == nullptr) {  // a size query
    if (outlen != nullptr) *outlen = kServerShareBytes;
    if (secretlen != nullptr) *secretlen = kSharedSecretBytes;
    return 1;
  }
  if (secret == nullptr || outlen == nullptr || secretlen == nullptr ||
      *outlen < kServerShareBytes || *secretlen < kSharedSecretBytes) {
    return 0;
  }
  const HybridKey* key = static_cast<KemContext*>(ctx)->key;
  if (key == nullptr) return 0;
  return no_throw(
      [&] {
        auto result = respond(key->share);
        if (!result) return 0;
        std::memcpy(out, result->share.data(), kServerShareBytes);
        std::memcpy(secret, result->secret.data(), kSharedSecretBytes);
        *outlen = kServerShareBytes;
        *secretlen = kSharedSecretBytes;
        return 1;
      },
      0);
}

int decapsulate_init(void* ctx, void* keydata, const OSSL_PARAM*) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr || key->own == nullptr) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

int decapsulate(void* ctx, unsigned char* out, std::size_t* outlen, const unsigned char* in,
                std::size_t inlen) {
  if (outlen == nullptr) return 0;
  if (out == nullptr) {
    *outlen = kSharedSecretBytes;
    return 1;
  }
  if (*outlen < kSharedSecretBytes || in == nullptr) return 0;
  const HybridKey* key = static_cast<KemContext*>(ctx)->key;
  if (key == nullptr || key->own == nullptr) return 0;
  return no_throw(
      [&] {
        auto secret = finish(*key->own, {in, inlen});
        if (!secret) return 0;
        std::memcpy(out, secret->data(), kSharedSecretBytes);
        *outlen = kSharedSecretBytes;
        return 1;
      },
      0);
}

// ---- provider ----

template <typename F>
OSSL_DISPATCH entry(int id, F* function) {
  return {id, reinterpret_cast<void (*)()>(function)};
}

const OSSL_DISPATCH kKeymgmtFunctions[] = {
    entry(OSSL_FUNC_KEYMGMT_NEW, key_new),
    entry(OSSL_FUNC_KEYMGMT_FREE, key_free),
    entry(OSSL_FUNC_KEYMGMT_HAS, key_has),
    entry(OSSL_FUNC_KEYMGMT_GEN_INIT, gen_init),
    entry(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, gen_set_params),
    entry(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, gen_settable_params),
    entry(OSSL_FUNC_KEYMGMT_GEN, gen),
    entry(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, gen_cleanup),
    entry(OSSL_FUNC_KEYMGMT_GET_PARAMS, key_get_params),
    entry(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, key_gettable_params),
    entry(OSSL_FUNC_KEYMGMT_SET_PARAMS, key_set_params),
    entry(OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, key_settable_params),
    {0, nullptr},
};

const OSSL_DISPATCH kKemFunctions[] = {
    entry(OSSL_FUNC_KEM_NEWCTX, kem_new),
    entry(OSSL_FUNC_KEM_FREECTX, kem_free),
    entry(OSSL_FUNC_KEM_DUPCTX, kem_dup),
    entry(OSSL_FUNC_KEM_ENCAPSULATE_INIT, encapsulate_init),
    entry(OSSL_FUNC_KEM_ENCAPSULATE, encapsulate),
    entry(OSSL_FUNC_KEM_DECAPSULATE_INIT, decapsulate_init),
    entry(OSSL_FUNC_KEM_DECAPSULATE, decapsulate),
    {0, nullptr},
};

const OSSL_ALGORITHM kKeymgmt[] = {
    {kGroupName, kProperties, kKeymgmtFunctions, "X25519 + ML-KEM-768 hybrid key"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM kKem[] = {
    {kGroupName, kProperties, kKemFunctions, "X25519 + ML-KEM-768 hybrid KEM"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* query_operation(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmt;
    case OSSL_OP_KEM:
      return kKem;
    default:
      return nullptr;
  }
}

// Values the capability parameters point at; OpenSSL copies them during the callback.
unsigned int group_id = kGroupId;
unsigned int group_security_bits = kSecurityBits;
int group_min_tls = TLS1_3_VERSION;  // a KEM group exists only in TLS 1.3
int group_max_tls = 0;               // no upper limit
int group_no_dtls = -1;              // not offered over DTLS
unsigned int group_is_kem = 1;

OSSL_PARAM text(const char* key, const char* value) {
  return {key, OSSL_PARAM_UTF8_STRING, const_cast<char*>(value), std::strlen(value) + 1,
          OSSL_PARAM_UNMODIFIED};
}
template <typename T>
OSSL_PARAM number(const char* key, T* value) {
  return {key, std::is_signed_v<T> ? OSSL_PARAM_INTEGER : OSSL_PARAM_UNSIGNED_INTEGER, value,
          sizeof(T), OSSL_PARAM_UNMODIFIED};
}

int get_capabilities(void*, const char* capability, OSSL_CALLBACK* callback, void* arg) {
  if (OPENSSL_strcasecmp(capability, "TLS-GROUP") != 0) return 0;
  const OSSL_PARAM group[] = {
      text(OSSL_CAPABILITY_TLS_GROUP_NAME, kGroupName),
      text(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, kGroupName),
      text(OSSL_CAPABILITY_TLS_GROUP_ALG, kGroupName),
      number(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
      number(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &group_security_bits),
      number(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &group_min_tls),
      number(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &group_max_tls),
      number(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &group_no_dtls),
      number(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &group_no_dtls),
      number(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &group_is_kem),
      OSSL_PARAM_END,
  };
  return callback(group, arg);
}

int provider_get_params(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
  if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "OVX post-quantum TLS groups") != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
  if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "0.1.0") != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
  if (p != nullptr && OSSL_PARAM_set_int(p, 1) != 1) return 0;
  return 1;
}

const OSSL_PARAM* provider_gettable_params(void*) {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
      OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr), OSSL_PARAM_END};
  return gettable;
}

void provider_teardown(void*) {}

const OSSL_DISPATCH kProviderFunctions[] = {
    entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, query_operation),
    entry(OSSL_FUNC_PROVIDER_GET_CAPABILITIES, get_capabilities),
    entry(OSSL_FUNC_PROVIDER_GET_PARAMS, provider_get_params),
    entry(OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, provider_gettable_params),
    entry(OSSL_FUNC_PROVIDER_TEARDOWN, provider_teardown),
    {0, nullptr},
};

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The providers load() loaded stay loaded for the life of the process. Each load hands back a
// reference that only OSSL_PROVIDER_unload would release; OpenSSL's clean-up at exit releases
// the library context's own reference only, so the handles are kept here: memory still held,
// not lost. The list itself is never destroyed, so it holds them to the very end.
OSSL_PROVIDER* keep_loaded(OSSL_PROVIDER* provider) {
  static std::mutex lock;
  static auto* const loaded = new std::vector<OSSL_PROVIDER*>();
  if (provider != nullptr) {
    std::lock_guard guard(lock);
    loaded->push_back(provider);
  }
  return provider;
}

}  // namespace

int provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH*,
                  const OSSL_DISPATCH** out, void** provctx) {
  // The provider keeps no state of its own; the handle serves as a non-null context.
  *provctx = const_cast<OSSL_CORE_HANDLE*>(handle);
  *out = kProviderFunctions;
  return 1;
}

Result<void> load(OSSL_LIB_CTX* libctx) {
  if (OSSL_PROVIDER_available(libctx, kProviderName) != 1) {
    if (OSSL_PROVIDER_add_builtin(libctx, kProviderName, &provider_init) != 1 ||
        keep_loaded(OSSL_PROVIDER_load(libctx, kProviderName)) == nullptr) {
      return Error(std::string("Cannot load the ") + kProviderName + " provider", Error(openssl_error()));
    }
  }
  if (OSSL_PROVIDER_available(libctx, "default") != 1 &&
      keep_loaded(OSSL_PROVIDER_load(libctx, "default")) == nullptr) {
    return Error("Cannot load OpenSSL's default provider", Error(openssl_error()));
  }
  return {};
}

}  // namespace ovx::pq_tls
