// Pipeline descriptions become Direct3D 12 state descriptions, and state objects on vkd3d over lavapipe.
#include "graphics/d3d12/pipeline_creation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "../pipeline/shader/ucode_assembler.h"
#include "base/string_buffer.h"
#include "child_process.h"
#include "d3d12_test_device.h"
#include "dxbc_builder.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/tessellation_shaders.h"
#include "settings_defaults.h"

namespace ziv::graphics::d3d12 {
namespace {

using ziv::test::dxbc::kFloat32;
using ziv::test::dxbc::kNone;
using ziv::test::dxbc::kPosition;
using Microsoft::WRL::ComPtr;

DXGI_FORMAT DepthFormat(uint32_t float24) { return float24 ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_D24_UNORM_S8_UINT; }
DXGI_FORMAT ColorFormat(uint32_t guest) { return guest == 0 ? DXGI_FORMAT_R8G8B8A8_UNORM : guest == 6 ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_UNKNOWN; }

// A vertex shader with no inputs (translated shaders fetch their own vertices) writing a fixed position.
std::vector<uint8_t> FixedPositionVS() {
  using namespace ziv::test::dxbc;
  Program p(Stage::kVertex);
  p.DclOutputSiv(0, 0xF, kPosition);
  p.Op(kOpMov, {Dst(kOutput, 0), Imm(0.0f, 0.0f, 0.5f, 1.0f)});
  p.Ret();
  return ziv::test::dxbc::Shader({}, {{"SV_Position", 0, kPosition, kFloat32, 0, 0xF, 0}}, p);
}

struct Shaders {
  Shaders() : vs(ShaderType::kVertex, 0x1111, nullptr, 0, false), ps(ShaderType::kPixel, 0x2222, nullptr, 0, false) {
    vt = vs.GetOrCreateTranslation(0);
    pt = ps.GetOrCreateTranslation(0);
    vt->set_translated_binary(FixedPositionVS());
    pt->set_translated_binary(ziv::test::dxbc::SolidColorPS(1, 0, 0, 1));
    for (Shader::Translation* t : {vt, pt}) {
      t->set_is_valid(true);
      t->set_is_translated(true);
    }
  }
  D3D12Shader vs, ps;
  Shader::Translation* vt;
  Shader::Translation* pt;
};

PipelineRuntimeDescription Description(Shaders& s) {
  PipelineRuntimeDescription r;
  r.vertex_shader = s.vt;
  r.pixel_shader = s.pt;
  r.description.vertex_shader_hash = 0x1111;
  r.description.pixel_shader_hash = 0x2222;
  r.description.state_a = 2u << 2 | 1u << 10 | 7u << 14;  // triangles, depth clip, depth always without write
  r.description.render_targets[0] = pipeline_state::MakeRenderTarget(0, 1, 0, 0, 1, 0, 0, 0xF);
  return r;
}

PipelineCreationContext Context() {
  PipelineCreationContext c;
  c.get_depth_format = DepthFormat;
  c.get_color_format = ColorFormat;
  c.native_2x_msaa = false;
  c.draw_resolution_scale_x = 2;
  c.draw_resolution_scale_y = 3;
  return c;
}

TEST(PipelineCreationDesc, Cases) {
  Shaders s;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
  PipelineRuntimeDescription r = Description(s);
  ASSERT_TRUE(FillGraphicsPipelineStateDesc(r, Context(), desc));
  EXPECT_EQ(desc.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
  EXPECT_FALSE(desc.DepthStencilState.DepthEnable);
  EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_UNKNOWN);
  EXPECT_EQ(desc.NumRenderTargets, 1u);
  EXPECT_FALSE(desc.BlendState.RenderTarget[0].BlendEnable);

  // Two samples without native 2x: four with mask 0x9; the slope scaled by the larger resolution scale.
  PipelineRuntimeDescription m = r;
  m.description.state_a |= 1u << 11;
  m.description.depth_bias_slope_scaled = 0.5f;
  ASSERT_TRUE(FillGraphicsPipelineStateDesc(m, Context(), desc));
  EXPECT_EQ(desc.SampleDesc.Count, 4u);
  EXPECT_EQ(desc.SampleMask, 0x9u);
  EXPECT_FLOAT_EQ(desc.RasterizerState.SlopeScaledDepthBias, 1.5f);
  // Target 2 used while 1 is not: three targets, the second UNKNOWN; blending through the tables.
  PipelineRuntimeDescription t = r;
  t.description.render_targets[2] = pipeline_state::MakeRenderTarget(6, 4, 5, 4, 10, 11, 1, 0x7);
  ASSERT_TRUE(FillGraphicsPipelineStateDesc(t, Context(), desc));
  EXPECT_EQ(desc.NumRenderTargets, 3u);
  EXPECT_EQ(desc.RTVFormats[1], DXGI_FORMAT_UNKNOWN);
  EXPECT_EQ(desc.RTVFormats[2], DXGI_FORMAT_R16G16B16A16_FLOAT);
  const D3D12_RENDER_TARGET_BLEND_DESC& b = desc.BlendState.RenderTarget[2];
  EXPECT_TRUE(b.BlendEnable);
  EXPECT_EQ(b.SrcBlend, D3D12_BLEND_SRC_ALPHA);
  EXPECT_EQ(b.DestBlend, D3D12_BLEND_INV_SRC_ALPHA);
  EXPECT_EQ(b.BlendOp, D3D12_BLEND_OP_REV_SUBTRACT);
  EXPECT_EQ(b.SrcBlendAlpha, D3D12_BLEND_BLEND_FACTOR);
  EXPECT_EQ(b.BlendOpAlpha, D3D12_BLEND_OP_SUBTRACT);
  EXPECT_EQ(b.RenderTargetWriteMask, 0x7);
  // Depth and stencil on: the functions and operations plus one, the float24 depth format.
  PipelineRuntimeDescription ds = r;
  ds.description.state_a = (ds.description.state_a & ~(7u << 14)) | 3u << 14 | 1u << 17 | 1u << 18 | 0x5Au << 19 | 1u << 13;
  ds.description.state_b = 0xC3 | 2u << 8 | 7u << 17 | 6u << 29;
  ASSERT_TRUE(FillGraphicsPipelineStateDesc(ds, Context(), desc));
  EXPECT_TRUE(desc.DepthStencilState.DepthEnable);
  EXPECT_EQ(desc.DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_LESS_EQUAL);
  EXPECT_EQ(desc.DepthStencilState.StencilReadMask, 0x5A);
  EXPECT_EQ(desc.DepthStencilState.StencilWriteMask, 0xC3);
  EXPECT_EQ(desc.DepthStencilState.FrontFace.StencilFailOp, D3D12_STENCIL_OP_REPLACE);
  EXPECT_EQ(desc.DepthStencilState.FrontFace.StencilFunc, D3D12_COMPARISON_FUNC_ALWAYS);
  EXPECT_EQ(desc.DepthStencilState.BackFace.StencilFunc, D3D12_COMPARISON_FUNC_GREATER_EQUAL);
  EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
  // Rasterization disabled: no depth, stencil or pixel shader.
  ds.description.state_a |= 3u << 7;
  ASSERT_TRUE(FillGraphicsPipelineStateDesc(ds, Context(), desc));
  EXPECT_FALSE(desc.DepthStencilState.DepthEnable);
  EXPECT_EQ(desc.PS.pShaderBytecode, nullptr);
  // An untranslated shader fails.
  s.pt->set_is_translated(false);
  EXPECT_FALSE(FillGraphicsPipelineStateDesc(r, Context(), desc));
}

// Host vertex shader kinds 1-6 draw patches: the translation becomes the domain shader behind the fixed vertex and
// hull shaders of the kind and tessellation mode (bits 2-3); combinations without hull shaders fail.
TEST(PipelineCreationDesc, TessellatedKinds) {
  Shaders s;
  const PipelineRuntimeDescription base = Description(s);
  const struct {
    uint32_t kind, mode;
    bool created;
  } cases[] = {
      {3, 2, false},                                 // adaptive factors come per patch
      {5, 2, false}, {1, 0, false},                  // no line domains
      {2, 1, false}, {4, 3, false},                  // no mode 3
      {7, 0, false}, {9, 0, false}, {10, 2, false},  // expansion kinds are never tessellated
      {3, 0, true},  {4, 1, true},  {5, 0, true},   {6, 1, true}, {4, 2, true}, {6, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " mode " << c.mode);
    PipelineRuntimeDescription r = base;
    r.description.vertex_shader_modification = uint64_t(c.kind) << 32;
    r.description.state_a = (r.description.state_a & ~(3u << 2)) | c.mode << 2;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
    ASSERT_EQ(FillGraphicsPipelineStateDesc(r, Context(), desc), c.created);
    if (!c.created) continue;
    EXPECT_EQ(desc.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH);
    EXPECT_EQ(desc.DS.pShaderBytecode, s.vt->translated_binary().data());
    const std::vector<uint32_t>& vs = GetTessellationVertexShader(c.mode == 2);
    EXPECT_EQ(desc.VS.pShaderBytecode, vs.data());
    EXPECT_EQ(desc.VS.BytecodeLength, vs.size() * 4);
    const std::vector<uint32_t>* hs = GetTessellationHullShader(c.kind, TessellationMode(c.mode));
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(desc.HS.pShaderBytecode, hs->data());
    EXPECT_EQ(desc.HS.BytecodeLength, hs->size() * 4);
    EXPECT_EQ(desc.PS.pShaderBytecode, s.pt->translated_binary().data());
  }
}

// Without a pixel shader, float24 depth converted in the pixel shader takes one of the two depth shaders, unless
// depth is a no-op; both pass vkd3d-compiler and the SPIR-V validator.
TEST(PipelineCreationDesc, Float24DepthShaders) {
  Shaders s;
  PipelineRuntimeDescription r = Description(s);
  r.pixel_shader = nullptr;
  r.description.pixel_shader_hash = 0;
  r.description.state_a |= 1u << 13;  // float24, function always, no write
  PipelineCreationContext context = Context();
  context.depth_float24_convert_in_pixel_shader = true;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
  ASSERT_TRUE(FillGraphicsPipelineStateDesc(r, context, desc));
  EXPECT_EQ(desc.PS.pShaderBytecode, nullptr);
  r.description.state_a |= 1u << 17;  // depth write
  for (bool round : {false, true}) {
    context.depth_float24_round = round;
    ASSERT_TRUE(FillGraphicsPipelineStateDesc(r, context, desc));
    EXPECT_EQ(desc.PS.pShaderBytecode, GetFloat24DepthPixelShader(round).data());
    char name[] = "/tmp/float24_ps_XXXXXX";
    const std::filesystem::path dir = mkdtemp(name);
    const std::vector<uint32_t>& words = GetFloat24DepthPixelShader(round);
    {
      std::FILE* f = std::fopen((dir / "ps.dxbc").c_str(), "wb");
      std::fwrite(words.data(), 4, words.size(), f);
      std::fclose(f);
    }
    const auto compiled = test_support::RunChild({"/usr/bin/vkd3d-compiler", "-x", "dxbc-tpf", "-b", "spirv-binary", "-o",
                                                  (dir / "ps.spv").string(), (dir / "ps.dxbc").string()});
    EXPECT_EQ(compiled.exit_code, 0) << compiled.error << compiled.err;
    EXPECT_EQ(compiled.err.find("fixme"), std::string::npos) << compiled.err;
    const auto validated =
        test_support::RunChild({"/usr/bin/spirv-val", "--target-env", "vulkan1.1", (dir / "ps.spv").string()});
    EXPECT_EQ(validated.exit_code, 0) << validated.error << validated.out << validated.err;
    std::filesystem::remove_all(dir);
  }
  // Not converted in the shader: no depth shader.
  context.depth_float24_convert_in_pixel_shader = false;
  ASSERT_TRUE(FillGraphicsPipelineStateDesc(r, context, desc));
  EXPECT_EQ(desc.PS.pShaderBytecode, nullptr);
}

// The constant buffers the translator's shaders may bind, b0-b4, as root descriptors for every stage.
ComPtr<ID3D12RootSignature> TranslatorRootSignature(ID3D12Device* device) {
  D3D12_ROOT_PARAMETER params[5] = {};
  for (UINT i = 0; i < 5; ++i) {
    params[i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    params[i].Descriptor = {i, 0};
    params[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  D3D12_ROOT_SIGNATURE_DESC root_desc = {5, params, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  return ziv::test::CreateRootSignature(device, root_desc);
}

using PipelineCreation = ziv::test::D3D12DeviceTest;

TEST_F(PipelineCreation, StateObjectsOnTheDevice) {
  ComPtr<ID3D12RootSignature> root = CreateRootSignature(D3D12_ROOT_SIGNATURE_DESC{});
  ASSERT_TRUE(root);
  Shaders s;
  PipelineRuntimeDescription r = Description(s);
  r.root_signature = root.Get();
  PipelineCreationContext context = Context();
  context.device = device.Get();
  ID3D12PipelineState* state = CreateD3D12Pipeline(r, context);
  ASSERT_NE(state, nullptr);
  state->Release();
  // Four samples with depth and blending.
  r.description.state_a |= 2u << 11 | 1u << 17 | 3u << 14;
  r.description.render_targets[0] = pipeline_state::MakeRenderTarget(0, 4, 5, 0, 1, 0, 0, 0xF);
  state = CreateD3D12Pipeline(r, context);
  ASSERT_NE(state, nullptr);
  state->Release();
  // A pixel shader the device refuses gives null.
  s.pt->set_translated_binary({'D', 'X', 'B', 'C', 0, 0, 0, 0});
  EXPECT_EQ(CreateD3D12Pipeline(r, context), nullptr);
}

// Guest microcode analysed, translated by the DXBC translator through the driver, and made into a state object
// from its description on the device.
TEST_F(PipelineCreation, TranslatedGuestShadersMakeAStateObject) {
  test::Program vp;
  vp.Exec(2, {test::Op(test::Alu{.vector_op = 2, .vector_dest = 62, .vector_mask = 0xF, .is_export = true,
                                 .src = {test::R(0), test::R(0)}})});
  test::Program pp;
  pp.Exec(2, {test::Op(test::Alu{.vector_op = 2, .vector_dest = 0, .vector_mask = 0xF, .is_export = true,
                                 .src = {test::R(0), test::R(0)}})});
  const std::vector<uint32_t> vw = vp.Words(), pw = pp.Words();
  D3D12Shader vs(ShaderType::kVertex, 0xA, vw.data(), vw.size(), false);
  D3D12Shader ps(ShaderType::kPixel, 0xB, pw.data(), pw.size(), false);
  string::StringBuffer text;
  vs.AnalyzeUcode(text);
  ps.AnalyzeUcode(text);
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  Shader::Translation* vt = vs.GetOrCreateTranslation(translator.MakeDefaultVertexShaderModification(0, 0));
  Shader::Translation* pt = ps.GetOrCreateTranslation(translator.MakeDefaultPixelShaderModification(0));
  ASSERT_TRUE(translator.TranslateAnalyzedShader(*vt));
  ASSERT_TRUE(translator.TranslateAnalyzedShader(*pt));

  ComPtr<ID3D12RootSignature> root = TranslatorRootSignature(device.Get());
  ASSERT_NE(root, nullptr);

  PipelineRuntimeDescription r;
  r.root_signature = root.Get();
  r.vertex_shader = vt;
  r.pixel_shader = pt;
  r.description.vertex_shader_hash = 0xA;
  r.description.vertex_shader_modification = vt->modification();
  r.description.pixel_shader_hash = 0xB;
  r.description.pixel_shader_modification = pt->modification();
  r.description.state_a = 2u << 2 | 1u << 10 | 7u << 14;
  r.description.render_targets[0] = pipeline_state::MakeRenderTarget(0, 1, 0, 0, 1, 0, 0, 0xF);
  PipelineCreationContext context = Context();
  context.device = device.Get();
  ID3D12PipelineState* state = CreateD3D12Pipeline(r, context);
  ASSERT_NE(state, nullptr);
  state->Release();
}

// Guest vertex microcode translated as the domain shader of host vertex shader kind `kind`: r1 = r0 * r0 exported
// as interpolator 0, position (r0.<position_swizzle>, 0, 1). In a domain shader r0 holds the domain location and
// the control point or patch index.
struct DomainShader {
  std::unique_ptr<D3D12Shader> shader;
  Shader::Translation* translation = nullptr;
};
DomainShader TranslateDomainShader(uint32_t kind) {
  const std::string_view swizzle = kind == 6 ? "yz" : "xy";
  test::Program p;
  p.Exec(
      2,
      {test::Op(test::Alu{.vector_op = 1, .vector_dest = 1, .vector_mask = 0xF, .src = {test::R(0), test::R(0)}}),
       test::Op(test::Alu{
           .vector_op = 2, .vector_dest = 0, .vector_mask = 0xF, .is_export = true, .src = {test::R(1), test::R(1)}}),
       // Both units writing w export 1; z, written by neither, exports 0.
       test::Op(test::Alu{.vector_op = 2,
                          .vector_dest = 62,
                          .vector_mask = 0b1011,
                          .scalar_mask = 0b1000,
                          .scalar_rel = true,
                          .is_export = true,
                          .src = {test::R(0, swizzle), test::R(0, swizzle)}})});
  const std::vector<uint32_t> words = p.Words();
  DomainShader d;
  d.shader = std::make_unique<D3D12Shader>(ShaderType::kVertex, 0xD0 + kind, words.data(), words.size(), false);
  string::StringBuffer text;
  d.shader->AnalyzeUcode(text);
  DxbcShaderTranslator translator(0x10005, false, false, true, true, 1, 1);
  d.translation = d.shader->GetOrCreateTranslation(translator.MakeDefaultVertexShaderModification(0, kind));
  EXPECT_TRUE(translator.TranslateAnalyzedShader(*d.translation));
  return d;
}

// TEXCOORD0 to SV_Target0.
std::vector<uint8_t> InterpolatorPS() {
  DxbcShaderParts p;
  p.version = kDxbcVersionPixel51;
  p.rdef.program_type = 0xFFFF;
  p.inputs = {{"TEXCOORD", 0, 0, DxbcComponentType::kFloat32, 0, 0xF, 0xF}};
  p.outputs = {{"SV_Target", 0, 0, DxbcComponentType::kFloat32, 0, 0xF, 0}};
  DxbcCodeWriter a(&p.code, &p.statistics);
  a.EmitDclInputPs(DxbcInterpolationMode::kLinear, DxbcDestOperand::Indexed(DxbcOperandType::kInput, 0xF, 1, 0));
  a.EmitDclOutput(DxbcDestOperand::O(0));
  a.EmitMov(DxbcDestOperand::O(0), DxbcSrcOperand::V(0));
  a.EmitNoOperands(DxbcOpcode::kRet);
  const std::vector<uint32_t> words = DxbcAssembleShader(p);
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

PipelineRuntimeDescription TessellatedDescription(Shader::Translation* ds, Shader::Translation* ps, uint32_t mode,
                                                  ID3D12RootSignature* root) {
  PipelineRuntimeDescription r;
  r.root_signature = root;
  r.vertex_shader = ds;
  r.pixel_shader = ps;
  r.description.vertex_shader_hash = ds->shader().ucode_data_hash();
  r.description.vertex_shader_modification = ds->modification();
  r.description.pixel_shader_hash = 0x2222;
  r.description.state_a = mode << 2 | 1u << 10 | 7u << 14;  // depth clip, depth always without write, no culling
  r.description.render_targets[0] = pipeline_state::MakeRenderTarget(6, 1, 0, 0, 1, 0, 0, 0xF);
  return r;
}

float HalfToFloat(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const float magnitude =
      exponent ? std::ldexp(float(1024 + (h & 0x3FF)), exponent - 25) : std::ldexp(float(h & 0x3FF), -24);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// t * t as the rasterizer interpolates it over a patch cut into n equal segments along the axis: linear between
// the squares at the multiples of 1 / n.
float SegmentedSquare(float t, uint32_t n) {
  const float k = std::min(std::floor(t * float(n)), float(n - 1));
  const float t0 = k / float(n), t1 = (k + 1) / float(n);
  return t0 * t0 + (t - t0) * (t1 + t0);
}

// One patch of every kind and mode with hull shaders, drawn over a 16 x 16 target through the generated vertex and
// hull shaders and a translated domain shader that exports the squares of its domain location and index: the
// squares, interpolated linearly between the tessellated vertices, show how many segments the factors made, and the
// index what the vertex shader read.
TEST_F(PipelineCreation, TessellatedPatchesDrawTheirSegments) {
  constexpr UINT kSize = 16;
  ComPtr<ID3D12RootSignature> root = TranslatorRootSignature(device.Get());
  ASSERT_NE(root, nullptr);
  D3D12Shader ps(ShaderType::kPixel, 0x2222, nullptr, 0, false);
  Shader::Translation* pt = ps.GetOrCreateTranslation(0);
  pt->set_translated_binary(InterpolatorPS());
  pt->set_is_valid(true);
  pt->set_is_translated(true);
  PipelineCreationContext context = Context();
  context.device = device.Get();

  const RenderTarget target = CreateRenderTarget(kSize, kSize, DXGI_FORMAT_R16G16B16A16_FLOAT);
  ASSERT_NE(target.heap, nullptr);

  // Index data as the guest stores it (big-endian), read with endian mode 2.
  const std::vector<uint32_t> indices = {0x03000000, 0x04000000, 0x05000000, 0x06000000};
  const std::vector<uint32_t> first_index(indices.begin(), indices.begin() + 1);
  const std::vector<uint32_t> triangle_indices(indices.begin(), indices.begin() + 3);
  const std::vector<uint32_t> factors_3(4, 0x00004040);   // 3.0
  const std::vector<uint32_t> factors_15(4, 0x00007041);  // 15.0
  // The domain shader's r0: quads indexed per control point (u, v, index of control point 0), patch-indexed quads
  // (patch index, u, v), triangles (w, v, u), so a triangle covers the half of the target below the diagonal.
  const struct {
    uint32_t kind, mode;
    float factor_max;
    const std::vector<uint32_t>& index_data;  // one patch
    uint32_t segments;                        // equal segments along each axis; 0: only the coverage is known
    float index_square;
  } cases[] = {
      // Discrete and continuous: every factor is the upper end of the range; fractional even partitioning cuts
      // into equal segments at even factors.
      {5, 0, 1.0f, indices, 1, 9.0f},
      {5, 0, 4.0f, indices, 4, 9.0f},
      {5, 1, 4.0f, indices, 4, 9.0f},
      {6, 0, 4.0f, first_index, 4, 9.0f},
      {6, 1, 2.0f, first_index, 2, 9.0f},
      {3, 0, 1.0f, triangle_indices, 1, 0.0f},
      {4, 0, 1.0f, first_index, 1, 0.0f},
      {3, 1, 4.0f, triangle_indices, 0, 0.0f},
      {4, 1, 4.0f, first_index, 0, 0.0f},
      // Adaptive: a factor per edge from the index data, counted from 0, clamped to the range; the patch index is
      // the primitive's.
      {6, 2, 64.0f, factors_3, 4, 0.0f},
      {6, 2, 2.0f, factors_15, 2, 0.0f},
      {4, 2, 64.0f, factors_3, 0, 0.0f},
  };
  const auto expected_at = [](uint32_t kind, uint32_t segments, float index_square, float u, float v) {
    const float su = SegmentedSquare(u, segments), sv = SegmentedSquare(v, segments);
    if (kind == 5) return std::array<float, 4>{su, sv, index_square, 0.0f};
    if (kind == 6) return std::array<float, 4>{index_square, su, sv, 0.0f};
    // One triangle: the squares interpolate linearly between 0 and 1.
    return std::array<float, 4>{u, v, 1.0f - u - v, 0.0f};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " mode " << c.mode << " factor max " << c.factor_max
                                    << " points " << c.index_data.size());
    const DomainShader ds = TranslateDomainShader(c.kind);
    ID3D12PipelineState* state =
        CreateD3D12Pipeline(TessellatedDescription(ds.translation, pt, c.mode, root.Get()), context);
    ASSERT_NE(state, nullptr);
    ComPtr<ID3D12PipelineState> pipeline;
    pipeline.Attach(state);

    DxbcSystemConstants constants = {};
    constants.tessellation_factor_range[0] = 1.0f;
    constants.tessellation_factor_range[1] = c.factor_max;
    constants.vertex_index_endian = 2;
    constants.vertex_index_min_max[1] = 0xFFFFFF;
    const float ndc_scale[3] = {2.0f, 2.0f, 1.0f}, ndc_offset[3] = {-1.0f, -1.0f, 0.0f};
    std::memcpy(constants.ndc_scale, ndc_scale, sizeof(ndc_scale));
    std::memcpy(constants.ndc_offset, ndc_offset, sizeof(ndc_offset));
    ComPtr<ID3D12Resource> cbuffer = CreateUploadBuffer(&constants, sizeof(constants));
    ComPtr<ID3D12Resource> index_buffer = CreateUploadBuffer(c.index_data.data(), c.index_data.size() * 4);
    D3D12_INDEX_BUFFER_VIEW ibv = {index_buffer->GetGPUVirtualAddress(), UINT(c.index_data.size() * 4),
                                   DXGI_FORMAT_R32_UINT};

    const float clear[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    BindRenderTarget(target, kSize, kSize, clear);
    list->SetGraphicsRootSignature(root.Get());
    for (UINT i = 0; i < 5; ++i) list->SetGraphicsRootConstantBufferView(i, cbuffer->GetGPUVirtualAddress());
    list->SetPipelineState(pipeline.Get());
    const UINT points = UINT(c.index_data.size());
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY(D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST + points - 1));
    list->IASetIndexBuffer(&ibv);
    list->DrawIndexedInstanced(points, 1, 0, 0, 0);
    const std::vector<uint32_t> texels = ReadTexture(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET, 2);

    for (UINT y = 0; y < kSize; ++y) {
      for (UINT x = 0; x < kSize; ++x) {
        const uint32_t* t = &texels[(size_t(y) * kSize + x) * 2];
        const float rgba[4] = {HalfToFloat(uint16_t(t[0])), HalfToFloat(uint16_t(t[0] >> 16)),
                               HalfToFloat(uint16_t(t[1])), HalfToFloat(uint16_t(t[1] >> 16))};
        const float u = (float(x) + 0.5f) / kSize, v = 1.0f - (float(y) + 0.5f) / kSize;
        // Outside the patch (only the triangle leaves any) the clear value stays; the edge itself is the
        // rasterizer's.
        const bool triangle = c.kind <= 4;
        if (triangle && x == y) continue;
        if (triangle && x > y) {
          for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(rgba[i], -1.0f) << "pixel " << x << "," << y;
          continue;
        }
        if (!c.segments) {
          for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_GE(rgba[i], 0.0f) << "pixel " << x << "," << y;
            ASSERT_LE(rgba[i], 1.0f) << "pixel " << x << "," << y;
          }
          ASSERT_EQ(rgba[3], 0.0f) << "pixel " << x << "," << y;
          continue;
        }
        const std::array<float, 4> expected = expected_at(c.kind, c.segments, c.index_square, u, v);
        for (uint32_t i = 0; i < 4; ++i) {
          ASSERT_NEAR(rgba[i], expected[i], 2e-3f) << "pixel " << x << "," << y << " component " << i;
        }
      }
    }
  }
}

// The whole path through the cache: guest words loaded, modifications and description from the registers,
// translation and creation queued on the creation threads, state objects made on the device.
class DeviceHost : public PipelineCacheHost {
 public:
  DeviceHost(ID3D12Device* device, ID3D12RootSignature* root) : root_(root) {
    context_ = Context();
    context_.device = device;
  }
  ID3D12RootSignature* GetRootSignature(const D3D12Shader*, const D3D12Shader*, bool) override { return root_; }
  ID3D12PipelineState* CreateD3D12Pipeline(const PipelineRuntimeDescription& d) override {
    return d3d12::CreateD3D12Pipeline(d, context_);
  }
  void ReleasePipeline(ID3D12PipelineState* state) override { state->Release(); }
  std::unique_ptr<ShaderTranslator> CreateTranslator() override {
    return std::make_unique<DxbcShaderTranslator>(0x10005, false, false, true, true, 1, 1);
  }

 private:
  ID3D12RootSignature* root_;
  PipelineCreationContext context_;
};

TEST_F(PipelineCreation, ThroughTheCacheOnCreationThreads) {
  test_support::ResetSettingsToDefaults();
  FLAGS_d3d12_pipeline_creation_threads = 2;
  ComPtr<ID3D12RootSignature> root = TranslatorRootSignature(device.Get());
  ASSERT_NE(root, nullptr);

  DeviceHost host(device.Get(), root.Get());
  PipelineCache cache(host, false, false, true);
  ASSERT_TRUE(cache.Initialize());
  const auto guest = [](uint32_t export_to) {
    test::Program p;
    p.Exec(2, {test::Op(test::Alu{.vector_op = 2, .vector_dest = export_to, .vector_mask = 0xF, .is_export = true,
                                  .src = {test::R(0), test::R(0)}})});
    std::vector<uint32_t> words = p.Words();
    for (uint32_t& w : words) w = __builtin_bswap32(w);
    return words;
  };
  const std::vector<uint32_t> vw = guest(62), pw = guest(0);
  D3D12Shader* vs = cache.LoadShader(ShaderType::kVertex, vw.data(), uint32_t(vw.size()));
  D3D12Shader* ps = cache.LoadShader(ShaderType::kPixel, pw.data(), uint32_t(pw.size()));
  string::StringBuffer text;
  vs->AnalyzeUcode(text);
  ps->AnalyzeUcode(text);
  PipelineRegisters regs;
  regs.vgt_draw_initiator = 4;  // triangle list
  std::vector<PipelineCache::Pipeline*> pipelines;
  for (uint32_t blend = 0; blend < 8; ++blend) {
    PipelineDrawInputs draw;
    draw.bound_render_targets = 1u << 1;
    draw.normalized_color_mask = 0xF;
    regs.rb_blendcontrol[0] = 1 | blend << 5 | 0u << 8 | 1u << 16;  // one source, zero destination, operation n
    Shader::Translation* vt = vs->GetOrCreateTranslation(cache.GetVertexShaderModification(*vs, 0, 0, regs));
    Shader::Translation* pt = ps->GetOrCreateTranslation(cache.GetPixelShaderModification(*ps, 0, UINT32_MAX, 0, regs));
    PipelineCache::Pipeline* p = nullptr;
    ASSERT_TRUE(cache.ConfigurePipeline(vt, pt, regs, draw, &p));
    pipelines.push_back(p);
  }
  cache.EndSubmission();
  EXPECT_FALSE(cache.IsCreatingPipelines());
  EXPECT_EQ(cache.pipeline_count(), 8u);  // the description keeps the guest operation
  for (PipelineCache::Pipeline* p : pipelines) {
    const auto [state, root_signature] = PipelineCache::GetState(p);
    EXPECT_NE(state, nullptr);
    EXPECT_EQ(root_signature, root.Get());
  }
  test_support::ResetSettingsToDefaults();
}

}  // namespace
}  // namespace ziv::graphics::d3d12
