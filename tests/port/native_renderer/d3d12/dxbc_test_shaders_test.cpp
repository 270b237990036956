// The device tests' own shaders: vkd3d-compiler and the SPIR-V validator accept each, and drawn on lavapipe
// through the native draw root signature they give the pixels a CPU works out.
#include "dxbc_test_shaders.h"

#include <gtest/gtest.h>

#include "d3d12_test_device.h"
#include "native_renderer/d3d12/draw_resources.h"

namespace aerolith::native {
namespace {

using Microsoft::WRL::ComPtr;
using namespace test_shaders;

TEST(DxbcTestShaders, AcceptedByVkd3dCompiler) {
  const std::vector<uint32_t> solid = SolidColourPixelShader({0.25f, 0.5f, 0.75f, 1.0f});
  const std::vector<uint32_t> solid_two = SolidColourPixelShader({0.25f, 0.5f, 0.75f, 1.0f}, 2);
  const std::vector<uint32_t> texel_copy_t3 = TexelCopyPixelShaderAt(3);
  const std::vector<uint32_t> fetching_t3 = FetchingVertexShaderAt(3);
  const std::vector<uint32_t> volume_layers = VolumeLayerTexelCopyPixelShaderAt(3, 3);
  const struct {
    const char* name;
    const std::vector<uint32_t>& words;
  } cases[] = {{"position vs", PositionVertexShader()},
               {"full-screen vs", FullScreenTriangleVertexShader()},
               {"fetching vs from t3", fetching_t3},
               {"solid ps", solid},
               {"solid ps, two targets", solid_two},
               {"texel copy ps", TexelCopyPixelShader()},
               {"texel copy ps from t3", texel_copy_t3},
               {"volume layer copy ps from t3", volume_layers},
               {"pixel constant ps", PixelConstantPixelShader()},
               {"previous constant vs", PreviousConstantVertexShader()},
               {"interpolant ps", InterpolantPixelShader()},
               {"fxaa ps", FxaaPixelShader()},
               {"reinterpret ps", Reinterpret8888As2101010PixelShader()},
               {"depth copy ps", DepthCopyPixelShader()},
               {"multisampled depth copy ps", DepthCopyMsaaPixelShader()}};
  for (const auto& c : cases) EXPECT_EQ(Vkd3dCompilerVerdict(c.words), "") << c.name;
  // The checker itself refuses a container whose checksum no longer fits.
  std::vector<uint32_t> broken = solid;
  broken.back() ^= 1;
  EXPECT_NE(Vkd3dCompilerVerdict(broken), "");
}

TEST(DxbcTestShaders, FxaaReferenceBlendsAcrossAnEdgeOnly) {
  // A vertical black/white edge between columns 1 and 2 of a 4x1 image; flat areas stay.
  const std::array<float, 4> black = {0, 0, 0, 1}, white = {1, 1, 1, 1};
  const std::vector<std::array<float, 4>> image = {black, black, white, white};
  const auto out = FxaaReference(image, 4, 1);
  EXPECT_FLOAT_EQ(out[0][0], 0.0f);
  EXPECT_FLOAT_EQ(out[1][0], 0.25f);  // half black, a quarter of black (west) and of white (east)
  EXPECT_FLOAT_EQ(out[2][0], 0.75f);
  EXPECT_FLOAT_EQ(out[3][0], 1.0f);
  EXPECT_FLOAT_EQ(out[1][3], 1.0f);
}

class DxbcTestShaderDraws : public ziv::test::D3D12DeviceTest {};

// A quad of the solid shader over the left half, then the texel copy of a 4x4 pattern texture over all of it:
// the native root signature's table 3 gives the copy its t0.
TEST_F(DxbcTestShaderDraws, SolidAndTexelCopyThroughTheNativeRootSignature) {
  constexpr UINT kSize = 4;
  ComPtr<ID3D12RootSignature> root_signature;
  ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), MainRootSignatureLayout(0), root_signature));
  const std::vector<uint32_t> solid = SolidColourPixelShader({1.0f, 0.0f, 0.0f, 1.0f});
  D3D12_INPUT_ELEMENT_DESC elements[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0}};
  auto pipeline = [&](const std::vector<uint32_t>& ps) {
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
        FullScreenPipelineDesc(root_signature.Get(), Bytes(PositionVertexShader()), Bytes(ps),
                               {DXGI_FORMAT_R8G8B8A8_UNORM}, 1);
    desc.InputLayout = {elements, 2};
    ComPtr<ID3D12PipelineState> state;
    EXPECT_EQ(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&state)), S_OK);
    return state;
  };
  ComPtr<ID3D12PipelineState> solid_pipeline = pipeline(solid), copy_pipeline = pipeline(TexelCopyPixelShader());
  ASSERT_TRUE(solid_pipeline && copy_pipeline);

  // Two triangles: the left half, then the whole target.
  const float quads[2][6][4] = {{{-1, -1, 0, 0}, {0, -1, 0, 0}, {-1, 1, 0, 0}, {0, -1, 0, 0}, {0, 1, 0, 0}, {-1, 1, 0, 0}},
                                {{-1, -1, 0, 0}, {1, -1, 0, 0}, {-1, 1, 0, 0}, {1, -1, 0, 0}, {1, 1, 0, 0}, {-1, 1, 0, 0}}};
  ComPtr<ID3D12Resource> vertices = CreateUploadBuffer(quads, sizeof(quads));
  std::vector<uint32_t> pattern(kSize * kSize);
  for (uint32_t i = 0; i < pattern.size(); ++i) pattern[i] = 0xFF000000u | (i * 0x0F0F0Fu);
  ComPtr<ID3D12Resource> texture =
      CreateTexture(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST);
  UploadTexture(texture.Get(), pattern.data(), 4, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  // The native root signature's tables span whole heaps: the heaps are of full size, every view and sampler written
  // (null views but the texture's at 0), as the renderer keeps its own.
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kViewHeapDescriptors,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> views, samplers;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&views)), S_OK);
  D3D12_SHADER_RESOURCE_VIEW_DESC null_view = {};
  null_view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  null_view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  null_view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  null_view.Texture2D.MipLevels = 1;
  for (uint32_t i = 1; i < kViewHeapDescriptors; ++i) {
    device->CreateShaderResourceView(nullptr, &null_view, Cpu(views.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, i));
  }
  device->CreateShaderResourceView(texture.Get(), nullptr, Cpu(views.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 0));
  D3D12_DESCRIPTOR_HEAP_DESC sampler_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, kSamplerHeapDescriptors,
                                             D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ASSERT_EQ(device->CreateDescriptorHeap(&sampler_desc, IID_PPV_ARGS(&samplers)), S_OK);
  D3D12_SAMPLER_DESC point = {};
  point.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  point.AddressU = point.AddressV = point.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  point.MaxLOD = D3D12_FLOAT32_MAX;
  for (uint32_t i = 0; i < kSamplerHeapDescriptors; ++i) {
    device->CreateSampler(&point, Cpu(samplers.Get(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, i));
  }

  RenderTarget first = CreateRenderTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM);
  RenderTarget second = CreateRenderTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM);
  const float clear[4] = {0, 0, 1, 1};
  ID3D12DescriptorHeap* heaps[] = {views.Get(), samplers.Get()};
  list->SetDescriptorHeaps(2, heaps);
  list->SetGraphicsRootSignature(root_signature.Get());
  // As draw preparation binds them: tables 3, 4, 5, 7 and 8 at the view heap's start, 6 at the sampler heap's.
  D3D12_GPU_DESCRIPTOR_HANDLE sampler_start;
  samplers->GetGPUDescriptorHandleForHeapStart(&sampler_start);
  for (UINT table : {3u, 4u, 5u, 7u, 8u}) list->SetGraphicsRootDescriptorTable(table, Gpu(views.Get(), 0));
  list->SetGraphicsRootDescriptorTable(6, sampler_start);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  for (uint32_t q = 0; q < 2; ++q) {
    BindRenderTarget(q == 0 ? first : second, kSize, kSize, clear);
    const D3D12_VERTEX_BUFFER_VIEW view = {vertices->GetGPUVirtualAddress() + q * sizeof(quads[0]), sizeof(quads[0]),
                                           16};
    list->IASetVertexBuffers(0, 1, &view);
    list->SetPipelineState(q == 0 ? solid_pipeline.Get() : copy_pipeline.Get());
    list->DrawInstanced(6, 1, 0, 0);
  }
  const std::vector<uint32_t> solid_pixels = ReadTexture(first.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
  const std::vector<uint32_t> copied = ReadTexture(second.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      EXPECT_EQ(solid_pixels[y * kSize + x], x < kSize / 2 ? 0xFF0000FFu : 0xFFFF0000u) << x << "," << y;
    }
  }
  EXPECT_EQ(copied, pattern);
}

}  // namespace
}  // namespace aerolith::native
