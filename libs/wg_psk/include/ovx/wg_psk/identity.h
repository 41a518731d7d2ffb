// A host's identity for the exchange: an Ed25519 private key and a self-signed certificate for
// it, kept as two PEM files in one directory. The certificate only carries the key to the peer,
// which pins its fingerprint; its names and dates are not checked by anyone.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "ovx/error.h"
#include "ovx/wg_psk/fingerprint.h"

namespace ovx::wg_psk {

inline constexpr char kIdentityKeyFile[] = "identity.key";   // PKCS#8 PEM, mode 0600
inline constexpr char kIdentityCertFile[] = "identity.crt";  // X.509 PEM

class Identity {
 public:
  // Makes a new key and certificate and writes them into `dir`, which is created (mode 0700)
  // when missing. Refuses, writing nothing, when either file exists already.
  static Result<Identity> create(const std::string& dir);

  // Reads both files of `dir`. Refuses a missing or unreadable file, a key file that group or
  // others may access, a key that is not Ed25519, and a certificate for another key. The key
  // file is limited to 64 KiB, the certificate too.
  static Result<Identity> load(const std::string& dir);

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return certificate_.get(); }
  const Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  struct CertFree {
    void operator()(X509* cert) const;
  };
  Identity(std::unique_ptr<EVP_PKEY, KeyFree> key, std::unique_ptr<X509, CertFree> cert,
           Fingerprint fingerprint)
      : key_(std::move(key)), certificate_(std::move(cert)), fingerprint_(fingerprint) {}

  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> certificate_;
  Fingerprint fingerprint_;
};

}  // namespace ovx::wg_psk
