// The swap's generated compute shaders: accepted by libvkd3d-shader, vkd3d-compiler and the SPIR-V validator, and
// run through vkd3d on lavapipe under the validation layer against CPU references of the same maths.
#include "graphics/d3d12/swap_shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "d3d12_test_device.h"
#include "dxbc_harness.h"
#include "graphics/d3d12/command_processor.h"

namespace {

using namespace ziv::graphics::d3d12;
using ziv::test::ComPtr;
namespace harness = ziv::graphics::test;

// Copies the span into a vector, which the harness calls take here and which, unlike a span, has
// an equality operator. The last check of the acceptance test relies on that to compare two
// shaders by content.
std::vector<uint8_t> Bytes(std::span<const uint8_t> span) { return {span.begin(), span.end()}; }

TEST(SwapShadersTest, EveryShaderIsAcceptedByVkd3dAndTheSpirvValidator) {
  const struct {
    const char* name;
    std::span<const uint8_t> shader;
  } shaders[] = {
      {"table", GetGammaRampShader(false, false)},
      {"table luma", GetGammaRampShader(false, true)},
      {"pwl", GetGammaRampShader(true, false)},
      {"pwl luma", GetGammaRampShader(true, true)},
      {"fxaa", GetFxaaShader(false)},
      {"fxaa extreme", GetFxaaShader(true)},
  };
  // The shaders are judged one by one with EXPECT, so a rejected one does not hide the results of
  // the rest, and the trace puts its name into each failure message.
  for (const auto& entry : shaders) {
    SCOPED_TRACE(entry.name);
    const harness::SpirvResult compiled = harness::CompileDxbc(Bytes(entry.shader), harness::Stage::kCompute);
    EXPECT_EQ(compiled.vkd3d_result, 0) << compiled.messages;
    EXPECT_TRUE(compiled.valid) << compiled.validation;
    const harness::CompilerRun run = harness::RunVkd3dCompiler(Bytes(entry.shader));
    EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
  }
  // The flag must change the generated code. Were both calls to return the same bytes, the two
  // fxaa entries above would check one shader twice.
  EXPECT_NE(Bytes(GetFxaaShader(false)), Bytes(GetFxaaShader(true)));
}

// 10-bit fields of an R10G10B10A2 texel.
uint32_t Field(uint32_t texel, uint32_t index) { return (texel >> (10 * index)) & 0x3FF; }

// Runs the passes on a device with one shader-visible heap of 8 slots: 0 to 2 belong to the gamma
// pass and 3 and 4 to FXAA. The passes read their descriptors when the GPU executes them, so a
// slot may be rewritten only after ExecuteAndWait has finished the pass that used it.
class SwapShadersDeviceTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // code below would go on to use a device that may not exist.
    if (HasFatalFailure()) return;
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap_)), S_OK);
    heap_->GetCPUDescriptorHandleForHeapStart(&cpu_start_);
    heap_->GetGPUDescriptorHandleForHeapStart(&gpu_start_);
    increment_ = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    RootSignatureLayout gamma, fxaa;
    FillGammaRampRootSignatureLayout(gamma);
    FillFxaaRootSignatureLayout(fxaa);
    // The parameter indices used in RecordGamma and RecordFxaa (0 for the constants, 1 and up for
    // the tables) follow the layouts filled here, so a change of layout must be carried over to
    // them.
    gamma_root_ = CreateRootSignature(gamma.desc);
    fxaa_root_ = CreateRootSignature(fxaa.desc);
  }

  ComPtr<ID3D12PipelineState> CreatePipeline(std::span<const uint8_t> shader, ID3D12RootSignature* root) {
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc = {};
    desc.pRootSignature = root;
    desc.CS = {shader.data(), shader.size()};
    ComPtr<ID3D12PipelineState> pipeline;
    // An ASSERT cannot be used in a function that returns a value. A failure is recorded here and
    // the null pipeline is returned, so the tests assert on the result before they record a pass
    // with it.
    EXPECT_EQ(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(&pipeline)), S_OK);
    return pipeline;
  }

  // A texture the passes write, moved to the unordered-access state as the swap does.
  ComPtr<ID3D12Resource> CreateTarget(uint32_t width, uint32_t height, DXGI_FORMAT format) {
    ComPtr<ID3D12Resource> texture = CreateTexture(width, height, format, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
                                                   D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(texture.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                                                        D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    list->ResourceBarrier(1, &barrier);
    return texture;
  }

  // The same index names one slot in both address spaces: the CPU handle to write a view, the GPU
  // handle to bind it. The step between slots depends on the device; with an increment of 32, slot
  // 3 lies 96 bytes after the start.
  D3D12_CPU_DESCRIPTOR_HANDLE Cpu(uint32_t i) const { return {cpu_start_.ptr + SIZE_T(i) * increment_}; }
  D3D12_GPU_DESCRIPTOR_HANDLE Gpu(uint32_t i) const { return {gpu_start_.ptr + UINT64(i) * increment_}; }

  void WriteTextureSrv(uint32_t i, ID3D12Resource* texture, DXGI_FORMAT format) {
    D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
    desc.Format = format;
    desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    // Must be set by hand: a zeroed mapping selects the first memory component for every output
    // channel, so green, blue and alpha would be lost.
    desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    desc.Texture2D.MipLevels = 1;
    device->CreateShaderResourceView(texture, &desc, Cpu(i));
  }
  void WriteTextureUav(uint32_t i, ID3D12Resource* texture, DXGI_FORMAT format) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC desc = {};
    desc.Format = format;
    desc.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    device->CreateUnorderedAccessView(texture, nullptr, &desc, Cpu(i));
  }

  // The gamma ramp buffer as the command processor lays it out: the table at byte 0, the PWL ramp at 1024.
  ComPtr<ID3D12Resource> CreateRampBuffer(const uint32_t (&table)[256], const uint32_t (&pwl)[128][3]) {
    std::vector<uint8_t> bytes(kRampBytes);
    // The arrays are passed by reference, so sizeof gives their full sizes, 1024 and 1536 bytes,
    // and not that of a pointer.
    std::memcpy(bytes.data(), table, sizeof(table));
    std::memcpy(bytes.data() + 1024, pwl, sizeof(pwl));
    ComPtr<ID3D12Resource> upload = CreateUploadBuffer(bytes.data(), bytes.size());
    ComPtr<ID3D12Resource> ramp = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kRampBytes, D3D12_RESOURCE_STATE_COPY_DEST);
    list->CopyResource(ramp.Get(), upload.Get());
    auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(ramp.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                                                        D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    list->ResourceBarrier(1, &barrier);
    // The copy has to finish before this function returns, since the upload buffer is released
    // with its local pointer while the command list does not keep it alive.
    ExecuteAndWait();
    return ramp;
  }

  // Both views look at the one ramp buffer. Elements are 4 bytes in either format, so first
  // element 256 is byte 1024, where the PWL ramp starts, and 384 elements are its 128 rows of
  // three channels. R16G16 splits an entry into the base in the low half and the delta in the high
  // half, as PwlReference does.
  void WriteRampSrv(uint32_t i, ID3D12Resource* ramp, bool pwl) {
    D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
    desc.Format = pwl ? DXGI_FORMAT_R16G16_UINT : DXGI_FORMAT_R10G10B10A2_UNORM;
    desc.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    desc.Buffer.FirstElement = pwl ? 256 : 0;
    desc.Buffer.NumElements = pwl ? 384 : 256;
    device->CreateShaderResourceView(ramp, &desc, Cpu(i));
  }

  // The gamma pass as the swap records it: descriptors 0 target, 1 front buffer, 2 ramp.
  void RecordGamma(ID3D12PipelineState* pipeline, uint32_t width, uint32_t height) {
    // The heap has to be bound before the descriptor tables that point into it. Each pass sets its
    // whole state, so it does not depend on what was recorded before it.
    ID3D12DescriptorHeap* heaps[] = {heap_.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootSignature(gamma_root_.Get());
    const uint32_t constants[] = {width, height};
    list->SetComputeRoot32BitConstants(0, 2, constants, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(0));
    list->SetComputeRootDescriptorTable(2, Gpu(1));
    list->SetComputeRootDescriptorTable(3, Gpu(2));
    list->SetPipelineState(pipeline);
    // Rounds up to whole groups of 16 by 8, so that the right and bottom remainders are covered
    // too: 37 by 11 texels give 3 by 2 groups, which span 48 by 16.
    list->Dispatch((width + 15) / 16, (height + 7) / 8, 1);
  }

  // The FXAA pass: descriptors 3 output, 4 source.
  void RecordFxaa(ID3D12PipelineState* pipeline, uint32_t width, uint32_t height) {
    ID3D12DescriptorHeap* heaps[] = {heap_.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootSignature(fxaa_root_.Get());
    const float reciprocals[] = {1.0f / float(width), 1.0f / float(height)};
    uint32_t constants[] = {width, height, 0, 0};
    // The last two root constants are floats. Their bits are copied, because assigning them to the
    // integer array would convert a value such as 1/64 to 0.
    std::memcpy(&constants[2], reciprocals, sizeof(reciprocals));
    list->SetComputeRoot32BitConstants(0, 4, constants, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(3));
    list->SetComputeRootDescriptorTable(2, Gpu(4));
    list->SetPipelineState(pipeline);
    list->Dispatch((width + 15) / 16, (height + 7) / 8, 1);
  }

  // 256 table entries of 4 bytes (1024) and 128 PWL rows of three 4-byte entries (1536).
  static constexpr uint32_t kRampBytes = 2560;
  ComPtr<ID3D12DescriptorHeap> heap_;
  D3D12_CPU_DESCRIPTOR_HANDLE cpu_start_ = {};
  D3D12_GPU_DESCRIPTOR_HANDLE gpu_start_ = {};
  uint32_t increment_ = 0;
  ComPtr<ID3D12RootSignature> gamma_root_, fxaa_root_;
};

// CPU references of the ramps: one channel's 10-bit result (the table: of the 8-bit index; the PWL ramp: of the
// 10-bit value), channel 0 red, 1 green, 2 blue.
float TableReference(const uint32_t (&table)[256], uint32_t index, uint32_t channel) {
  // A table entry holds blue in the low bits and red in the high ones, the reverse of the texels
  // that Field reads: channel 0 is shifted by 20, channel 2 by 0.
  return float((table[index] >> (10 * (2 - channel))) & 0x3FF);
}
// Spreads 0 to 1023 over the 127 intervals between the rows and interpolates: 512 falls at about
// 63.56, so row 63 gives its base plus 0.56 of its delta. 1023 falls on row 127 exactly with
// fraction 0, so a 10-bit input never indexes past the array. The divisor 65472 is 0xFFC0, the
// largest base with the low six bits clear, which makes that base 1.0; base plus delta can exceed
// it and is clamped.
float PwlReference(const uint32_t (&pwl)[128][3], uint32_t v, uint32_t channel) {
  const float position = float(v) / 1023.0f * 127.0f, row = std::floor(position);
  const uint32_t entry = pwl[uint32_t(row)][channel];
  const float value = (float(entry & 0xFFFF) + float(entry >> 16) * (position - row)) / 65472.0f;
  return std::clamp(value, 0.0f, 1.0f) * 1023.0f;
}

TEST_F(SwapShadersDeviceTest, GammaPassesApplyTheRampLikeTheCpuReference) {
  // Ramps unlike the identity, with channels told apart; random PWL deltas overshoot 1.0 (saturated) here and there.
  std::mt19937 random(19);
  uint32_t table[256], pwl[128][3];
  for (uint32_t& entry : table) entry = random() & 0x3FFFFFFF;
  for (auto& row : pwl) {
    // Keeps the top 10 bits of the base and of the delta, so both are multiples of 64 up to
    // 0xFFC0.
    for (uint32_t& entry : row) entry = random() & 0xFFC0FFC0u;
  }
  ComPtr<ID3D12Resource> ramp = CreateRampBuffer(table, pwl);

  constexpr uint32_t kWidth = 37, kHeight = 11;  // not whole thread groups
  for (const bool is_pwl : {false, true}) {
    SCOPED_TRACE(is_pwl ? "pwl" : "table");
    // Table: an 8-bit front buffer; PWL: a 10-bit one.
    const DXGI_FORMAT source_format = is_pwl ? DXGI_FORMAT_R10G10B10A2_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM;
    std::vector<uint32_t> source(kWidth * kHeight);
    for (uint32_t& texel : source) texel = random();
    // Green and blue become 0, so this one texel covers both ends of the ramp: row 0 and row 127,
    // each with fraction 0.
    if (is_pwl) source[0] = 0x3FFu;  // red 1023: the last point exactly
    ComPtr<ID3D12Resource> front =
        CreateTexture(kWidth, kHeight, source_format, D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST);
    UploadTexture(front.Get(), source.data(), 4, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    ComPtr<ID3D12Resource> output = CreateTarget(kWidth, kHeight, DXGI_FORMAT_R10G10B10A2_UNORM);
    ComPtr<ID3D12Resource> luma_output = CreateTarget(kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_UNORM);
    ComPtr<ID3D12PipelineState> plain = CreatePipeline(GetGammaRampShader(is_pwl, false), gamma_root_.Get());
    ComPtr<ID3D12PipelineState> luma = CreatePipeline(GetGammaRampShader(is_pwl, true), gamma_root_.Get());
    ASSERT_TRUE(plain && luma);
    WriteTextureSrv(1, front.Get(), source_format);
    WriteRampSrv(2, ramp.Get(), is_pwl);
    WriteTextureUav(0, output.Get(), DXGI_FORMAT_R10G10B10A2_UNORM);
    RecordGamma(plain.Get(), kWidth, kHeight);
    // The first pass has to be finished here, because the next line points descriptor 0 at the
    // other target.
    ExecuteAndWait();
    WriteTextureUav(0, luma_output.Get(), DXGI_FORMAT_R16G16B16A16_UNORM);
    RecordGamma(luma.Get(), kWidth, kHeight);
    ExecuteAndWait();
    const std::vector<uint32_t> result = ReadTexture(output.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    const std::vector<uint8_t> luma_bytes =
        ReadTextureBytes(luma_output.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, 8);

    size_t mismatches = 0;
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
      float expected[3];
      // The two alpha bits must both be set, which is 1.0 in this format; the random alpha of the
      // source must not come through.
      bool match = result[i] >> 30 == 3;
      for (uint32_t c = 0; c < 3; ++c) {
        // In the 8-bit source red is the lowest byte, so channel c starts at bit 8 * c; in the
        // 10-bit source Field takes it from bit 10 * c.
        expected[c] = is_pwl ? PwlReference(pwl, Field(source[i], c), c)
                             : TableReference(table, (source[i] >> (8 * c)) & 0xFF, c);
        // The table's entries come out exactly; the PWL ramp's interpolation within a rounding step.
        match = match && std::abs(float(Field(result[i], c)) - expected[c]) <= (is_pwl ? 0.51f : 0.0f);
      }
      const uint32_t got = result[i];
      if (!match) {
        // Every wrong texel is counted, but only the first four are printed, so a broken shader
        // does not flood the log.
        if (++mismatches < 5) {
          // The expected values are printed blue, green, red to follow the fields of the
          // hexadecimal texel from its high bits down.
          ADD_FAILURE() << "texel " << i << ": " << std::hex << got << " expected " << expected[2] << " " << expected[1]
                        << " " << expected[0];
        }
      }
      // The luma variant: the same colour at 16 bits, the luma of that colour in alpha.
      uint16_t wide[4];
      std::memcpy(wide, &luma_bytes[i * 8], 8);
      float rgb[3];
      for (uint32_t c = 0; c < 3; ++c) {
        // The wide output is compared with what the plain variant wrote and not with the CPU
        // reference. Rounding to 10 bits moves a channel by at most 0.5 / 1023, about 0.00049,
        // which stays below the 1/1500 allowed. The luma weights add up to 1, so its error has the
        // same bound.
        rgb[c] = float(Field(got, c)) / 1023.0f;
        EXPECT_NEAR(wide[c] / 65535.0f, rgb[c], 1.0f / 1500) << "texel " << i;
      }
      EXPECT_NEAR(wide[3] / 65535.0f, 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2], 1.0f / 1000)
          << "texel " << i;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// The CPU form of the FXAA pass over texels of four floats (luma in alpha); returns the RGB result.
struct Rgba {
  float v[4];
};
// Works on each pixel alone, reading only the input: skip low contrast, find the direction and the
// steeper side of the edge, walk along it to both ends, then mix the pixel with its neighbour
// across the edge. `steps` limits the walk each way and must be at least 1, or the total distance
// it divides by would be 0.
std::vector<Rgba> FxaaReference(const std::vector<Rgba>& in, int width, int height, uint32_t steps) {
  auto at = [&](int x, int y) -> const Rgba& {
    // Coordinates outside the image repeat the border texel, so neighbours and long searches need
    // no checks of their own.
    return in[size_t(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1)];
  };
  auto luma = [&](int x, int y) { return at(x, y).v[3]; };
  std::vector<Rgba> out(in.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba& center = at(x, y);
      Rgba& result = out[size_t(y) * width + x];
      // The pixel starts as a copy of the source with alpha 1, which is what a pixel below the
      // contrast threshold keeps.
      result = center;
      result.v[3] = 1.0f;
      const float m = center.v[3], n = luma(x, y - 1), s = luma(x, y + 1), w = luma(x - 1, y), e = luma(x + 1, y);
      const float lmax = std::max(std::max(std::max(n, s), std::max(w, e)), m);
      const float lmin = std::min(std::min(std::min(n, s), std::min(w, e)), m);
      const float range = lmax - lmin;
      // The threshold is an eighth of the brightest luma but at least 1/16: 0.125 for a maximum of
      // 1, 0.0625 for one of 0.3. It is above zero, so past this line `range` can be divided by.
      if (range < std::max(lmax * 0.125f, 0.0625f)) continue;
      const float nw = luma(x - 1, y - 1), ne = luma(x + 1, y - 1), sw = luma(x - 1, y + 1), se = luma(x + 1, y + 1);
      // Second differences down the three columns, the middle one counted twice; edge_v does the
      // same along the rows. If the row above is 1 and all else 0, edge_h is 2 + 1 + 1 = 4 and
      // edge_v is 0, so the edge is horizontal.
      const float edge_h =
          std::abs((n + s) - (m + m)) * 2.0f + std::abs((nw + sw) - (w + w)) + std::abs((ne + se) - (e + e));
      const float edge_v =
          std::abs((w + e) - (m + m)) * 2.0f + std::abs((nw + ne) - (n + n)) + std::abs((sw + se) - (s + s));
      const bool horizontal = edge_h >= edge_v;
      const float before = horizontal ? n : w, after = horizontal ? s : e;
      const float gradient_before = std::abs(before - m), gradient_after = std::abs(after - m);
      // On a tie the side above or to the left wins; the shader has to break ties the same way to
      // match.
      const bool before_steeper = gradient_before >= gradient_after;
      const float side_luma = before_steeper ? before : after;
      const float gradient = before_steeper ? gradient_before : gradient_after;
      // The luma halfway across the edge. The search compares pairs of pixels with it and takes a
      // departure of a quarter of the gradient as the end of the edge.
      const float edge_luma = (m + side_luma) * 0.5f, quarter = gradient * 0.25f;
      const int side = before_steeper ? -1 : 1;
      const int along_x = horizontal ? 1 : 0, along_y = horizontal ? 0 : 1;
      const int across_x = horizontal ? 0 : side, across_y = horizontal ? side : 0;
      float distance[2] = {0, 0}, delta[2] = {0, 0};
      bool ended[2] = {false, false};
      // Walks both ways in step, k = 0 to the left or up and k = 1 to the right or down. A
      // direction that has found its end keeps its distance and delta while the other goes on; one
      // that finds none is left with `steps` and the last delta it saw.
      for (uint32_t i = 1; i <= steps && !(ended[0] && ended[1]); ++i) {
        for (int k = 0; k < 2; ++k) {
          if (ended[k]) continue;
          const int sign = k ? 1 : -1, qx = x + sign * int(i) * along_x, qy = y + sign * int(i) * along_y;
          // Mean of the pixel pair on both sides of the edge. While the edge runs straight it
          // stays near edge_luma and the delta near 0; where the edge steps aside both pixels are
          // on one side and the delta grows.
          delta[k] = (luma(qx, qy) + luma(qx + across_x, qy + across_y)) * 0.5f - edge_luma;
          distance[k] = float(i);
          ended[k] = std::abs(delta[k]) >= quarter;
        }
      }
      const bool before_nearer = distance[1] >= distance[0];
      const float nearer = std::min(distance[0], distance[1]), total = distance[0] + distance[1];
      const float end_delta = before_nearer ? delta[0] : delta[1];
      // Blends only if the nearer end goes over to the other side from this pixel. For a black
      // pixel beside white, m - edge_luma is -0.5; a white end pair gives +0.5 and blends, a black
      // one gives -0.5 and does not. With distances 2 and 6 the amount is 0.5 - 2/8 = 0.25.
      const bool blend_edge = ((m - edge_luma) < 0.0f) != (end_delta < 0.0f);
      const float edge_blend = blend_edge ? 0.5f - nearer / total : 0.0f;
      // Direct neighbours weigh 2 and diagonal ones 1, which makes 12 in all.
      const float average = (((n + s) + (w + e)) * 2.0f + ((nw + ne) + (sw + se))) * (1.0f / 12.0f);
      const float sub = std::clamp(std::abs(average - m) / range, 0.0f, 1.0f);
      const float smooth = (sub * -2.0f + 3.0f) * sub * sub;
      // The second term softens single pixels that stand out from their surroundings: a `sub` of
      // 0.5 gives a smooth of 0.5 and a blend of 0.1875. The larger term wins, so the blend never
      // exceeds 0.75.
      const float blend = std::max(edge_blend, smooth * smooth * 0.75f);
      const Rgba& across = at(x + across_x, y + across_y);
      for (int c = 0; c < 3; ++c) result.v[c] = center.v[c] + (across.v[c] - center.v[c]) * blend;
    }
  }
  return out;
}

TEST_F(SwapShadersDeviceTest, FxaaSmoothsAHardDiagonalEdgeAndLeavesFlatAreas) {
  // White below a shallow diagonal (runs of 8 pixels: longer than the normal search, shorter than the extreme one),
  // through the table pass with the identity ramp and luma output, as the swap chains them.
  constexpr uint32_t kWidth = 64, kHeight = 24;
  std::vector<uint32_t> source(kWidth * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    // A pixel is white where x < 8 * y - 10: rows 0 and 1 are black, row 2 has 6 white pixels, row
    // 3 has 14, and so on until rows from 10 down are all white.
    for (uint32_t x = 0; x < kWidth; ++x) source[y * kWidth + x] = 8 * y + 20 > x + 30 ? 0xFFFFFFFFu : 0xFF000000u;
  }
  uint32_t table[256], pwl[128][3] = {};
  // The multiplier has bits 0, 10 and 20 set, so it copies the value into all three fields, and
  // the order of the channels does not matter. 255 becomes 1023 and 128 becomes 513.
  for (uint32_t i = 0; i < 256; ++i) table[i] = (i * 1023 / 255) * 0x100401u;
  ComPtr<ID3D12Resource> ramp = CreateRampBuffer(table, pwl);
  ComPtr<ID3D12Resource> front = CreateTexture(kWidth, kHeight, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_NONE,
                                               D3D12_RESOURCE_STATE_COPY_DEST);
  UploadTexture(front.Get(), source.data(), 4, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  ComPtr<ID3D12Resource> input = CreateTarget(kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_UNORM);
  ComPtr<ID3D12Resource> output = CreateTarget(kWidth, kHeight, DXGI_FORMAT_R10G10B10A2_UNORM);
  ComPtr<ID3D12PipelineState> gamma = CreatePipeline(GetGammaRampShader(false, true), gamma_root_.Get());
  ASSERT_TRUE(gamma);
  WriteTextureUav(0, input.Get(), DXGI_FORMAT_R16G16B16A16_UNORM);
  WriteTextureSrv(1, front.Get(), DXGI_FORMAT_R8G8B8A8_UNORM);
  WriteRampSrv(2, ramp.Get(), false);
  WriteTextureUav(3, output.Get(), DXGI_FORMAT_R10G10B10A2_UNORM);
  WriteTextureSrv(4, input.Get(), DXGI_FORMAT_R16G16B16A16_UNORM);
  RecordGamma(gamma.Get(), kWidth, kHeight);
  // FXAA reads through descriptor 4 the texture that the gamma pass wrote through descriptor 0, so
  // it has to leave the unordered-access state in between.
  auto to_read = CD3DX12_RESOURCE_BARRIER::Transition(input.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                                      D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  list->ResourceBarrier(1, &to_read);
  ExecuteAndWait();
  const std::vector<uint8_t> input_bytes =
      ReadTextureBytes(input.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, 8);
  // The reference starts from what the gamma pass really wrote, so rounding in that pass is not
  // counted against FXAA.
  std::vector<Rgba> input_texels(kWidth * kHeight);
  for (size_t i = 0; i < input_texels.size(); ++i) {
    uint16_t wide[4];
    std::memcpy(wide, &input_bytes[i * 8], 8);
    for (int c = 0; c < 4; ++c) input_texels[i].v[c] = wide[c] / 65535.0f;
  }

  std::vector<uint32_t> results[2];
  for (const bool extreme : {false, true}) {
    SCOPED_TRACE(extreme ? "extreme" : "normal");
    ComPtr<ID3D12PipelineState> fxaa = CreatePipeline(GetFxaaShader(extreme), fxaa_root_.Get());
    ASSERT_TRUE(fxaa);
    RecordFxaa(fxaa.Get(), kWidth, kHeight);
    ExecuteAndWait();
    // Both rounds write the same output texture, so the result is read back before the next round
    // overwrites it.
    const std::vector<uint32_t> result = ReadTexture(output.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    const std::vector<Rgba> expected =
        FxaaReference(input_texels, kWidth, kHeight, extreme ? kFxaaExtremeSearchSteps : kFxaaSearchSteps);
    uint32_t blended = 0, mismatches = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const size_t i = size_t(y) * kWidth + x;
        const uint32_t got = result[i];
        // Flat means that the 3 by 3 block, clamped at the borders as in FxaaReference, has one
        // colour. Its luma range is then 0, so the pass must return the pixel exactly, with both
        // alpha bits set.
        bool flat = true;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = std::clamp(int(x) + dx, 0, int(kWidth) - 1),
                      ny = std::clamp(int(y) + dy, 0, int(kHeight) - 1);
            flat = flat && source[size_t(ny) * kWidth + nx] == source[i];
          }
        }
        const uint32_t original = source[i] & 0xFF ? 1023 : 0;
        if (flat) {
          EXPECT_EQ(got, original * 0x100401u | 0xC0000000u) << "flat pixel " << x << "," << y;
        } else if (Field(got, 0) != original) {
          // Counts pixels near the edge whose red moved away from pure black or white.
          ++blended;
        }
        for (int c = 0; c < 3; ++c) {
          // Allows 1.5 steps of the 10-bit output. The counter rises only for a channel beyond
          // that, and the first four are printed.
          if (std::abs(float(Field(got, c)) - expected[i].v[c] * 1023.0f) > 1.5f && ++mismatches < 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << Field(got, c) << " expected "
                          << expected[i].v[c] * 1023.0f;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // Every run of the staircase has pixels on both sides of its edge blended.
    EXPECT_GE(blended, kHeight);
    results[extreme] = result;
  }
  // The longer search sees the runs' ends that the normal one does not.
  EXPECT_NE(results[0], results[1]);
}

}  // namespace
