/*
 * Checks the renderer's small helpers for surfaces, transforms and camera matrices against fixed
 * inputs with hand-worked results. A transform is twelve floats in three rows of four, with the
 * translation in the last column. Many cases copy the identity and change one element, so that
 * element decides the outcome. The tests share no changing state and can run in any order.
 */
#include "native_renderer/renderer_utilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace native = aerolith::native;

constexpr native::Transform3x4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

native::Transform3x4 Scaled(float s) {
  native::Transform3x4 t = kIdentity;
  t[0] = t[5] = t[10] = s;
  return t;
}

TEST(DescribeSurface, NamesFormatBaseAndSize) {
  const native::RendererSurface colour{1280, 720, 512, 6};
  const native::RendererSurface depth{640, 360, 0, native::kDepthSurfaceFormat};
  EXPECT_EQ(native::DescribeSurface(&colour), "f6@512:1280x720");
  EXPECT_EQ(native::DescribeSurface(&depth), "Z@0:640x360");
  EXPECT_EQ(native::DescribeSurface(nullptr), "-");
}

TEST(ValidateTransform, NormalFacesAgainstTheThirdRow) {
  const auto identity = native::ValidateTransform(kIdentity);
  ASSERT_TRUE(identity.valid);
  EXPECT_EQ(identity.x, 0.0f);
  EXPECT_EQ(identity.y, 0.0f);
  EXPECT_EQ(identity.z, -1.0f);

  native::Transform3x4 mirrored = kIdentity;
  // Rows 0 and 1 still span the xy plane, so only the sign of the third row can turn the normal
  // from -1 to +1.
  mirrored[10] = -1;
  const auto flipped = native::ValidateTransform(mirrored);
  ASSERT_TRUE(flipped.valid);
  EXPECT_EQ(flipped.z, 1.0f);

  // A rotated, scaled transform: still a unit normal, pointing against R2.
  const native::Transform3x4 rotated = {0, 2, 0, 5, -2, 0, 0, 6, 0, 0, 3, 7};
  // Rows 0 and 1, {0, 2, 0} and {-2, 0, 0}, have the cross product {0, 0, 4}. Scaled to length 1
  // and turned against row 2, {0, 0, 3}, that is {0, 0, -1}, whose dot product with row 2 is -3.
  const auto n = native::ValidateTransform(rotated);
  ASSERT_TRUE(n.valid);
  EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0f, 1e-6f);
  EXPECT_LT(n.x * rotated[8] + n.y * rotated[9] + n.z * rotated[10], 0.0f);
}

TEST(ValidateTransform, RejectsDegenerateAndNonFiniteTransforms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // w is the squared length of the cross product of rows 0 and 1, here the fourth power of the
  // scale: 1e-36 is still a normal float, while 1e-44 lies below the smallest normal one, about
  // 1.18e-38.
  const struct {
    const char* name;
    native::Transform3x4 t;
    bool valid;
  } cases[] = {
      {"parallel first rows", {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0}, false},
      {"zero third row", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"third row in the plane", {1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0}, false},
      {"NaN translation", {1, 0, 0, nan, 0, 1, 0, 0, 0, 0, 1, 0}, false},
      {"infinite value", {1, 0, 0, 0, 0, inf, 0, 0, 0, 0, 1, 0}, false},
      {"scale 1e-9 (w = 1e-36)", Scaled(1e-9f), true},
      {"scale 1e-11 (w = 1e-44)", Scaled(1e-11f), false},
  };
  for (const auto& c : cases) {
    const auto n = native::ValidateTransform(c.t);
    EXPECT_EQ(n.valid, c.valid) << c.name;
    if (!c.valid) {
      EXPECT_TRUE(n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) << c.name;
    }
  }
}

TEST(TransformsEqual, ToleranceIsRelativeToTheFirst) {
  EXPECT_TRUE(native::TransformsEqual(kIdentity, kIdentity));
  native::Transform3x4 near = kIdentity;
  // Against a first value of 0 the allowance is (0 + 1) * 1e-5, so a step of 1e-5 passes and the
  // 2e-5 below does not.
  near[1] = 1e-5f;
  EXPECT_TRUE(native::TransformsEqual(kIdentity, near));
  native::Transform3x4 far = kIdentity;
  far[1] = 2e-5f;
  EXPECT_FALSE(native::TransformsEqual(kIdentity, far));
  native::Transform3x4 big = kIdentity;
  big[3] = 1000.0f;
  native::Transform3x4 bigNear = big;
  bigNear[3] = 1000.005f;  // within (1000 + 1) * 1e-5
  EXPECT_TRUE(native::TransformsEqual(big, bigNear));
  // Equal values, but invalid transforms are never equal.
  const native::Transform3x4 degenerate = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_FALSE(native::TransformsEqual(degenerate, degenerate));
}

TEST(CheckCameraCandidate, FiniteAndInvertible) {
  native::Matrix4x4 identity{};
  for (int i = 0; i < 4; ++i) identity[i * 5] = 1.0f;
  native::Matrix4x4 withNan = identity;
  withNan[7] = std::numeric_limits<float>::quiet_NaN();
  // Needs a row exchange to find its pivots.
  const native::Matrix4x4 permuted = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  // The last row is the sum of the first two.
  const native::Matrix4x4 singular = {1, 2, 3, 4, 0, 1, 0, 0, 1, 3, 3, 4, 0, 0, 0, 1};
  // Element 15 stays 0, yet the matrix is invertible: the lower right block {-1, -1, -0.1, 0} has
  // determinant -0.1, and times 1.2 and 2.1 that gives about -0.252.
  native::Matrix4x4 projection{};
  projection[0] = 1.2f;
  projection[5] = 2.1f;
  projection[10] = -1.0f;
  projection[11] = -1.0f;
  projection[14] = -0.1f;
  EXPECT_FALSE(native::CheckCameraCandidate(native::Matrix4x4{}));
  EXPECT_TRUE(native::CheckCameraCandidate(identity));
  EXPECT_FALSE(native::CheckCameraCandidate(withNan));
  EXPECT_TRUE(native::CheckCameraCandidate(permuted));
  // Row 2, {1, 3, 3, 4}, equals row 0 plus row 1, so the determinant is 0.
  EXPECT_FALSE(native::CheckCameraCandidate(singular));
  EXPECT_TRUE(native::CheckCameraCandidate(projection));
}

}  // namespace
