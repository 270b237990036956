// The texture-load shaders: every generated container through vkd3d-compiler and the SPIR-V validator, and loads
// of tiled and linear guest textures run on lavapipe through vkd3d, compared with untiling on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "d3d12_test_device.h"
#include "dxbc/dxbc_harness.h"
#include "graphics/d3d12/texture_cache.h"
#include "graphics/format_info.h"
#include "graphics/pipeline/texture/load_shaders.h"
#include "graphics/texture_util.h"
#include "graphics/xenos.h"
#include "ui/d3d12/d3d12_util.h"

namespace {

using namespace ziv::graphics;
using Microsoft::WRL::ComPtr;
namespace texture_util = ziv::graphics::texture_util;

TEST(TextureLoadShaders, EveryGeneratedShaderCompilesAndValidates) {
  uint32_t generated = 0;
  for (bool scaled : {false, true}) {
    for (uint32_t shader = 0; shader < kTextureLoadShaderCount; ++shader) {
      std::vector<uint32_t> words = GenerateTextureLoadShader(shader, scaled);
      ASSERT_EQ(words.empty(), scaled ? !HasScaledTextureLoadShader(shader) : !HasTextureLoadShader(shader))
          << shader << " scaled " << scaled;
      if (words.empty()) continue;
      ++generated;
      const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
      EXPECT_TRUE(run.ok()) << "shader " << shader << " scaled " << scaled << ": " << run.compiler.output
                            << run.validator.output;
      const test::SpirvResult spirv = test::CompileDxbc(test::ToBytes(words), test::Stage::kCompute);
      EXPECT_TRUE(spirv.ok()) << "shader " << shader << " scaled " << scaled << ": " << spirv.messages
                              << spirv.validation;
    }
  }
  EXPECT_GT(generated, 0u);
}

TEST(TextureLoadShaders, DispatchCoversTheLevel) {
  struct Case {
    uint32_t shader, width, height, depth;
    TextureLoadDispatch expected;
  } cases[] = {
      {2, 200, 33, 1, {2, 3, 1}},  // 16 blocks a thread, 8 threads a row, 16 rows: 128 x 16 blocks a group
      {0, 64, 32, 3, {1, 2, 3}},   // 16 blocks a thread
      {4, 33, 1, 1, {2, 1, 1}},    // 4 blocks a thread
  };
  for (const Case& c : cases) {
    TextureLoadDispatch d = GetTextureLoadDispatch(c.shader, c.width, c.height, c.depth);
    EXPECT_EQ(d.groups_x, c.expected.groups_x) << c.shader;
    EXPECT_EQ(d.groups_y, c.expected.groups_y) << c.shader;
    EXPECT_EQ(d.groups_z, c.expected.groups_z) << c.shader;
  }
}

// The guest's byte order to the host's, for a whole 32-bit word.
uint32_t SwapWord(uint32_t v, uint32_t endianness) {
  if (endianness == 1 || endianness == 2) v = ((v & 0x00FF00FF) << 8) | ((v >> 8) & 0x00FF00FF);
  if (endianness == 2 || endianness == 3) v = (v << 16) | (v >> 16);
  return v;
}

// A 16-bit guest texel in the host layout of its shader, from its components.
uint16_t ConvertTexel16(uint32_t shader, uint16_t v) {
  auto field = [v](int first, int bits) { return uint32_t(v >> first) & ((1u << bits) - 1); };
  switch (shader) {
    case 5:  // guest r g b a from bit 0: 5 5 5 1; host B5G5R5A1 has blue lowest
      return uint16_t(field(10, 5) | field(5, 5) << 5 | field(0, 5) << 10 | field(15, 1) << 15);
    case 6:  // guest 5 6 5; host B5G6R5
      return uint16_t(field(11, 5) | field(5, 6) << 5 | field(0, 5) << 11);
    case 8:  // guest r 5, g 5, b 6: r to the host's red, g to blue, b to the 6-bit green
      return uint16_t(field(5, 5) | field(10, 6) << 5 | field(0, 5) << 11);
    case 9:  // guest 4 4 4 4; host B4G4R4A4
      return uint16_t(field(8, 4) | field(4, 4) << 4 | field(0, 4) << 8 | field(12, 4) << 12);
    default:
      return v;
  }
}

// A 32-bit guest block as the host stores it, from its components.
std::vector<uint8_t> ConvertBlock32(uint32_t shader, uint32_t v) {
  std::vector<uint8_t> out;
  auto put16 = [&](uint32_t x) {
    out.push_back(uint8_t(x));
    out.push_back(uint8_t(x >> 8));
  };
  if (shader == 13 || shader == 15) {
    // Two texels of red = Cb, green = their own Y, blue = Cr, alpha 1; 13 reads Cr Y1 Cb Y0 from the top byte,
    // 15 Y1 Cr Y0 Cb.
    auto byte = [v](int i) { return (v >> (8 * i)) & 0xFF; };
    uint32_t cb = byte(shader == 13 ? 1 : 0), cr = byte(shader == 13 ? 3 : 2);
    uint32_t y[2] = {byte(shader == 13 ? 0 : 1), byte(shader == 13 ? 2 : 3)};
    for (uint32_t luma : y) {
      uint32_t texel = cb | luma << 8 | cr << 16 | 0xFF000000u;
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(texel >> (8 * i)));
    }
    return out;
  }
  if (shader == 35 || shader == 36) {
    uint32_t depth = v >> 8;
    float f = shader == 35 ? float(depth) * (1.0f / 16777215.0f) : ziv::graphics::xenos::Float20e4To32(depth);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put16(bits);
    put16(bits >> 16);
    return out;
  }
  if (shader >= 16 && shader <= 19) {
    bool is_signed = shader & 1;
    uint32_t widths[3] = {shader <= 17 ? 10u : 11u, 11, shader <= 17 ? 11u : 10u};
    uint32_t offset = 0;
    for (uint32_t bits : widths) {
      uint32_t field = (v >> offset) & ((1u << bits) - 1);
      offset += bits;
      if (!is_signed) {
        // Nearest of the 16-bit codes to field / max.
        double exact = double(field) / double((1u << bits) - 1) * 65535.0;
        put16(uint32_t(exact + 0.5));
      } else {
        int32_t value = int32_t(field << (32 - bits)) >> (32 - bits);
        double exact = std::max(-1.0, double(value) / double((1u << (bits - 1)) - 1)) * 32767.0;
        int32_t code = int32_t(exact < 0 ? exact - 0.5 : exact + 0.5);
        put16(uint32_t(code) & 0xFFFF);
      }
    }
    put16(is_signed ? 0x7FFF : 0xFFFF);
    return out;
  }
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

// The 16 texels (8:8:8:8, row by row) of a BC1 block.
std::vector<uint32_t> DecodeBc1(const uint8_t* block) {
  uint16_t c[2];
  uint32_t indices;
  std::memcpy(c, block, 4);
  std::memcpy(&indices, block + 4, 4);
  int rgb[4][3];
  for (int i = 0; i < 2; ++i) {
    int r = c[i] >> 11, g = (c[i] >> 5) & 63, b = c[i] & 31;
    rgb[i][0] = (r << 3) | (r >> 2);
    rgb[i][1] = (g << 2) | (g >> 4);
    rgb[i][2] = (b << 3) | (b >> 2);
  }
  bool four = c[0] > c[1];
  uint32_t alpha3 = four ? 0xFFu : 0u;
  for (int k = 0; k < 3; ++k) {
    // Thirds rounded to nearest; the three-colour mode's half rounded down, its fourth colour black.
    rgb[2][k] = four ? (2 * rgb[0][k] + rgb[1][k] + 1) / 3 : (rgb[0][k] + rgb[1][k]) / 2;
    rgb[3][k] = four ? (rgb[0][k] + 2 * rgb[1][k] + 1) / 3 : 0;
  }
  std::vector<uint32_t> texels(16);
  for (int t = 0; t < 16; ++t) {
    int i = (indices >> (2 * t)) & 3;
    uint32_t alpha = i == 3 ? alpha3 : 0xFFu;
    texels[t] = uint32_t(rgb[i][0]) | uint32_t(rgb[i][1]) << 8 | uint32_t(rgb[i][2]) << 16 | alpha << 24;
  }
  return texels;
}

// The 16 values of a BC4 block (also BC3's alpha and each channel of BC5).
std::vector<uint32_t> DecodeBc4(const uint8_t* block) {
  uint32_t a0 = block[0], a1 = block[1];
  uint64_t indices = 0;
  for (int i = 0; i < 6; ++i) indices |= uint64_t(block[2 + i]) << (8 * i);
  std::vector<uint32_t> values(16);
  for (int t = 0; t < 16; ++t) {
    uint32_t i = (indices >> (3 * t)) & 7, w = i - 1;
    if (i == 0) {
      values[t] = a0;
    } else if (i == 1) {
      values[t] = a1;
    } else if (a0 > a1) {
      values[t] = ((7 - w) * a0 + w * a1 + 3) / 7;
    } else if (i < 6) {
      values[t] = ((5 - w) * a0 + w * a1 + 2) / 5;
    } else {
      values[t] = i == 7 ? 255 : 0;
    }
  }
  return values;
}

// The texels of a block of a decompressing shader, the host format's bytes in the low bits of each.
std::vector<uint32_t> DecodeCompressedBlock(uint32_t shader, const uint8_t* block) {
  if (shader == 26) return DecodeBc1(block);
  if (shader == 29) {
    std::vector<uint32_t> red = DecodeBc4(block), green = DecodeBc4(block + 8);
    for (int t = 0; t < 16; ++t) red[t] |= green[t] << 8;
    return red;
  }
  if (shader == 33) return DecodeBc4(block);
  if (shader == 31) {
    // Each bit of the 4-bit value a whole B4G4R4A4 component: red, green, blue, alpha from bit 0.
    std::vector<uint32_t> values(16);
    for (int t = 0; t < 16; ++t) {
      uint32_t v = (block[t / 2] >> (4 * (t & 1))) & 15;
      values[t] = (v & 1 ? 0x0F00u : 0) | (v & 2 ? 0x00F0u : 0) | (v & 4 ? 0x000Fu : 0) | (v & 8 ? 0xF000u : 0);
    }
    return values;
  }
  if (shader == 30) {
    std::vector<uint32_t> values(16);
    for (int t = 0; t < 16; ++t) values[t] = ((block[t / 2] >> (4 * (t & 1))) & 15) * 17;
    return values;
  }
  // BC2 and BC3: alpha first, then a colour block that always has four colours.
  uint16_t c[2];
  uint32_t indices;
  std::memcpy(c, block + 8, 4);
  std::memcpy(&indices, block + 12, 4);
  int rgb[4][3];
  for (int i = 0; i < 2; ++i) {
    int r = c[i] >> 11, g = (c[i] >> 5) & 63, b = c[i] & 31;
    rgb[i][0] = (r << 3) | (r >> 2);
    rgb[i][1] = (g << 2) | (g >> 4);
    rgb[i][2] = (b << 3) | (b >> 2);
  }
  for (int k = 0; k < 3; ++k) {
    rgb[2][k] = (2 * rgb[0][k] + rgb[1][k] + 1) / 3;
    rgb[3][k] = (rgb[0][k] + 2 * rgb[1][k] + 1) / 3;
  }
  std::vector<uint32_t> alpha = shader == 28 ? DecodeBc4(block) : std::vector<uint32_t>(16);
  std::vector<uint32_t> texels(16);
  for (int t = 0; t < 16; ++t) {
    int i = (indices >> (2 * t)) & 3;
    uint32_t a = shader == 28 ? alpha[t] : ((block[t / 2] >> (4 * (t & 1))) & 15) * 17;
    texels[t] = uint32_t(rgb[i][0]) | uint32_t(rgb[i][1]) << 8 | uint32_t(rgb[i][2]) << 16 | a << 24;
  }
  return texels;
}

struct LoadCase {
  uint32_t shader;
  TextureFormat format;
  texture_util::DataDimension dimension;
  uint32_t width, height, depth;
  bool tiled;
  uint32_t endianness;
  uint32_t packed_x, packed_y;  // blocks
  // Resolution-scaled data at this scale; 0 for unscaled loads.
  uint32_t scale_x = 0, scale_y = 0;
};

class TextureLoadOnDevice : public ziv::test::D3D12DeviceTest {
 protected:
  void Run(const LoadCase& c) {
    SCOPED_TRACE(::testing::Message() << "shader " << c.shader << " " << c.width << "x" << c.height << "x" << c.depth
                                      << " tiled " << c.tiled << " endianness " << c.endianness << " packed "
                                      << c.packed_x << "," << c.packed_y << " scale " << c.scale_x << "x" << c.scale_y);
    const bool scaled = c.scale_x != 0;
    const uint32_t sx = scaled ? c.scale_x : 1, sy = scaled ? c.scale_y : 1, scale = sx * sy;
    const FormatInfo* info = FormatInfo::Get(c.format);
    const uint32_t bpb = info->bytes_per_block(), log2 = 31 - uint32_t(__builtin_clz(bpb));
    const uint32_t host_bpb = GetTextureLoadShaderInfo(c.shader).bytes_per_host_block;
    const bool is_3d = c.dimension == texture_util::DataDimension::k3D;
    // The level as the guest stores it; blocks of the packed case sit inside a bigger level.
    uint32_t guest_width = c.width + c.packed_x * info->block_width,
             guest_height = c.height + c.packed_y * info->block_height;
    texture_util::TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
        c.dimension, (guest_width + 31) / 32, guest_width, guest_height, c.depth, c.tiled, c.format, false, true, 0);
    const texture_util::TextureGuestLayout::Level& level = layout.levels[0];
    const uint32_t guest_offset = 0x3000;  // not at the start of the view
    // Scaled: the resolve memory, guest byte b at b * scale.
    std::vector<uint32_t> guest((guest_offset + layout.base_size) / 4 * scale);
    std::mt19937 random(c.shader * 131 + c.width);
    for (uint32_t& word : guest) word = random();

