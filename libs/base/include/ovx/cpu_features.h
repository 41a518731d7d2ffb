// What the processor offers beyond the baseline the build assumes, checked once per process.
#pragma once

namespace ovx {

// Whether AVX2 code may run here (false on other architectures).
bool cpu_has_avx2();

// Whether AVX-512F with its 256-bit forms (AVX-512VL) may run here, the operating system
// saving the wider state included (false on other architectures).
bool cpu_has_avx512vl();

// Whether the 512-bit byte permutes (AVX-512F, BW and VBMI) may run here, on the same terms.
bool cpu_has_avx512vbmi();

}  // namespace ovx
