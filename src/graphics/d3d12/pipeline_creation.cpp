/*
 * Turns a pipeline description, its translated shaders and the context's fixed choices into a
 * D3D12 graphics pipeline state object. CreateD3D12Pipeline has FillGraphicsPipelineStateDesc
 * write the whole state description, passes it to the device and names the result after the shader
 * hashes. The description only points at shader bytecode, so the translations, the geometry shader
 * and the generated shaders must stay alive until the device call returns. With host render
 * targets, depth, stencil and blend state are decoded from the packed state words; the interlock
 * path leaves them zeroed.
 */
#include "graphics/d3d12/pipeline_creation.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/logging.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_conversions.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "graphics/pipeline/shader/tessellation_shaders.h"

namespace ziv::graphics::d3d12 {

namespace {

LogCategoryId GpuLog() {
  static const LogCategoryId id = RegisterLogCategory("gpu");
  return id;
}

// Pipeline blend factors 0-12.
constexpr D3D12_BLEND kBlendFactors[13] = {
    D3D12_BLEND_ZERO,          D3D12_BLEND_ONE,           D3D12_BLEND_SRC_COLOR,      D3D12_BLEND_INV_SRC_COLOR,
    D3D12_BLEND_SRC_ALPHA,     D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_DEST_COLOR,     D3D12_BLEND_INV_DEST_COLOR,
    D3D12_BLEND_DEST_ALPHA,    D3D12_BLEND_INV_DEST_ALPHA, D3D12_BLEND_BLEND_FACTOR,  D3D12_BLEND_INV_BLEND_FACTOR,
    D3D12_BLEND_SRC_ALPHA_SAT,
};
// Guest blend operations 0-7.
constexpr D3D12_BLEND_OP kBlendOps[8] = {D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_SUBTRACT,     D3D12_BLEND_OP_MIN,
                                         D3D12_BLEND_OP_MAX, D3D12_BLEND_OP_REV_SUBTRACT, D3D12_BLEND_OP_ADD,
                                         D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_ADD};

// Factors come from 4-bit fields, so 13, 14 and 15 can arrive; they become ZERO instead of reading
// past the table.
D3D12_BLEND BlendFactor(uint32_t factor) { return factor < 13 ? kBlendFactors[factor] : D3D12_BLEND_ZERO; }

// The size is in bytes and only the pointer is stored, so callers holding vectors of 32-bit words
// multiply the element count by 4.
D3D12_SHADER_BYTECODE Bytecode(const void* data, size_t size) { return {data, size}; }

// A pixel shader hash of zero means that the draw has no pixel shader of its own. The text is
// plain ASCII, which lets the caller widen it character by character.
std::string PipelineName(const PipelineDescription& d) {
  return d.pixel_shader_hash ? fmt::format("VS {:016X}, PS {:016X}", d.vertex_shader_hash, d.pixel_shader_hash)
                             : fmt::format("VS {:016X}", d.vertex_shader_hash);
}

// Assembles a pixel shader that converts the pixel's depth to 20e4 and back to a 32-bit float,
// then writes it as the output depth. The host thus tests and stores a value that a guest float24
// can hold.
std::vector<uint32_t> MakeFloat24DepthPixelShader(bool round) {
  constexpr uint32_t kInterpolators = 17, kPositionRegister = 17;
  DxbcShaderParts p;
  p.version = kDxbcVersionPixel51;
  p.rdef.program_type = 0xFFFF;
  // Declared with an empty read mask, as the code uses none of them: the signature has to line up
  // with the vertex shader's registers 0 to 16, which puts the position in register 17.
  for (uint32_t i = 0; i < kInterpolators; ++i) {
    p.inputs.push_back({"TEXCOORD", i, 0, DxbcComponentType::kFloat32, i, 0xF, 0});
  }
  p.inputs.push_back(
      {"SV_Position", 0, uint32_t(DxbcName::kPosition), DxbcComponentType::kFloat32, kPositionRegister, 0xF, 0x4});
  // D3D_NAME_DEPTH and D3D_NAME_DEPTH_LESS_EQUAL; depth outputs have no register.
  p.outputs.push_back({round ? "SV_Depth" : "SV_DepthLessEqual", 0, round ? 65u : 67u, DxbcComponentType::kFloat32,
                       UINT32_MAX, 0x1, 0xE});

  DxbcCodeWriter a(&p.code, &p.statistics);
  a.EmitDclInputPsSiv(DxbcInterpolationMode::kLinearNoPerspective,
                      DxbcDestOperand::Indexed(DxbcOperandType::kInput, 0x4, 1, kPositionRegister), DxbcName::kPosition);
  a.EmitDclOutput(round ? DxbcDestOperand::ODepth() : DxbcDestOperand::ODepthLE());
  a.EmitDclTemps(2);
  a.EmitMov(DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::V(kPositionRegister, kDxbcSwizzleZZZZ), true);
  DxbcShaderTranslator::EmitFloat32To20e4(a, {0, 1}, {0, 0}, {1, 0}, round, false);
  DxbcShaderTranslator::EmitFloat20e4To32(a, round ? DxbcDestOperand::ODepth() : DxbcDestOperand::ODepthLE(), {0, 1}, 0, {0, 1}, {1, 0}, false);
  a.EmitNoOperands(DxbcOpcode::kRet);
  return DxbcAssembleShader(p);
}

}  // namespace

// Both variants are built on the first call, whichever is asked for, and live until the program
// ends, so a description may keep pointing at the returned words.
const std::vector<uint32_t>& GetFloat24DepthPixelShader(bool round) {
  static const std::vector<uint32_t> rounding = MakeFloat24DepthPixelShader(true);
  static const std::vector<uint32_t> truncating = MakeFloat24DepthPixelShader(false);
  return round ? rounding : truncating;
}

// On false, desc may be half filled and must not be used. Of the failures, only an untranslated
// shader is logged; an unsupported topology, shader kind, sample count or colour format is silent.
bool FillGraphicsPipelineStateDesc(const PipelineRuntimeDescription& runtime, const PipelineCreationContext& context,
                                   D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
  using namespace pipeline_state;
  const PipelineDescription& d = runtime.description;
  const uint32_t a = d.state_a, b = d.state_b;
  // Whatever is not set below relies on this zeroing: zeros mean disabled tests, absent shader
  // stages and unknown formats.
  desc = {};
  desc.pRootSignature = runtime.root_signature;
  switch (StripCut(a)) {
    case 1: desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF; break;
    case 2: desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFFFFFF; break;
    default: desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED; break;
  }

  const Shader::Translation* vs = runtime.vertex_shader;
  if (!vs || !vs->is_translated()) {
    ZIV_ERROR(GpuLog(), "Vertex shader {:016X} not translated", d.vertex_shader_hash);
    return false;
  }
  // Bits 32 to 35 of the modification tell what the translation is: 0 for an ordinary vertex
  // shader, 1 to 6 for a domain shader.
  const uint32_t kind = uint32_t(d.vertex_shader_modification >> 32) & 0xF;
  const D3D12_SHADER_BYTECODE translated = Bytecode(vs->translated_binary().data(), vs->translated_binary().size());
  if (kind == 0) {
    desc.VS = translated;
    switch (Topology(a)) {
      case 0:
        desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
        break;
      case 1:
        desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE;
        break;
      case 2:
        desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
        break;
      default:
        return false;
    }
  } else if (kind <= 6) {
    // A tessellated draw: the translation is the domain shader, behind fixed vertex and hull shaders. Bits 2-3
    // hold the tessellation mode; there are no hull shaders for line domains, nor adaptive ones indexed per control
    // point, and the expansion kinds above 6 are never tessellated.
    const uint32_t mode = Topology(a);
    if (mode > 2) return false;
    const std::vector<uint32_t>* hs = GetTessellationHullShader(kind, TessellationMode(mode));
    if (!hs) return false;
    const std::vector<uint32_t>& tessellation_vs =
        GetTessellationVertexShader(mode == uint32_t(TessellationMode::kAdaptive));
    desc.VS = Bytecode(tessellation_vs.data(), tessellation_vs.size() * 4);
    desc.HS = Bytecode(hs->data(), hs->size() * 4);
    desc.DS = translated;
    desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH;
  } else {
    return false;
  }

  if (const Shader::Translation* ps = runtime.pixel_shader) {
    if (!ps->is_translated()) {
      ZIV_ERROR(GpuLog(), "Pixel shader {:016X} not translated", d.pixel_shader_hash);
      return false;
    }
    desc.PS = Bytecode(ps->translated_binary().data(), ps->translated_binary().size());
  } else if (context.edram_rov_used) {
    // Fixed-function depth and stencil stay off on the interlock path, so a draw without a pixel
    // shader still needs the depth-only one to reach depth at all.
    if (context.depth_only_pixel_shader) {
      desc.PS = Bytecode(context.depth_only_pixel_shader->data(), context.depth_only_pixel_shader->size());
    }
  } else if (context.depth_float24_convert_in_pixel_shader && !(DepthFunction(a) == 7 && !DepthWrite(a)) &&
             DepthFloat24(a)) {
    // Reached only if depth matters: comparison 7 (always) without writes neither rejects nor
    // stores anything, so there would be nothing to convert for.
    const std::vector<uint32_t>& shader = GetFloat24DepthPixelShader(context.depth_float24_round);
    desc.PS = Bytecode(shader.data(), shader.size() * 4);
  }
  if (runtime.geometry_shader) {
    desc.GS = Bytecode(runtime.geometry_shader->data(), runtime.geometry_shader->size() * 4);
  }

  D3D12_RASTERIZER_DESC& rs = desc.RasterizerState;
  rs.FillMode = Wireframe(a) ? D3D12_FILL_MODE_WIREFRAME : D3D12_FILL_MODE_SOLID;
  const uint32_t cull = CullMode(a);
  rs.CullMode = cull == 1 ? D3D12_CULL_MODE_FRONT : cull == 2 ? D3D12_CULL_MODE_BACK : D3D12_CULL_MODE_NONE;
  rs.FrontCounterClockwise = FrontCounterClockwise(a);
  rs.DepthBias = d.depth_bias;
  rs.DepthBiasClamp = 0.0f;
  // At a higher resolution scale neighbouring pixels lie closer in depth, so the measured slope
  // shrinks and the bias is multiplied back up. A slope bias of 1.5 at scale 2x3 becomes 4.5.
  rs.SlopeScaledDepthBias =
      d.depth_bias_slope_scaled * float(std::max(context.draw_resolution_scale_x, context.draw_resolution_scale_y));
  rs.DepthClipEnable = DepthClip(a);

  const uint32_t samples = 1u << SampleCountLog2(a);
  desc.SampleMask = UINT32_MAX;
  if (context.edram_rov_used) {
    if (samples == 2) return false;  // only 1 and 4 samples occur on this path
    // With no targets bound, the rasterizer takes its sample rate from ForcedSampleCount. D3D12
    // wants depth and stencil off for that, which the zeroed state provides.
    rs.ForcedSampleCount = samples;
    desc.SampleDesc.Count = 1;
  } else {
    if (samples == 8) return false;
    desc.SampleDesc.Count = samples;
    // 2x is emulated with a 4x target by keeping samples 0 and 3 only: mask 0x9 is binary 1001.
    if (samples == 2 && !context.native_2x_msaa) {
      desc.SampleDesc.Count = 4;
      desc.SampleMask = 0x9;
    }
    D3D12_DEPTH_STENCIL_DESC& ds = desc.DepthStencilState;
    const bool depth = !(DepthFunction(a) == 7 && !DepthWrite(a));
    ds.DepthEnable = depth;
    ds.DepthWriteMask = DepthWrite(a) ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
    // Guest comparisons count from 0 (never) to 7 (always) and D3D12 counts from 1 to 8, so one is
    // added; the stencil fields below are offset in the same way.
    ds.DepthFunc = D3D12_COMPARISON_FUNC(DepthFunction(a) + 1);
    ds.StencilEnable = StencilEnable(a);
    ds.StencilReadMask = UINT8(StencilReadMask(a));
    ds.StencilWriteMask = UINT8(b & 0xFF);
    // Word B holds the write mask shared by both faces in bits 0 to 7, then 12 bits per face: the
    // fail, depth-fail and pass operations and the comparison, 3 bits each. Front starts at bit 8,
    // back at bit 20.
    ds.FrontFace = {D3D12_STENCIL_OP(((b >> 8) & 7) + 1), D3D12_STENCIL_OP(((b >> 11) & 7) + 1),
                    D3D12_STENCIL_OP(((b >> 14) & 7) + 1), D3D12_COMPARISON_FUNC(((b >> 17) & 7) + 1)};
    ds.BackFace = {D3D12_STENCIL_OP(((b >> 20) & 7) + 1), D3D12_STENCIL_OP(((b >> 23) & 7) + 1),
                   D3D12_STENCIL_OP(((b >> 26) & 7) + 1), D3D12_COMPARISON_FUNC(((b >> 29) & 7) + 1)};
    if ((depth || StencilEnable(a)) && context.get_depth_format) {
      desc.DSVFormat = context.get_depth_format(DepthFloat24(a));
    }
    desc.BlendState.IndependentBlendEnable = TRUE;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t rt = d.render_targets[i];
      if (!RenderTargetUsed(rt)) continue;
      // The count reaches the highest used slot: with slots 0 and 2 used it is 3, and slot 1 keeps
      // an unknown format.
      desc.NumRenderTargets = i + 1;
      const DXGI_FORMAT format =
          context.get_color_format ? context.get_color_format(RenderTargetFormat(rt)) : DXGI_FORMAT_UNKNOWN;
      if (format == DXGI_FORMAT_UNKNOWN) return false;
      desc.RTVFormats[i] = format;
      D3D12_RENDER_TARGET_BLEND_DESC& blend = desc.BlendState.RenderTarget[i];
      const uint32_t src_color = (rt >> 5) & 15, dest_color = (rt >> 9) & 15, color_op = (rt >> 13) & 7;
      const uint32_t src_alpha = (rt >> 16) & 15, dest_alpha = (rt >> 20) & 15, alpha_op = (rt >> 24) & 7;
      // Source times one plus destination times zero passes the output through unchanged, so
      // blending stays off for that combination.
      if (!(src_color == 1 && dest_color == 0 && color_op == 0 && src_alpha == 1 && dest_alpha == 0 && alpha_op == 0)) {
        blend.BlendEnable = TRUE;
        blend.SrcBlend = BlendFactor(src_color);
        blend.DestBlend = BlendFactor(dest_color);
        blend.BlendOp = kBlendOps[color_op];
        blend.SrcBlendAlpha = BlendFactor(src_alpha);
        blend.DestBlendAlpha = BlendFactor(dest_alpha);
        blend.BlendOpAlpha = kBlendOps[alpha_op];
      }
      blend.RenderTargetWriteMask = UINT8(RenderTargetWriteMask(rt));
    }
  }
  // Value 3 culls both faces, for which D3D12 has no mode. Dropping the tests and the pixel shader
  // leaves a draw that writes no depth, stencil or colour, while its vertex work still runs.
  if (cull == 3) {
    desc.DepthStencilState.DepthEnable = FALSE;
    desc.DepthStencilState.StencilEnable = FALSE;
    desc.PS = {};
  }
  return true;
}

