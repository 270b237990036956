// Render-target dumps: every generated shader goes through vkd3d-compiler and the SPIR-V validator, and dumps run
// on vkd3d over lavapipe write the EDRAM buffer exactly as a CPU model of the guest's tile layout says.
#include "graphics/d3d12/render_target_dump.h"
#include "graphics/xenos.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "../pipeline/shader/dxbc/dxbc_harness.h"
#include "edram_device_fixture.h"

namespace ziv::graphics::d3d12 {
namespace {

using device_test::EdramModel;
using device_test::RenderTargetDumpDevice;
using ziv::test::ComPtr;

constexpr uint32_t kColorFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 14, 15};

TEST(RenderTargetDumpShader, EveryKindCompilesAndValidates) {
  std::vector<uint32_t> words;
  for (uint32_t msaa = 0; msaa < 3; ++msaa) {
    for (uint32_t kind = 0; kind < std::size(kColorFormats) + 2; ++kind) {
      bool is_depth = kind >= std::size(kColorFormats);
      uint32_t format = is_depth ? kind - std::size(kColorFormats) : kColorFormats[kind];
      DumpPipelineKey key = DumpPipelineKey::FromRenderTarget(RenderTargetKey::Make(0, 1, msaa, is_depth, format));
      for (DumpShaderOptions options : {DumpShaderOptions{1, 1, false}, DumpShaderOptions{2, 3, true}}) {
        if (options.msaa_2x_supported && msaa != 1 && format != 0) continue;
        GenerateDumpShader(key, options, words);
        const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
        EXPECT_EQ(run.compiler.output.find("fixme"), std::string::npos) << run.compiler.output;
        EXPECT_TRUE(run.ok()) << "key 0x" << std::hex << key.key << " scale " << options.draw_resolution_scale_x << "\n"
                              << run.compiler.output << run.validator.output;
      }
    }
  }
}

// Colour formats whose host texels are the guest's bits (unorm fields written back as the same codes, integer
// views of the 16- and 32-bit formats): random texels, a span that wraps past tile 2047, at two scales.
TEST_F(RenderTargetDumpDevice, ColorTilesMatchTheLayout) {
  struct Case {
    uint32_t format, scale_x, scale_y, bytes_per_texel;
  } cases[] = {{0, 1, 1, 4}, {2, 1, 1, 4}, {4, 1, 1, 4},  {14, 2, 1, 4},
               {5, 1, 1, 8}, {15, 1, 2, 8}, {6, 1, 1, 4}, {7, 2, 2, 8}};
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    scale_x = c.scale_x;
    scale_y = c.scale_y;
    // Pitch 3 tiles at 32 bits per sample, base 2040: rows 1-2 of the target run over the end of the EDRAM.
    RenderTargetKey key = RenderTargetKey::Make(2040, 3, 0, false, c.format);
    std::unique_ptr<D3D12RenderTarget> target = MakeTarget(key, 64);
    ASSERT_NE(target, nullptr);
    D3D12_RESOURCE_DESC desc;
    target->resource()->GetDesc(&desc);
    const uint32_t width = uint32_t(desc.Width);
    std::vector<uint8_t> texels(size_t(width) * desc.Height * c.bytes_per_texel);
    for (uint8_t& b : texels) b = uint8_t(random());
    Upload(*target, texels, c.bytes_per_texel);
    EdramModel model{c.scale_x, c.scale_y, 0, key.Is64bpp(), false};
    // Tile rows 1 and 2 of the target, all its columns.
    const uint32_t pitch = key.GetPitchTiles();
    const uint32_t first = (2040 + pitch) & 2047;
    std::vector<uint32_t> edram = Dump(*target, first, pitch, 2);
    ASSERT_FALSE(edram.empty());
    ExpectEdram(edram, model, key, first, pitch, 2, [&](uint32_t px, uint32_t py, uint32_t word) {
      uint32_t value;
      std::memcpy(&value, &texels[(size_t(py) * width + px) * c.bytes_per_texel + 4 * word], 4);
      return value;
    });
  }
}

