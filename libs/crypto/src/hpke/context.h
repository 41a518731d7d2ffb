// The key schedule of RFC 9180 (section 5.1) and the state of an encryption context
// (section 5.2), behind SenderContext and RecipientContext.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "hpke/aead.h"
#include "hpke/kdf.h"
#include "hpke/kem.h"
#include "ovx/crypto/hpke.h"
#include "ovx/secret.h"

namespace ovx::hpke {
namespace internal {

// suite_id = "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2)
using SuiteId = std::array<std::uint8_t, 10>;
SuiteId hpke_suite_id(const Suite& suite);

struct ContextState {
  Suite suite;
  SuiteId suite_id;
  std::unique_ptr<Aead> aead;  // null for the export-only AEAD
  SecretArray<12> base_nonce;
  SecretArray<kNh> exporter_secret;
  std::uint64_t seq = 0;
};

// KeySchedule<ROLE>(mode, shared_secret, info, psk, psk_id), after VerifyPSKInputs.
HpkeResult<std::unique_ptr<ContextState>> KeySchedule(const Suite& suite, Mode mode,
                                                      const SharedSecret& shared_secret,
                                                      std::span<const std::uint8_t> info,
                                                      std::span<const std::uint8_t> psk,
                                                      std::span<const std::uint8_t> psk_id,
                                                      bool sender);

}  // namespace internal

// Builds the public context types around a state, and lets tests reach the state.
struct ContextAccess {
  static SenderContext sender(std::unique_ptr<internal::ContextState> state) {
    return SenderContext(std::move(state));
  }
  static RecipientContext recipient(std::unique_ptr<internal::ContextState> state) {
    return RecipientContext(std::move(state));
  }
  static internal::ContextState& state(SenderContext& c) { return *c.state_; }
  static internal::ContextState& state(RecipientContext& c) { return *c.state_; }
};

}  // namespace ovx::hpke
