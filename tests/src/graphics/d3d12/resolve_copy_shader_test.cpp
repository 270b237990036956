// Resolve copy shaders: every generated shader goes through vkd3d-compiler and the SPIR-V validator, and copies of
// resolves decoded from guest registers run on vkd3d over lavapipe and write guest memory as a CPU model of the
// EDRAM layout and the guest's 32 x 32 tiling says.
#include "graphics/d3d12/resolve_copy_shader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "../pipeline/shader/dxbc/dxbc_harness.h"
#include "base/memory.h"
#include "d3d12_test_device.h"
#include "graphics/format_info.h"
#include "graphics/shared_memory.h"
#include "graphics/texture_util.h"
#include "graphics/util/draw.h"
#include "graphics/xenos.h"
#include "resolve_test_support.h"
#include "ui/d3d12/d3d12_util.h"

namespace ziv::graphics::d3d12 {
namespace {

using ziv::test::ComPtr;

TEST(ResolveCopyShader, EveryAvailableShaderCompilesAndValidates) {
  std::vector<uint32_t> words;
  uint32_t generated = 0;
  for (uint32_t shader = 0; shader < 9; ++shader) {
    for (bool scaled : {false, true}) {
      if (!IsResolveCopyShaderAvailable(shader, scaled)) continue;
      GenerateResolveCopyShader(shader, words, scaled);
      ++generated;
      const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
      EXPECT_EQ(run.compiler.output.find("fixme"), std::string::npos) << run.compiler.output;
      EXPECT_TRUE(run.ok()) << "shader " << shader << " scaled " << scaled << "\n"
                            << run.compiler.output << run.validator.output;
    }
  }
  EXPECT_EQ(generated, 13u);
  for (bool is_64bpp : {false, true}) {
    GenerateResolveClearShader(is_64bpp, words);
    const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
    EXPECT_EQ(run.compiler.output.find("fixme"), std::string::npos) << run.compiler.output;
    EXPECT_TRUE(run.ok()) << "clear " << is_64bpp << "\n" << run.compiler.output << run.validator.output;
  }
}

class ResolveCopyDevice : public ziv::test::D3D12DeviceTest {
 protected:
  class Mirror final : public SharedMemory {
   public:
    using SharedMemory::SharedMemory;
    bool UploadRanges(const std::vector<UploadRange>&) override { return true; }
  };

  static constexpr uint32_t kMarker = 0xDEADBEEF;
  static constexpr uint32_t kDestBase = 0x10000;
  static constexpr auto kView = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;

