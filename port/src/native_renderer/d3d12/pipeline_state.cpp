/*
 * Turns captured guest render state and a draw's request into a Direct3D 12 pipeline. The guest
 * state is read into a snapshot, packed with the request and the switches into a 64-byte block,
 * and hashed into a key. PipelineStates looks that key up in its own map, then in the pipeline
 * cache, and creates a pipeline when neither has one. The key and the description take polygon
 * offset and alpha-to-coverage from the same helpers, so the two agree on the resulting values and
 * not just on the raw bits.
 */
#include "native_renderer/d3d12/pipeline_state.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/d3d12/pipeline_cache.h"
#include "native_renderer/d3d12/shader_loading.h"
#include "native_renderer/native_renderer_settings.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kPolyOffsetFrontScale = 0x2380;  // front scale, front offset, back scale, back offset


// Several codes can give one factor: 12 and 14 match, 13 and 15 match, and codes not listed become
// ONE. Different guest words can thus end in the same description.
D3D12_BLEND ColorFactor(uint32_t code) {
  switch (code) {
    case 0: return D3D12_BLEND_ZERO;
    case 4: return D3D12_BLEND_SRC_COLOR;
    case 5: return D3D12_BLEND_INV_SRC_COLOR;
    case 6: return D3D12_BLEND_SRC_ALPHA;
    case 7: return D3D12_BLEND_INV_SRC_ALPHA;
    case 8: return D3D12_BLEND_DEST_COLOR;
    case 9: return D3D12_BLEND_INV_DEST_COLOR;
    case 10: return D3D12_BLEND_DEST_ALPHA;
    case 11: return D3D12_BLEND_INV_DEST_ALPHA;
    case 12:
    case 14: return D3D12_BLEND_BLEND_FACTOR;
    case 13:
    case 15: return D3D12_BLEND_INV_BLEND_FACTOR;
    case 16: return D3D12_BLEND_SRC_ALPHA_SAT;
    default: return D3D12_BLEND_ONE;
  }
}
// Direct3D 12 does not accept color factors in the alpha slots, so the four color codes become
// their alpha counterparts: code 4 is SRC_COLOR for color and SRC_ALPHA here. The rest are shared
// with ColorFactor.
D3D12_BLEND AlphaFactor(uint32_t code) {
  switch (code) {
    case 4: return D3D12_BLEND_SRC_ALPHA;
    case 5: return D3D12_BLEND_INV_SRC_ALPHA;
    case 8: return D3D12_BLEND_DEST_ALPHA;
    case 9: return D3D12_BLEND_INV_DEST_ALPHA;
    default: return ColorFactor(code);
  }
}
// Codes without a case fall back to ADD.
D3D12_BLEND_OP BlendOp(uint32_t code) {
  switch (code) {
    case 1: return D3D12_BLEND_OP_SUBTRACT;
    case 2: return D3D12_BLEND_OP_MIN;
    case 3: return D3D12_BLEND_OP_MAX;
    case 4: return D3D12_BLEND_OP_REV_SUBTRACT;
    default: return D3D12_BLEND_OP_ADD;
  }
}

// Writes the value as eight little-endian bytes; at must not exceed 56.
void Put(std::array<uint8_t, 64>& block, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) block[at + i] = uint8_t(v >> (8 * i));
}

// One entry per element for the log: TEXCOORD 1 in slot 0 at offset 12 with format 16 reads "
// TEXCOORD1:s0+12:f16".
std::string LayoutText(const std::vector<D3D12_INPUT_ELEMENT_DESC>& layout) {
  std::string text;
  for (const auto& e : layout) {
    text += fmt::format(" {}{}:s{}+{}:f{}", e.SemanticName, e.SemanticIndex, e.InputSlot, e.AlignedByteOffset,
                        uint32_t(e.Format));
  }
  return text;
}

}  // namespace

