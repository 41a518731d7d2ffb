// Which implementation of the arithmetic and hashing below the FIPS 203 functions runs: the
// AVX2 one when the processor has AVX2, unless OVX_MLKEM_PORTABLE=1 was set at the first
// call. Both give byte-identical results.
#pragma once

namespace ovx::mlkem {

enum class Path { kPortable, kAvx2 };

// Whether this processor can run the AVX2 path (checked once).
bool Avx2Supported();

// The path in use; decided once, on first use.
Path ActivePath();

inline bool UseAvx2() { return ActivePath() == Path::kAvx2; }

// For tests and benchmarks that run both paths in one process. Returns false, and changes
// nothing, when asked for AVX2 on a processor without it. Not for use while other threads
// run ML-KEM operations.
bool SetActivePath(Path path);

}  // namespace ovx::mlkem