  void SetUp() override {
    D3D12DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(memory.Initialize());
    shared = std::make_unique<Mirror>(memory);
    regs[reg::RB_COPY_DEST_PITCH] = 320 | 128 << 16;
    regs[reg::RB_COPY_DEST_BASE] = kDestBase;
    // The views of the destination (0) and of the EDRAM a copy reads (1); each run waits for its dispatch, so the
    // next may write them again.
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&views)), S_OK);
  }

  void SetRectangle(float x0, float y0, float x1, float y1) {
    resolve_test::WriteResolveRectangle(memory, regs, x0, y0, x1, y1);
  }

  // Runs copy shader `shader` with `constants` over an EDRAM buffer of words f(index) and a guest memory buffer of
  // markers; returns the guest memory buffer. Scaled: the EDRAM at `scale` (x times y), the destination buffer the
  // scaled memory from the destination base, and the four constants of the scaled shaders.
  std::vector<uint8_t> RunCopy(uint32_t shader, const draw_util::ResolveCopyShaderConstants& constants,
                               uint32_t groups_x, uint32_t groups_y, uint32_t dest_size, bool scaled = false,
                               uint32_t scale = 1) {
    const bool is_64bpp = shader == 2 || shader == 3 || shader == 7;
    std::vector<uint32_t> edram(2048 * 1280 * scale);
    for (uint32_t i = 0; i < edram.size(); ++i) edram[i] = (EdramWord(i) & edram_and) | edram_or;
    std::vector<uint32_t> marker(dest_size / 4, kMarker);
    FilledBuffer edram_buffer =
        CreateFilledBuffer(edram.data(), edram.size() * 4, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    FilledBuffer dest = CreateFilledBuffer(marker.data(), dest_size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                           D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);

    const DXGI_FORMAT format = shader == 8 ? DXGI_FORMAT_R32G32B32A32_UINT
                               : is_64bpp  ? DXGI_FORMAT_R32G32_UINT
                                           : DXGI_FORMAT_R32_UINT;
    const uint32_t element = shader == 8 ? 16 : is_64bpp ? 8 : 4;
    ui::d3d12::util::CreateBufferTypedUAV(device.Get(), Cpu(views.Get(), kView, 0), dest.Get(), format,
                                          dest_size / element);
    ui::d3d12::util::CreateBufferTypedSRV(device.Get(), Cpu(views.Get(), kView, 1), edram_buffer.Get(), format,
                                          uint32_t(edram.size() * 4 / element));

    const uint32_t constant_count = scaled ? 4 : 5;
    std::vector<uint32_t> words;
    GenerateResolveCopyShader(shader, words, scaled);
    ComputePipeline compute =
        CreateComputePipeline(CreateResolveCopyRootSignature(device.Get(), constant_count), words);
    if (!compute) return {};
    SetComputePipeline(compute, views.Get());
    list->SetComputeRoot32BitConstants(0, constant_count, &constants, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(views.Get(), 0));
    list->SetComputeRootDescriptorTable(2, Gpu(views.Get(), 1));
    list->Dispatch(groups_x, groups_y, 1);
    return ReadBuffer(dest.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }

  // Runs the EDRAM clear over a buffer of markers and returns the buffer.
  std::vector<uint32_t> RunClear(bool is_64bpp, const uint32_t constants[4], uint32_t groups_x, uint32_t groups_y,
                                 uint32_t edram_size) {
    std::vector<uint32_t> marker(edram_size / 4, kMarker);
    FilledBuffer edram_buffer = CreateFilledBuffer(marker.data(), edram_size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    ui::d3d12::util::CreateBufferTypedUAV(device.Get(), Cpu(views.Get(), kView, 0), edram_buffer.Get(),
                                          DXGI_FORMAT_R32G32B32A32_UINT, edram_size / 16);
    std::vector<uint32_t> words;
    GenerateResolveClearShader(is_64bpp, words);
    ComputePipeline compute = CreateComputePipeline(CreateResolveClearRootSignature(device.Get()), words);
    if (!compute) return {};
    SetComputePipeline(compute, views.Get());
    list->SetComputeRoot32BitConstants(0, 4, constants, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(views.Get(), 0));
    list->Dispatch(groups_x, groups_y, 1);
    return ReadBufferWords(edram_buffer.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }

  static uint32_t EdramWord(uint32_t index) { return index * 0x9E3779B1u ^ 0x01020304u; }

  ziv::memory::Memory memory;
  std::unique_ptr<Mirror> shared;
  RegisterFile regs;
  ComPtr<ID3D12DescriptorHeap> views;
  // The EDRAM words RunCopy fills in are EdramWord(i) & edram_and | edram_or.
  uint32_t edram_and = ~0u, edram_or = 0;
};

// Each case: a surface (format, samples, base), the sample chosen, the destination's byte order and the draw
// resolution scale; the result is compared byte for byte over the whole destination buffer, so pixels outside the
// rectangle must stay untouched. Scaled copies write each guest pixel as its run of scale x * scale y host pixels,
// each read from the EDRAM at that scale, into the scaled memory viewed from the written area's start.
TEST_F(ResolveCopyDevice, CopiesMatchTheEdramAndTilingModel) {
  struct Case {
    bool depth;
    uint32_t source_format, dest_format, msaa, sample, endian, base, expected_shader;
    int32_t slice = -1;  // of a 3D destination
    uint32_t scale_x = 1, scale_y = 1;
  } cases[] = {
      {false, 0, 6, 0, 0, 2, 2040, 0},     // wraps past tile 2047, 8-in-32
      {false, 14, 36, 2, 3, 0, 100, 1},    // 4x, bottom-right sample
      {true, 0, 22, 1, 1, 3, 300, 0},      // depth, 2x lower sample, 16-in-32
      {false, 7, 32, 0, 0, 4, 7, 2},       // 64bpp, 8-in-64
      {false, 15, 37, 2, 2, 1, 1000, 3},   // 64bpp 4x, bottom-left sample, 8-in-16
      {false, 0, 6, 0, 0, 2, 2040, 0, 5},  // 3D, slice 5
      {true, 0, 22, 2, 3, 0, 300, 1, 2},   // 3D depth, 4x
      {false, 7, 32, 1, 1, 4, 7, 2, 3},    // 3D 64bpp, slice 3
      // Scaled, square and on one axis only.
      {false, 0, 6, 0, 0, 2, 2040, 0, -1, 2, 2},
      {false, 14, 36, 2, 3, 0, 100, 1, -1, 3, 1},
      {true, 0, 22, 1, 1, 3, 300, 0, -1, 1, 3},
      {false, 7, 32, 0, 0, 4, 7, 2, -1, 2, 3},
      {false, 15, 37, 2, 2, 1, 1000, 3, -1, 2, 2},
      {true, 0, 22, 2, 3, 0, 300, 1, 2, 2, 2},  // 3D depth, 4x, the row halves exchanged at twice the width
  };
  // A rectangle not aligned to destination tiles: x 40-136, y 24-64.
  SetRectangle(40, 24, 136, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source format " << c.source_format << " msaa " << c.msaa << " depth "
                                      << c.depth << " slice " << c.slice << " scale " << c.scale_x << "x" << c.scale_y);
    regs[reg::RB_SURFACE_INFO] = 320 | c.msaa << 16;
    regs[reg::RB_COLOR_INFO] = c.base | c.source_format << 16;
    regs[reg::RB_DEPTH_INFO] = c.base;
    regs[reg::RB_COPY_CONTROL] = (c.depth ? 4 : 0) | c.sample << 4;
    regs[reg::RB_COPY_DEST_INFO] =
        c.endian | c.dest_format << 7 | (c.slice >= 0 ? 1u << 3 | uint32_t(c.slice) << 4 : 0);
    draw_util::ResolveInfo info;
    ASSERT_TRUE(draw_util::GetResolveInfo(regs, *shared, c.scale_x, c.scale_y, false, false, info));
    draw_util::ResolveCopyShaderConstants constants;
    uint32_t groups_x, groups_y;
    const uint32_t shader = info.GetCopyShader(c.scale_x, c.scale_y, constants, groups_x, groups_y);
    ASSERT_EQ(shader, c.expected_shader);
    const uint32_t scale = c.scale_x * c.scale_y;
    const bool scaled = scale > 1;
    // Unscaled: guest memory from 0; scaled: the scaled memory from the written area's start.
    const uint32_t dest_start = scaled ? info.copy_dest_extent_start : 0;
    const uint32_t guest_size = kDestBase + 320 * 128 * 32;
    const uint32_t dest_size = scaled ? (guest_size - dest_start) * scale : guest_size;
    ASSERT_LE(info.copy_dest_extent_base + info.copy_dest_extent_length, guest_size);
    std::vector<uint8_t> dest = RunCopy(shader, constants, groups_x, groups_y, dest_size, scaled, scale);
    ASSERT_EQ(dest.size(), dest_size);

    // The model: the sample's place in the surface's EDRAM tiles, the pixel's place in the guest's tiling.
    const bool is_64bpp = shader >= 2;
    const uint32_t bytes = is_64bpp ? 8 : 4;
    const uint32_t tile_width = (is_64bpp ? 40 : 80) * c.scale_x, tile_height = 16 * c.scale_y;
    const uint32_t samples_across = 320 * (c.msaa == 2 ? 2 : 1) * (is_64bpp ? 2 : 1);
    const uint32_t pitch_tiles = (samples_across + 79) / 80;
    std::vector<uint8_t> expected(dest_size);
    for (size_t i = 0; i < dest_size; i += 4) std::memcpy(&expected[i], &kMarker, 4);
    for (uint32_t y = 24 * c.scale_y; y < 64 * c.scale_y; ++y) {
      for (uint32_t x = 40 * c.scale_x; x < 136 * c.scale_x; ++x) {
        uint32_t sx = x, sy = y;
        if (c.msaa == 2) {
          sx = 2 * x + (c.sample & 1);
          sy = 2 * y + (c.sample >> 1);
        } else if (c.msaa == 1) {
          sy = 2 * y + c.sample;
        }
        uint32_t tile = (c.base + sy / tile_height * pitch_tiles + sx / tile_width) % 2048;
        uint32_t column = sx % tile_width;
        if (c.depth) column = (column + tile_width / 2) % tile_width;
        size_t element = size_t(tile) * tile_width * tile_height + sy % tile_height * tile_width + column;
        uint32_t words[2];
        for (uint32_t w = 0; w < bytes / 4; ++w) {
          words[w] = xenos::GpuSwap32(EdramWord(uint32_t(element * (bytes / 4) + w)),
                                      c.endian == 4 ? xenos::Endian::k8in32 : xenos::Endian(c.endian));
        }
        if (c.endian == 4) std::swap(words[0], words[1]);
        const int32_t gx = int32_t(x / c.scale_x), gy = int32_t(y / c.scale_y);
        const uint32_t guest =
            kDestBase + uint32_t(c.slice >= 0
                                     ? texture_util::GetTiledOffset3D(gx, gy, c.slice, 320, 128, is_64bpp ? 3 : 2)
                                     : texture_util::GetTiledOffset2D(gx, gy, 320, is_64bpp ? 3 : 2));
        const uint32_t offset = (guest - dest_start) * scale + (y % c.scale_y * c.scale_x + x % c.scale_x) * bytes;
        std::memcpy(&expected[offset], words, bytes);
      }
    }
    resolve_test::ExpectSameWords(dest.data(), expected.data(), dest_size);
  }
}

// The converting 32bpp copy against a float model of the same steps: each source format unpacked (channels it lacks
// are 0, alpha 1), the selected sample or the average of two or four, the exponent bias, red and blue exchanged,
// packed with rounding to the nearest (unsigned normalized, saturated) or as 32-bit float, in the byte order.
TEST_F(ResolveCopyDevice, ConversionsMatchTheFormatModel) {
  struct Case {
    uint32_t source_format, dest_format, msaa, sample, endian;
    int32_t exp_bias;
    bool swap;
    uint32_t edram_and, edram_or;  // keeps float sources finite and normal
    int32_t slice = -1;            // of a 3D destination
  } cases[] = {
      {0, 6, 0, 0, 2, 1, false, ~0u, 0},                         // 8:8:8:8 doubled and saturated, 8-in-32
      {0, 7, 2, 6, 0, 0, true, ~0u, 0},                          // to 2:10:10:10, average of four, swapped
      {2, 6, 1, 4, 1, 0, false, ~0u, 0},                         // 2:10:10:10 to 8:8:8:8, average of two rows, 8-in-16
      {6, 36, 2, 5, 3, -2, false, 0x3BFF3BFFu, 0},               // 16:16 float, average of the lower pair, 16-in-32
      {14, 6, 0, 0, 0, 0, true, 0xBF7FFFFFu, 0x00800000u},       // 32 float red into blue
      {10, 36, 2, 1, 2, 3, false, ~0u, 0},                       // 10:10:10:10 bits, one sample of four, times 8
      {0, 37, 1, 4, 4, 0, true, ~0u, 0},                         // to 32:32 float, average of two, swapped, 8-in-64
      {6, 32, 0, 0, 0, -1, false, 0x3BFF3BFFu, 0},               // 16:16 float to 16:16:16:16 float, halved
      {2, 32, 2, 6, 2, 0, false, ~0u, 0},                        // 2:10:10:10 to 16 float, rounded, average of four
      {7, 6, 2, 6, 2, 0, true, 0x3BFF3BFFu, 0},                  // 16:16:16:16 float to 8:8:8:8, average of four
      {15, 37, 0, 0, 4, 2, false, 0xBFFFFFFFu, 0x3C000000u},     // 32:32 float times 4, 8-in-64
      {7, 36, 1, 1, 1, 0, false, 0x3BFF3BFFu, 0},                // 16:16:16:16 float red, the lower of two samples
      {15, 32, 2, 4, 3, -1, true, 0xBFFFFFFFu, 0x3C000000u},     // 32:32 float to 16 float, average of two
      {0, 38, 2, 6, 5, 0, true, ~0u, 0},                         // to 32:32:32:32 float, 8-in-128
      {15, 38, 1, 0, 4, 1, false, 0xBFFFFFFFu, 0x3C000000u},     // 32:32 float doubled, 8-in-64
      {3, 32, 2, 6, 0, 0, false, ~0u, 0},                        // 7e3 float to 16 float, average of four
      {12, 6, 0, 0, 2, -2, true, ~0u, 0},                        // 7e3 float (as 16:16:16:16) quartered to 8:8:8:8
      {0, 31, 2, 4, 1, 0, false, ~0u, 0},                        // 8:8:8:8 to 16:16 float, average of two, 8-in-16
      {2, 50, 0, 0, 0, 0, false, ~0u, 0},                        // to 8:8:8:8 as 16:16:16:16
      {0, 54, 1, 1, 2, 0, true, ~0u, 0},                         // to 2:10:10:10 as 16:16:16:16, swapped
      {0, 2, 2, 6, 2, 0, false, ~0u, 0},                         // to k_8, four pixels a word, 8-in-32
      {2, 10, 1, 4, 1, 1, true, ~0u, 0},                         // to k_8_8 (blue as red), two pixels a word, 8-in-16
      {6, 30, 0, 0, 3, -3, false, 0x3BFF3BFFu, 0},               // to k_16_FLOAT, 16-in-32
      {0, 7, 2, 6, 0, 0, true, ~0u, 0, 5},                       // 3D, slice 5
      {15, 37, 1, 4, 4, 1, false, 0xBFFFFFFFu, 0x3C000000u, 1},  // 3D 64bpp, doubled
      {0, 38, 0, 0, 5, 0, false, ~0u, 0, 3},                     // 3D 128bpp
      {2, 10, 1, 4, 1, 1, true, ~0u, 0, 6},                      // 3D k_8_8, two pixels a word
      // 16-bit signed normalized sources (-32768 clamps to -1) and the packed and 16-bit destinations.
      {4, 6, 2, 6, 2, 0, false, ~0u, 0},                         // 16:16 to 8:8:8:8 (negatives to 0), average
      {5, 32, 1, 4, 0, 5, false, ~0u, 0},                        // 16:16:16:16 to 16 float, as float (times 32)
      {5, 38, 0, 0, 5, 0, true, ~0u, 0},                         // 16:16:16:16 to 32:32:32:32 float, swapped
      {4, 25, 2, 6, 2, 0, false, ~0u, 0},                        // 16:16 to k_16_16, average of four
      {5, 26, 1, 1, 4, 0, true, ~0u, 0},                         // 16:16:16:16 to k_16_16_16_16, 8-in-64
      {7, 24, 0, 0, 1, 0, false, 0xBBFF3BFFu, 0},                // 16 float, negatives too, to k_16
      {0, 3, 2, 6, 1, 0, false, ~0u, 0},                         // to k_1_5_5_5, average of four
      {2, 4, 1, 4, 2, 0, true, ~0u, 0},                          // to k_5_6_5, swapped
      {0, 5, 0, 0, 1, 1, false, ~0u, 0},                         // to k_6_5_5, doubled
      {1, 15, 2, 5, 2, 0, false, ~0u, 0},                        // gamma bytes to k_4_4_4_4, lower pair
      {0, 16, 2, 6, 2, 0, false, ~0u, 0},                        // to k_10_11_11, average of four
      {2, 17, 0, 0, 0, 0, true, ~0u, 0},                         // to k_11_11_10, swapped
      {0, 6, 2, 6, 2, 0, false, ~0u, 0},                         // the fast pair, averaged: converted
  };
  SetRectangle(40, 24, 136, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_format * 100 + c.dest_format);
    edram_and = c.edram_and;
    edram_or = c.edram_or;
    regs[reg::RB_SURFACE_INFO] = 320 | c.msaa << 16;
    regs[reg::RB_COLOR_INFO] = 600 | c.source_format << 16;
    regs[reg::RB_COPY_CONTROL] = c.sample << 4;
    regs[reg::RB_COPY_DEST_INFO] = c.endian | c.dest_format << 7 | (uint32_t(c.exp_bias) & 63) << 16 |
                                   uint32_t(c.swap) << 24 | (c.slice >= 0 ? 1u << 3 | uint32_t(c.slice) << 4 : 0);
    draw_util::ResolveInfo info;
    ASSERT_TRUE(draw_util::GetResolveInfo(regs, *shared, 1, 1, false, false, info));
    draw_util::ResolveCopyShaderConstants constants;
    uint32_t groups_x, groups_y;
    const uint32_t shader = info.GetCopyShader(1, 1, constants, groups_x, groups_y);
    const uint32_t dest_bytes = FormatInfo::Get(c.dest_format)->bits_per_pixel / 8;
    ASSERT_EQ(shader, 4u + std::countr_zero(dest_bytes));
    ASSERT_TRUE(IsResolveConversionAvailable(shader, c.source_format, c.dest_format));
    const uint32_t dest_size = kDestBase + 320 * 128 * 64;
    ASSERT_LE(info.copy_dest_extent_base + info.copy_dest_extent_length, dest_size);
    std::vector<uint8_t> dest = RunCopy(shader, constants, groups_x, groups_y, dest_size);
    ASSERT_EQ(dest.size(), dest_size);

    const bool source_64bpp = c.source_format == 5 || c.source_format == 7 || c.source_format == 15;
    const uint32_t tile_width = source_64bpp ? 40 : 80;
    const uint32_t pitch_tiles = (320 * (c.msaa == 2 ? 2 : 1) * (source_64bpp ? 2 : 1) + 79) / 80;
    // The low word of a sample, or its high word (`high`, 64bpp sources).
    auto sample_word = [&](uint32_t x, uint32_t y, uint32_t sample, bool high) {
      uint32_t sx = x, sy = y;
      if (c.msaa == 2) {
        sx = 2 * x + (sample & 1);
        sy = 2 * y + (sample >> 1);
      } else if (c.msaa == 1) {
        sy = 2 * y + sample;
      }
      uint32_t tile = (600 + sy / 16 * pitch_tiles + sx / tile_width) % 2048;
      uint32_t element = tile * tile_width * 16 + sy % 16 * tile_width + sx % tile_width;
      return (EdramWord(source_64bpp ? 2 * element + high : element) & c.edram_and) | c.edram_or;
    };
    auto unpack = [&](uint32_t word, uint32_t high, float rgba[4]) {
      switch (c.source_format) {
        case 0:
        case 1:
          for (uint32_t i = 0; i < 4; ++i) rgba[i] = float((word >> (8 * i)) & 255) * (1.0f / 255.0f);
          break;
        case 4:
        case 5:
          for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t w = i < 2 ? word : high;
            rgba[i] = std::max(float(int16_t(uint16_t(w >> (i & 1 ? 16 : 0)))) * (1.0f / 32767.0f), -1.0f);
          }
          if (c.source_format == 4) {
            rgba[2] = 0.0f;
            rgba[3] = 1.0f;
          }
          break;
        case 2:
        case 10:
          for (uint32_t i = 0; i < 3; ++i) rgba[i] = float((word >> (10 * i)) & 1023) * (1.0f / 1023.0f);
          rgba[3] = float(word >> 30) * (1.0f / 3.0f);
          break;
        case 3:
        case 12:
          for (uint32_t i = 0; i < 3; ++i) rgba[i] = xenos::Float7e3To32(word >> (10 * i));
          rgba[3] = float(word >> 30) * (1.0f / 3.0f);
          break;
        case 6:
          rgba[0] = float(std::bit_cast<_Float16>(uint16_t(word)));
          rgba[1] = float(std::bit_cast<_Float16>(uint16_t(word >> 16)));
          rgba[2] = 0.0f;
          rgba[3] = 1.0f;
          break;
        case 7:
          for (uint32_t i = 0; i < 4; ++i) {
            rgba[i] = float(std::bit_cast<_Float16>(uint16_t((i < 2 ? word : high) >> (i & 1 ? 16 : 0))));
          }
          break;
        case 15:
          rgba[0] = std::bit_cast<float>(word);
          rgba[1] = std::bit_cast<float>(high);
          rgba[2] = 0.0f;
          rgba[3] = 1.0f;
          break;
        default:
          rgba[0] = std::bit_cast<float>(word);
          rgba[1] = rgba[2] = 0.0f;
          rgba[3] = 1.0f;
          break;
      }
    };
    const uint32_t first = c.sample < 4 ? c.sample : c.sample == 5 ? 2 : 0;
    const uint32_t mask = c.sample < 4 ? 0 : c.sample == 6 ? 3 : 1;
    std::vector<uint8_t> expected(dest_size);
    for (size_t i = 0; i < dest_size; i += 4) std::memcpy(&expected[i], &kMarker, 4);
    std::set<uint32_t> shared_words;
    for (uint32_t y = 24; y < 64; ++y) {
      for (uint32_t x = 40; x < 136; ++x) {
        float s[4][4];
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t sample = first + (k & mask);
          unpack(sample_word(x, y, sample, false), sample_word(x, y, sample, true), s[k]);
        }
        float v[4];
        for (uint32_t i = 0; i < 4; ++i) v[i] = mask ? ((s[0][i] + s[2][i]) + (s[1][i] + s[3][i])) * 0.25f : s[0][i];
        for (float& f : v) f *= std::ldexp(1.0f, c.exp_bias);
        if (c.swap) std::swap(v[0], v[2]);
        uint32_t word = 0, words[4];
        auto snorm16 = [](float f) {
          return uint32_t(uint16_t(int16_t(std::nearbyint(std::clamp(f, -1.0f, 1.0f) * 32767.0f))));
        };
        // Channel widths from red up, of the unsigned normalized packed formats.
        struct Packing {
          uint32_t format, widths[4];
        } static constexpr kPackings[] = {{6, {8, 8, 8, 8}},    {50, {8, 8, 8, 8}},  {7, {10, 10, 10, 2}},
                                          {54, {10, 10, 10, 2}}, {2, {8, 0, 0, 0}},   {10, {8, 8, 0, 0}},
                                          {3, {5, 5, 5, 1}},     {4, {5, 6, 5, 0}},   {5, {5, 5, 6, 0}},
                                          {15, {4, 4, 4, 4}},    {16, {11, 11, 10, 0}}, {17, {10, 11, 11, 0}}};
        const Packing* packing = nullptr;
        for (const Packing& p : kPackings) {
          if (p.format == c.dest_format) packing = &p;
        }
        if (packing) {
          uint32_t shift = 0;
          for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t width = packing->widths[i];
            if (!width) continue;
            const float clamped = std::isnan(v[i]) ? 0.0f : std::clamp(v[i], 0.0f, 1.0f);
            word |= uint32_t(clamped * float((1u << width) - 1) + 0.5f) << shift;
            shift += width;
          }
        } else if (c.dest_format == 24) {
          word = snorm16(v[0]);
        } else if (c.dest_format == 25) {
          word = snorm16(v[0]) | snorm16(v[1]) << 16;
        } else if (c.dest_format == 26) {
          words[0] = snorm16(v[0]) | snorm16(v[1]) << 16;
          words[1] = snorm16(v[2]) | snorm16(v[3]) << 16;
        } else if (c.dest_format == 38) {
          for (uint32_t i = 0; i < 4; ++i) words[i] = std::bit_cast<uint32_t>(v[i]);
        } else if (c.dest_format == 37) {
          words[0] = std::bit_cast<uint32_t>(v[0]);
          words[1] = std::bit_cast<uint32_t>(v[1]);
        } else if (c.dest_format == 32) {
          for (uint32_t i = 0; i < 2; ++i) {
            words[i] = uint32_t(std::bit_cast<uint16_t>(_Float16(v[2 * i]))) |
                       uint32_t(std::bit_cast<uint16_t>(_Float16(v[2 * i + 1]))) << 16;
          }
        } else if (c.dest_format == 36) {
          word = std::bit_cast<uint32_t>(v[0]);
        } else if (c.dest_format == 30) {
          word = std::bit_cast<uint16_t>(_Float16(v[0]));
        } else if (c.dest_format == 31) {
          word = uint32_t(std::bit_cast<uint16_t>(_Float16(v[0]))) | uint32_t(std::bit_cast<uint16_t>(_Float16(v[1])))
                                                                         << 16;
        } else {
          ADD_FAILURE() << "no model of destination format " << c.dest_format;
        }
        const uint32_t dest_log2 = std::countr_zero(dest_bytes);
        const uint32_t offset =
            kDestBase +
            uint32_t(c.slice >= 0 ? texture_util::GetTiledOffset3D(int32_t(x), int32_t(y), c.slice, 320, 128, dest_log2)
                                  : texture_util::GetTiledOffset2D(int32_t(x), int32_t(y), 320, dest_log2));
        if (dest_bytes < 4) {
          // The byte order applies to the 32-bit words these pixels share, below.
          std::memcpy(&expected[offset], &word, dest_bytes);
          shared_words.insert(offset & ~3u);
          continue;
        }
        if (dest_bytes == 4) words[0] = word;
        // 8-in-64 and 8-in-128 reverse the bytes of 64 and 128 bits.
        for (uint32_t& w : words) {
          w = xenos::GpuSwap32(w, c.endian >= 4 ? xenos::Endian::k8in32 : xenos::Endian(c.endian));
        }
        if (c.endian == 4) {
          std::swap(words[0], words[1]);
          std::swap(words[2], words[3]);
        }
        if (c.endian == 5) std::reverse(words, words + 4);
        std::memcpy(&expected[offset], words, dest_bytes);
      }
    }
    for (uint32_t offset : shared_words) {
      uint32_t word;
      std::memcpy(&word, &expected[offset], 4);
      word = xenos::GpuSwap32(word, xenos::Endian(c.endian));
      std::memcpy(&expected[offset], &word, 4);
    }
    resolve_test::ExpectSameWords(dest.data(), expected.data(), dest_size);
  }
}