PipelineGuestState ReadPipelineGuestState(const uint8_t* guest_base, uint32_t device, const Pm4Mirror* mirror) {
  PipelineGuestState s;
  s.color_mask = ReadCapturedBe32(guest_base, device + 0x285C);
  s.stencil_ref_mask = ReadCapturedBe32(guest_base, device + 0x2880);
  s.depth_control = ReadCapturedBe32(guest_base, device + 0x28B4);
  s.blend_control = ReadCapturedBe32(guest_base, device + 0x28B8);
  s.color_control = ReadCapturedBe32(guest_base, device + 0x28BC);
  s.mode_control = ReadCapturedBe32(guest_base, device + 0x28C8);
  if (mirror) {
    // The registers hold raw float bits, so they are reinterpreted and not converted. Without a
    // mirror, the four values stay as the state was constructed.
    s.front_scale = std::bit_cast<float>(mirror->reg(kPolyOffsetFrontScale));
    s.front_offset = std::bit_cast<float>(mirror->reg(kPolyOffsetFrontScale + 1));
    s.back_scale = std::bit_cast<float>(mirror->reg(kPolyOffsetFrontScale + 2));
    s.back_offset = std::bit_cast<float>(mirror->reg(kPolyOffsetFrontScale + 3));
  }
  return s;
}

// Gathers the flags once into a value, so that the key and the description of one draw can be made
// from the same settings.
PipelineSwitches CurrentPipelineSwitches(uint32_t sample_count, bool foliage_antialiasing) {
  PipelineSwitches s;
  s.sample_count = sample_count;
  s.alpha_to_coverage = FLAGS_kx_native_alpha_to_coverage;
  s.foliage_antialiasing = foliage_antialiasing;
  s.flip_winding = FLAGS_kx_native_flip_winding;
  s.no_depth_test = FLAGS_kx_native_debug_no_ztest;
  return s;
}

// Reduces the front and back offsets to the single pair that a Direct3D 12 rasterizer state holds.
PolygonOffset ComputePolygonOffset(const PipelineGuestState& state, D3D12_PRIMITIVE_TOPOLOGY_TYPE topology_type) {
  const uint32_t mode = state.mode_control;
  float scale = 0, offset = 0;
  if (topology_type == D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE) {
    // Bit 11 enables the front pair, and bit 0 means front faces are culled, which makes that pair
    // irrelevant. The back pair, with bits 12 and 1, is used when the front gave nothing. With
    // mode 0x1801 the front is skipped and the back pair applies.
    if ((mode & (1u << 11)) && !(mode & 1)) scale = state.front_scale, offset = state.front_offset;
    if (scale == 0 && offset == 0 && (mode & (1u << 12)) && !(mode & 2)) {
      scale = state.back_scale, offset = state.back_offset;
    }
  } else if (mode & (1u << 13)) {
    // Points and lines have no faces: bit 13 enables the offset, and the front pair is used.
    scale = state.front_scale, offset = state.front_offset;
  }
  // Converting a NaN or an infinity to an integer below would be undefined, so both become zero.
  if (!std::isfinite(scale)) scale = 0;
  if (!std::isfinite(offset)) offset = 0;
  PolygonOffset result;
  // Works on the magnitude and restores the sign afterwards: 0.0001 * 16777215 is 1677.7, so the
  // bias is 1678, and -0.0001 gives -1678.
  const double units = std::round(std::fabs(double(offset)) * 16777215.0);
  // Capped before the cast, because a double beyond the int32_t range has no defined conversion.
  result.bias = int32_t(std::min(units, 2147483647.0)) * (offset < 0 ? -1 : 1);
  result.slope_scaled = scale * 0.0625f;
  return result;
}

// The guest's request, bit 4 of color_control, counts only with two or more samples and the switch
// on. The foliage switch turns coverage on without looking at either.
bool AlphaToCoverage(const PipelineGuestState& state, const PipelineSwitches& switches) {
  if (switches.sample_count >= 2 && switches.alpha_to_coverage && (state.color_control & 0x10)) return true;
  return switches.foliage_antialiasing;
}

