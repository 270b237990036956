// The 4x4 inverse the ray-tracing frame set-up and the DLSS colour resolve use.
#include <gtest/gtest.h>

#include <algorithm>

#include "native_renderer/native_rt.h"

namespace aerolith::native {
namespace {

TEST(InvertMatrix4x4, InvertsOrRefusesLeavingTheOutputAsItWas) {
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float out[16];
  ASSERT_TRUE(InvertMatrix4x4(identity, out));
  EXPECT_TRUE(std::equal(out, out + 16, identity));
  // A pivot in the last row of column 0, and a translation.
  const float a[16] = {0, 2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 5, 0, 0, 3};
  ASSERT_TRUE(InvertMatrix4x4(a, out));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[r * 4 + k] * out[k * 4 + c];
      EXPECT_NEAR(sum, r == c ? 1.0f : 0.0f, 1e-6f) << r << "," << c;
    }
  }
  const float singular[16] = {1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 0, 0, 0, 1, 0};
  const float tiny[16] = {1e-13f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (const float* m : {singular, tiny}) {
    std::fill(out, out + 16, 7.0f);
    EXPECT_FALSE(InvertMatrix4x4(m, out));
    EXPECT_TRUE(std::all_of(out, out + 16, [](float v) { return v == 7.0f; }));
  }
}

}  // namespace
}  // namespace aerolith::native
