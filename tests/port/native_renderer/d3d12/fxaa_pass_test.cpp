// The FXAA pass on lavapipe with the FXAA shader of the system's DXBC writer: an edge pattern filtered in place
// equals the CPU version of the same filter, and the source texture is kept across calls of one size.
#include "native_renderer/d3d12/fxaa_pass.h"

#include <gtest/gtest.h>

#include <cmath>

#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"

namespace aerolith::native {
namespace {

using Microsoft::WRL::ComPtr;

class FxaaPass : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    shaders.fxaa_vs = test_shaders::Bytes(test_shaders::FullScreenTriangleVertexShader());
    shaders.fxaa_ps = test_shaders::Bytes(test_shaders::FxaaPixelShader());
    pipelines = std::make_unique<BuiltinPipelines>(shaders, [] {});
    pipelines->Bind(device.Get(), nullptr);
    table.Bind(device.Get(), nullptr);
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&views)), S_OK);
    context.device = device.Get();
    context.list = list.Get();
    context.view_heap = views.Get();
    context.allocate_descriptor = [this] { return ++descriptors_taken; };
    context.free_descriptor = [this](uint32_t index) { freed.push_back(index); };
    context.defer_release = [this](ComPtr<ID3D12Resource>& texture) { released.push_back(std::move(texture)); };
  }

  // A colour surface of the table holding `texels` (R8G8B8A8).
  Surface* PatternSurface(uint32_t width, uint32_t height, uint32_t base, const std::vector<uint32_t>& texels) {
    Surface* s = table.GetColour(list.Get(), {width, height, base, 0, 0}, 0x1000, false);
    if (!s) return nullptr;
    table.Transition(list.Get(), *s, D3D12_RESOURCE_STATE_COPY_DEST);
    UploadTexture(s->resource.Get(), texels.data(), 4, D3D12_RESOURCE_STATE_RENDER_TARGET);
    s->state = D3D12_RESOURCE_STATE_RENDER_TARGET;
    return s;
  }

  BuiltinShaders shaders;
  std::unique_ptr<BuiltinPipelines> pipelines;
  SurfaceTable table;
  ComPtr<ID3D12DescriptorHeap> views;
  FxaaPassContext context;
  FxaaSource source;
  uint32_t descriptors_taken = 0;
  std::vector<uint32_t> freed;
  std::vector<ComPtr<ID3D12Resource>> released;
};

std::array<float, 4> Unpack(uint32_t texel) {
  return {float(texel & 0xFF) / 255, float(texel >> 8 & 0xFF) / 255, float(texel >> 16 & 0xFF) / 255,
          float(texel >> 24) / 255};
}

TEST_F(FxaaPass, AnEdgePatternFilteredOnTheDeviceEqualsTheCpuFilter) {
  constexpr uint32_t kWidth = 16, kHeight = 8;
  // A staircase edge between dark blue and white, and a red column: edges in both directions and flat areas.
  std::vector<uint32_t> texels(kWidth * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint32_t& t = texels[y * kWidth + x];
      t = x > 2 * y ? 0xFFFFFFFFu : 0xFF400000u;
      if (x == 12) t = 0xFF0000FFu;
    }
  }
  Surface* surface = PatternSurface(kWidth, kHeight, 0, texels);
  ASSERT_NE(surface, nullptr);
  ASSERT_TRUE(ApplyFxaaPass(context, *pipelines, source, table, *surface));
  EXPECT_EQ(surface->state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  EXPECT_EQ(source.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  const std::vector<uint32_t> device_pixels = ReadTexture(surface->resource.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);

  std::vector<std::array<float, 4>> input(texels.size());
  for (size_t i = 0; i < texels.size(); ++i) input[i] = Unpack(texels[i]);
  const auto expected = test_shaders::FxaaReference(input, kWidth, kHeight);
  // Per channel within one step of 8 bits (rounding of the device's unorm conversion).
  uint32_t changed = 0;
  for (size_t i = 0; i < texels.size(); ++i) {
    const std::array<float, 4> got = Unpack(device_pixels[i]);
    for (int c = 0; c < 4; ++c) {
      EXPECT_LE(std::fabs(got[c] * 255 - expected[i][c] * 255), 1.0f) << "pixel " << i << " channel " << c;
    }
    changed += device_pixels[i] != texels[i];
  }
  EXPECT_GT(changed, kHeight);  // the filter did run along the edges
}

TEST_F(FxaaPass, TheSourceIsKeptForOneSizeAndMadeAgainWithANewViewForAnother) {
  Surface* small = PatternSurface(8, 8, 0, std::vector<uint32_t>(64, 0xFF000000u));
  Surface* other = PatternSurface(8, 8, 8, std::vector<uint32_t>(64, 0xFF00FF00u));
  Surface* large = PatternSurface(16, 4, 16, std::vector<uint32_t>(64, 0xFF0000FFu));
  ASSERT_TRUE(small && other && large);
  ASSERT_TRUE(ApplyFxaaPass(context, *pipelines, source, table, *small));
  ASSERT_TRUE(ApplyFxaaPass(context, *pipelines, source, table, *other));
  EXPECT_EQ(source.creations, 1u);
  const uint32_t descriptor = source.descriptor;
  ASSERT_TRUE(ApplyFxaaPass(context, *pipelines, source, table, *large));
  EXPECT_EQ(source.creations, 2u);
  // The first view is still read by the calls recorded before: it is freed, not rewritten.
  EXPECT_NE(source.descriptor, descriptor);
  EXPECT_EQ(freed, std::vector<uint32_t>{descriptor});
  EXPECT_EQ(released.size(), 1u);
  // Flat images stay as they were.
  EXPECT_EQ(ReadTexture(other->resource.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET),
            std::vector<uint32_t>(64, 0xFF00FF00u));
  const std::array<float, 2> texel = FxaaTexelSize(1280, 720);
  EXPECT_EQ(texel[0], 1.0f / 1280);
  EXPECT_EQ(texel[1], 1.0f / 720);
}

TEST_F(FxaaPass, NothingIsRecordedWithoutAPipelineOrForADepthSurface) {
  BuiltinPipelines none(BuiltinShaders{}, [] {});
  none.Bind(device.Get(), nullptr);
  Surface* colour = PatternSurface(4, 4, 0, std::vector<uint32_t>(16, 0xFF000000u));
  Surface* depth = table.GetDepth(list.Get(), {4, 4, 4, 0, 0}, 0x2000);
  ASSERT_TRUE(colour && depth);
  EXPECT_FALSE(ApplyFxaaPass(context, none, source, table, *colour));
  EXPECT_FALSE(ApplyFxaaPass(context, *pipelines, source, table, *depth));
  EXPECT_FALSE(source.texture);
  EXPECT_EQ(source.creations, 0u);
}

}  // namespace
}  // namespace aerolith::native