// Packs eight 64-bit words in a fixed byte order, so equal inputs give equal bytes on every run.
// The hash is stored in saved records as their key; moving a field here makes new keys differ from
// those already saved.
std::array<uint8_t, 64> PipelineKeyBlock(const uint8_t* guest_base, const PipelineGuestState& state,
                                         const PipelineRequest& request, const PipelineSwitches& switches) {
  std::array<uint8_t, 64> block{};
  const PolygonOffset offset = ComputePolygonOffset(state, request.topology_type);
  // The vertex key takes the whole word, so the other two values are XORed into its top bits: 4
  // samples with alpha-to-coverage flip 0x48 in the highest byte.
  Put(block, 0,
      request.vertex_key ^ (uint64_t(AlphaToCoverage(state, switches)) << 59) ^
          (uint64_t(switches.sample_count) << 60));
  // The computed offset is keyed and not the four raw values, so a register change that leaves the
  // result alone keeps the key.
  const uint32_t slope = std::bit_cast<uint32_t>(offset.slope_scaled);
  Put(block, 8, uint64_t(slope) | uint64_t(uint32_t(offset.bias)) << 32);
  Put(block, 16, request.pixel_key);
  Put(block, 24, HashDeclarationElements(guest_base, request.declaration));
  Put(block, 32, state.blend_control);
  // Bits 0 to 2 of the mode are culling and winding; its polygon offset bits already count through
  // the word at 8. Mode 2, mask 0xF and topology type 3 pack to 0x30000000F02.
  Put(block, 40,
      uint64_t(state.mode_control & 7) | uint64_t(state.color_mask & 0xFFFF) << 8 |
          uint64_t(request.topology_type) << 40);
  // Keeps the stencil read and write masks, bits 8 to 23, which are the bits FillPipelineState
  // uses. The rest of that word would split identical pipelines.
  Put(block, 48, uint64_t(state.depth_control) | uint64_t(state.stencil_ref_mask & 0x00FFFF00) << 32);
  uint64_t targets = 0;
  // Four formats take one byte each. A fifth target needs no format here, because the count of 5
  // already implies the fixed one that FillPipelineState gives it. Two targets of format 28 with
  // depth format 20 and no strip cut pack to 0x140200001C1C.
  for (uint32_t i = 0; i < 4; ++i) targets |= uint64_t(request.target_formats[i] & 0xFF) << (8 * i);
  targets |= uint64_t(request.target_count) << 32 | uint64_t(request.depth_format & 0xFF) << 40 |
             uint64_t(request.strip_cut) << 56;
  Put(block, 56, targets);
  return block;
}

uint64_t PipelineKey(const uint8_t* guest_base, const PipelineGuestState& state, const PipelineRequest& request,
                     const PipelineSwitches& switches) {
  const std::array<uint8_t, 64> block = PipelineKeyBlock(guest_base, state, request, switches);
  return XXH3_64bits(block.data(), block.size());
}