// Formats whose host texels are not the guest's bits: gamma 8:8:8:8 kept linear in 16-bit UNORM and 7e3 float
// colour kept as 16-bit floats. Each texel is made from random guest codes (linear values of the gamma codes, the
// 7e3 codes' exact values) and must dump as those codes.
TEST_F(RenderTargetDumpDevice, ConvertedColorTilesGiveTheGuestCodes) {
  gamma_as_unorm16 = true;
  std::mt19937 random(13);
  for (uint32_t format : {1u, 3u, 12u}) {
    SCOPED_TRACE(format);
    RenderTargetKey key = RenderTargetKey::Make(2040, 3, 0, false, format);
    std::unique_ptr<D3D12RenderTarget> target = MakeTarget(key, 64);
    ASSERT_NE(target, nullptr);
    D3D12_RESOURCE_DESC desc;
    target->resource()->GetDesc(&desc);
    const uint32_t width = uint32_t(desc.Width);
    std::vector<uint32_t> codes(size_t(width) * desc.Height);
    std::vector<uint8_t> texels(codes.size() * 8);
    for (size_t i = 0; i < codes.size(); ++i) {
      uint16_t channels[4];
      const uint32_t alpha_code = format == 1 ? random() & 255 : random() & 3;
      if (format == 1) {
        uint32_t code = alpha_code << 24;
        for (uint32_t c = 0; c < 3; ++c) {
          const uint32_t gamma = random() & 255;
          code |= gamma << (8 * c);
          // The nearest 16-bit level of the code's linear value.
          channels[c] = uint16_t(std::lround(double(xenos::PWLGammaToLinear(float(gamma) / 255.0f)) * 65535.0));
        }
        channels[3] = uint16_t(alpha_code * 257);
        codes[i] = code;
      } else {
        uint32_t code = alpha_code << 30;
        for (uint32_t c = 0; c < 3; ++c) {
          const uint32_t f10 = random() & 1023;
          code |= f10 << (10 * c);
          channels[c] = std::bit_cast<uint16_t>(_Float16(xenos::Float7e3To32(f10)));
        }
        channels[3] = std::bit_cast<uint16_t>(_Float16(float(alpha_code) / 3.0f));
        codes[i] = code;
      }
      std::memcpy(&texels[i * 8], channels, 8);
    }
    Upload(*target, texels, 8);
    EdramModel model{1, 1, 0, false, false};
    const uint32_t pitch = key.GetPitchTiles();
    const uint32_t first = (2040 + pitch) & 2047;
    std::vector<uint32_t> edram = Dump(*target, first, pitch, 2);
    ASSERT_FALSE(edram.empty());
    ExpectEdram(edram, model, key, first, pitch, 2,
                [&](uint32_t px, uint32_t py, uint32_t) { return codes[size_t(py) * width + px]; });
  }
}

// Depth and 4x colour filled by clears of rectangles: the rectangles' places in the tiles (with the halves of
// depth tiles exchanged, and 40 x 8-pixel tiles at 4x) and the guest's depth encodings.
TEST_F(RenderTargetDumpDevice, ClearedRectanglesOfDepthAndMultisampledColor) {
  struct Case {
    RenderTargetKey key;
    float depth_inside, depth_outside;
    uint32_t inside, outside;  // expected words (colour: also the clear's bits)
  } cases[] = {
      {RenderTargetKey::Make(100, 2, 0, true, 0), 1.0f, 0.25f, 0xFFFFFF00 | 0x7F, 0x40000000 | 0x11},
      // Half of the guest's 1.0 (20e4 0xF00000) and of 0.5 (0xE00000).
      {RenderTargetKey::Make(100, 2, 0, true, 1), 0.5f, 0.25f, 0xF0000000 | 0x7F, 0xE0000000 | 0x11},
      {RenderTargetKey::Make(2046, 2, 2, false, 0), 0, 0, 0xFF00FF00, 0x80402010},
      // 2x, made of samples 0 and 3 of a 4x texture.
      {RenderTargetKey::Make(2046, 2, 1, false, 0), 0, 0, 0x10FF20FF, 0x80402010},
      {RenderTargetKey::Make(100, 2, 1, true, 0), 0.75f, 0.25f, 0xBFFFFF00 | 0x7F, 0x40000000 | 0x11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.key);
    std::unique_ptr<D3D12RenderTarget> target = MakeTarget(c.key, 32);
    ASSERT_NE(target, nullptr);
    D3D12_RESOURCE_DESC desc;
    target->resource()->GetDesc(&desc);
    // A rectangle over parts of both tiles of the second tile row.
    const LONG tile_height = c.key.msaa_samples() ? 8 : 16;
    const D3D12_RECT inside = {24, tile_height + 2, LONG(desc.Width) - 8, 2 * tile_height - 1};
    if (c.key.is_depth()) {
      list->ClearDepthStencilView(target->views().draw, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                                  c.depth_outside, 0x11, 0, nullptr);
      list->ClearDepthStencilView(target->views().draw, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                                  c.depth_inside, 0x7F, 1, &inside);
    } else {
      auto color = [](uint32_t bits, float* rgba) {
        for (int i = 0; i < 4; ++i) rgba[i] = float((bits >> (8 * i)) & 0xFF) / 255.0f;
      };
      float rgba[4];
      color(c.outside, rgba);
      list->ClearRenderTargetView(target->views().draw, rgba, 0, nullptr);
      color(c.inside, rgba);
      list->ClearRenderTargetView(target->views().draw, rgba, 1, &inside);
    }
    const uint32_t pitch = c.key.GetPitchTiles();
    std::vector<uint32_t> edram = Dump(*target, c.key.base_tiles(), pitch, 2);
    ASSERT_FALSE(edram.empty());
    EdramModel model{1, 1, c.key.msaa_samples(), false, c.key.is_depth()};
    ExpectEdram(edram, model, c.key, c.key.base_tiles(), pitch, 2, [&](uint32_t px, uint32_t py, uint32_t) {
      bool in =
          LONG(px) >= inside.left && LONG(px) < inside.right && LONG(py) >= inside.top && LONG(py) < inside.bottom;
      return in ? c.inside : c.outside;
    });
  }
}

}  // namespace
}  // namespace ziv::graphics::d3d12

