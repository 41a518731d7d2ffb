#include "ovx/wg_psk/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "openssl_reason.h"
#include "ovx/os_random.h"
#include "small_files.h"

namespace ovx::wg_psk {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string join(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A certificate is in effect a container for the public key here: no CA issues it and the peer
// checks only the key's fingerprint, so it never expires (RFC 5280's 99991231235959Z for "no
// well-defined expiration date") and names its key's fingerprint for people reading it.
Result<void> fill_certificate(X509* cert, EVP_PKEY* key) {
  std::array<std::uint8_t, 16> serial{};
  if (!fill_os_random(serial)) return Error("The random source failed");
  serial[0] = (serial[0] & 0x7f) | 0x40;  // positive and of full length, as RFC 5280 asks
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serial_set =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
  BN_free(number);
  if (!serial_set || X509_set_version(cert, X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert), 0) == nullptr ||
      ASN1_TIME_set_string(X509_getm_notAfter(cert), "99991231235959Z") != 1 ||
      X509_set_pubkey(cert, key) != 1) {
    return Error("Cannot fill in the certificate", Error(take_openssl_reason()));
  }
  auto fingerprint = Fingerprint::of_certificate(cert);
  if (!fingerprint) return fingerprint.error();
  const std::string common_name = "ovx-psk " + fingerprint->hex().substr(0, 16);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_EXTENSION* constraints =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
  const bool extended = constraints != nullptr && X509_add_ext(cert, constraints, -1) == 1;
  X509_EXTENSION_free(constraints);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || !extended ||
      X509_sign(cert, key, nullptr) <= 0) {  // Ed25519 signs without a separate digest
    return Error("Cannot sign the certificate", Error(take_openssl_reason()));
  }
  return {};
}

// The PEM text in a buffer that is wiped when freed.
Result<SecretBytes> key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return Error("Cannot encode the private key", Error(take_openssl_reason()));
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return SecretBytes(data, data + length);
}

Result<Bytes> certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Error("Cannot encode the certificate", Error(take_openssl_reason()));
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + length);
}

Result<void> make_directory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int error = errno;
  struct stat status {};
  if (error == EEXIST && ::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return Error("Cannot create the identity directory `" + dir + "`", Error(std::strerror(error)));
}

}  // namespace

void Identity::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void Identity::CertFree::operator()(X509* cert) const { X509_free(cert); }

Result<Identity> Identity::create(const std::string& dir) {
  const std::string key_path = join(dir, kIdentityKeyFile);
  const std::string cert_path = join(dir, kIdentityCertFile);
  if (auto made = make_directory(dir); !made) return made.error();
  for (const std::string& path : {key_path, cert_path}) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
      return Error("Refusing to overwrite `" + path + "`: an identity exists in `" + dir + "`");
    }
  }

  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Error("Cannot generate an Ed25519 key", Error(take_openssl_reason()));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return Error("Cannot make a certificate", Error(take_openssl_reason()));
  if (auto filled = fill_certificate(cert.get(), key.get()); !filled) return filled.error();
  auto key_text = key_pem(key.get());
  if (!key_text) return key_text.error();
  auto cert_text = certificate_pem(cert.get());
  if (!cert_text) return cert_text.error();
  auto fingerprint = Fingerprint::of_certificate(cert.get());
  if (!fingerprint) return fingerprint.error();

  if (auto written = write_new_file("identity key", key_path, *key_text, 0600); !written) {
    return written.error();
  }
  if (auto written = write_new_file("identity certificate", cert_path, *cert_text, 0644);
      !written) {
    std::remove(key_path.c_str());  // half an identity would only be refused later
    return written.error();
  }
  return Identity(std::move(key), std::move(cert), *fingerprint);
}

Result<Identity> Identity::load(const std::string& dir) {
  const std::string key_path = join(dir, kIdentityKeyFile);
  const std::string cert_path = join(dir, kIdentityCertFile);

  auto key_file = read_small_file("identity key", key_path);
  if (!key_file) return key_file.error();
  if ((key_file->mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(key_file->mode));
    return Error("Identity key `" + key_path + "` is open to group or others (mode " + mode +
                 "); make it private: chmod 600 " + key_path);
  }
  BioPtr key_bio(BIO_new_mem_buf(key_file->bytes.data(), static_cast<int>(key_file->bytes.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return Error("Identity key `" + key_path + "` holds no PEM private key",
                 Error(take_openssl_reason()));
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error("Identity key `" + key_path + "` is not an Ed25519 key");
  }

  auto cert_file = read_small_file("identity certificate", cert_path);
  if (!cert_file) return cert_file.error();
  BioPtr cert_bio(
      BIO_new_mem_buf(cert_file->bytes.data(), static_cast<int>(cert_file->bytes.size())));
  std::unique_ptr<X509, CertFree> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return Error("Identity certificate `" + cert_path + "` holds no PEM certificate",
                 Error(take_openssl_reason()));
  }
  if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
    ERR_clear_error();
    return Error("Identity key `" + key_path + "` does not match the certificate `" + cert_path +
                 "`");
  }
  auto fingerprint = Fingerprint::of_certificate(cert.get());
  if (!fingerprint) return fingerprint.error();
  return Identity(std::move(key), std::move(cert), *fingerprint);
}

}  // namespace ovx::wg_psk