// Fills the fixed-function part of the description. Root signature, shaders and input layout are
// left to the caller.
void FillPipelineState(const PipelineGuestState& state, const PipelineRequest& request,
                       const PipelineSwitches& switches, D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
  const uint32_t blend = state.blend_control;
  const uint32_t color_src = blend & 0x1F, color_op = (blend >> 5) & 7, color_dst = (blend >> 8) & 0x1F;
  const uint32_t alpha_src = (blend >> 16) & 0x1F, alpha_op = (blend >> 21) & 7, alpha_dst = (blend >> 24) & 0x1F;
  // Compares the mapped factors and not the guest codes, so a code that falls back to ONE or ADD
  // is recognised too. Source times one plus destination times zero is a plain write, and blending
  // can stay off.
  const bool pass_through = ColorFactor(color_src) == D3D12_BLEND_ONE && ColorFactor(color_dst) == D3D12_BLEND_ZERO &&
                            BlendOp(color_op) == D3D12_BLEND_OP_ADD && AlphaFactor(alpha_src) == D3D12_BLEND_ONE &&
                            AlphaFactor(alpha_dst) == D3D12_BLEND_ZERO && BlendOp(alpha_op) == D3D12_BLEND_OP_ADD;

  desc.BlendState = {};
  desc.BlendState.AlphaToCoverageEnable = AlphaToCoverage(state, switches);
  // Without this, Direct3D 12 would apply the first target's blend state to all of them, losing
  // the separate enables and write masks.
  desc.BlendState.IndependentBlendEnable = TRUE;
  for (uint32_t i = 0; i < 4; ++i) {
    D3D12_RENDER_TARGET_BLEND_DESC& t = desc.BlendState.RenderTarget[i];
    const DXGI_FORMAT format = request.target_formats[i];
    // The 32-bit float targets are written without blending, whatever the guest asks for.
    t.BlendEnable = !pass_through && format != DXGI_FORMAT_R32_FLOAT && format != DXGI_FORMAT_R32G32_FLOAT;
    t.LogicOpEnable = FALSE;
    t.SrcBlend = ColorFactor(color_src);
    t.DestBlend = ColorFactor(color_dst);
    t.BlendOp = BlendOp(color_op);
    t.SrcBlendAlpha = AlphaFactor(alpha_src);
    t.DestBlendAlpha = AlphaFactor(alpha_dst);
    t.BlendOpAlpha = BlendOp(alpha_op);
    t.LogicOp = D3D12_LOGIC_OP_NOOP;
    // Each target takes four bits: a color mask of 0xF7 gives target 0 the mask 7, red, green and
    // blue, and target 1 the mask 0xF.
    t.RenderTargetWriteMask = uint8_t((state.color_mask >> (4 * i)) & 0xF);
  }
  for (uint32_t i = 0; i < 8; ++i) desc.RTVFormats[i] = DXGI_FORMAT_UNKNOWN;
  for (uint32_t i = 0; i < 4; ++i) desc.RTVFormats[i] = request.target_formats[i];
  if (request.target_count == 5) {
    D3D12_RENDER_TARGET_BLEND_DESC& t = desc.BlendState.RenderTarget[4];
    t = desc.BlendState.RenderTarget[0];
    t.BlendEnable = FALSE;
    const bool depth_write = state.depth_control & 4;
    // Mask 3 covers the red and green channels of the two-channel format. A draw that blends into
    // target 0 and does not write depth gets mask 0, which leaves the fifth target's contents
    // untouched.
    t.RenderTargetWriteMask = desc.BlendState.RenderTarget[0].BlendEnable && !depth_write ? 0 : 3;
    desc.RTVFormats[4] = DXGI_FORMAT_R16G16_FLOAT;
  }
  desc.NumRenderTargets = request.target_count;
  desc.SampleMask = 0xFFFFFFFF;
  desc.SampleDesc = {switches.sample_count, 0};

  const PolygonOffset offset = ComputePolygonOffset(state, request.topology_type);
  D3D12_RASTERIZER_DESC& r = desc.RasterizerState;
  r = {};
  r.FillMode = D3D12_FILL_MODE_SOLID;
  const uint32_t cull = state.mode_control & 3;
  // A cull value of 3 selects neither face and falls to NONE.
  r.CullMode = cull == 1 ? D3D12_CULL_MODE_FRONT : cull == 2 ? D3D12_CULL_MODE_BACK : D3D12_CULL_MODE_NONE;
  // A clear bit 2 means counterclockwise fronts, and the comparison inverts that when the flip
  // switch is on.
  r.FrontCounterClockwise = !(state.mode_control & 4) != switches.flip_winding;
  r.DepthBias = offset.bias;
  r.SlopeScaledDepthBias = offset.slope_scaled;
  r.DepthBiasClamp = 0;
  r.DepthClipEnable = TRUE;

  D3D12_DEPTH_STENCIL_DESC& d = desc.DepthStencilState;
  d = {};
  // These stand when there is no depth format. D3D12_STENCIL_OP has no zero value, so zeroed faces
  // would not hold valid operations even with stencil off.
  d.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
  d.FrontFace = d.BackFace = {D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP,
                              D3D12_COMPARISON_FUNC_ALWAYS};
  if (request.depth_format != DXGI_FORMAT_UNKNOWN) {
    const uint32_t c = state.depth_control, m = state.stencil_ref_mask;
    d.DepthEnable = (c & 2) && !switches.no_depth_test;
    d.DepthWriteMask = (c & 4) ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
    // The guest's 0 to 7 are in the order of Direct3D 12's 1 to 8, so adding one converts them: 3
    // becomes 4, LESS_EQUAL.
    d.DepthFunc = D3D12_COMPARISON_FUNC(((c >> 4) & 7) + 1);
    d.StencilEnable = c & 1;
    d.StencilReadMask = uint8_t(m >> 8);
    d.StencilWriteMask = uint8_t(m >> 16);
    // The arguments are bit positions in the depth control word, given in the member order of
    // D3D12_DEPTH_STENCILOP_DESC. Operations are offset by one like the comparisons, so 0 is KEEP.
    const auto face = [&](uint32_t fail, uint32_t depth_fail, uint32_t pass, uint32_t func) {
      return D3D12_DEPTH_STENCILOP_DESC{D3D12_STENCIL_OP(((c >> fail) & 7) + 1),
                                        D3D12_STENCIL_OP(((c >> depth_fail) & 7) + 1),
                                        D3D12_STENCIL_OP(((c >> pass) & 7) + 1),
                                        D3D12_COMPARISON_FUNC(((c >> func) & 7) + 1)};
    };
    d.FrontFace = face(11, 17, 14, 8);
    // Without bit 7 the back face repeats the front, as Direct3D 12 always takes both.
    d.BackFace = (c & 0x80) ? face(23, 29, 26, 20) : d.FrontFace;
  }
  desc.DSVFormat = request.depth_format;
  desc.IBStripCutValue = request.strip_cut;
  desc.PrimitiveTopologyType = request.topology_type;
}

