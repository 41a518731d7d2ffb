/*
 * Checks what a system contains right after creation, before any audit runs. The configured layer
 * count decides only how many dualities the system lists, while the layer stack is built with nine
 * layers regardless. Identity matters as much as values here: the synthesis node must use the
 * system's own stack, whereas listed dualities and layer fields must be separate cells even where
 * their numbers agree.
 */
#include <gtest/gtest.h>

#include "ovx/tessary/tessary.h"

namespace ovx::tessary {
namespace {

// The sink discards its lines, as these tests look only at state.
OrvaneSecurityTessary build(OVXConfig config = OVXConfig::defaults()) {
  auto built = OrvaneSecurityTessary::create(std::move(config), [](std::string_view) {});
  EXPECT_TRUE(built.has_value());
  return std::move(built).value();
}

TEST(TessaryConstruction, DefaultConfigHasDocumentedValues) {
  const OVXConfig config = OVXConfig::defaults();
  EXPECT_EQ(config.name, "OrvaneSecurityTessary");
  EXPECT_EQ(config.layer_count, 9u);
  EXPECT_TRUE(config.triadic_closure);
}

TEST(TessaryConstruction, StackHoldsNineLayersAndOnlyLevel9LacksADuality) {
  const OrvaneSecurityTessary system = build();
  const SecurityLayerStack& stack = *system.layer_stack();
  ASSERT_EQ(stack.size(), 9u);
  for (SecurityLevel level : kAllSecurityLevels) {
    SCOPED_TRACE(static_cast<int>(level));
    auto layer = stack.get_layer(level);
    ASSERT_TRUE(layer.has_value());
    EXPECT_EQ(layer->level, level);
    if (level == SecurityLevel::Level9) {
      EXPECT_FALSE(layer->duality.has_value());
      continue;
    }
    ASSERT_TRUE(layer->duality.has_value());
    // The fields are numbered from the enumerator's value plus one: value 2 gives n = 3, hence 3.0
    // and 3.1.
    const double n = static_cast<int>(level) + 1;
    const RotationalField a = layer->duality->field_a.snapshot();
    const RotationalField b = layer->duality->field_b.snapshot();
    EXPECT_EQ(a.value, n);
    // An exact comparison: the stored value must be the very double that n + 0.1 yields.
    EXPECT_EQ(b.value, n + 0.1);
    EXPECT_EQ(a.name, "field_a");
    EXPECT_EQ(b.name, "field_b");
    EXPECT_EQ(a.polarity, FieldPolarity::Positive);
    EXPECT_EQ(b.polarity, FieldPolarity::Negative);
    EXPECT_EQ(a.signature, kCommonFieldSignature);
    EXPECT_EQ(b.signature, kCommonFieldSignature);
  }
}

TEST(TessaryConstruction, LayerCountDecidesDualitiesButNeverTheStack) {
  struct Case {
    std::size_t layer_count;
    std::size_t dualities;
  };
  // The list has layer_count - 1 entries, with a floor of zero: 0 gives 0 instead of wrapping
  // around as an unsigned subtraction would. 12 gives 11, more than the stack has layers to match.
  for (const Case& c : {Case{9, 8}, Case{2, 1}, Case{1, 0}, Case{0, 0}, Case{12, 11}}) {
    SCOPED_TRACE(c.layer_count);
    OVXConfig config;
    config.layer_count = c.layer_count;
    const OrvaneSecurityTessary system = build(config);
    EXPECT_EQ(system.layer_stack()->size(), 9u);
    ASSERT_EQ(system.dualities().size(), c.dualities);
    for (std::size_t i = 0; i < c.dualities; ++i) {
      EXPECT_EQ(system.dualities()[i].field_a.snapshot().value, static_cast<double>(i + 1));
      EXPECT_EQ(system.dualities()[i].field_b.snapshot().value, static_cast<double>(i + 1) + 0.1);
    }
  }
}

TEST(TessaryConstruction, DualitiesAreNotTheLayersFields) {
  const OrvaneSecurityTessary system = build();
  auto level1 = system.layer_stack()->get_layer(SecurityLevel::Level1);
  ASSERT_TRUE(level1 && level1->duality);
  // Both hold 1.0, yet a write to one must not reach the other. The audit tests depend on this to
  // break a listed duality and a layer independently.
  EXPECT_FALSE(system.dualities()[0].field_a.shares_with(level1->duality->field_a));
}

TEST(TessaryConstruction, SynthesisNodeSharesTheSystemStackAndStartsNeutral) {
  const OrvaneSecurityTessary system = build();
  const SynthesisNode& node = system.synthesis_node();
  // Compares the pointers, not the contents: a layer removed through the system must also be gone
  // for the node.
  EXPECT_EQ(node.layer_stack(), system.layer_stack());

  const RotationalField past = node.past_field().snapshot();
  const RotationalField future = node.future_field().snapshot();
  const TriadicField present = node.present_field().snapshot();
  EXPECT_EQ(past.name, "past_field");
  EXPECT_EQ(past.value, 9.0);
  EXPECT_EQ(past.polarity, FieldPolarity::Positive);
  EXPECT_EQ(future.name, "future_field");
  EXPECT_EQ(future.value, 9.1);
  EXPECT_EQ(future.polarity, FieldPolarity::Negative);
  // Aligned despite opposite polarity and different values, because only signatures are compared.
  EXPECT_TRUE(past.is_aligned(future));
  EXPECT_EQ(present.name, "present_field");
  EXPECT_EQ(present.value, 9.2);
  EXPECT_EQ(present.polarity, FieldPolarity::Neutral);
  // A default UtcTime would mean the field was never stamped.
  EXPECT_NE(present.updated_at, UtcTime{});
}

TEST(TessaryConstruction, InitializeLayersTwiceReplacesEveryLayer) {
  SecurityLayerStack stack;
  // Construction alone leaves the stack empty; initialize_layers fills it.
  EXPECT_EQ(stack.size(), 0u);
  stack.initialize_layers();
  auto first = stack.get_layer(SecurityLevel::Level4);
  stack.initialize_layers();
  auto second = stack.get_layer(SecurityLevel::Level4);
  EXPECT_EQ(stack.size(), 9u);
  ASSERT_TRUE(first && second);
  // The second call makes new cells, so a layer fetched before it no longer reaches what the stack
  // holds.
  EXPECT_FALSE(first->duality->field_a.shares_with(second->duality->field_a));
}

}  // namespace
}  // namespace ovx::tessary
