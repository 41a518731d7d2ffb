// The whole public interface of the nine-level security model.
#pragma once

#include "ovx/tessary/audit_report.h"
#include "ovx/tessary/config.h"
#include "ovx/tessary/error.h"
#include "ovx/tessary/field_cell.h"
#include "ovx/tessary/field_polarity.h"
#include "ovx/tessary/line_sink.h"
#include "ovx/tessary/result.h"
#include "ovx/tessary/rotational_duality.h"
#include "ovx/tessary/rotational_field.h"
#include "ovx/tessary/security_layer.h"
#include "ovx/tessary/security_layer_stack.h"
#include "ovx/tessary/security_level.h"
#include "ovx/tessary/synthesis_node.h"
#include "ovx/tessary/system.h"
#include "ovx/tessary/triadic_field.h"
#include "ovx/tessary/utc_time.h"