    // Host blocks: the guest's times the scale.
    const uint32_t width_blocks = (c.width + info->block_width - 1) / info->block_width * sx;
    const uint32_t height_blocks = (c.height + info->block_height - 1) / info->block_height * sy;
    // Decompression writes texels: 4 x 4 a block.
    const bool decompress = c.shader >= 26 && c.shader <= 33;
    const uint32_t host_width = decompress ? c.width : width_blocks, host_rows = decompress ? c.height : height_blocks;
    const uint32_t host_pitch = (host_width * host_bpb + 255) & ~255u, host_offset = 512;
    const uint32_t layers = is_3d ? 1 : c.depth, slices = is_3d ? c.depth : 1;
    const uint32_t host_layer_size = host_pitch * host_rows * slices;
    const uint32_t host_size = host_offset + host_layer_size * layers;

    // The texture cache's own root signature, so that the loads run as the cache binds them.
    ComPtr<ID3D12RootSignature> root_signature;
    root_signature.Attach(ziv::graphics::d3d12::CreateTextureLoadRootSignature(device.Get()));
    ASSERT_NE(root_signature, nullptr);
    std::vector<uint32_t> code = GenerateTextureLoadShader(c.shader, scaled);
    ASSERT_FALSE(code.empty());
    ComPtr<ID3D12PipelineState> pipeline;
    pipeline.Attach(
        ziv::ui::d3d12::util::CreateComputePipeline(device.Get(), code.data(), code.size() * 4, root_signature.Get()));
    ASSERT_NE(pipeline, nullptr);