namespace ziv::graphics::d3d12 {
namespace {

using device_test::RenderTargetDumpDevice;
using ziv::test::ComPtr;

// The host depth store writes the float bits of each host depth sample of a rectangle into the EDRAM buffer, in
// EDRAM sample order from the render target's first tile, and nothing outside the rectangle.
TEST_F(RenderTargetDumpDevice, HostDepthStoreWritesTheRectangleInSampleOrder) {
  for (uint32_t msaa : {0u, 1u, 2u}) {
    SCOPED_TRACE(msaa);
    RenderTargetKey key = RenderTargetKey::Make(300, 3, msaa, true, 1);
    std::unique_ptr<D3D12RenderTarget> target = MakeTarget(key, 64);
    ASSERT_NE(target, nullptr);
    const D3D12_RECT near_rect = {20, 3, 50, 12};
    list->ClearDepthStencilView(target->views().draw, D3D12_CLEAR_FLAG_DEPTH, 0.25f, 0, 0, nullptr);
    list->ClearDepthStencilView(target->views().draw, D3D12_CLEAR_FLAG_DEPTH, 0.75f, 0, 1, &near_rect);

    const uint32_t edram_size = 2048 * 5120;
    std::vector<uint32_t> marker(edram_size / 4, kMarker);
    FilledBuffer edram = CreateFilledBuffer(marker.data(), edram_size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                            D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    auto to_srv = CD3DX12_RESOURCE_BARRIER::Transition(target->resource(), D3D12_RESOURCE_STATE_DEPTH_WRITE,
                                                       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    list->ResourceBarrier(1, &to_srv);
    constexpr auto kView = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    device->CopyDescriptorsSimple(1, Cpu(gpu_views.Get(), kView, 0), target->views().srv, kView);
    ui::d3d12::util::CreateBufferTypedUAV(device.Get(), Cpu(gpu_views.Get(), kView, 1), edram.Get(),
                                          DXGI_FORMAT_R32G32B32A32_UINT, edram_size / 16);
    std::vector<uint32_t> words;
    GenerateHostDepthStoreShader(msaa, words);
    const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
    ASSERT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
    ComputePipeline compute = CreateComputePipeline(CreateHostDepthStoreRootSignature(device.Get()), words);
    ASSERT_TRUE(compute);
    // Guest pixels 16-79 across, 8-23 down.
    const EdramRectangle rectangle = {16, 8, 64, 16};
    HostDepthStoreRectangle store = GetHostDepthStoreRectangle(rectangle, msaa, 1, 1);
    const uint32_t constants[2] = {store.constant, GetHostDepthStoreRenderTargetConstant(3, 1, 1, false)};
    SetComputePipeline(compute, gpu_views.Get());
    list->SetComputeRoot32BitConstants(0, 2, constants, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(0));
    list->SetComputeRootDescriptorTable(2, Gpu(1));
    list->Dispatch(store.group_count_x, store.group_count_y, 1);
    auto back = CD3DX12_RESOURCE_BARRIER::Transition(target->resource(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                                                     D3D12_RESOURCE_STATE_DEPTH_WRITE);
    list->ResourceBarrier(1, &back);
    std::vector<uint32_t> stored = ReadBufferWords(edram.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);

    // The model: every element by its tile (relative to the target), row and column in samples.
    const uint32_t column_shift = msaa == 2 ? 1 : 0, row_shift = msaa ? 1 : 0;
    uint32_t mismatches = 0;
    for (uint32_t element = 0; element < stored.size() && mismatches < 6; ++element) {
      uint32_t tile = element / 1280, row = element % 1280 / 80, column = element % 80;
      uint32_t sample_x = (tile % 3) * 80 + column, sample_y = (tile / 3) * 16 + row;
      uint32_t px = sample_x >> column_shift, py = sample_y >> row_shift;
      bool in_store = px >= 16 && px < 80 && py >= 8 && py < 24 && tile < 2048;
      float depth = LONG(px) >= near_rect.left && LONG(px) < near_rect.right && LONG(py) >= near_rect.top &&
                            LONG(py) < near_rect.bottom
                        ? 0.75f
                        : 0.25f;
      uint32_t expected = in_store ? std::bit_cast<uint32_t>(depth) : kMarker;
      if (stored[element] != expected) {
        ++mismatches;
        ADD_FAILURE() << "element " << element << ": 0x" << std::hex << stored[element] << ", expected 0x" << expected;
      }
    }
  }
}

}  // namespace
}  // namespace ziv::graphics::d3d12
