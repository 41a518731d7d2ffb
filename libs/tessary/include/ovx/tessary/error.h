// The security core's error value.
//
// Every error is one of seven kinds carrying one text. Its display form is the kind's fixed
// prefix immediately followed by the text, e.g. "Layer validation failed: <text>".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ovx::tessary {

class OVXError {
 public:
  // In declaration order; the model's checks raise FieldRotation, SynthesisFailure and
  // LayerValidation only.
  enum class Kind : std::uint8_t {
    FieldRotation,
    SecurityViolation,
    SynthesisFailure,
    LayerValidation,
    IntentMismatch,
    IntegrityCompromised,
    Encryption,
  };

  OVXError(Kind kind, std::string text);

  static OVXError field_rotation(std::string text);
  static OVXError security_violation(std::string text);
  static OVXError synthesis_failure(std::string text);
  static OVXError layer_validation(std::string text);
  static OVXError intent_mismatch(std::string text);
  static OVXError integrity_compromised(std::string text);
  static OVXError encryption(std::string text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The prefix of `kind` followed by the text.
  std::string display() const;

  friend bool operator==(const OVXError&, const OVXError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The fixed start of the display form of `kind`, including the trailing ": ".
std::string_view display_prefix(OVXError::Kind kind);

// Writes the display form.
std::ostream& operator<<(std::ostream& out, const OVXError& error);

}  // namespace ovx::tessary
