// The path in use at start: AVX2 where the processor has it, unless OVX_MLKEM_PORTABLE=1.
// ctest runs every test in a process of its own (and this file's tests come first in the
// program), so nothing has switched the path before this looks at it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mlkem/dispatch.h"

namespace ovx::mlkem {
namespace {

TEST(MlKemDispatch, PathFollowsProcessorAndEnvironment) {
  const char* forced = std::getenv("OVX_MLKEM_PORTABLE");
  const bool portable = forced != nullptr && std::string(forced) == "1";
  EXPECT_EQ(ActivePath(), Avx2Supported() && !portable ? Path::kAvx2 : Path::kPortable);
}

TEST(MlKemDispatch, Avx2CannotBeForcedWithoutTheProcessor) {
  EXPECT_EQ(SetActivePath(Path::kAvx2), Avx2Supported());
  EXPECT_TRUE(SetActivePath(Path::kPortable));
  EXPECT_EQ(ActivePath(), Path::kPortable);
}

}  // namespace
}  // namespace ovx::mlkem
