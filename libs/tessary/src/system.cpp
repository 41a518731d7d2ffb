/*
 * Assembles the layer stack, the dualities and the synthesis node into one system, then validates
 * them in that order and reports the outcome. The system and its node share a single stack, so a
 * layer removed from it affects both. Validation stops at the first failure, and an audit is a
 * validation followed by a summary of the configuration.
 */
#include "ovx/tessary/system.h"

#include <string>
#include <utility>

namespace ovx::tessary {

namespace {

// Builds one duality fewer than there are layers: a count of 4 gives (1, 1.1), (2, 2.1) and (3,
// 3.1).
std::vector<RotationalDuality> create_dualities(std::size_t layer_count) {
  std::vector<RotationalDuality> dualities;
  // Without this guard a count of 0 would wrap around in the unsigned subtraction below and ask
  // reserve() for a huge size.
  if (layer_count < 2) return dualities;
  dualities.reserve(layer_count - 1);
  for (std::size_t i = 1; i < layer_count; ++i) {
    const double a = static_cast<double>(i);
    dualities.emplace_back(a, a + 0.1);
  }
  return dualities;
}

}  // namespace

OrvaneSecurityTessary::OrvaneSecurityTessary(OVXConfig config,
                                             std::shared_ptr<SecurityLayerStack> layer_stack,
                                             std::vector<RotationalDuality> dualities,
                                             SynthesisNode synthesis_node)
    : config_(std::move(config)),
      layer_stack_(std::move(layer_stack)),
      dualities_(std::move(dualities)),
      synthesis_node_(std::move(synthesis_node)) {}

OVXResult<OrvaneSecurityTessary> OrvaneSecurityTessary::create(OVXConfig config, LineSink sink) {
  auto layer_stack = std::make_shared<SecurityLayerStack>();
  layer_stack->initialize_layers();
  // The node gets a copy of the pointer, because layer_stack is still needed for the system
  // itself.
  SynthesisNode node(layer_stack, std::move(sink));
  // Has to read layer_count before config is moved from below.
  std::vector<RotationalDuality> dualities = create_dualities(config.layer_count);
  return OrvaneSecurityTessary(std::move(config), std::move(layer_stack), std::move(dualities),
                               std::move(node));
}

OVXResult<bool> OrvaneSecurityTessary::validate_system() const {
  OVXResult<bool> layers = layer_stack_->validate_all_layers();
  if (!layers.has_value()) return layers;
  if (!layers.value()) return OVXError::layer_validation("Security layers validation failed");

  for (std::size_t i = 0; i < dualities_.size(); ++i) {
    OVXResult<bool> aligned = dualities_[i].check_alignment();
    if (!aligned.has_value()) return aligned;
    if (!aligned.value()) {
      // The index counts from zero, so duality 0 is the pair (1, 1.1).
      return OVXError::field_rotation("Rotational duality " + std::to_string(i) +
                                      " alignment check failed");
    }
  }

  // Comes last because it has visible effects: it flips the node's present field and may write to
  // the sink. It also validates the layers a second time.
  OVXResult<bool> loop = synthesis_node_.create_self_closing_loop();
  if (!loop.has_value()) return loop;
  if (!loop.value()) return OVXError::synthesis_failure("Synthesis node validation failed");
  return true;
}

OVXResult<SecurityAuditReport> OrvaneSecurityTessary::perform_security_audit() const {
  OVXResult<bool> passed = validate_system();
  // A failed validation yields its error and no report, so a returned report records a pass. Its
  // layer count is the configured number, not the size of the stack.
  if (!passed.has_value()) return std::move(passed).error();
  return SecurityAuditReport{config_.name,        utc_now(),
                             passed.value(),      config_.layer_count,
                             dualities_.size(),   config_.triadic_closure};
}

}  // namespace ovx::tessary
