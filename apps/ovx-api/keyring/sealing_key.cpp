#include "keyring/sealing_key.h"

#include "keyring/nonce_source.h"

namespace ovx::api::keyring {

ovx::Result<SharedSealingKey> make_sealing_key(std::span<const std::uint8_t> material) {
  auto key = SealingKey::create(material);
  if (!key) return key.error();
  return std::make_shared<const SealingKey>(std::move(key).value());
}

ovx::Result<void> seal_with_random_nonce(const SealingKey& key,
                                         std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  if (out.size() != kNonceBytes + plaintext.size() + kTagBytes) return ovx::Error("wrong output length");
  if (!fill_nonce(out.first(kNonceBytes))) return ovx::Error("the random source failed");
  const std::span<const std::uint8_t> nonce(out.data(), kNonceBytes);
  return key.seal_into(nonce, plaintext, ad, out.subspan(kNonceBytes));
}

ovx::Result<Bytes> seal_with_random_nonce(const SealingKey& key,
                                          std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> ad) {
  Bytes sealed(kNonceBytes + plaintext.size() + kTagBytes);
  auto done = seal_with_random_nonce(key, plaintext, ad, sealed);
  if (!done) return done.error();
  return sealed;
}

bool open_sealed(const SealingKey& key, std::span<const std::uint8_t> sealed,
                 std::span<const std::uint8_t> ad, SecretBytes& plaintext) {
  if (sealed.size() < kNonceBytes + kTagBytes) return false;
  plaintext.resize(sealed.size() - kNonceBytes - kTagBytes);
  return key.open_into(sealed.first(kNonceBytes), sealed.subspan(kNonceBytes), ad, plaintext)
      .has_value();
}

}  // namespace ovx::api::keyring
