/*
 * Runs the closing check over a layer stack shared with the node's creator. One pass flips the
 * present field's polarity, validates the stack, looks for the Level1 layer and, on success,
 * writes one line to the sink.
 */
#include "ovx/tessary/synthesis_node.h"

#include <utility>

namespace ovx::tessary {

// An empty sink falls back to stdout_line_sink(). The layer stack must not be null, as the check
// dereferences it untested.
SynthesisNode::SynthesisNode(std::shared_ptr<SecurityLayerStack> layer_stack, LineSink sink)
    : past_field_(RotationalField::with_common_signature("past_field", 9.0,
                                                         FieldPolarity::Positive)),
      future_field_(RotationalField::with_common_signature("future_field", 9.1,
                                                           FieldPolarity::Negative)),
      present_field_(TriadicField{"present_field", 9.2, utc_now(), FieldPolarity::Neutral}),
      layer_stack_(std::move(layer_stack)),
      sink_(sink ? std::move(sink) : stdout_line_sink()) {}

void SynthesisNode::oscillate() const {
  auto present = present_field_.write();
  present->updated_at = utc_now();
  // Neutral, the starting polarity, becomes Positive on the first call; after that the two poles
  // alternate.
  present->polarity = present->polarity == FieldPolarity::Positive ? FieldPolarity::Negative
                                                                    : FieldPolarity::Positive;
}

OVXResult<bool> SynthesisNode::perform_recursive_check() const {
  OVXResult<bool> lower = layer_stack_->validate_all_layers();
  if (!lower.has_value()) return lower;
  // A plain false becomes an error here, so a result that holds a value is true.
  if (!lower.value()) return OVXError::synthesis_failure("Lower layers failed validation");
  if (!layer_stack_->get_layer(SecurityLevel::Level1)) {
    return OVXError::synthesis_failure("Root identity layer not found");
  }
  return true;
}

OVXResult<bool> SynthesisNode::create_self_closing_loop() const {
  // The flip comes before the check and is not undone when the check fails.
  oscillate();
  OVXResult<bool> checked = perform_recursive_check();
  if (!checked.has_value()) return checked;
  sink_(kTrustLoopLine);
  return true;
}

}  // namespace ovx::tessary
