// The KDFs of HPKE with its labels: HKDF-SHA256 (RFC 5869) as LabeledExtract and LabeledExpand
// (RFC 9180, section 4), and SHAKE256 as LabeledDerive, which the post-quantum KEMs use for
// DeriveKeyPair (draft-ietf-hpke-pq over draft-ietf-hpke-hpke). Inputs are given as parts, so
// the labelled concatenations need no staging buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "ovx/secret.h"

namespace ovx::hpke::internal {

using ByteView = std::span<const std::uint8_t>;
using ByteParts = std::initializer_list<ByteView>;

// Nh of HKDF-SHA256.
inline constexpr std::size_t kNh = 32;
// The longest LabeledExpand output: 255 blocks of HMAC-SHA256.
inline constexpr std::size_t kMaxExpandBytes = 255 * kNh;

using Prk = SecretArray<kNh>;

// Bytes of an ASCII label.
inline ByteView label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" || suite_id || label || ikm),
// where ikm is the concatenation of the parts.
void LabeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteParts ikm,
                    Prk& prk);

// LabeledExpand(prk, label, info, L) = HKDF-Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id ||
// label || info, L) with L = out.size(), which must not exceed kMaxExpandBytes.
void LabeledExpand(const Prk& prk, ByteView suite_id, std::string_view label, ByteParts info,
                   std::span<std::uint8_t> out);

// SHAKE256 LabeledDerive(ikm, label, context, L) = SHAKE256(ikm || "HPKE-v1" || suite_id ||
// lengthPrefixed(label) || I2OSP(L, 2) || context, L) with L = out.size() (below 65536).
void Shake256LabeledDerive(ByteView suite_id, ByteView ikm, std::string_view label,
                           ByteView context, std::span<std::uint8_t> out);

}  // namespace ovx::hpke::internal
