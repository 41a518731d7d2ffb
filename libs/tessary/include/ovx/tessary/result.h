// Either a value or an OVXError: what every fallible operation of the security core returns.
// The shared result type, so the model follows the same rules as every other library (an
// OVXResult<bool> has no conversion to bool: ask has_value() and then value()).
#pragma once

#include "ovx/error.h"
#include "ovx/tessary/error.h"

namespace ovx::tessary {

template <typename T>
using OVXResult = ovx::Result<T, OVXError>;

}  // namespace ovx::tessary