// EDRAM clears of the interlock path: every sample of the rectangle's pixels in the surface's tiles (depth tiles
// with their halves exchanged) gets the clear value, at scale 1 and 2; nothing else of the EDRAM changes.
TEST_F(ResolveCopyDevice, ClearsFillTheRectangleSamples) {
  struct Case {
    bool depth;
    uint32_t color_format, msaa, base, scale;
  } cases[] = {
      {false, 0, 0, 2040, 1},  // wraps past tile 2047
      {true, 0, 2, 100, 1},    // depth, 4x
      {false, 7, 1, 300, 1},   // 64bpp, 2x
      {false, 15, 2, 50, 2},   // 64bpp, 4x, scaled
      {true, 0, 0, 5, 2},      // depth, scaled
  };
  SetRectangle(40, 24, 136, 64);
  regs[reg::RB_COLOR_CLEAR] = 0x11223344;
  regs[reg::RB_COLOR_CLEAR_LO] = 0x55667788;
  regs[reg::RB_DEPTH_CLEAR] = 0xAABBCCDD;
  regs[reg::RB_COPY_DEST_INFO] = 6 << 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.color_format * 1000 + c.msaa * 100 + c.scale * 10 + c.depth);
    regs[reg::RB_SURFACE_INFO] = 320 | c.msaa << 16;
    regs[reg::RB_COLOR_INFO] = c.base | c.color_format << 16;
    regs[reg::RB_DEPTH_INFO] = c.base;
    regs[reg::RB_COPY_CONTROL] = c.depth ? 4 | 1u << 9 : 1u << 8;
    draw_util::ResolveInfo info;
    ASSERT_TRUE(draw_util::GetResolveInfo(regs, *shared, c.scale, c.scale, false, false, info));
    const uint32_t edram_info = c.depth ? info.depth_edram_info : info.color_edram_info;
    const bool is_64bpp = (edram_info >> 28) & 1;
    ASSERT_EQ(is_64bpp, c.color_format >= 7 && !c.depth);
    const uint32_t low = c.depth ? info.rb_depth_clear : is_64bpp ? info.rb_color_clear_lo : info.rb_color_clear;
    const uint32_t high = c.depth ? info.rb_depth_clear : info.rb_color_clear;
    const uint32_t constants[4] = {low, edram_info, info.coordinate_info, high};
    uint32_t groups_x, groups_y;
    GetResolveClearGroups(edram_info, info.coordinate_info, info.height_div_8, groups_x, groups_y);
    const uint32_t edram_size = 2048 * 5120 * c.scale * c.scale;
    std::vector<uint32_t> edram = RunClear(is_64bpp, constants, groups_x, groups_y, edram_size);
    ASSERT_EQ(edram.size(), edram_size / 4);

    const uint32_t wide = c.msaa == 2, tall = c.msaa != 0;
    const uint32_t tile_width = (is_64bpp ? 40 : 80) * c.scale, tile_height = 16 * c.scale;
    const uint32_t pitch_tiles = (320 * (wide ? 2 : 1) * (is_64bpp ? 2 : 1) + 79) / 80;
    std::vector<uint32_t> expected(edram.size(), kMarker);
    for (uint32_t sy = (24u << tall) * c.scale; sy < (64u << tall) * c.scale; ++sy) {
      for (uint32_t sx = (40u << wide) * c.scale; sx < (136u << wide) * c.scale; ++sx) {
        uint32_t tile = (c.base + sy / tile_height * pitch_tiles + sx / tile_width) % 2048;
        uint32_t column = sx % tile_width;
        if (c.depth) column = (column + tile_width / 2) % tile_width;
        size_t element = size_t(tile) * tile_width * tile_height + sy % tile_height * tile_width + column;
        if (is_64bpp) {
          expected[2 * element] = low;
          expected[2 * element + 1] = high;
        } else {
          expected[element] = low;
        }
      }
    }
    uint32_t mismatches = 0;
    for (size_t i = 0; i < edram.size() && mismatches < 8; ++i) {
      if (edram[i] != expected[i]) {
        ++mismatches;
        ADD_FAILURE() << "word 0x" << std::hex << i << ": 0x" << edram[i] << ", expected 0x" << expected[i];
      }
    }
  }
}

}  // namespace
}  // namespace ziv::graphics::d3d12
