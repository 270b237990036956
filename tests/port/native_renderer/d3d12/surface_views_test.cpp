// Render-target and depth-stencil views of the surfaces on lavapipe: each live surface keeps a view of its own,
// so that clearing the first of more surfaces than one view heap holds still clears the first (and no two depth
// surfaces share a view).
#include <gtest/gtest.h>

#include <set>

#include "d3d12_test_device.h"
#include "native_renderer/d3d12/surface_table.h"

namespace aerolith::native {
namespace {

TEST(DescriptorSlotList, TakesTheLowestFreeSlotAndAddsAHeapWhenFull) {
  DescriptorSlotList slots(2);
  EXPECT_EQ(slots.Acquire(), 0u);
  EXPECT_EQ(slots.Acquire(), 1u);
  EXPECT_EQ(slots.Acquire(), 2u);  // the second heap
  EXPECT_EQ(slots.capacity(), 4u);
  slots.Release(1);
  slots.Release(0);
  EXPECT_EQ(slots.Acquire(), 0u);
  EXPECT_EQ(slots.Acquire(), 1u);
  EXPECT_EQ(slots.Acquire(), 3u);
  EXPECT_EQ(slots.taken(), 4u);
}

class SurfaceViews : public ziv::test::D3D12DeviceTest {};

TEST_F(SurfaceViews, TheFirstSurfaceKeepsItsViewPastAFullHeap) {
  SurfaceTable table;
  table.Bind(device.Get(), nullptr);
  std::vector<Surface*> colour, depth;
  for (uint32_t i = 0; i <= SurfaceTable::kRenderTargetViews; ++i) {
    colour.push_back(table.GetColour(list.Get(), {4, 4, i, 0, 0}, 0x1000 + i, false));
    ASSERT_NE(colour.back(), nullptr) << i;
  }
  for (uint32_t i = 0; i <= SurfaceTable::kDepthStencilViews; ++i) {
    depth.push_back(table.GetDepth(list.Get(), {4, 4, i, 0, 0}, 0x2000 + i));
    ASSERT_NE(depth.back(), nullptr) << i;
  }
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
  ASSERT_TRUE(table.ClearColour(list.Get(), *colour.front(), red, {}));
  ASSERT_TRUE(table.ClearColour(list.Get(), *colour.back(), green, {}));
  ASSERT_TRUE(table.ClearDepth(list.Get(), *depth.front(), D3D12_CLEAR_FLAG_DEPTH, 0.25f, 0, {}));
  EXPECT_EQ(ReadTexture(colour.front()->resource.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET)[0], 0xFF0000FFu);
  EXPECT_EQ(ReadTexture(colour.back()->resource.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET)[0], 0xFF00FF00u);
  // vkd3d cannot copy one plane of a depth-stencil texture out, so the depth views are compared as handles.
  std::set<SIZE_T> handles;
  for (Surface* s : depth) handles.insert(s->view.ptr);
  EXPECT_EQ(handles.size(), depth.size());
  EXPECT_EQ(table.render_target_slots().taken(), SurfaceTable::kRenderTargetViews + 1);
  // Dropped surfaces give their slots back.
  table.Drop();
  EXPECT_EQ(table.render_target_slots().taken(), 0u);
  EXPECT_EQ(table.depth_stencil_slots().taken(), 0u);
}

}  // namespace
}  // namespace aerolith::native