// Returns null when the pipeline cannot be had, so callers must be ready to go without it. Lookups
// run from cheapest to dearest: the map, the cache by key, the cache by description, then
// creation.
ID3D12PipelineState* PipelineStates::GetPipeline(const uint8_t* guest_base, const PipelineGuestState& state,
                                                 const PipelineRequest& request, const PipelineSwitches& switches,
                                                 uint32_t pass) {
  const uint64_t key = PipelineKey(guest_base, state, request, switches);
  // A null entry is returned as well, so a failure that was remembered is not tried again on each
  // draw.
  if (auto it = map_.find(key); it != map_.end()) return it->second.Get();
  auto& entry = map_[key];  // a remembered failure until made
  if (cache_ && cache_->Take(key, entry)) {
    ++cache_hits_;
    return entry.Get();
  }

  const std::vector<uint8_t>* vertex_shader = shaders_->LoadShader(request.vertex_key, true);
  // Read between the two loads and combined below, so a pending vertex shader still counts after
  // the pixel shader has been asked for.
  bool pending = shaders_->shader_pending();
  const std::vector<uint8_t>* pixel_shader = nullptr;
  if (request.pixel_key != 0) {
    pixel_shader = shaders_->LoadShader(request.pixel_key, false);
    pending |= shaders_->shader_pending();
  }
  // A null pixel shader is a failure only if a key asked for one; key 0 is a draw without a pixel
  // shader.
  if (!vertex_shader || (request.pixel_key != 0 && !pixel_shader)) {
    if (pending) map_.erase(key);  // asked again on the next draw
    return nullptr;
  }

  std::vector<D3D12_INPUT_ELEMENT_DESC> layout;
  PipelineRecord record = DefaultPipelineRecord();
  // Also receives the record, whose input elements and their count are not set anywhere else in
  // this function.
  BuildInputLayout(guest_base, request.declaration, *vertex_shader, layout, &record);
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root_signature_;
  desc.VS = {vertex_shader->data(), vertex_shader->size()};
  if (pixel_shader) desc.PS = {pixel_shader->data(), pixel_shader->size()};
  FillPipelineState(state, request, switches, desc);
  // Points into layout, which must stay unchanged until the pipeline has been created.
  desc.InputLayout = {layout.data(), uint32_t(layout.size())};

  // Layouts of more than 16 elements do not fit a record: never kept in the cache.
  const bool recorded = cache_ && layout.size() <= kMaxLayoutEntries;
  if (recorded) {
    record.key = key;
    record.vertex_shader = request.vertex_key;
    record.pixel_shader = request.pixel_key;
    record.blend = desc.BlendState;
    record.rasterizer = desc.RasterizerState;
    record.depth_stencil = desc.DepthStencilState;
    for (uint32_t i = 0; i < 8; ++i) record.render_target_formats[i] = uint32_t(desc.RTVFormats[i]);
    record.depth_stencil_format = uint32_t(desc.DSVFormat);
    record.render_target_count = desc.NumRenderTargets;
    record.sample_count = desc.SampleDesc.Count;
    record.topology_type = uint32_t(desc.PrimitiveTopologyType);
    record.strip_cut = uint32_t(desc.IBStripCutValue);
    // Different keys can lead to one description, since blend codes 12 and 14 are keyed apart but
    // map to the same factor. A match here avoids a second creation, and saving the record keeps
    // the new key as well.
    if (cache_->TakeByDesc(record, entry)) {
      cache_->Save(record);
      ++cache_hits_;
      return entry.Get();
    }
  }

  NotePsoRuntimeCreate();
  const auto start = std::chrono::steady_clock::now();
  Microsoft::WRL::ComPtr<ID3D12PipelineState> pipeline;
  const HRESULT result = device_->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (FAILED(result)) {
    std::string targets;
    for (uint32_t i = 0; i < request.target_count && i < 8; ++i) targets += fmt::format(" {}", uint32_t(desc.RTVFormats[i]));
    ZIV_ERROR(ziv::log::core(), "native: PSO creation failed ({:08X}) vs={:016X} ps={:016X} layout:{} rtv:{} dsv {} samples {}",
              uint32_t(result), request.vertex_key, request.pixel_key, LayoutText(layout), targets,
              uint32_t(request.depth_format), switches.sample_count);
    // Leaves the null entry in the map, so this key is neither created nor logged again.
    return nullptr;
  }
  creation_ms_ += ms;
  ZIV_INFO(ziv::log::core(), "native: PSO #{} created in {:.2f} ms (pass {} vs {:016X} ps {:016X})", created_ + 1, ms,
           pass, request.vertex_key, request.pixel_key);
  // Logged beside the host layout, so that the two can be compared element by element.
  std::string guest;
  for (const auto& e : DecodeVertexDeclaration(guest_base, request.declaration).elements) {
    guest += fmt::format(" u{}.{}:s{}+{}:t{:X}", e.usage, e.usage_index, e.stream, e.offset, e.type);
  }
  ZIV_INFO(ziv::log::core(), "native: PSO layout vs {:016X} host:{} | guest decl:{}", request.vertex_key,
           LayoutText(layout), guest);
  const auto& t = desc.BlendState.RenderTarget[0];
  ZIV_INFO(ziv::log::core(),
           "native: PSO state vs {:016X} ps {:016X}: blend {} src {} dst {} op {} alpha-src {} alpha-dst {} mask {:X} "
           "a2c {} depth {} write {} func {} cull {} rtv0 {} samples {}",
           request.vertex_key, request.pixel_key, t.BlendEnable, int(t.SrcBlend), int(t.DestBlend), int(t.BlendOp),
           int(t.SrcBlendAlpha), int(t.DestBlendAlpha), t.RenderTargetWriteMask, desc.BlendState.AlphaToCoverageEnable,
           desc.DepthStencilState.DepthEnable, int(desc.DepthStencilState.DepthWriteMask),
           int(desc.DepthStencilState.DepthFunc), int(desc.RasterizerState.CullMode), uint32_t(desc.RTVFormats[0]),
           switches.sample_count);
  // Saved after creation has succeeded, so a description that Direct3D 12 refused does not get
  // into the cache through here.
  if (recorded) cache_->Save(record);
  ++created_;
  entry = std::move(pipeline);
  return entry.Get();
}

}  // namespace aerolith::native