ID3D12PipelineState* CreateD3D12Pipeline(const PipelineRuntimeDescription& runtime, const PipelineCreationContext& context) {
  const PipelineDescription& d = runtime.description;
  if (d.pixel_shader_hash) {
    ZIV_DEBUG(GpuLog(), "Creating graphics pipeline with VS {:016X}, PS {:016X}", d.vertex_shader_hash, d.pixel_shader_hash);
  } else {
    ZIV_DEBUG(GpuLog(), "Creating graphics pipeline with VS {:016X}", d.vertex_shader_hash);
  }
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
  if (!FillGraphicsPipelineStateDesc(runtime, context, desc)) return nullptr;
  ID3D12PipelineState* state = nullptr;
  // A success code with a null object counts as a failure too, so the naming below can rely on a
  // real object.
  if (FAILED(context.device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&state))) || !state) {
    if (d.pixel_shader_hash) {
      ZIV_ERROR(GpuLog(), "Failed to create graphics pipeline with VS {:016X}, PS {:016X}", d.vertex_shader_hash,
                d.pixel_shader_hash);
    } else {
      ZIV_ERROR(GpuLog(), "Failed to create graphics pipeline with VS {:016X}", d.vertex_shader_hash);
    }
    return nullptr;
  }
  const std::string name = PipelineName(d);
  std::wstring wide(name.begin(), name.end());
  state->SetName(wide.c_str());
  return state;
}

}  // namespace ziv::graphics::d3d12
