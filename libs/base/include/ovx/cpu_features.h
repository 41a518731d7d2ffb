// What the processor offers beyond the baseline the build assumes, checked once per process.
#pragma once

namespace ovx {

// Whether AVX2 code may run here (false on other architectures).
bool cpu_has_avx2();

}  // namespace ovx