    ComPtr<ID3D12Resource> source = CreateUploadBuffer(guest.data(), guest.size() * 4);
    ComPtr<ID3D12Resource> dest =
        CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, host_size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                     D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ComPtr<ID3D12DescriptorHeap> heap;
    ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap)), S_OK);
    UINT increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    // Typed views of the shader's element sizes, as the texture cache makes them.
    const TextureLoadShaderInfo& shader_info = GetTextureLoadShaderInfo(c.shader);
    const uint32_t source_log2 = shader_info.source_element_size_log2;
    ziv::ui::d3d12::util::CreateBufferTypedSRV(
        device.Get(), cpu, source.Get(), source_log2 == 4 ? DXGI_FORMAT_R32G32B32A32_UINT : DXGI_FORMAT_R32G32_UINT,
        uint32_t(guest.size() * 4) >> source_log2);
    cpu.ptr += increment;
    ziv::ui::d3d12::util::CreateBufferTypedUAV(device.Get(), cpu, dest.Get(), DXGI_FORMAT_R32G32B32A32_UINT,
                                               host_size >> shader_info.destination_element_size_log2);
    D3D12_GPU_DESCRIPTOR_HANDLE gpu;
    heap->GetGPUDescriptorHandleForHeapStart(&gpu);

    ID3D12DescriptorHeap* heaps[] = {heap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootSignature(root_signature.Get());
    list->SetPipelineState(pipeline.Get());
    list->SetComputeRootDescriptorTable(1, gpu);
    list->SetComputeRootDescriptorTable(2, {gpu.ptr + increment});
    // The last layer first: rows written past a layer's end would land on the next one.
    for (uint32_t layer = layers; layer-- > 0;) {
      TextureLoadConstants constants = {};
      constants.flags = uint32_t(c.tiled) | uint32_t(is_3d) << 1 | c.endianness << 2 | sx << 4 | sy << 7;
      constants.guest_offset = (guest_offset + layer * level.array_slice_stride_bytes) * scale;
      constants.guest_pitch = c.tiled ? level.x_extent_blocks : level.row_pitch_bytes;
      constants.guest_z_stride_or_rows = c.tiled ? level.y_extent_blocks : level.array_slice_stride_bytes;
      constants.guest_packed_offset = c.packed_x | c.packed_y << 16;
      constants.width_blocks = width_blocks;
      constants.height_blocks = height_blocks;
      constants.depth = slices;
      constants.host_offset = host_offset + layer * host_layer_size;
      constants.host_pitch = host_pitch;
      constants.host_height = host_rows;
      list->SetComputeRoot32BitConstants(0, sizeof(constants) / 4, &constants, 0);
      TextureLoadDispatch d = GetTextureLoadDispatch(c.shader, width_blocks, height_blocks, slices);
      list->Dispatch(d.groups_x, d.groups_y, d.groups_z);
    }
    std::vector<uint8_t> host = ReadBuffer(dest.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    ASSERT_EQ(host.size(), host_size);

    // The CPU's untiling: whole words swapped, then every block copied from its tiled or linear place.
    std::vector<uint8_t> swapped(guest.size() * 4);
    for (size_t i = 0; i < guest.size(); ++i) {
      uint32_t word = SwapWord(guest[i], c.endianness);
      std::memcpy(&swapped[i * 4], &word, 4);
    }
    uint32_t mismatches = 0;
    for (uint32_t layer = 0; layer < layers; ++layer) {
      for (uint32_t z = 0; z < slices; ++z) {
        for (uint32_t y = 0; y < height_blocks; ++y) {
          for (uint32_t x = 0; x < width_blocks; ++x) {
            uint32_t gx = x / sx + c.packed_x, gy = y / sy + c.packed_y;
            uint32_t address = guest_offset + layer * level.array_slice_stride_bytes;
            if (c.tiled && is_3d) {
              address += uint32_t(texture_util::GetTiledOffset3D(int32_t(gx), int32_t(gy), int32_t(z),
                                                                 level.x_extent_blocks, level.y_extent_blocks, log2));
            } else if (c.tiled) {
              address +=
                  uint32_t(texture_util::GetTiledOffset2D(int32_t(gx), int32_t(gy), level.x_extent_blocks, log2));
            } else {
              address += z * level.array_slice_stride_bytes + gy * level.row_pitch_bytes + gx * bpb;
            }
            address = address * scale + ((y % sy) * sx + x % sx) * bpb;
            std::vector<uint8_t> expected(swapped.begin() + address, swapped.begin() + address + bpb);
            if (decompress) {
              std::vector<uint32_t> texels = DecodeCompressedBlock(c.shader, expected.data());
              for (uint32_t t = 0; t < 16; ++t) {
                uint32_t tx = x * 4 + t % 4, ty = y * 4 + t / 4;
                if (tx >= c.width || ty >= c.height) continue;
                uint32_t got = 0;
                std::memcpy(
                    &got,
                    &host[host_offset + layer * host_layer_size + (z * host_rows + ty) * host_pitch + tx * host_bpb],
                    host_bpb);
                if (got != texels[t] && ++mismatches <= 5) {
                  ADD_FAILURE() << "layer " << layer << " texel " << tx << "," << ty << " " << std::hex << got << " "
                                << texels[t];
                }
              }
              continue;
            }
            if (bpb == 2) {
              uint16_t v;
              std::memcpy(&v, expected.data(), 2);
              v = ConvertTexel16(c.shader, v);
              std::memcpy(expected.data(), &v, 2);
            } else if ((bpb == 4 && host_bpb != 4) || c.shader >= 35) {
              uint32_t v;
              std::memcpy(&v, expected.data(), 4);
              expected = ConvertBlock32(c.shader, v);
            }
            const uint8_t* got =
                &host[host_offset + layer * host_layer_size + (z * height_blocks + y) * host_pitch + x * host_bpb];
            if (std::memcmp(got, expected.data(), host_bpb) != 0 && ++mismatches <= 5) {
              ADD_FAILURE() << "layer " << layer << " block " << x << "," << y << "," << z << " (guest byte " << address
                            << ")";
            }
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
};

TEST_F(TextureLoadOnDevice, LoadsEqualTheCpuUntiling) {
  using F = TextureFormat;
  using Dim = texture_util::DataDimension;
  const LoadCase cases[] = {
      // Every block size, tiled 2D, in every byte order.
      {0, F::k_8, Dim::k2DOrStacked, 70, 40, 1, true, 0, 0, 0},
      {1, F::k_16, Dim::k2DOrStacked, 50, 33, 1, true, 1, 0, 0},
      {2, F::k_8_8_8_8, Dim::k2DOrStacked, 100, 37, 1, true, 2, 0, 0},
      {3, F::k_16_16_16_16, Dim::k2DOrStacked, 45, 20, 1, true, 3, 0, 0},
      {4, F::k_32_32_32_32_FLOAT, Dim::k2DOrStacked, 33, 9, 1, true, 2, 0, 0},
      // Block-compressed blocks, a stacked texture and a linear one.
      {3, F::k_DXT1, Dim::k2DOrStacked, 64, 60, 2, true, 1, 0, 0},
      {4, F::k_DXT4_5, Dim::k2DOrStacked, 40, 24, 1, false, 2, 0, 0},
      {2, F::k_8_8_8_8, Dim::k2DOrStacked, 61, 35, 3, false, 0, 0, 0},
      // 3D, tiled and linear.
      {2, F::k_8_8_8_8, Dim::k3D, 40, 20, 6, true, 2, 0, 0},
      {1, F::k_16, Dim::k3D, 20, 10, 3, false, 1, 0, 0},
      {0, F::k_8, Dim::k3D, 36, 34, 5, true, 0, 0, 0},
      {3, F::k_16_16_16_16, Dim::k3D, 24, 12, 3, true, 1, 0, 0},
      // A level at a packed position.
      {2, F::k_8_8_8_8, Dim::k2DOrStacked, 4, 4, 1, true, 2, 8, 0},
      {0, F::k_8, Dim::k2DOrStacked, 2, 2, 1, true, 0, 0, 16},
      // Packed levels 4 texels in, half a run of 8 or 16 guest bytes, and 32-bit texels there (a whole run).
      {0, F::k_8, Dim::k2DOrStacked, 4, 4, 1, true, 1, 4, 0},
      {0, F::k_8, Dim::k3D, 4, 4, 2, true, 3, 4, 0},
      {1, F::k_16, Dim::k2DOrStacked, 4, 4, 1, true, 2, 4, 0},
      {8, F::k_6_5_5, Dim::k2DOrStacked, 4, 4, 1, false, 2, 4, 0},
      {3, F::k_DXT1, Dim::k2DOrStacked, 4, 4, 1, true, 1, 1, 0},
      {26, F::k_DXT1, Dim::k2DOrStacked, 4, 4, 1, true, 1, 1, 0},
      {12, F::k_Cr_Y1_Cb_Y0_REP, Dim::k2DOrStacked, 4, 2, 1, true, 2, 2, 0},
      {13, F::k_Cr_Y1_Cb_Y0_REP, Dim::k2DOrStacked, 4, 2, 1, true, 1, 2, 0},
      {16, F::k_11_11_10, Dim::k2DOrStacked, 4, 4, 1, true, 2, 4, 0},
      {2, F::k_8_8_8_8, Dim::k3D, 4, 4, 2, true, 3, 4, 0},
      // Widths that end inside a thread's run of blocks.
      {0, F::k_8, Dim::k2DOrStacked, 13, 3, 1, true, 2, 0, 0},
      {2, F::k_8_8_8_8, Dim::k2DOrStacked, 13, 5, 1, false, 1, 0, 0},
      {4, F::k_32_32_32_32_FLOAT, Dim::k3D, 3, 5, 2, true, 2, 0, 0},
      {36, F::k_24_8_FLOAT, Dim::k2DOrStacked, 11, 3, 1, true, 2, 0, 0},
      // The 16-bit formats whose fields move.
      {5, F::k_1_5_5_5, Dim::k2DOrStacked, 40, 8, 1, true, 1, 0, 0},
      {6, F::k_5_6_5, Dim::k2DOrStacked, 40, 8, 1, true, 1, 0, 0},
      {8, F::k_6_5_5, Dim::k2DOrStacked, 40, 8, 1, false, 0, 0, 0},
      {9, F::k_4_4_4_4, Dim::k2DOrStacked, 40, 8, 1, true, 3, 0, 0},
      // Conversions of 32-bit blocks: to 16:16:16:16 and depth to float.
      {16, F::k_11_11_10, Dim::k2DOrStacked, 40, 12, 1, true, 2, 0, 0},
      {17, F::k_11_11_10, Dim::k2DOrStacked, 40, 12, 1, true, 2, 0, 0},
      {18, F::k_10_11_11, Dim::k2DOrStacked, 40, 12, 1, false, 0, 0, 0},
      {19, F::k_10_11_11, Dim::k3D, 20, 12, 3, true, 1, 0, 0},
      {35, F::k_24_8, Dim::k2DOrStacked, 40, 12, 1, true, 2, 0, 0},
      {36, F::k_24_8_FLOAT, Dim::k2DOrStacked, 40, 12, 1, true, 2, 0, 0},
      // BC1 decompressed, sizes not whole blocks, two layers.
      {26, F::k_DXT1, Dim::k2DOrStacked, 70, 18, 2, true, 1, 0, 0},
      {26, F::k_DXT1, Dim::k2DOrStacked, 30, 14, 1, false, 0, 0, 0},
      {27, F::k_DXT2_3, Dim::k2DOrStacked, 38, 10, 2, true, 1, 0, 0},
      {28, F::k_DXT4_5, Dim::k2DOrStacked, 38, 10, 2, true, 2, 0, 0},
      {29, F::k_DXN, Dim::k2DOrStacked, 26, 6, 1, false, 1, 0, 0},
      {33, F::k_DXT5A, Dim::k2DOrStacked, 70, 22, 2, true, 0, 0, 0},
      {30, F::k_DXT3A, Dim::k2DOrStacked, 44, 12, 1, true, 1, 0, 0},
      {31, F::k_DXT3A_AS_1_1_1_1, Dim::k2DOrStacked, 42, 14, 2, true, 2, 0, 0},
      {31, F::k_DXT3A_AS_1_1_1_1, Dim::k2DOrStacked, 20, 8, 1, false, 1, 0, 0},
      // 4:2:2 blocks of two texels: packed as the host keeps them, and decompressed.
      {12, F::k_Cr_Y1_Cb_Y0_REP, Dim::k2DOrStacked, 64, 20, 1, true, 1, 0, 0},
      {14, F::k_Y1_Cr_Y0_Cb_REP, Dim::k2DOrStacked, 40, 9, 1, false, 2, 0, 0},
      {13, F::k_Cr_Y1_Cb_Y0_REP, Dim::k2DOrStacked, 62, 20, 2, true, 1, 0, 0},
      {15, F::k_Y1_Cr_Y0_Cb_REP, Dim::k3D, 30, 12, 3, true, 2, 0, 0},
      {15, F::k_Y1_Cr_Y0_Cb_REP, Dim::k2DOrStacked, 31, 7, 1, false, 0, 0, 0},
  };
  for (const LoadCase& c : cases) {
    Run(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(TextureLoadOnDevice, ScaledLoadsReadEachBlocksRunOfHostBlocks) {
  using F = TextureFormat;
  using Dim = texture_util::DataDimension;
  const LoadCase cases[] = {
      // Every block size, scales of both axes and non-square ones.
      {0, F::k_8, Dim::k2DOrStacked, 40, 20, 1, true, 1, 0, 0, 2, 2},
      {1, F::k_16, Dim::k2DOrStacked, 50, 17, 1, true, 2, 0, 0, 3, 1},
      {2, F::k_8_8_8_8, Dim::k2DOrStacked, 33, 20, 2, true, 2, 0, 0, 1, 3},
      {3, F::k_16_16_16_16, Dim::k2DOrStacked, 24, 10, 1, true, 3, 0, 0, 3, 3},
      {4, F::k_32_32_32_32_FLOAT, Dim::k2DOrStacked, 12, 9, 1, true, 0, 0, 0, 2, 2},
      // 3D data, a packed level, the 16-bit moves and the 32-bit conversions.
      {2, F::k_8_8_8_8, Dim::k3D, 20, 12, 4, true, 2, 0, 0, 2, 2},
      {2, F::k_8_8_8_8, Dim::k2DOrStacked, 4, 4, 1, true, 2, 8, 0, 2, 3},
      {6, F::k_5_6_5, Dim::k2DOrStacked, 40, 8, 1, true, 1, 0, 0, 2, 1},
      {9, F::k_4_4_4_4, Dim::k2DOrStacked, 20, 8, 1, true, 3, 0, 0, 3, 2},
      {17, F::k_11_11_10, Dim::k2DOrStacked, 20, 12, 1, true, 2, 0, 0, 2, 2},
      {36, F::k_24_8_FLOAT, Dim::k2DOrStacked, 20, 12, 1, true, 2, 0, 0, 3, 2},
  };
  for (const LoadCase& c : cases) {
    Run(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
