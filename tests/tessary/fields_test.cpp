/*
 * Covers the building blocks below the whole system: signature comparison, cells shared through
 * copies, and error texts. Alignment depends on signatures alone and is worked out afresh at each
 * check, so a write through a cell changes the next answer. Copying a layer copies its handles,
 * not its fields, which is how a layer fetched from the stack can alter the stored one.
 */
#include <gtest/gtest.h>

#include <string>

#include "ovx/tessary/tessary.h"

namespace ovx::tessary {
namespace {

TEST(RotationalFieldAlignment, OnlySignatureBytesAndLengthCount) {
  struct Case {
    const char* what;
    std::string other_signature;
    bool aligned;
  };
  const std::string common(kCommonFieldSignature);
  std::string first_byte = common;
  // Flipping one bit yields a different byte whatever the signature starts with.
  first_byte[0] ^= 0x01;
  std::string last_byte = common;
  last_byte.back() = 'X';
  // Differences at either end catch a comparison that stops early. The trailing NUL catches one
  // that treats signatures as C strings, and the shorter and longer cases catch one that looks
  // only at the common prefix.
  const Case cases[] = {
      {"same signature", common, true},
      {"first byte changed", first_byte, false},
      {"last byte changed", last_byte, false},
      {"one byte longer", common + "!", false},
      {"one byte shorter", common.substr(0, common.size() - 1), false},
      {"trailing NUL byte", common + std::string(1, '\0'), false},
      {"empty", "", false},
  };
  const RotationalField base =
      RotationalField::with_common_signature("a", 1.0, FieldPolarity::Positive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Name, value and polarity differ on purpose: they must not matter.
    RotationalField other{"b", c.other_signature, -7.5, UtcTime{}, FieldPolarity::Neutral};
    EXPECT_EQ(base.is_aligned(other), c.aligned);
    // The relation has to be symmetric, also when the lengths differ.
    EXPECT_EQ(other.is_aligned(base), c.aligned);
  }
}

TEST(RotationalDualityAlignment, FollowsAChangeMadeThroughTheCell) {
  RotationalDuality duality(1.0, 1.1);
  ASSERT_TRUE(duality.check_alignment().has_value());
  // Two layers of result: has_value() says the check ran, value() says whether the fields match.
  EXPECT_TRUE(duality.check_alignment().value());
  duality.field_b.write()->signature.push_back('!');
  EXPECT_FALSE(duality.check_alignment().value());
}

TEST(RotationalDualityAlignment, OneCellBoundTwiceIsAlignedWithItself) {
  RotationalFieldCell cell(RotationalField::with_common_signature("x", 0, FieldPolarity::Neutral));
  // Both members refer to one field, so the check meets the same cell twice and must still finish
  // and report a match.
  RotationalDuality duality(cell, cell);
  auto aligned = duality.check_alignment();
  ASSERT_TRUE(aligned.has_value());
  EXPECT_TRUE(aligned.value());
}

TEST(SecurityLayerCopy, SharesTheDualityCells) {
  const SecurityLayer original(SecurityLevel::Level3, 3.0, 3.1);
  const SecurityLayer copy = original;  // NOLINT: the copy is the point
  ASSERT_TRUE(copy.duality.has_value());
  // The copy is const, yet the field can be written, since constness covers the handle and not the
  // cell behind it.
  copy.duality->field_a.write()->value = 42.0;
  EXPECT_EQ(original.duality->field_a.snapshot().value, 42.0);
  EXPECT_TRUE(copy.duality->field_b.shares_with(original.duality->field_b));
}

TEST(SecurityLayerCopy, StackHandsOutCopiesThatShareStoredCells) {
  SecurityLayerStack stack;
  stack.initialize_layers();
  auto first = stack.get_layer(SecurityLevel::Level2);
  auto second = stack.get_layer(SecurityLevel::Level2);
  ASSERT_TRUE(first && second);
  first->duality->field_a.write()->signature = "changed";
  EXPECT_EQ(second->duality->field_a.snapshot().signature, "changed");
  auto valid = stack.validate_all_layers();
  ASSERT_TRUE(valid.has_value());
  // Misalignment is an ordinary false here, not an error; it is validate_system that turns it into
  // a layer validation error.
  EXPECT_FALSE(valid.value());
}

TEST(SecurityLayer, Level9IgnoresItsValues) {
  // Level9 drops the two values it is given and carries no duality, whereas Level8 below keeps its
  // pair.
  EXPECT_FALSE(SecurityLayer(SecurityLevel::Level9, 9.0, 9.1).duality.has_value());
  EXPECT_TRUE(SecurityLayer(SecurityLevel::Level8, 8.0, 8.1).duality.has_value());
}

TEST(OVXErrorDisplay, PrefixFollowedByText) {
  struct Case {
    OVXError error;
    const char* display;
  };
  // Every kind has its own fixed prefix. An empty text leaves the prefix with its trailing space.
  const Case cases[] = {
      {OVXError::field_rotation("t"), "Field rotation error: t"},
      {OVXError::security_violation("t"), "Security violation detected: t"},
      {OVXError::synthesis_failure("t"), "Synthesis node failure: t"},
      {OVXError::layer_validation("Security layers validation failed"),
       "Layer validation failed: Security layers validation failed"},
      {OVXError::intent_mismatch("t"), "Intent alignment mismatch: t"},
      {OVXError::integrity_compromised("t"), "System integrity compromised: t"},
      {OVXError::encryption("t"), "Encryption error: t"},
      {OVXError::encryption(""), "Encryption error: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(OVXErrorDisplay, KindsKeepDeclarationOrder) {
  // The first and last numbers are pinned, so inserting or removing a kind between them shows up
  // here.
  EXPECT_EQ(static_cast<int>(OVXError::Kind::FieldRotation), 0);
  EXPECT_EQ(static_cast<int>(OVXError::Kind::Encryption), 6);
  EXPECT_EQ(OVXError::layer_validation("x").kind(), OVXError::Kind::LayerValidation);
}

}  // namespace
}  // namespace ovx::tessary
