// The synthesis node: past, future and present fields closing a trust loop over the layer stack.
#pragma once

#include <memory>
#include <string_view>

#include "ovx/tessary/field_cell.h"
#include "ovx/tessary/line_sink.h"
#include "ovx/tessary/result.h"
#include "ovx/tessary/rotational_duality.h"
#include "ovx/tessary/security_layer_stack.h"
#include "ovx/tessary/triadic_field.h"

namespace ovx::tessary {

using TriadicFieldCell = FieldCell<TriadicField>;

// Written once to the node's sink for every completed trust loop.
inline constexpr std::string_view kTrustLoopLine =
    "Self-Closing Trust Loop established successfully";

class SynthesisNode {
 public:
  // Binds the node to `layer_stack` (required) and creates past_field (9.0, Positive),
  // future_field (9.1, Negative) and the triadic present_field (9.2, Neutral). An empty
  // `sink` means stdout_line_sink().
  explicit SynthesisNode(std::shared_ptr<SecurityLayerStack> layer_stack, LineSink sink = {});

  // Under the present field's write lock alone: stamps the current time and flips the
  // polarity (Positive -> Negative, anything else -> Positive).
  void oscillate() const;

  // Validates the layer stack (false -> SynthesisFailure "Lower layers failed validation")
  // and requires a Level1 layer (else SynthesisFailure "Root identity layer not found").
  OVXResult<bool> perform_recursive_check() const;

  // Oscillates, runs perform_recursive_check (its error is passed on), then writes
  // kTrustLoopLine to the sink and answers true.
  OVXResult<bool> create_self_closing_loop() const;

  const RotationalFieldCell& past_field() const { return past_field_; }
  const RotationalFieldCell& future_field() const { return future_field_; }
  const TriadicFieldCell& present_field() const { return present_field_; }
  const std::shared_ptr<SecurityLayerStack>& layer_stack() const { return layer_stack_; }

 private:
  RotationalFieldCell past_field_;
  RotationalFieldCell future_field_;
  TriadicFieldCell present_field_;
  std::shared_ptr<SecurityLayerStack> layer_stack_;
  LineSink sink_;
};

}  // namespace ovx::tessary
