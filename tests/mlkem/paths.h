// Runs a test suite once per implementation path (portable, AVX2): derive the fixture from
// OnEachPath, write TEST_P, and instantiate with OVX_ON_EACH_PATH(Fixture).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mlkem/dispatch.h"

namespace ovx::mlkem::testing {

class OnEachPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!SetActivePath(GetParam())) GTEST_SKIP() << "this processor has no AVX2";
  }
};

inline std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::kAvx2 ? "Avx2" : "Portable";
}

}  // namespace ovx::mlkem::testing

#define OVX_ON_EACH_PATH(Fixture)                                                             \
  INSTANTIATE_TEST_SUITE_P(Paths, Fixture,                                                    \
                           ::testing::Values(::ovx::mlkem::Path::kPortable,                   \
                                             ::ovx::mlkem::Path::kAvx2),                      \
                           ::ovx::mlkem::testing::path_name)
