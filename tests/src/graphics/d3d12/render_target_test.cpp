// Host formats of guest render targets, and render-target textures with their views made on lavapipe.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "d3d12_test_device.h"
#include "graphics/d3d12/render_target_cache.h"

namespace ziv::graphics::d3d12 {
namespace {

using F = ColorRenderTargetFormat;
using ziv::test::ComPtr;

TEST(RenderTargetFormats, ColorTable) {
  // DXGI numbers as the host formats are documented.
  struct Case {
    uint32_t guest;
    bool gamma16;
    uint32_t resource, draw, transfer;
    bool integer;
  } cases[] = {
      {0, false, 28, 28, 28, false},  {1, false, 28, 28, 28, false},  {1, true, 11, 11, 11, false},
      {2, false, 24, 24, 24, false},  {10, false, 24, 24, 24, false}, {3, false, 10, 10, 10, false},
      {12, false, 10, 10, 10, false}, {4, false, 33, 37, 36, true},   {5, false, 9, 13, 12, true},
      {6, false, 33, 34, 36, true},   {7, false, 9, 10, 12, true},    {14, false, 39, 41, 42, true},
      {15, false, 15, 16, 17, true},  {8, false, 0, 0, 0, false},     {13, true, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    bool integer = !c.integer;
    EXPECT_EQ(uint32_t(GetColorResourceDxgiFormat(F(c.guest), c.gamma16)), c.resource) << c.guest;
    EXPECT_EQ(uint32_t(GetColorDxgiFormat(F(c.guest), c.gamma16)), c.draw) << c.guest;
    EXPECT_EQ(uint32_t(GetColorOwnershipTransferDxgiFormat(F(c.guest), c.gamma16, &integer)), c.transfer) << c.guest;
    EXPECT_EQ(integer, c.integer) << c.guest;
  }
  using D = DepthRenderTargetFormat;
  EXPECT_EQ(uint32_t(GetDepthResourceDxgiFormat(D::kD24S8)), 44u);
  EXPECT_EQ(uint32_t(GetDepthDxgiFormat(D::kD24S8)), 45u);
  EXPECT_EQ(uint32_t(GetDepthSrvDxgiFormat(D::kD24S8)), 46u);
  EXPECT_EQ(uint32_t(GetStencilSrvDxgiFormat(D::kD24S8)), 47u);
  EXPECT_EQ(uint32_t(GetDepthResourceDxgiFormat(D::kD24FS8)), 19u);
  EXPECT_EQ(uint32_t(GetDepthDxgiFormat(D::kD24FS8)), 20u);
  EXPECT_EQ(uint32_t(GetDepthSrvDxgiFormat(D::kD24FS8)), 21u);
  EXPECT_EQ(uint32_t(GetStencilSrvDxgiFormat(D::kD24FS8)), 22u);
}

TEST(RenderTargetFormats, TexturePlan) {
  struct Case {
    RenderTargetKey key;
    bool msaa_2x_supported;
    uint64_t width;
    uint32_t height, samples;
    float clear_depth;
    const char* name;
  } cases[] = {
      {RenderTargetKey::Make(5, 16, 0, false, 0), false, 2560, 1440, 1, 0, "RT @ 5t, <16t>, 1xMSAA, k_8_8_8_8"},
      {RenderTargetKey::Make(0, 8, 1, false, 7), false, 1280, 1440, 4, 0,
       "RT @ 0t, <16t>, 2xMSAA, k_16_16_16_16_FLOAT"},
      {RenderTargetKey::Make(0, 8, 1, false, 7), true, 1280, 1440, 2, 0, "RT @ 0t, <16t>, 2xMSAA, k_16_16_16_16_FLOAT"},
      {RenderTargetKey::Make(2047, 8, 2, true, 0), false, 640, 1440, 4, 1.0f, "RT @ 2047t, <8t>, 4xMSAA, kD24S8"},
      {RenderTargetKey::Make(100, 8, 0, true, 1), false, 1280, 1440, 1, 0.0f, "RT @ 100t, <8t>, 1xMSAA, kD24FS8"},
  };
  for (const Case& c : cases) {
    RenderTargetTextureOptions options;
    options.draw_resolution_scale_x = 2;
    options.draw_resolution_scale_y = 3;
    options.height_limit = 480;
    options.msaa_2x_supported = c.msaa_2x_supported;
    RenderTargetTexturePlan plan = GetRenderTargetTexturePlan(c.key, options);
    ASSERT_TRUE(plan.valid) << c.name;
    EXPECT_EQ(plan.desc.Width, c.width) << c.name;
    EXPECT_EQ(plan.desc.Height, c.height) << c.name;
    EXPECT_EQ(plan.desc.SampleDesc.Count, c.samples) << c.name;
    EXPECT_EQ(plan.name, c.name);
    if (c.key.is_depth()) {
      EXPECT_EQ(plan.clear_value.DepthStencil.Depth, c.clear_depth) << c.name;
      EXPECT_EQ(plan.initial_state, D3D12_RESOURCE_STATE_DEPTH_WRITE) << c.name;
    }
  }
  // Only the formats whose draw view cannot copy bits exactly get a second RTV.
  RenderTargetTextureOptions options;
  options.height_limit = 16;
  EXPECT_EQ(GetRenderTargetTexturePlan(RenderTargetKey::Make(0, 1, 0, false, 0), options).transfer_format,
            DXGI_FORMAT_UNKNOWN);
  EXPECT_EQ(GetRenderTargetTexturePlan(RenderTargetKey::Make(0, 1, 0, false, 14), options).transfer_format,
            DXGI_FORMAT_R32_UINT);
  EXPECT_FALSE(GetRenderTargetTexturePlan(RenderTargetKey::Make(0, 1, 0, false, 9), options).valid);
  EXPECT_FALSE(GetRenderTargetTexturePlan(RenderTargetKey::Make(0, 1, 0, true, 2), options).valid);
}

class RenderTargetDeviceTest : public ziv::test::D3D12DeviceTest {};

// Every host format at every sample count becomes a texture with its views; each draw view is then cleared, so
// the validation layer sees the views used.
TEST_F(RenderTargetDeviceTest, EveryFormatAndSampleCount) {
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 64, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  ComPtr<ID3D12DescriptorHeap> rtv_heap, dsv_heap, view_heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&rtv_heap)), S_OK);
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_DSV;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&dsv_heap)), S_OK);
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&view_heap)), S_OK);
  auto start = [](ID3D12DescriptorHeap* heap) {
    D3D12_CPU_DESCRIPTOR_HANDLE h;
    heap->GetCPUDescriptorHandleForHeapStart(&h);
    return h;
  };
  auto offset = [&](D3D12_CPU_DESCRIPTOR_HANDLE h, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t i) {
    h.ptr += size_t(device->GetDescriptorHandleIncrementSize(type)) * i;
    return h;
  };
  uint32_t rtv = 0, dsv = 0, view = 0;
  RenderTargetTextureOptions options;
  options.height_limit = 32;
  for (uint32_t msaa = 0; msaa < 3; ++msaa) {
    for (uint32_t format : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 14u, 15u, 16u, 17u}) {
      bool is_depth = format >= 16;
      RenderTargetKey key = RenderTargetKey::Make(0, 1, msaa, is_depth, is_depth ? format - 16 : format);
      RenderTargetTexturePlan plan = GetRenderTargetTexturePlan(key, options);
      D3D12RenderTarget::Views views;
      if (is_depth) {
        views.draw = offset(start(dsv_heap.Get()), D3D12_DESCRIPTOR_HEAP_TYPE_DSV, dsv++);
        views.stencil_srv = offset(start(view_heap.Get()), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, view++);
      } else {
        views.draw = offset(start(rtv_heap.Get()), D3D12_DESCRIPTOR_HEAP_TYPE_RTV, rtv++);
        views.transfer = offset(start(rtv_heap.Get()), D3D12_DESCRIPTOR_HEAP_TYPE_RTV, rtv++);
      }
      views.srv = offset(start(view_heap.Get()), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, view++);
      std::unique_ptr<D3D12RenderTarget> target(D3D12RenderTarget::Create(device.Get(), key, plan, views));
      ASSERT_NE(target, nullptr) << plan.name;
      D3D12_RESOURCE_DESC desc;
      target->resource()->GetDesc(&desc);
      EXPECT_EQ(desc.SampleDesc.Count, plan.desc.SampleDesc.Count) << plan.name;
      EXPECT_EQ(target->has_transfer_view(), plan.transfer_format != DXGI_FORMAT_UNKNOWN) << plan.name;
      if (is_depth) {
        list->ClearDepthStencilView(target->views().draw, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                                    plan.clear_value.DepthStencil.Depth, 0, 0, nullptr);
      } else {
        const float zero[4] = {};
        list->ClearRenderTargetView(target->views().draw, zero, 0, nullptr);
        if (target->has_transfer_view()) list->ClearRenderTargetView(target->views().transfer, zero, 0, nullptr);
      }
      ExecuteAndWait();
    }
  }
}

}  // namespace
}  // namespace ziv::graphics::d3d12
