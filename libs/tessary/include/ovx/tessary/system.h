// The nine-level security system: a shared layer stack, a list of rotational dualities and a
// synthesis node bound to the same stack.
//
// Built once; afterwards only the synthesis node's present field changes. All const
// operations may run from any number of threads at once.
#pragma once

#include <memory>
#include <vector>

#include "ovx/tessary/audit_report.h"
#include "ovx/tessary/config.h"
#include "ovx/tessary/line_sink.h"
#include "ovx/tessary/result.h"
#include "ovx/tessary/rotational_duality.h"
#include "ovx/tessary/security_layer_stack.h"
#include "ovx/tessary/synthesis_node.h"

namespace ovx::tessary {

class OrvaneSecurityTessary {
 public:
  // Builds the system: nine initialised layers, dualities (i, i + 0.1) for
  // i = 1 … layer_count - 1 (none when layer_count < 2) and the synthesis node. Trust-loop
  // lines go to `sink` (empty: stdout_line_sink()). Fails only by running out of memory,
  // which ends the process; the result is kept for callers that handle failure.
  static OVXResult<OrvaneSecurityTessary> create(OVXConfig config, LineSink sink = {});

  // Move-only: a copy would silently share every field and the layer stack with the original.
  OrvaneSecurityTessary(OrvaneSecurityTessary&&) = default;
  OrvaneSecurityTessary& operator=(OrvaneSecurityTessary&&) = default;
  OrvaneSecurityTessary(const OrvaneSecurityTessary&) = delete;
  OrvaneSecurityTessary& operator=(const OrvaneSecurityTessary&) = delete;

  // 1. validate_all_layers: false -> LayerValidation "Security layers validation failed";
  // 2. each duality i in order: false -> FieldRotation "Rotational duality <i> alignment
  //    check failed";
  // 3. the trust loop: false -> SynthesisFailure "Synthesis node validation failed".
  // An error of any step is passed on unchanged and stops the steps after it.
  OVXResult<bool> validate_system() const;

  // validate_system, summarised with the current time and the configuration.
  OVXResult<SecurityAuditReport> perform_security_audit() const;

  const OVXConfig& config() const { return config_; }
  const std::shared_ptr<SecurityLayerStack>& layer_stack() const { return layer_stack_; }
  const std::vector<RotationalDuality>& dualities() const { return dualities_; }
  const SynthesisNode& synthesis_node() const { return synthesis_node_; }

 private:
  OrvaneSecurityTessary(OVXConfig config, std::shared_ptr<SecurityLayerStack> layer_stack,
                        std::vector<RotationalDuality> dualities, SynthesisNode synthesis_node);

  OVXConfig config_;
  std::shared_ptr<SecurityLayerStack> layer_stack_;
  std::vector<RotationalDuality> dualities_;
  SynthesisNode synthesis_node_;
};

}  // namespace ovx::tessary
