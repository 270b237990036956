// The generated expansion geometry shaders go through vkd3d-compiler and the SPIR-V validator for every variant,
// and draw the expanded primitives on vkd3d over lavapipe.
#include "d3d12_test_device.h"
#include "dxbc_builder.h"
#include "graphics/pipeline/shader/expansion_geometry_shader.h"

#include <gtest/gtest.h>

#include <functional>

#include "dxbc/dxbc_harness.h"

namespace ziv::graphics {
namespace {

TEST(ExpansionGeometryShader, EveryVariantCompilesAndValidates) {
  EXPECT_TRUE(GenerateExpansionGeometryShader(GeometryShaderKey{0}).empty());
  size_t checked = 0;
  for (uint32_t type = 1; type <= 3; ++type) {
    for (uint32_t interpolators : {0u, 1u, 16u}) {
      for (uint32_t planes : {0u, 3u, 6u}) {
        for (uint32_t flags : {0u, 1u, 2u, 3u, 4u, 8u, 15u}) {
          // flags: 1 planes are cull distances, 2 vertex-kill distance, 4 point size, 8 sprite coordinates.
          GeometryShaderKey key;
          key.key = type | interpolators << 2 | planes << 7 | (flags & 1) << 10 | ((flags >> 1) & 1) << 11 |
                    ((flags >> 2) & 1) << 12 | ((flags >> 3) & 1) << 13;
          const std::vector<uint32_t> words = GenerateExpansionGeometryShader(key);
          const test::CompilerRun run = test::RunVkd3dCompiler(test::ToBytes(words));
          // vkd3d 1.2 reads the second signature element of a register that holds both clip and cull distances
          // from the wrong variable (invalid SPIR-V). The layout is the vertex shader's, so those keys are only
          // required to compile.
          const uint32_t clip = (flags & 1) ? 0 : planes;
          const uint32_t cull = ((flags & 1) ? planes : 0) + ((flags >> 1) & 1);
          const bool mixed_register = cull && clip % 4;
          EXPECT_EQ(run.compiler.exit_code, 0) << "key 0x" << std::hex << key.key << "\n" << run.compiler.output;
          if (!mixed_register) {
            EXPECT_TRUE(run.ok()) << "key 0x" << std::hex << key.key << "\n"
                                  << run.compiler.output << run.validator.output;
          }
          // vkd3d goes on past registers it cannot place; such a shader would lose its inputs.
          EXPECT_EQ(run.compiler.output.find("fixme"), std::string::npos)
              << "key 0x" << std::hex << key.key << "\n" << run.compiler.output;
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 3u * 3 * 3 * 7);
}

using Microsoft::WRL::ComPtr;
using ExpansionDraw = ziv::test::D3D12DeviceTest;

// A vertex shader passing POSITION.xy through and POSITION.z on in o1.x, where the translated vertex shaders put
// the point size (XEPSIZE) or the first clip or cull distance after the position. vkd3d 1.2 links the geometry
// shader's distance inputs, which it declares as plain inputs, by location and not as the distance built-ins (and
// cannot compile them declared with their system value), so the distance comes as a plain output here too.
std::vector<uint8_t> PassthroughWithExtraVS(const char* name) {
  namespace dx = ziv::test::dxbc;
  dx::Program p(dx::Stage::kVertex);
  p.DclInput(dx::kInput, 0, 0x7).DclOutputSiv(0, 0xF, dx::kPosition).DclOutput(1, 0x1);
  p.Op(dx::kOpMov, {dx::Dst(dx::kOutput, 0, 0x3), dx::Src(dx::kInput, 0, {0, 1, 0, 0})});
  p.Op(dx::kOpMov, {dx::Dst(dx::kOutput, 0, 0xC), dx::Imm(0.0f, 0.0f, 0.0f, 1.0f)});
  p.Op(dx::kOpMov, {dx::Dst(dx::kOutput, 1, 0x1), dx::Src(dx::kInput, 0, {2, 2, 2, 2})});
  p.Ret();
  return dx::Shader({{"POSITION", 0, dx::kNone, dx::kFloat32, 0, 0x7, 0x7}},
                    {{"SV_Position", 0, dx::kPosition, dx::kFloat32, 0, 0xF, 0},
                     {name, 0, dx::kNone, dx::kFloat32, 1, 0x1, 0xE}},
                    p);
}

// Points and rectangles drawn from their input primitive with a pass-through vertex shader and a solid pixel shader
// into a 16 x 16 target: a point of 8 pixels diameter and a rectangle from three corners, each covering the 8 x 8
// centre, which the input primitive alone (a point, a triangle) does not. A point with the vertex's own size takes
// that size instead of the constant one; a rectangle with a cull distance is dropped only when the distance is
// negative at all three vertices.
TEST_F(ExpansionDraw, TheExpandedPrimitivesCoverTheirSquares) {
  constexpr UINT kSize = 16;
  D3D12_ROOT_PARAMETER constants = {};
  constants.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  constants.Descriptor = {0, 0};
  constants.ShaderVisibility = D3D12_SHADER_VISIBILITY_GEOMETRY;
  // ziv_point_constant_diameter at byte 160 = 8 pixels; the screen-diameter-to-NDC-radius factor at 168.
  ComPtr<ID3D12Resource> system_constants = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, 256, D3D12_RESOURCE_STATE_GENERIC_READ);
  {
    float values[64] = {};
    values[40] = values[41] = 8.0f;
    values[42] = values[43] = 1.0f / kSize;
    void* mapped = nullptr;
    ASSERT_EQ(system_constants->Map(0, nullptr, &mapped), S_OK);
    std::memcpy(mapped, values, sizeof(values));
    system_constants->Unmap(0, nullptr);
  }
  D3D12_ROOT_SIGNATURE_DESC root_desc = {1, &constants, 0, nullptr,
                                         D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
  ComPtr<ID3D12RootSignature> root = CreateRootSignature(root_desc);
  ASSERT_TRUE(root);

  const std::vector<uint8_t> plain = ziv::test::dxbc::PositionPassthroughVS();
  const std::vector<uint8_t> sized = PassthroughWithExtraVS("XEPSIZE"), culled = PassthroughWithExtraVS("DISTANCE");
  const std::vector<uint8_t> ps = ziv::test::dxbc::SolidColorPS(1.0f, 0.0f, 0.0f, 1.0f);
  const RenderTarget target = CreateRenderTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM);
  ASSERT_NE(target.heap, nullptr);

  const auto square = [](uint32_t from, uint32_t to) {
    return [=](UINT x, UINT y) { return x >= from && x < to && y >= from && y < to; };
  };
  constexpr auto kPoints = D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
  constexpr auto kTriangles = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  constexpr uint32_t kVertexPointSize = 1u << 12, kOneCullPlane = 1u << 7 | 1u << 10;
  const struct {
    const char* name;
    uint32_t key;
    const std::vector<uint8_t>* vs;
    uint32_t components;  // of POSITION
    D3D12_PRIMITIVE_TOPOLOGY_TYPE topology_type;
    std::vector<float> vertices;
    std::function<bool(UINT, UINT)> inside;
  } cases[] = {
      {"point", 1, &plain, 2, kPoints, {0.0f, 0.0f}, square(4, 12)},
      {"rectangle", 2, &plain, 2, kTriangles, {-0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f}, square(4, 12)},
      {"point of the vertex's size", 1 | kVertexPointSize, &sized, 3, kPoints, {0.0f, 0.0f, 4.0f}, square(6, 10)},
      {"rectangle with a vertex inside its cull plane", 2 | kOneCullPlane, &culled, 3, kTriangles,
       {-0.5f, -0.5f, -1.0f, 0.5f, -0.5f, 0.25f, -0.5f, 0.5f, -1.0f}, square(4, 12)},
      {"rectangle outside its cull plane", 2 | kOneCullPlane, &culled, 3, kTriangles,
       {-0.5f, -0.5f, -1.0f, 0.5f, -0.5f, -0.5f, -0.5f, 0.5f, -2.0f}, [](UINT, UINT) { return false; }},
      // Quads come in as lines with adjacency, a topology vkd3d 1.2 does not draw ("Unhandled primitive topology
      // 0xa"); their shader is checked by the compiler and the validator above.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> gs = GenerateExpansionGeometryShader(GeometryShaderKey{c.key});
    const std::vector<uint8_t>& vs = *c.vs;
    D3D12_INPUT_ELEMENT_DESC position = {"POSITION", 0,
                                         c.components == 3 ? DXGI_FORMAT_R32G32B32_FLOAT : DXGI_FORMAT_R32G32_FLOAT,
                                         0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
    desc.pRootSignature = root.Get();
    desc.VS = {vs.data(), vs.size()};
    desc.GS = {gs.data(), gs.size() * 4};
    desc.PS = {ps.data(), ps.size()};
    desc.BlendState = CD3DX12_BLEND_DESC(D3D12_DEFAULT);
    desc.SampleMask = UINT_MAX;
    desc.RasterizerState = CD3DX12_RASTERIZER_DESC(D3D12_DEFAULT);
    desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    desc.InputLayout = {&position, 1};
    desc.PrimitiveTopologyType = c.topology_type;
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    ComPtr<ID3D12PipelineState> pipeline;
    ASSERT_EQ(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)), S_OK);

    const size_t bytes = c.vertices.size() * 4;
    ComPtr<ID3D12Resource> vertex_buffer = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, bytes, D3D12_RESOURCE_STATE_GENERIC_READ);
    void* mapped = nullptr;
    ASSERT_EQ(vertex_buffer->Map(0, nullptr, &mapped), S_OK);
    std::memcpy(mapped, c.vertices.data(), bytes);
    vertex_buffer->Unmap(0, nullptr);
    D3D12_VERTEX_BUFFER_VIEW vbv = {vertex_buffer->GetGPUVirtualAddress(), UINT(bytes), 4 * c.components};

    const float black[4] = {0, 0, 0, 1};
    BindRenderTarget(target, kSize, kSize, black);
    list->SetGraphicsRootSignature(root.Get());
    list->SetGraphicsRootConstantBufferView(0, system_constants->GetGPUVirtualAddress());
    list->SetPipelineState(pipeline.Get());
    list->IASetPrimitiveTopology(c.topology_type == kPoints ? D3D_PRIMITIVE_TOPOLOGY_POINTLIST
                                                            : D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list->IASetVertexBuffers(0, 1, &vbv);
    list->DrawInstanced(UINT(c.vertices.size() / c.components), 1, 0, 0);
    const std::vector<uint32_t> texels = ReadTexture(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
    std::string picture;  // shown on failure
    for (UINT y = 0; y < kSize; ++y) {
      for (UINT x = 0; x < kSize; ++x) picture += texels[y * kSize + x] == 0xFF0000FFu ? '#' : texels[y * kSize + x] == 0xFF000000u ? '.' : '?';
      picture += '\n';
    }
    for (UINT y = 0; y < kSize; ++y) {
      for (UINT x = 0; x < kSize; ++x) {
        const bool inside = c.inside(x, y);
        ASSERT_EQ(texels[y * kSize + x], inside ? 0xFF0000FFu : 0xFF000000u) << "pixel " << x << "," << y << "\n" << picture;
      }
    }
  }
}

}  // namespace
}  // namespace ziv::graphics
