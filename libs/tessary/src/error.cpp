/*
 * Builds error values and turns them into text. Each named factory fixes the kind and moves the
 * caller's text into the constructor, which stores both as given. The prefix is not stored:
 * display looks it up from the kind on each call, and the stream operator writes that same string.
 */
#include "ovx/tessary/error.h"

#include <ostream>
#include <utility>

namespace ovx::tessary {

OVXError::OVXError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

OVXError OVXError::field_rotation(std::string text) {
  return {Kind::FieldRotation, std::move(text)};
}
OVXError OVXError::security_violation(std::string text) {
  return {Kind::SecurityViolation, std::move(text)};
}
OVXError OVXError::synthesis_failure(std::string text) {
  return {Kind::SynthesisFailure, std::move(text)};
}
OVXError OVXError::layer_validation(std::string text) {
  return {Kind::LayerValidation, std::move(text)};
}
OVXError OVXError::intent_mismatch(std::string text) {
  return {Kind::IntentMismatch, std::move(text)};
}
OVXError OVXError::integrity_compromised(std::string text) {
  return {Kind::IntegrityCompromised, std::move(text)};
}
OVXError OVXError::encryption(std::string text) { return {Kind::Encryption, std::move(text)}; }

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a prefix. The returned views refer to string literals and stay valid for the whole
// program.
std::string_view display_prefix(OVXError::Kind kind) {
  switch (kind) {
    case OVXError::Kind::FieldRotation:
      return "Field rotation error: ";
    case OVXError::Kind::SecurityViolation:
      return "Security violation detected: ";
    case OVXError::Kind::SynthesisFailure:
      return "Synthesis node failure: ";
    case OVXError::Kind::LayerValidation:
      return "Layer validation failed: ";
    case OVXError::Kind::IntentMismatch:
      return "Intent alignment mismatch: ";
    case OVXError::Kind::IntegrityCompromised:
      return "System integrity compromised: ";
    case OVXError::Kind::Encryption:
      return "Encryption error: ";
  }
  return "Unknown security error: ";  // unreachable for valid kinds; keeps -Wreturn-type quiet
}

std::string OVXError::display() const {
  // With an empty text the result is the bare prefix, trailing space included.
  std::string out(display_prefix(kind_));
  out += text_;
  return out;
}

std::ostream& operator<<(std::ostream& out, const OVXError& error) {
  return out << error.display();
}

}  // namespace ovx::tessary
