// Real Direct3D 12 work on lavapipe with DXBC from the test assembler: a triangle checked pixel by pixel and a
// compute dispatch that writes a raw UAV.
#include "d3d12_test_device.h"
#include "dxbc_builder.h"

namespace {

using ziv::test::ComPtr;
namespace dxbc = ziv::test::dxbc;

using DrawTest = ziv::test::D3D12DeviceTest;

TEST_F(DrawTest, ATriangleCoversExactlyItsPixels) {
  constexpr UINT kSize = 32;
  // The lower-left half of the target: bottom-left, top-left, bottom-right corners.
  const SolidTriangle triangle = CreateSolidTriangle({-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f}, 0.0f, 1.0f, 0.0f, 1.0f);
  ASSERT_TRUE(triangle.pipeline && triangle.vertices);

  const float black[4] = {0, 0, 0, 1};
  const RenderTarget target = CreateRenderTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM);
  ASSERT_NE(target.heap, nullptr);
  BindRenderTarget(target, kSize, kSize, black);
  list->SetGraphicsRootSignature(triangle.root_signature.Get());
  list->SetPipelineState(triangle.pipeline.Get());
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->IASetVertexBuffers(0, 1, &triangle.vertex_view);
  list->DrawInstanced(3, 1, 0, 0);
  std::vector<uint32_t> texels = ReadTexture(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);

  // Pixel (x, y) from the top has its centre inside when x < y; the centres on the diagonal lie on the edge.
  for (UINT y = 0; y < kSize; ++y) {
    for (UINT x = 0; x < kSize; ++x) {
      if (x == y) continue;
      ASSERT_EQ(texels[y * kSize + x], x < y ? 0xFF00FF00u : 0xFF000000u) << "pixel " << x << "," << y;
    }
  }
}

TEST_F(DrawTest, AComputeDispatchWritesEveryElementOfARawUav) {
  constexpr UINT kGroups = 4, kElements = kGroups * 64;
  D3D12_ROOT_PARAMETER uav = {};
  uav.ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  uav.Descriptor = {0, 0};
  D3D12_ROOT_SIGNATURE_DESC root_desc = {1, &uav, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3D12RootSignature> root_signature = CreateRootSignature(root_desc);
  ASSERT_TRUE(root_signature);
  const std::vector<uint8_t> cs = dxbc::RawStoreCS(3, 7);
  D3D12_COMPUTE_PIPELINE_STATE_DESC pso_desc = {};
  pso_desc.pRootSignature = root_signature.Get();
  pso_desc.CS = {cs.data(), cs.size()};
  ComPtr<ID3D12PipelineState> pipeline;
  ASSERT_EQ(device->CreateComputePipelineState(&pso_desc, IID_PPV_ARGS(&pipeline)), S_OK);

  ComPtr<ID3D12Resource> buffer =
      CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kElements * 4, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  list->SetComputeRootSignature(root_signature.Get());
  list->SetPipelineState(pipeline.Get());
  list->SetComputeRootUnorderedAccessView(0, buffer->GetGPUVirtualAddress());
  list->Dispatch(kGroups, 1, 1);
  std::vector<uint32_t> values = ReadBufferWords(buffer.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ASSERT_EQ(values.size(), kElements);
  for (UINT i = 0; i < kElements; ++i) ASSERT_EQ(values[i], i * 3 + 7) << "element " << i;
}

}  // namespace
