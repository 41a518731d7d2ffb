// The identity of a host as its peer pins it: SHA-256 of the certificate's
// SubjectPublicKeyInfo in DER, written as 64 lowercase hex digits. It names the key, not the
// certificate, so a certificate re-issued for the same key keeps its fingerprint.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ovx/error.h"

namespace ovx::wg_psk {

class Fingerprint {
 public:
  static constexpr std::size_t kBytes = 32;

  explicit Fingerprint(const std::array<std::uint8_t, kBytes>& bytes) : bytes_(bytes) {}

  // Exactly 64 hex digits, in either case; anything else fails with a message saying what a
  // fingerprint looks like.
  static Result<Fingerprint> parse(std::string_view text);

  // The fingerprint of the certificate's public key; fails only when the key cannot be encoded.
  static Result<Fingerprint> of_certificate(const X509* certificate);

  std::string hex() const;

  // Compares in constant time.
  bool operator==(const Fingerprint& other) const;

 private:
  std::array<std::uint8_t, kBytes> bytes_;
};

}  // namespace ovx::wg_psk
