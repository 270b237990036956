// Host formats of guest render targets, and render-target textures with their views made on lavapipe.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/memory.h"
#include "d3d12_test_device.h"
#include "d3d12_test_provider.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/render_target_transfer_shader.h"
#include "test_command_processor.h"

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

namespace ziv::graphics::d3d12 {
namespace {

TEST(ResolveClearValues, Depth) {
  struct Case {
    DepthRenderTargetFormat format;
    uint64_t value;
    float depth;
    uint8_t stencil;
  } cases[] = {
      {DepthRenderTargetFormat::kD24S8, 0xFFFFFF12, 1.0f, 0x12},
      {DepthRenderTargetFormat::kD24S8, 0x800000FF, float(0x800001) * 0x1p-24f, 0xFF},
      {DepthRenderTargetFormat::kD24S8, 0xABCD00000000ull, 0.0f, 0},
      {DepthRenderTargetFormat::kD24FS8, 0xF0000001, 0.5f, 1},
  };
  for (const Case& c : cases) {
    DepthStencilClearValue v = GetResolveClearDepthStencil(c.format, c.value);
    EXPECT_EQ(v.depth, c.depth) << std::hex << c.value;
    EXPECT_EQ(v.stencil, c.stencil) << std::hex << c.value;
  }
  // Every 20e4 code fits the host depth range and comes back as itself, which is what resolving a cleared or
  // transferred float24 depth relies on.
  for (uint32_t code = 0; code < 0x1000000; code += 0xFF1) {
    for (uint32_t c : {code, 0xFFFFFFu}) {
      float depth = GetResolveClearDepthStencil(DepthRenderTargetFormat::kD24FS8, uint64_t(c) << 8).depth;
      ASSERT_LE(depth, 1.0f) << std::hex << c;
      ASSERT_EQ(HostDepthToGuestFloat24(depth, true), c) << std::hex << c;
    }
  }
}

TEST(ResolveClearValues, Color) {
  using F = ColorRenderTargetFormat;
  struct Case {
    F format;
    uint64_t value;
    float rgba[4];
  } cases[] = {
      {F::k_8_8_8_8, 0xFF00FF33, {0.2f, 1.0f, 0.0f, 1.0f}},
      {F::k_8_8_8_8_GAMMA, 0x80FFFFFF, {1.0f, 1.0f, 1.0f, 128.0f / 255.0f}},
      {F::k_2_10_10_10_AS_10_10_10_10, 0xC00FFC00, {0.0f, 1.0f, 0.0f, 1.0f}},
      {F::k_2_10_10_10_FLOAT, 0x40000000 | 0x3FFu << 20 | 0x1C0, {1.5f, 0.0f, 31.875f, 1.0f / 3.0f}},
      {F::k_16_16_FLOAT, 0x1234ABCD, {float(0xABCD), float(0x1234), 0, 0}},
      {F::k_16_16_16_16, 0x0001000200030004ull, {4, 3, 2, 1}},
      {F::k_32_FLOAT, 0x123456789ull, {float(0x23456789u), 0, 0, 0}},
      {F::k_32_32_FLOAT, 0x0000000500000007ull, {7, 5, 0, 0}},
      {F(9), 0xFFFFFFFFFFFFFFFFull, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    float rgba[4];
    GetResolveClearColor(c.format, c.value, rgba);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(rgba[i], c.rgba[i]) << uint32_t(c.format) << " " << i;
  }
  struct DrawCase {
    F format;
    uint64_t value;
    bool draw;
  } draws[] = {
      {F::k_32_FLOAT, 0x3F800000, false},
      {F::k_32_FLOAT, 0, false},
      {F::k_32_FLOAT, 0x3F800001, true},
      {F::k_32_FLOAT, 0xFFFFFFFF, true},
      {F::k_32_32_FLOAT, 0x3F80000100000000ull, true},
      {F::k_32_32_FLOAT, 0x0100000001000000ull, false},
      {F::k_16_16_16_16, 0xFFFFFFFFFFFFFFFFull, false},
  };
  for (const DrawCase& c : draws) EXPECT_EQ(ResolveClearNeedsDraw(c.format, c.value), c.draw) << std::hex << c.value;
}

TEST(TransferPlans, DepthStoreRectanglesVerticesAndDumpGroups) {
  HostDepthStoreRectangle r = GetHostDepthStoreRectangle({16, 8, 64, 24}, 2, 2, 3);
  EXPECT_EQ(r.constant, 2u | 1u << 10 | 7u << 20);
  EXPECT_EQ(r.group_count_x, 4u);
  EXPECT_EQ(r.group_count_y, 18u);
  EXPECT_EQ(GetHostDepthStoreRenderTargetConstant(300, 3, 2, true), 300u | 3u << 10 | 2u << 13 | 1u << 16);

  const EdramRectangle rectangles[] = {{0, 0, 8192, 4096}, {4096, 8192, 2048, 2048}};
  float v[24];
  GetTransferRectangleVertices(rectangles, 2, 1, 2, v);
  const float expected[24] = {-1,    1,  0,      1,  -1,    0,     -1,    0,     0,      1,  0,      0,
                              -0.5f, -1, -0.25f, -1, -0.5f, -1.5f, -0.5f, -1.5f, -0.25f, -1, -0.25f, -1.5f};
  for (int i = 0; i < 24; ++i) EXPECT_EQ(v[i], expected[i]) << i;

  // One thread per EDRAM element: a 32bpp tile is 80 elements across (two 40-wide groups), a 64bpp one 40.
  struct Case {
    uint32_t width_tiles, rows;
    bool is_64bpp;
    uint32_t scale_x, scale_y, groups_x, groups_y;
  } cases[] = {
      {3, 2, false, 1, 1, 6, 2}, {6, 2, true, 1, 1, 6, 2}, {3, 1, false, 2, 3, 12, 3}, {1, 1, true, 3, 1, 3, 1}};
  for (const Case& c : cases) {
    uint32_t x, y;
    GetDumpDispatchGroups(c.width_tiles, c.rows, c.is_64bpp, c.scale_x, c.scale_y, x, y);
    EXPECT_EQ(x, c.groups_x);
    EXPECT_EQ(y, c.groups_y);
  }
}

// The clear values of the integer-viewed float formats, cleared through the transfer view on the device and read
// back: the words that need no draw come back exactly, the one that does would not.
TEST_F(RenderTargetDeviceTest, Float32ClearsThroughTheTransferView) {
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 2, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  ComPtr<ID3D12DescriptorHeap> rtv_heap, view_heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&rtv_heap)), S_OK);
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = 1;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&view_heap)), S_OK);
  D3D12RenderTarget::Views views;
  rtv_heap->GetCPUDescriptorHandleForHeapStart(&views.draw);
  views.transfer = views.draw;
  views.transfer.ptr += device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  view_heap->GetCPUDescriptorHandleForHeapStart(&views.srv);
  RenderTargetTextureOptions options;
  options.height_limit = 16;
  RenderTargetKey key = RenderTargetKey::Make(0, 1, 0, false, uint32_t(ColorRenderTargetFormat::k_32_FLOAT));
  std::unique_ptr<D3D12RenderTarget> target(
      D3D12RenderTarget::Create(device.Get(), key, GetRenderTargetTexturePlan(key, options), views));
  ASSERT_NE(target, nullptr);
  for (uint32_t word : {0x3F800000u, 0x00FFFFFFu, 0xFF000000u, 0x3F800001u}) {
    float rgba[4];
    GetResolveClearColor(ColorRenderTargetFormat::k_32_FLOAT, word, rgba);
    list->ClearRenderTargetView(target->views().transfer, rgba, 0, nullptr);
    std::vector<uint32_t> texels = ReadTexture(target->resource(), D3D12_RESOURCE_STATE_RENDER_TARGET);
    bool exact = texels[0] == word && texels.back() == word;
    EXPECT_EQ(exact, !ResolveClearNeedsDraw(ColorRenderTargetFormat::k_32_FLOAT, word)) << std::hex << word;
  }

  // Those values cleared by drawing, in a rectangle: exact inside, untouched outside.
  ComPtr<ID3D12RootSignature> root_signature;
  root_signature.Attach(CreateFloat32ClearRootSignature(device.Get()));
  ASSERT_NE(root_signature, nullptr);
  ComPtr<ID3D12PipelineState> pipeline;
  pipeline.Attach(CreateFloat32ClearPipeline(device.Get(), root_signature.Get(), false, 0, false));
  ASSERT_NE(pipeline, nullptr);
  const uint32_t words[2] = {0x3F800001u, 0};
  const D3D12_RECT rect = {8, 2, 40, 9};
  const D3D12_VIEWPORT viewport = {8, 2, 32, 7, 0, 1};
  list->OMSetRenderTargets(1, &target->views().transfer, FALSE, nullptr);
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &rect);
  list->SetGraphicsRootSignature(root_signature.Get());
  list->SetGraphicsRoot32BitConstants(0, 2, words, 0);
  list->SetPipelineState(pipeline.Get());
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->DrawInstanced(3, 1, 0, 0);
  std::vector<uint32_t> texels = ReadTexture(target->resource(), D3D12_RESOURCE_STATE_RENDER_TARGET);
  D3D12_RESOURCE_DESC desc;
  target->resource()->GetDesc(&desc);
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < desc.Height; ++y) {
    for (uint32_t x = 0; x < desc.Width; ++x) {
      bool inside = LONG(x) >= rect.left && LONG(x) < rect.right && LONG(y) >= rect.top && LONG(y) < rect.bottom;
      uint32_t texel = texels[size_t(y) * desc.Width + x];
      // Outside: what the last clear through the view left.
      if (inside ? texel != words[0] : texel == words[0]) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace ziv::graphics::d3d12

namespace ziv::graphics::d3d12 {
namespace {

TEST(RenderTargetCacheSetUp, PathAndStencilReferenceChoice) {
  using Path = RenderTargetCache::Path;
  struct Case {
    const char* setting;
    bool rov;
    uint32_t vendor;
    Path path;
  } cases[] = {
      {"rtv", true, 0x8086, Path::kHostRenderTargets},  {"rov", true, 0x10DE, Path::kPixelShaderInterlock},
      {"rov", false, 0x8086, Path::kHostRenderTargets}, {"", true, 0x8086, Path::kPixelShaderInterlock},
      {"", true, 0x1002, Path::kHostRenderTargets},     {"ROV", false, 0x8086, Path::kHostRenderTargets},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseRenderTargetPath(c.setting, c.rov, c.vendor, true), c.path) << c.setting << " " << c.vendor;
    // Until the translator's interlock shaders are complete, host render targets whatever the setting and device.
    EXPECT_EQ(ChooseRenderTargetPath(c.setting, c.rov, c.vendor, false), Path::kHostRenderTargets)
        << c.setting << " " << c.vendor;
  }
  EXPECT_TRUE(ShouldUseStencilReferenceOutput(true, true, false, 0x10005));
  EXPECT_FALSE(ShouldUseStencilReferenceOutput(true, true, false, 0x8086));
  EXPECT_TRUE(ShouldUseStencilReferenceOutput(true, true, true, 0x8086));
  EXPECT_FALSE(ShouldUseStencilReferenceOutput(false, true, true, 0x10005));
  EXPECT_FALSE(ShouldUseStencilReferenceOutput(true, false, true, 0x10005));
}

class RenderTargetCacheDeviceTest : public ziv::test::D3D12ProviderTest {
 protected:
  void SetUp() override {
    D3D12ProviderTest::SetUp();
    provider = ui::d3d12::D3D12Provider::Create();
    ASSERT_TRUE(provider);
    command_processor = std::make_unique<test::TestCommandProcessor>(*provider);
  }
  void TearDown() override {
    command_processor.reset();
    provider.reset();
    D3D12ProviderTest::TearDown();
  }
  RegisterFile regs;
  memory::Memory memory;
  std::unique_ptr<ui::d3d12::D3D12Provider> provider;
  std::unique_ptr<test::TestCommandProcessor> command_processor;
};

TEST_F(RenderTargetCacheDeviceTest, InitializeAndRenderTargets) {
  for (uint32_t scale : {1u, 2u}) {
    SCOPED_TRACE(scale);
    D3D12RenderTargetCache cache(*command_processor, regs, memory, scale, scale);
    ASSERT_TRUE(cache.Initialize());
    EXPECT_EQ(cache.GetPath(), RenderTargetCache::Path::kHostRenderTargets) << "lavapipe has no ordered views";
    D3D12_RESOURCE_DESC desc;
    cache.edram_buffer()->GetDesc(&desc);
    EXPECT_EQ(desc.Width, scale == 1 ? 10485760u : 41943040u);
    for (uint32_t kind = 0; kind < kTransferRootSignatureKindCount; ++kind) {
      EXPECT_NE(cache.transfer_root_signature(TransferRootSignatureKind(kind)), nullptr) << kind;
    }
    EXPECT_NE(cache.dump_root_signature(false), nullptr);
    EXPECT_NE(cache.dump_root_signature(true), nullptr);
    EXPECT_NE(cache.resolve_copy_root_signature(), nullptr);
    for (uint32_t shader = 0; shader < 9; ++shader) {
      // At 2 x 2 only the raw copies have scaled variants.
      EXPECT_EQ(cache.resolve_copy_pipeline(shader) != nullptr, scale == 1 || shader < 4) << shader;
    }
    for (uint32_t msaa = 0; msaa < 3; ++msaa) {
      EXPECT_NE(cache.host_depth_store_pipeline(msaa), nullptr) << msaa;
      EXPECT_NE(cache.float32_clear_pipeline(false, msaa), nullptr) << msaa;
      EXPECT_NE(cache.float32_clear_pipeline(true, msaa), nullptr) << msaa;
    }
    EXPECT_EQ(Logged("2x MSAA is not supported, emulated via top-left and bottom-right samples of 4x MSAA"),
              !cache.msaa_2x_supported());

    RenderTarget* target = cache.GetOrCreateRenderTarget(RenderTargetKey::Make(10, 4, 1, false, 7));
    ASSERT_NE(target, nullptr);
    static_cast<D3D12RenderTarget*>(target)->resource()->GetDesc(&desc);
    EXPECT_EQ(desc.SampleDesc.Count, cache.msaa_2x_supported() ? 2u : 4u);
    EXPECT_EQ(desc.Width, 320u * scale);
    EXPECT_EQ(cache.GetOrCreateRenderTarget(RenderTargetKey::Make(10, 4, 0, false, 9)), nullptr);
    EXPECT_TRUE(Logged("D3D12RenderTargetCache: Unknown color render target format 9"));
    RenderTarget* depth = cache.GetOrCreateRenderTarget(RenderTargetKey::Make(200, 4, 0, true, 1));
    ASSERT_NE(depth, nullptr);
    EXPECT_TRUE(static_cast<D3D12RenderTarget*>(depth)->views().stencil_srv.ptr != 0);
  }
}

TEST_F(RenderTargetCacheDeviceTest, TransferAndDumpPipelinesAreKeptPerKey) {
  D3D12RenderTargetCache cache(*command_processor, regs, memory, 1, 1);
  ASSERT_TRUE(cache.Initialize());
  const TransferKey color = TransferKey::Make(0, 14, 0, 0, 0, false, TransferMode::kColorToColor);
  ID3D12PipelineState* const* pipelines = cache.GetOrCreateTransferPipelines(color);
  ASSERT_NE(pipelines, nullptr);
  EXPECT_NE(pipelines[0], nullptr);
  EXPECT_EQ(cache.GetOrCreateTransferPipelines(color), pipelines);
  const TransferKey stencil = TransferKey::Make(2, 0, 0, 0, 2, false, TransferMode::kColorToStencilBit);
  ID3D12PipelineState* const* bits = cache.GetOrCreateTransferPipelines(stencil);
  ASSERT_NE(bits, nullptr);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_NE(bits[i], nullptr) << i;
    for (uint32_t j = 0; j < i; ++j) EXPECT_NE(bits[i], bits[j]);
  }
  for (RenderTargetKey key : {RenderTargetKey::Make(0, 1, 2, false, 7), RenderTargetKey::Make(0, 1, 0, true, 1)}) {
    ID3D12PipelineState* dump = cache.GetOrCreateDumpPipeline(DumpPipelineKey::FromRenderTarget(key));
    EXPECT_NE(dump, nullptr);
    EXPECT_EQ(cache.GetOrCreateDumpPipeline(DumpPipelineKey::FromRenderTarget(key)), dump);
  }
}

TEST_F(RenderTargetCacheDeviceTest, EdramBufferState) {
  D3D12RenderTargetCache cache(*command_processor, regs, memory, 1, 1);
  ASSERT_TRUE(cache.Initialize());
  RenderTargetKey key = RenderTargetKey::Make(0, 4, 0, false, 0);
  cache.ClaimTileRange(key, 0, 16, nullptr);
  // Writes by other unordered access, then a commit: a UAV barrier, and the ownership is forgotten.
  cache.MarkEdramBufferModified(2);
  EXPECT_EQ(cache.edram_modification_status(), 2);
  cache.CommitEdramBufferUavWrites(3);
  EXPECT_EQ(cache.edram_modification_status(), 2) << "below the minimum: nothing to commit";
  cache.CommitEdramBufferUavWrites(1);
  EXPECT_EQ(cache.edram_modification_status(), 0);
  ASSERT_EQ(command_processor->barriers.size(), 1u);
  EXPECT_EQ(command_processor->barriers[0].Type, D3D12_RESOURCE_BARRIER_TYPE_UAV);
  EXPECT_EQ(cache.ownership_ranges().size(), 1u);
  // Out of the unordered-access state nothing counts as modified; a transition clears the status.
  cache.MarkEdramBufferModified(1);
  EXPECT_TRUE(cache.TransitionEdramBuffer(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
  EXPECT_EQ(cache.edram_modification_status(), 0);
  cache.MarkEdramBufferModified(2);
  EXPECT_EQ(cache.edram_modification_status(), 0);
  EXPECT_FALSE(cache.TransitionEdramBuffer(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
  EXPECT_EQ(command_processor->barriers.size(), 2u);
  command_processor->barriers.clear();
}

}  // namespace
}  // namespace ziv::graphics::d3d12

namespace ziv::graphics::d3d12 {
namespace {

TEST(TransferInvocations, KeysPassesAndOrder) {
  RenderTarget dest(RenderTargetKey::Make(100, 4, 0, true, 1));
  RenderTarget color(RenderTargetKey::Make(100, 4, 0, false, 0));
  RenderTarget depth(RenderTargetKey::Make(50, 4, 2, true, 0));
  const std::vector<OwnershipTransfer> transfers = {
      {100, 104, &color, nullptr}, {104, 108, &depth, &dest}, {108, 112, &color, nullptr}};
  auto key = [](uint32_t source_msaa, uint32_t source_format, bool copy, TransferMode mode) {
    return TransferKey::Make(0, 1, source_msaa, 0, source_format, copy, mode).key;
  };
  struct Expected {
    uint32_t start;
    uint32_t key;
    const RenderTarget* host_depth;
  };
  auto check = [](const std::vector<TransferInvocation>& got, const std::vector<Expected>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].transfer.start_tiles, expected[i].start) << i;
      EXPECT_EQ(got[i].key.key, expected[i].key) << i << std::hex << " 0x" << got[i].key.key;
      EXPECT_EQ(got[i].transfer.host_depth_source, expected[i].host_depth) << i;
    }
  };
  uint32_t stencil_rectangles;
  // Without the stencil reference output a second pass writes stencil bits, without host depth.
  check(BuildTransferInvocations(dest, transfers, false, nullptr, stencil_rectangles),
        {{100, key(0, 0, false, TransferMode::kColorToDepth), nullptr},
         {108, key(0, 0, false, TransferMode::kColorToDepth), nullptr},
         {100, key(0, 0, false, TransferMode::kColorToStencilBit), nullptr},
         {108, key(0, 0, false, TransferMode::kColorToStencilBit), nullptr},
         {104, key(2, 0, false, TransferMode::kDepthToStencilBit), nullptr},
         {104, key(2, 0, true, TransferMode::kDepthAndHostDepthToDepth), &dest}});
  EXPECT_EQ(stencil_rectangles, 3u);
  check(BuildTransferInvocations(dest, transfers, true, nullptr, stencil_rectangles),
        {{100, key(0, 0, false, TransferMode::kColorToDepth), nullptr},
         {108, key(0, 0, false, TransferMode::kColorToDepth), nullptr},
         {104, key(2, 0, true, TransferMode::kDepthAndHostDepthToDepth), &dest}});
  EXPECT_EQ(stencil_rectangles, 0u);

  // Equal keys: sources in the order first met, then by tile.
  RenderTarget color_dest(RenderTargetKey::Make(100, 4, 0, false, 14));
  RenderTarget first(RenderTargetKey::Make(120, 4, 0, false, 0)), second(RenderTargetKey::Make(90, 4, 0, false, 0));
  std::vector<TransferInvocation> got = BuildTransferInvocations(
      color_dest, {{124, 128, &first, nullptr}, {100, 104, &second, nullptr}, {120, 124, &first, nullptr}}, false,
      nullptr, stencil_rectangles);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].transfer.start_tiles, 120u);
  EXPECT_EQ(got[1].transfer.start_tiles, 124u);
  EXPECT_EQ(got[2].transfer.source, &second);
  EXPECT_EQ(got[2].key.key, TransferKey::Make(0, 14, 0, 0, 0, false, TransferMode::kColorToColor).key);
}

}  // namespace
}  // namespace ziv::graphics::d3d12
