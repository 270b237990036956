// The validation scene on this machine's Direct3D 12 device (vkd3d 1.2, no ID3D12Device5): Initialize answers the
// device's own code with its text, leaves the scene uninitialised and may be tried again; the order and argument
// checks before it; the last-error contract; and the invertibility test it applies to camera matrices.
#include "native_renderer/d3d12/dxr_validation_scene.h"

#include <gtest/gtest.h>

#include "d3d12_test_device.h"

namespace {

using aerolith::graphics::d3d12::DxrValidationScene;
using aerolith::graphics::d3d12::IsInvertible;

class DxrValidationSceneTest : public ziv::test::D3D12DeviceTest {};

TEST_F(DxrValidationSceneTest, WithoutDxrInitializeFailsAndMayBeRetried) {
  DxrValidationScene scene;
  EXPECT_EQ(scene.BeginFrame(0), E_UNEXPECTED);
  EXPECT_EQ(scene.LastError(), "Initialize must succeed first");
  EXPECT_EQ(scene.Initialize(nullptr), E_INVALIDARG);
  EXPECT_EQ(scene.LastError(), "Initialize: null device");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(scene.Initialize(device.Get()), E_NOINTERFACE);
    EXPECT_EQ(scene.LastError(), "ID3D12Device5 unavailable");
    EXPECT_FALSE(scene.initialized());
  }
  EXPECT_EQ(scene.BeginFrame(3), E_UNEXPECTED) << "order is checked before the slot";
  EXPECT_EQ(scene.current_slot(), -1);
  EXPECT_EQ(scene.CurrentTraceOutputs().shadow, nullptr);
}

TEST(DxrValidationScene, Invertibility) {
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float projection[16] = {1.2f, 0, 0, 0, 0, 2.1f, 0, 0, 0, 0, 1.0001f, 1, 0, 0, -0.1f, 0};
  const float flat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const float repeated[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
  const float pivoting[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  EXPECT_TRUE(IsInvertible(identity));
  EXPECT_TRUE(IsInvertible(projection));
  EXPECT_FALSE(IsInvertible(flat));
  EXPECT_FALSE(IsInvertible(repeated));
  EXPECT_TRUE(IsInvertible(pivoting)) << "a zero on the diagonal needs the row swap";
}

}  // namespace
