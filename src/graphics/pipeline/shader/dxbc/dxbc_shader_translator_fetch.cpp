// Vertex fetch: raw words of guest memory, the guest byte order undone, the vertex format unpacked to floats.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {
using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;

uint32_t Bits(float value) {
  uint32_t b;
  std::memcpy(&b, &value, 4);
  return b;
}
}  // namespace

uint32_t GetVertexFormatUsedWordMask(uint32_t format, uint32_t used_components) {
  used_components &= 0xF;
  if (!used_components) return 0;
  switch (format) {
    case 6: case 7: return 1;
    case 16: case 17: return (used_components & 7) ? 1 : 0;
    case 25: case 31: return (used_components & 3) ? 1 : 0;
    case 26: case 32: return ((used_components & 3) ? 1u : 0u) | ((used_components & 0xC) ? 2u : 0u);
    case 33: case 36: return used_components & 1;
    case 34: case 37: return used_components & 3;
    case 57: return used_components & 7;
    case 35: case 38: return used_components;
    default: return 0;
  }
}

void DxbcShaderTranslator::ProcessVertexFetchInstruction(const ParsedVertexFetchInstruction& instr) {
  if (!control_flow_open_ || system_temp_fetch_ == ~0u) return;
  SourceMap(instr);
  if (instr.is_predicated) {
    a_.EmitSingleSrc(Op::kIf, S::R(system_temps_control_[1], kDxbcSwizzleZZZZ), instr.predicate_condition);
    ++statistics_.dynamic_flow_control_count;
  }
  const auto& attributes = instr.attributes;
  const uint32_t format = attributes.data_format;
  DxbcStatistics& st = statistics_;
  uint32_t t = system_temp_fetch_, address = system_temp_grad_v_vfetch_address_;
  S tr = S::R(t);
  S tw = S::R(t, kDxbcSwizzleWWWW), aw = S::R(address, kDxbcSwizzleWWWW);

  uint32_t used_components = 0;
  uint32_t write_mask = instr.result.GetUsedWriteMask();
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t c = uint32_t(instr.result.components[i]);
    if ((write_mask >> i) & 1 && c < 4) used_components |= 1u << c;
  }
  uint32_t used_words = GetVertexFormatUsedWordMask(format, used_components);

  auto finish = [&]() {
    if (instr.is_predicated) a_.EmitEndIf();
  };
  if (!used_words && instr.is_mini_fetch) {
    StoreResult(instr.result, S::LU(0));
    finish();
    return;
  }
  if (cbuffer_index_fetch_constants_ == ~0u) {
    cbuffer_index_fetch_constants_ = cbuffer_count_++;
  }
  uint32_t n = instr.fetch_constant() % 96;
  uint32_t c0 = (n & 1) ? 2 : 0;
  S dword0 = S::CB(cbuffer_index_fetch_constants_, 3, n >> 1, DxbcSwizzleReplicate(c0));
  S dword1 = S::CB(cbuffer_index_fetch_constants_, 3, n >> 1, DxbcSwizzleReplicate(c0 + 1));

  if (!instr.is_mini_fetch) {
    if (attributes.stride) {
      uint32_t pushed = 0;
      InstructionOperand index = instr.operands[0];
      // The first selected component in every lane.
      index.component_count = 1;
      S idx = LoadOperand(index, kDxbcMaskX, &pushed);
      if (attributes.is_index_rounded) {
        a_.EmitDestSrcSrc(Op::kAdd, D::R(address, kDxbcMaskW), idx.Select(0), S::LF(0.5f));
        a_.EmitDestSrc(Op::kRoundNI, D::R(address, kDxbcMaskW), aw);
        st.float_instruction_count += 2;
      } else {
        a_.EmitDestSrc(Op::kRoundNI, D::R(address, kDxbcMaskW), idx.Select(0));
        ++st.float_instruction_count;
      }
      FreeSystemTemps(pushed);
      a_.EmitDestSrc(Op::kFToI, D::R(address, kDxbcMaskW), aw);
      ++st.conversion_instruction_count;
      a_.EmitDestSrcSrc(Op::kAnd, D::R(t, kDxbcMaskW), dword0, S::LU(0xFFFFFFFCu), false, 0b11);
      a_.EmitDestSrcSrcSrc(Op::kIMAd, D::R(address, kDxbcMaskW), aw, S::LU(attributes.stride * 4), tw, false,
                           0b111);
      ++st.uint_instruction_count;
      ++st.int_instruction_count;
    } else {
      a_.EmitDestSrcSrc(Op::kAnd, D::R(address, kDxbcMaskW), dword0, S::LU(0xFFFFFFFCu), false, 0b11);
      ++st.uint_instruction_count;
    }
  }
  if (!used_words) {
    StoreResult(instr.result, S::LU(0));
    finish();
    return;
  }

  uint32_t first = uint32_t(std::countr_zero(used_words));
  S load_address = aw;
  if (first + uint32_t(attributes.offset) != 0) {
    a_.EmitDestSrcSrc(Op::kIAdd, D::R(t, kDxbcMaskW), aw, S::LI(int32_t(first + attributes.offset) * 4), false,
                      0b11);
    ++st.int_instruction_count;
    load_address = tw;
  }

  // Guest memory through the view (flags bit 0 clear) or the UAV (set).
  if (srv_index_shared_memory_ == ~0u) srv_index_shared_memory_ = 0;
  if (uav_index_shared_memory_ == ~0u) uav_index_shared_memory_ = 0;
  a_.EmitDestSrcSrc(Op::kAnd, D::R(t, kDxbcMaskX), SystemConstant(kSysFlags), S::LU(1), false, 0b11);
  ++st.uint_instruction_count;
  a_.EmitSingleSrc(Op::kIf, S::R(t, kDxbcSwizzleXXXX), false);
  ++st.dynamic_flow_control_count;
  for (uint32_t branch = 0; branch < 2; ++branch) {
    if (branch) a_.EmitElse();
    S buffer = branch ? S::U(uav_index_shared_memory_, 0) : S::T(srv_index_shared_memory_, 0);
    S current = load_address;
    uint32_t base = first;
    uint32_t words = used_words;
    while (words) {
      uint32_t start = uint32_t(std::countr_zero(words));
      uint32_t len = uint32_t(std::countr_one(words >> start));
      words &= ~(((1u << len) - 1) << start);
      if (start != base) {
        a_.EmitDestSrcSrc(Op::kIAdd, D::R(t, kDxbcMaskW), current, S::LI(int32_t(start - base) * 4), false, 0b11);
        ++st.int_instruction_count;
        current = tw;
        base = start;
      }
      uint32_t mask = ((1u << len) - 1) << start;
      if (start == 0 || len == 1) {
        a_.EmitLdRaw(D::R(t, mask), current, buffer);
      } else {
        uint32_t scratch = AllocateSystemTemps(0);
        a_.EmitLdRaw(D::R(scratch, (1u << len) - 1), current, buffer);
        uint32_t swizzle = 0;
        for (uint32_t j = 0; j < 4; ++j) {
          uint32_t from = j >= start && j < start + len ? j - start : 0;
          swizzle |= from << (2 * j);
        }
        a_.EmitMov(D::R(t, mask), S::R(scratch, swizzle));
        FreeSystemTemps();
      }
    }
  }
  a_.EmitEndIf();

  // Endian swap of the loaded words.
  {
    uint32_t u = used_words;
    uint32_t s = AllocateSystemTemps(0);
    uint32_t e = s, ec = 0, extra = 0;
    if (u == 0xF) {
      e = AllocateSystemTemps(0);
      extra = 1;
    } else {
      ec = uint32_t(std::countr_one(u));
    }
    S mode = S::R(e, DxbcSwizzleReplicate(ec));
    a_.EmitDestSrcSrc(Op::kAnd, D::R(e, 1u << ec), dword1, S::LU(3), false, 0b11);
    ++st.uint_instruction_count;
    a_.EmitSingleSrc(Op::kSwitch, mode);
    ++st.dynamic_flow_control_count;
    a_.EmitSingleSrc(Op::kCase, S::LU(1));
    a_.EmitSingleSrc(Op::kCase, S::LU(2));
    st.static_flow_control_count += 2;
    a_.EmitDestSrcSrc(Op::kAnd, D::R(s, u), tr, S::LU(0x00FF00FF), false, 0b11);
    a_.EmitDestSrcSrc(Op::kUShR, D::R(t, u), tr, S::LU(8), false, 0b11);
    a_.EmitDestSrcSrc(Op::kAnd, D::R(t, u), tr, S::LU(0x00FF00FF), false, 0b11);
    // imad in place of umad: equal in the low 32 bits, and the shader compilers here read it.
    a_.EmitDestSrcSrcSrc(Op::kIMAd, D::R(t, u), S::R(s), S::LU(256), tr, false, 0b111);
    st.uint_instruction_count += 3;
    ++st.int_instruction_count;
    a_.EmitBreak();
    a_.EmitEndSwitch();
    a_.EmitSingleSrc(Op::kSwitch, mode);
    ++st.dynamic_flow_control_count;
    a_.EmitSingleSrc(Op::kCase, S::LU(2));
    a_.EmitSingleSrc(Op::kCase, S::LU(3));
    st.static_flow_control_count += 2;
    a_.EmitDestSrcSrc(Op::kUShR, D::R(s, u), tr, S::LU(16), false, 0b11);
    a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(t, u), S::LU(16), S::LU(16), tr, S::R(s), false, 0b1111);
    st.uint_instruction_count += 2;
    a_.EmitBreak();
    a_.EmitEndSwitch();
    FreeSystemTemps(1 + extra);
  }

  // Unpacking into the used components the format has.
  uint32_t format_components = 0;
  switch (format) {
    case 6: case 7: case 26: case 32: case 35: case 38: format_components = 4; break;
    case 16: case 17: case 57: format_components = 3; break;
    case 25: case 31: case 34: case 37: format_components = 2; break;
    case 33: case 36: format_components = 1; break;
    default: break;
  }
  uint32_t p = used_components & ((1u << format_components) - 1);
  D tp = D::R(t, p);
  bool is_signed = attributes.is_signed;
  bool mode1 = attributes.signed_rf_mode;
  auto packed = [&](const uint32_t widths[4], const uint32_t offsets[4], uint32_t source_swizzle) {
    a_.EmitDestSrcSrcSrc(is_signed ? Op::kIBfe : Op::kUBfe, tp, S::LU(widths[0], widths[1], widths[2], widths[3]),
                         S::LU(offsets[0], offsets[1], offsets[2], offsets[3]), tr.Swizzle(source_swizzle), false,
                         0b111);
    ++(is_signed ? st.int_instruction_count : st.uint_instruction_count);
    a_.EmitDestSrc(is_signed ? Op::kIToF : Op::kUToF, tp, tr, false, 1);
    ++st.conversion_instruction_count;
    if (attributes.is_integer) return;
    float scale[4], add[4];
    for (uint32_t i = 0; i < 4; ++i) {
      double w = widths[i];
      if (!is_signed) {
        scale[i] = float(1.0 / (std::exp2(w) - 1.0));
      } else if (!mode1) {
        scale[i] = (format == 7 && i == 3) ? 1.0f : float(1.0 / (std::exp2(w - 1) - 1.0));
      } else {
        scale[i] = float(2.0 / (std::exp2(w) - 1.0));
        add[i] = float(1.0 / (std::exp2(w) - 1.0));
      }
    }
    if (is_signed && mode1) {
      a_.EmitDestSrcSrcSrc(Op::kMAd, tp, tr, S::LF(scale[0], scale[1], scale[2], scale[3]),
                           S::LF(add[0], add[1], add[2], add[3]));
      ++st.float_instruction_count;
    } else {
      a_.EmitDestSrcSrc(Op::kMul, tp, tr, S::LF(scale[0], scale[1], scale[2], scale[3]));
      ++st.float_instruction_count;
      if (is_signed) {
        a_.EmitDestSrcSrc(Op::kMax, tp, tr, S::LF(-1.0f));
        ++st.float_instruction_count;
      }
    }
  };
  if (p) {
    static const uint32_t k8888w[4] = {8, 8, 8, 8}, k8888o[4] = {0, 8, 16, 24};
    static const uint32_t k2101010w[4] = {10, 10, 10, 2}, k2101010o[4] = {0, 10, 20, 30};
    static const uint32_t k101111w[4] = {11, 11, 10, 0}, k101111o[4] = {0, 11, 22, 0};
    static const uint32_t k111110w[4] = {10, 11, 11, 0}, k111110o[4] = {0, 10, 21, 0};
    static const uint32_t k16w[4] = {16, 16, 16, 16}, k16o[4] = {0, 16, 0, 16};
    switch (format) {
      case 6: packed(k8888w, k8888o, kDxbcSwizzleXXXX); break;
      case 7: packed(k2101010w, k2101010o, kDxbcSwizzleXXXX); break;
      case 16: packed(k101111w, k101111o, kDxbcSwizzleXXXX); break;
      case 17: packed(k111110w, k111110o, kDxbcSwizzleXXXX); break;
      case 25: packed(k16w, k16o, kDxbcSwizzleXXXX); break;
      case 26: packed(k16w, k16o, DxbcSwizzle(0, 0, 1, 1)); break;
      case 31: case 32:
        a_.EmitDestSrcSrcSrc(Op::kUBfe, tp, S::LU(16), S::LU(0, 16, 0, 16), tr.Swizzle(DxbcSwizzle(0, 0, 1, 1)),
                             false, 0b111);
        a_.EmitDestSrc(Op::kF16ToF32, tp, tr, false, 1);
        ++st.uint_instruction_count;
        ++st.conversion_instruction_count;
        break;
      case 33: case 34: case 35:
        a_.EmitDestSrc(is_signed ? Op::kIToF : Op::kUToF, tp, tr, false, 1);
        ++st.conversion_instruction_count;
        if (!attributes.is_integer) {
          if (!is_signed) {
            a_.EmitDestSrcSrc(Op::kMul, tp, tr, S::LF(std::ldexp(1.0f, -32)));
          } else if (!mode1) {
            a_.EmitDestSrcSrc(Op::kMul, tp, tr, S::LF(std::ldexp(1.0f, -31)));
          } else {
            a_.EmitDestSrcSrcSrc(Op::kMAd, tp, tr, S::LF(std::ldexp(1.0f, -31)), S::LF(std::ldexp(1.0f, -32)));
          }
          ++st.float_instruction_count;
        }
        break;
      default:
        break;  // 32-bit floats are used as they are
    }
    if (attributes.exp_adjust) {
      a_.EmitDestSrcSrc(Op::kMul, tp, tr, S::LU(Bits(std::ldexp(1.0f, attributes.exp_adjust))));
      ++st.float_instruction_count;
    }
  }
  if (uint32_t missing = used_components & ~p) {
    a_.EmitMov(D::R(t, missing), S::LU(0));
  }
  StoreResult(instr.result, tr);
  finish();
}

// ---- texture fetch --------------------------------------------------------------------------------------------------
//
// Coordinates are taken to normalised units against the guest size from the fetch constant before sampling:
// unnormalised coordinates are divided by it and texel offsets added as offset / size. Both therefore stay in guest
// texels whatever the host texture's resolution scale. 1D and 2D textures are bound as 2D arrays (slice 0), 3D ones
// as 3D textures. Cube coordinates are the face coordinates of the cube instruction (s and t in [1, 2], the face
// index in z) and become a direction for the cube view. The LOD of sample_l is the LOD bias plus, with the
// register-LOD flag, the LOD of setTexLOD; with gradients the same sum scales them by its power of two. A cube
// with gradients is sampled with sample_l at the LOD its gradients give.

namespace {

// Sizes of the size word (dword 2 of the fetch constant): 1D width - 1 in bits 0-23; 2D and cube width - 1 and
// height - 1 in 13 bits each; 3D width - 1 and height - 1 in 11 bits, depth - 1 in 10.
// A stack of 2D slices (the last entry): 13-bit width and height and the slice count - 1 in bits 26-31.
constexpr uint32_t kSizeWidths[5][3] = {{24, 0, 0}, {13, 13, 0}, {11, 11, 10}, {13, 13, 0}, {13, 13, 6}};
constexpr uint32_t kSizeOffsets[5][3] = {{0, 0, 0}, {0, 13, 0}, {0, 11, 22}, {0, 13, 0}, {0, 13, 26}};
// Coordinate components the dimension has (cube: the face coordinates), and the guest's texel bias of offsets.
constexpr uint32_t kDimensionMask[4] = {0b0001, 0b0011, 0b0111, 0b0011};
constexpr float kOffsetBias = 0.00146484375f;  // 3/2048

}  // namespace

DxbcSrcOperand DxbcShaderTranslator::TextureOperand(uint32_t binding, uint32_t index_temp) {
  const TextureBinding& b = texture_bindings_[binding];
  if (!bindless_resources_used_) return S::T(b.bindful_srv_index, b.bindful_srv_index);
  if (cbuffer_index_descriptor_indices_ == ~0u) cbuffer_index_descriptor_indices_ = cbuffer_count_++;
  uint32_t slot = b.bindless_descriptor_slot;
  a_.EmitMov(D::R(index_temp, kDxbcMaskX),
             S::CB(cbuffer_index_descriptor_indices_, 4, slot >> 2, DxbcSwizzleReplicate(slot & 3)));
  // Spaces and range ids of the bindless ranges: cube 1, 2D arrays 2, 3D 3.
  uint32_t range = b.dimension == 3 ? 1 : (b.dimension == 2 ? 3 : 2);
  return S::Indexed(DxbcOperandType::kResource, 2, range, DxbcOperandIndex::Relative(index_temp, 0));
}

DxbcSrcOperand DxbcShaderTranslator::SamplerOperand(uint32_t binding, uint32_t index_temp) {
  if (!bindless_resources_used_) return S::S(binding, binding);
  if (cbuffer_index_descriptor_indices_ == ~0u) cbuffer_index_descriptor_indices_ = cbuffer_count_++;
  uint32_t slot = sampler_bindings_[binding].bindless_descriptor_slot;
  a_.EmitMov(D::R(index_temp, kDxbcMaskY),
             S::CB(cbuffer_index_descriptor_indices_, 4, slot >> 2, DxbcSwizzleReplicate(slot & 3)));
  return S::Indexed(DxbcOperandType::kSampler, 2, 0, DxbcOperandIndex::Relative(index_temp, 1));
}

void DxbcShaderTranslator::ProcessTextureFetchInstruction(const ParsedTextureFetchInstruction& instr) {
  if (!control_flow_open_ || system_temp_fetch_ == ~0u) return;
  using FO = ucode::FetchOpcode;
  SourceMap(instr);
  if (instr.is_predicated) {
    a_.EmitSingleSrc(Op::kIf, S::R(system_temps_control_[1], kDxbcSwizzleZZZZ), instr.predicate_condition);
    ++statistics_.dynamic_flow_control_count;
  }
  auto finish = [&]() {
    if (instr.is_predicated) a_.EmitEndIf();
  };
  DxbcStatistics& st = statistics_;
  auto f2 = [&](Op o, const D& d, const S& x, const S& y) {
    a_.EmitDestSrcSrc(o, d, x, y);
    ++st.float_instruction_count;
  };
  const auto& at = instr.attributes;
  const uint32_t gh = system_temp_grad_h_lod_, gv = system_temp_grad_v_vfetch_address_;

  // Register LOD and gradients: stored, nothing else.
  if (instr.opcode == FO::kSetTextureLod || instr.opcode == FO::kSetTextureGradientsHorz ||
      instr.opcode == FO::kSetTextureGradientsVert) {
    uint32_t pushed = 0;
    if (instr.opcode == FO::kSetTextureLod) {
      S lod = LoadOperand(instr.operands[0], kDxbcMaskX, &pushed);
      a_.EmitMov(D::R(gh, kDxbcMaskW), lod.Select(0));
    } else {
      S g = LoadOperand(instr.operands[0], 0b0111, &pushed);
      a_.EmitMov(D::R(instr.opcode == FO::kSetTextureGradientsHorz ? gh : gv, 0b0111), g);
    }
    FreeSystemTemps(pushed);
    finish();
    return;
  }

  const uint32_t t = system_temp_fetch_;
  uint32_t used = instr.GetUsedResultComponents();
  // The weight between mip levels is not produced.
  if (instr.opcode == FO::kGetTextureWeights) used &= 0b0111;
  bool known = instr.opcode == FO::kTextureFetch || instr.opcode == FO::kGetTextureComputedLod ||
               instr.opcode == FO::kGetTextureGradients || instr.opcode == FO::kGetTextureWeights;
  if (instr.opcode == FO::kGetTextureBorderColorFrac) {
    EmitTranslationError("getBCF is unimplemented", false);
    used = 0;
  } else if (!known) {
    EmitTranslationError("Unknown texture fetch operation", true);
    used = 0;
  }
  const bool pixel = IsPixelShader();
  // Gradients: the screen-space ones in a pixel shader, the register ones when asked for; else an explicit LOD.
  const bool gradients = at.use_computed_lod && (pixel || at.use_register_gradients);
  const bool register_gradients = gradients && at.use_register_gradients;
  if (used && instr.opcode == FO::kGetTextureComputedLod && (!pixel || !at.use_computed_lod || register_gradients)) {
    EmitTranslationError("getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false);
    used = 0;
  }
  if (used && instr.opcode == FO::kGetTextureGradients && !pixel) {
    // No screen-space derivatives outside pixel shaders.
    used = 0;
  }
  if (!used) {
    StoreResult(instr.result, S::LU(0));
    finish();
    return;
  }

  uint32_t pushed = 0;
  if (instr.opcode == FO::kGetTextureGradients) {
    uint32_t mask = ((used & 0b0011) ? kDxbcMaskX : 0u) | ((used & 0b1100) ? kDxbcMaskY : 0u);
    S c = LoadOperand(instr.operands[0], mask, &pushed);
    if (used & 0b0101) {
      a_.EmitDestSrc(Op::kDerivRtxCoarse, D::R(t, used & 0b0101), c.Swizzle(DxbcSwizzle(0, 0, 1, 0)));
      ++st.float_instruction_count;
    }
    if (used & 0b1010) {
      a_.EmitDestSrc(Op::kDerivRtyCoarse, D::R(t, used & 0b1010), c.Swizzle(DxbcSwizzle(0, 0, 0, 1)));
      ++st.float_instruction_count;
    }
    FreeSystemTemps(pushed);
    StoreResult(instr.result, S::R(t));
    finish();
    return;
  }

  const uint32_t dimension = uint32_t(instr.dimension) & 3;
  const bool cube = instr.dimension == ucode::FetchDimension::kCube;
  const bool weights = instr.opcode == FO::kGetTextureWeights;
  const uint32_t axes = kDimensionMask[dimension];
  const uint32_t n = instr.fetch_constant() & 31;

  // Offsets in texels, with the guest's bias; getWeights measures from the texel centres.
  float offsets[3] = {at.offset_x, at.offset_y, at.offset_z};
  uint32_t offset_mask = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    if (!((axes >> i) & 1)) {
      offsets[i] = 0.0f;
      continue;
    }
    if (weights) {
      offsets[i] += kOffsetBias - 0.5f;
      offset_mask |= 1u << i;
    } else if (offsets[i] != 0.0f && instr.opcode == FO::kTextureFetch) {
      offsets[i] += kOffsetBias;
      offset_mask |= 1u << i;
    }
  }
  // C: the coordinates, made normalised.
  uint32_t c = AllocateSystemTemps(0);
  {
    S coordinates = LoadOperand(instr.operands[0], cube ? 0b0111u : axes, &pushed);
    a_.EmitMov(D::R(c, cube ? 0b0111u : axes), coordinates);
    FreeSystemTemps(pushed);
    pushed = 0;
  }
  S cr = S::R(c);

  // The sampling of a 3D texture, or of a stack of 2D slices (the nearest slice), a 2D array on the host.
  auto emit = [&](bool stacked) {
    uint32_t size_mask = 0;
    if (weights) {
      size_mask = at.unnormalized_coordinates ? 0 : (used & axes);
    } else {
      size_mask = at.unnormalized_coordinates ? axes : (offset_mask | (stacked ? kDxbcMaskZ : 0u));
    }

    uint32_t z = ~0u;
    if (size_mask) {
      z = AllocateSystemTemps(0);
      if (cbuffer_index_fetch_constants_ == ~0u) cbuffer_index_fetch_constants_ = cbuffer_count_++;
      S size_word = S::CB(cbuffer_index_fetch_constants_, 3, (3 * n + 1) >> 1, DxbcSwizzleReplicate((n & 1) ? 0 : 2));
      const uint32_t* w = kSizeWidths[stacked ? 4 : dimension];
      const uint32_t* o = kSizeOffsets[stacked ? 4 : dimension];
      a_.EmitDestSrcSrcSrc(Op::kUBfe, D::R(z, size_mask), S::LU(w[0], w[1], w[2], 0), S::LU(o[0], o[1], o[2], 0),
                           size_word, false, 0b111);
      a_.EmitDestSrcSrc(Op::kIAdd, D::R(z, size_mask), S::R(z), S::LU(1), false, 0b11);
      a_.EmitDestSrc(Op::kUToF, D::R(z, size_mask), S::R(z), false, 1);
      ++st.uint_instruction_count;
      ++st.int_instruction_count;
      ++st.conversion_instruction_count;
    }
    S zr = S::R(z);
    // Against the guest size, offsets and unnormalised coordinates are in guest texels. With the setting off,
    // those of a texture marked resolution-scaled are in host texels: against its size times the draw resolution
    // scale on the scaled axes.
    const uint32_t scaled_axes =
        (draw_resolution_scale_x_ >= 2 ? 0b01u : 0u) | (draw_resolution_scale_y_ >= 2 ? 0b10u : 0u);
    if (z != ~0u && !weights && !FLAGS_draw_resolution_scaled_texture_offsets && (size_mask & scaled_axes)) {
      uint32_t k = AllocateSystemTemps(0);
      a_.EmitDestSrcSrc(Op::kAnd, D::R(k, kDxbcMaskX), SystemConstant(kSysTexturesResolutionScaled), S::LU(1u << n),
                        false, 0b11);
      ++st.uint_instruction_count;
      a_.EmitSingleSrc(Op::kIf, S::R(k, kDxbcSwizzleXXXX), true);
      ++st.dynamic_flow_control_count;
      f2(Op::kMul, D::R(z, size_mask & scaled_axes), zr,
         S::LF(float(draw_resolution_scale_x_), float(draw_resolution_scale_y_), 1.0f, 1.0f));
      a_.EmitEndIf();
      FreeSystemTemps();
    }

    if (weights) {
      // The fraction of the position in texels, measured from the texel centres.
      D dest = D::R(t, used & axes);
      if (at.unnormalized_coordinates) {
        f2(Op::kAdd, dest, cr, S::LF(offsets[0], offsets[1], offsets[2], 0.0f));
      } else {
        a_.EmitDestSrcSrcSrc(Op::kMAd, dest, cr, zr, S::LF(offsets[0], offsets[1], offsets[2], 0.0f));
        ++st.float_instruction_count;
      }
      a_.EmitDestSrc(Op::kFrc, dest, S::R(t));
      ++st.float_instruction_count;
      if (uint32_t rest = used & ~axes) a_.EmitMov(D::R(t, rest), S::LF(0.0f));
      if (z != ~0u) FreeSystemTemps();
      return;
    }

    if (at.unnormalized_coordinates) {
      if (offset_mask) f2(Op::kAdd, D::R(c, offset_mask), cr, S::LF(offsets[0], offsets[1], offsets[2], 0.0f));
      // Slices of a stack stay counted in slices.
      f2(Op::kDiv, D::R(c, stacked ? 0b0011u : axes), cr, zr);
      // Cube face coordinates run from 1 to 2.
      if (cube) f2(Op::kAdd, D::R(c, axes), cr, S::LF(1.0f));
    } else if (offset_mask) {
      uint32_t u = AllocateSystemTemps(0);
      f2(Op::kDiv, D::R(u, offset_mask), S::LF(offsets[0], offsets[1], offsets[2], 0.0f), zr);
      f2(Op::kAdd, D::R(c, offset_mask), cr, S::R(u));
      FreeSystemTemps();
    }

    // Slices of a stack: the lower one of the position from the slice centres and the fraction toward the next
    // (blend.x), which stays only with the linear volume filter; otherwise the nearest slice.
    uint32_t blend = ~0u;
    const bool blend_possible = stacked && (at.vol_mag_filter == ucode::TextureFilter::kLinear ||
                                            at.vol_mag_filter == ucode::TextureFilter::kUseFetchConst);
    if (stacked) {
      blend = AllocateSystemTemps(0);
      if (!at.unnormalized_coordinates) f2(Op::kMul, D::R(c, kDxbcMaskZ), cr, zr);
      f2(Op::kAdd, D::R(c, kDxbcMaskZ), cr, S::LF(-0.5f));
      a_.EmitDestSrc(Op::kFrc, D::R(blend, kDxbcMaskX), cr.Select(2));
      f2(Op::kAdd, D::R(c, kDxbcMaskZ), cr, -S::R(blend, kDxbcSwizzleXXXX));
      ++st.float_instruction_count;
      if (at.vol_mag_filter != ucode::TextureFilter::kLinear) {
        const bool from_constant = at.vol_mag_filter == ucode::TextureFilter::kUseFetchConst;
        if (from_constant) {
          // The volume magnification filter of the fetch constant: dword 4 bit 0.
          uint32_t dword = 6 * n + 4;
          a_.EmitDestSrcSrcSrc(Op::kUBfe, D::R(blend, kDxbcMaskY), S::LU(1), S::LU(0),
                               S::CB(cbuffer_index_fetch_constants_, 3, dword >> 2, DxbcSwizzleReplicate(dword & 3)),
                               false, 0b111);
          ++st.uint_instruction_count;
          a_.EmitSingleSrc(Op::kIf, S::R(blend, kDxbcSwizzleYYYY), false);
          ++st.dynamic_flow_control_count;
        }
        f2(Op::kGE, D::R(blend, kDxbcMaskZ), S::R(blend, kDxbcSwizzleXXXX), S::LF(0.5f));
        a_.EmitDestSrcSrc(Op::kAnd, D::R(blend, kDxbcMaskZ), S::R(blend, kDxbcSwizzleZZZZ), S::LF(1.0f), false, 0b11);
        ++st.uint_instruction_count;
        f2(Op::kAdd, D::R(c, kDxbcMaskZ), cr, S::R(blend, kDxbcSwizzleZZZZ));
        a_.EmitMov(D::R(blend, kDxbcMaskX), S::LF(0.0f));
        if (from_constant) a_.EmitEndIf();
      }
    }
    // The face mapping of the cube instruction's faces (+X, -X, +Y, -Y, +Z, -Z): direction = (sc, tc, 1) swizzled
    // and signed. Every swizzle is its own inverse, so a direction goes back to the face's frame by the same
    // swizzle with the signs read through it.
    struct Face {
      uint32_t swizzle;
      float sign[3];
    };
    static const Face kFaces[6] = {
        {DxbcSwizzle(2, 1, 0, 0), {1.0f, -1.0f, -1.0f}}, {DxbcSwizzle(2, 1, 0, 0), {-1.0f, -1.0f, 1.0f}},
        {DxbcSwizzle(0, 2, 1, 0), {1.0f, 1.0f, 1.0f}},   {DxbcSwizzle(0, 2, 1, 0), {1.0f, -1.0f, -1.0f}},
        {DxbcSwizzle(0, 1, 2, 0), {1.0f, -1.0f, 1.0f}},  {DxbcSwizzle(0, 1, 2, 0), {-1.0f, -1.0f, -1.0f}},
    };
    auto face_switch = [&](uint32_t face_temp, auto&& body) {
      a_.EmitSingleSrc(Op::kSwitch, S::R(face_temp, kDxbcSwizzleWWWW));
      ++st.dynamic_flow_control_count;
      for (uint32_t face = 0; face < 6; ++face) {
        if (face < 5) {
          a_.EmitSingleSrc(Op::kCase, S::LU(face));
        } else {
          a_.EmitDefault();
        }
        ++st.static_flow_control_count;
        body(kFaces[face]);
        a_.EmitBreak();
      }
      a_.EmitEndSwitch();
    };
    // A cube sampled with gradients: the shader compiler here cannot take gradients for a cube view (sample_d on a
    // cube ends it in an assertion), so the LOD is formed from them as the device would and sampled explicitly.
    // cube_face keeps sc, tc and the face index (w) for that.
    const bool cube_gradients = cube && gradients && instr.opcode == FO::kTextureFetch;
    uint32_t cube_face = ~0u;
    if (cube) {
      // The direction of the face coordinates: sc and tc in [-1, 1], then by face.
      if (cube_gradients) cube_face = AllocateSystemTemps(0);
      uint32_t dir = AllocateSystemTemps(0);
      a_.EmitDestSrcSrcSrc(Op::kMAd, D::R(c, 0b0011), cr, S::LF(2.0f), S::LF(-3.0f));
      ++st.float_instruction_count;
      a_.EmitDestSrc(Op::kRoundNE, D::R(c, kDxbcMaskZ), cr);
      a_.EmitDestSrc(Op::kFToU, D::R(dir, kDxbcMaskW), cr.Select(2));
      a_.EmitMov(D::R(c, kDxbcMaskZ), S::LF(1.0f));
      ++st.float_instruction_count;
      ++st.conversion_instruction_count;
      face_switch(dir, [&](const Face& f) {
        f2(Op::kMul, D::R(dir, 0b0111), cr.Swizzle(f.swizzle), S::LF(f.sign[0], f.sign[1], f.sign[2], 0.0f));
      });
      if (cube_face != ~0u) {
        a_.EmitMov(D::R(cube_face, 0b0011), cr);
        a_.EmitMov(D::R(cube_face, kDxbcMaskW), S::R(dir, kDxbcSwizzleWWWW));
      }
      a_.EmitMov(D::R(c, 0b0111), S::R(dir));
      FreeSystemTemps();
    } else if (dimension <= 1) {
      // Slice 0 of the 2D array (1D: the middle row).
      if (dimension == 0) a_.EmitMov(D::R(c, kDxbcMaskY), S::LF(0.5f));
      a_.EmitMov(D::R(c, kDxbcMaskZ), S::LF(0.0f));
    }

    // The LOD bias, with the register LOD added when asked for: in l.x, or as a power of two in l.y for gradients.
    const uint32_t gradient_count = cube || (dimension == 2 && !stacked) ? 3 : 2;
    const uint32_t gradient_mask = (1u << gradient_count) - 1;
    uint32_t l = AllocateSystemTemps(0);
    S lod = S::LF(at.lod_bias);
    if (at.use_register_lod) {
      f2(Op::kAdd, D::R(l, kDxbcMaskX), S::R(gh, kDxbcSwizzleWWWW), S::LF(at.lod_bias));
      lod = S::R(l, kDxbcSwizzleXXXX);
    }
    uint32_t gx = ~0u, gy = ~0u;
    if (gradients && instr.opcode == FO::kTextureFetch) {
      gx = AllocateSystemTemps(0);
      gy = AllocateSystemTemps(0);
      if (register_gradients) {
        a_.EmitMov(D::R(gx, gradient_mask), S::R(gh));
        a_.EmitMov(D::R(gy, gradient_mask), S::R(gv));
        if (at.unnormalized_coordinates && !cube) {
          f2(Op::kDiv, D::R(gx, axes & gradient_mask), S::R(gx), zr);
          f2(Op::kDiv, D::R(gy, axes & gradient_mask), S::R(gy), zr);
        }
      } else {
        a_.EmitDestSrc(Op::kDerivRtxCoarse, D::R(gx, gradient_mask), cr);
        a_.EmitDestSrc(Op::kDerivRtyCoarse, D::R(gy, gradient_mask), cr);
        st.float_instruction_count += 2;
      }
      if (at.use_register_lod || at.lod_bias != 0.0f) {
        S factor = S::LF(std::exp2(at.lod_bias));
        if (at.use_register_lod) {
          a_.EmitDestSrc(Op::kExp, D::R(l, kDxbcMaskY), S::R(l, kDxbcSwizzleXXXX));
          ++st.float_instruction_count;
          factor = S::R(l, kDxbcSwizzleYYYY);
        }
        f2(Op::kMul, D::R(gx, gradient_mask), S::R(gx), factor);
        f2(Op::kMul, D::R(gy, gradient_mask), S::R(gy), factor);
      }
    }

    // Resources: the unsigned view, and the signed one for tfetch.
    uint32_t sampler = FindOrAddSamplerBinding(n, uint32_t(at.mag_filter), uint32_t(at.min_filter),
                                               uint32_t(at.mip_filter), uint32_t(at.aniso_filter));
    uint32_t index_temp = AllocateSystemTemps(0);
    if (cube_gradients) {
      // The direction gradients in the face's frame: d(sc), d(tc) and d|rc| (the major axis is 1 in magnitude).
      face_switch(cube_face, [&](const Face& f) {
        float sign[3];
        for (uint32_t k = 0; k < 3; ++k) sign[k] = f.sign[(f.swizzle >> (2 * k)) & 3];
        for (uint32_t g : {gx, gy}) {
          f2(Op::kMul, D::R(g, 0b0111), S::R(g, f.swizzle), S::LF(sign[0], sign[1], sign[2], 0.0f));
        }
      });
      // The face coordinate is (sc / |rc| + 1) / 2: its derivative is (d(sc) - sc d|rc|) / 2 at |rc| = 1; in texels
      // of the host's level 0, as sample_d measures them. LOD = log2 of the longer of the two screen axes'.
      uint32_t binding = FindOrAddTextureBinding(n, 3, false);
      S resource = TextureOperand(binding, index_temp);
      a_.EmitDestSrcSrc(Op::kResInfo, D::R(l, 0b1100), S::LU(0), resource.Swizzle(DxbcSwizzle(0, 0, 0, 1)), false,
                        0b01);
      for (uint32_t g : {gx, gy}) {
        a_.EmitDestSrcSrcSrc(Op::kMAd, D::R(g, 0b0011), -S::R(cube_face), S::R(g, kDxbcSwizzleZZZZ), S::R(g));
        f2(Op::kMul, D::R(g, 0b0011), S::R(g), S::R(l, DxbcSwizzle(2, 3, 2, 3)));
        a_.EmitDp2(D::R(g, kDxbcMaskZ), S::R(g), S::R(g));
        st.float_instruction_count += 2;
      }
      f2(Op::kMax, D::R(gx, kDxbcMaskX), S::R(gx, kDxbcSwizzleZZZZ), S::R(gy, kDxbcSwizzleZZZZ));
      // No motion at all: far below level 0 rather than the logarithm of 0.
      f2(Op::kMax, D::R(gx, kDxbcMaskX), S::R(gx, kDxbcSwizzleXXXX), S::LF(std::ldexp(1.0f, -100)));
      a_.EmitDestSrc(Op::kLog, D::R(gx, kDxbcMaskX), S::R(gx, kDxbcSwizzleXXXX));
      // log2(sqrt(rho^2) / 2).
      a_.EmitDestSrcSrcSrc(Op::kMAd, D::R(l, kDxbcMaskX), S::R(gx, kDxbcSwizzleXXXX), S::LF(0.5f), S::LF(-1.0f));
      st.float_instruction_count += 2;
    }
    auto sample_once = [&](const D& dest, bool is_signed) {
      uint32_t binding = FindOrAddTextureBinding(n, stacked ? 1 : dimension, is_signed);
      S resource = TextureOperand(binding, index_temp);
      S sampler_operand = SamplerOperand(sampler, index_temp);
      if (cube_gradients) {
        a_.EmitSampleL(dest, cr, 3, resource, sampler_operand, S::R(l, kDxbcSwizzleXXXX));
      } else if (gx != ~0u) {
        a_.EmitSampleD(dest, cr, 3, resource, sampler_operand, S::R(gx), S::R(gy), gradient_count);
      } else {
        a_.EmitSampleL(dest, cr, 3, resource, sampler_operand, lod);
      }
    };
    auto sample = [&](const D& dest, bool is_signed) {
      sample_once(dest, is_signed);
      if (!blend_possible) return;
      // Between two slices: the next one, mixed in by the fraction.
      uint32_t reg = dest.index[0].immediate;
      a_.EmitSingleSrc(Op::kIf, S::R(blend, kDxbcSwizzleXXXX), true);
      ++st.dynamic_flow_control_count;
      uint32_t next = AllocateSystemTemps(0);
      f2(Op::kAdd, D::R(c, kDxbcMaskZ), cr, S::LF(1.0f));
      sample_once(D::R(next, dest.write_mask), is_signed);
      f2(Op::kAdd, D::R(c, kDxbcMaskZ), cr, S::LF(-1.0f));
      f2(Op::kAdd, D::R(next, dest.write_mask), S::R(next), -S::R(reg));
      a_.EmitDestSrcSrcSrc(Op::kMAd, dest, S::R(next), S::R(blend, kDxbcSwizzleXXXX), S::R(reg));
      ++st.float_instruction_count;
      FreeSystemTemps();
      a_.EmitEndIf();
    };

    if (instr.opcode == FO::kGetTextureComputedLod) {
      uint32_t binding = FindOrAddTextureBinding(n, stacked ? 1 : dimension, false);
      S resource = TextureOperand(binding, index_temp);
      S sampler_operand = SamplerOperand(sampler, index_temp);
      // The LOD the coordinates' derivatives give, before the view's clamp, plus the bias.
      a_.EmitLod(D::R(t, 0b0011), cr, 3, resource, sampler_operand);
      f2(Op::kAdd, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleYYYY), lod);
    } else {
      // The 2-bit sign of each used component: 0 unsigned, 1 signed, 2 unsigned biased (2x - 1), 3 gamma.
      uint32_t sign = AllocateSystemTemps(0);
      uint32_t q = AllocateSystemTemps(0);
      uint32_t r = AllocateSystemTemps(0);
      uint32_t shift = 8 * (n & 3);
      a_.EmitDestSrcSrcSrc(Op::kUBfe, D::R(sign, used), S::LU(2), S::LU(shift, shift + 2, shift + 4, shift + 6),
                           SystemConstant(kSysTextureSwizzledSigns, n >> 2), false, 0b111);
      ++st.uint_instruction_count;
      auto any = [&](uint32_t from) {
        // r.x = any of `from` over the used components.
        uint32_t first = uint32_t(std::countr_zero(used));
        a_.EmitMov(D::R(r, kDxbcMaskX), S::R(from, DxbcSwizzleReplicate(first)));
        for (uint32_t i = first + 1; i < 4; ++i) {
          if (!((used >> i) & 1)) continue;
          a_.EmitDestSrcSrc(Op::kOr, D::R(r, kDxbcMaskX), S::R(r, kDxbcSwizzleXXXX),
                            S::R(from, DxbcSwizzleReplicate(i)), false, 0b11);
          ++st.uint_instruction_count;
        }
        a_.EmitSingleSrc(Op::kIf, S::R(r, kDxbcSwizzleXXXX), true);
        ++st.dynamic_flow_control_count;
      };
      a_.EmitDestSrcSrc(Op::kINE, D::R(q, used), S::R(sign), S::LU(1), false, 0b11);
      ++st.int_instruction_count;
      any(q);
      sample(D::R(t, used), false);
      a_.EmitEndIf();
      a_.EmitDestSrcSrc(Op::kIEq, D::R(q, used), S::R(sign), S::LU(1), false, 0b11);
      ++st.int_instruction_count;
      any(q);
      sample(D::R(r, used), true);
      a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(t, used), S::R(q), S::R(r), S::R(t), false, 0b001);
      ++st.movc_instruction_count;
      a_.EmitEndIf();
      for (uint32_t i = 0; i < 4; ++i) {
        if (!((used >> i) & 1)) continue;
        a_.EmitSingleSrc(Op::kSwitch, S::R(sign, DxbcSwizzleReplicate(i)));
        ++st.dynamic_flow_control_count;
        a_.EmitSingleSrc(Op::kCase, S::LU(2));
        ++st.static_flow_control_count;
        a_.EmitDestSrcSrcSrc(Op::kMAd, D::R(t, 1u << i), S::R(t, DxbcSwizzleReplicate(i)), S::LF(2.0f), S::LF(-1.0f));
        ++st.float_instruction_count;
        a_.EmitBreak();
        a_.EmitSingleSrc(Op::kCase, S::LU(3));
        ++st.static_flow_control_count;
        EmitPwlGammaToLinear(a_, {t, i}, {t, i}, true, {q, 0}, {r, 0});
        a_.EmitBreak();
        a_.EmitEndSwitch();
      }
      FreeSystemTemps(3);
    }
    FreeSystemTemps(1);  // index_temp
    if (gx != ~0u) FreeSystemTemps(2);
    FreeSystemTemps(1);  // l
    if (cube_face != ~0u) FreeSystemTemps();
    if (blend != ~0u) FreeSystemTemps();
    if (z != ~0u) FreeSystemTemps();
  };

  if (dimension == 2) {
    // The fetch constant's dimension (dword 5 bits 9-10) tells a 3D texture (2) from a stack of 2D slices.
    if (cbuffer_index_fetch_constants_ == ~0u) cbuffer_index_fetch_constants_ = cbuffer_count_++;
    uint32_t k = AllocateSystemTemps(0);
    uint32_t dword = 6 * n + 5;
    a_.EmitDestSrcSrcSrc(Op::kUBfe, D::R(k, kDxbcMaskX), S::LU(2), S::LU(9),
                         S::CB(cbuffer_index_fetch_constants_, 3, dword >> 2, DxbcSwizzleReplicate(dword & 3)), false,
                         0b111);
    a_.EmitDestSrcSrc(Op::kIEq, D::R(k, kDxbcMaskX), S::R(k, kDxbcSwizzleXXXX), S::LU(2), false, 0b11);
    ++st.uint_instruction_count;
    ++st.int_instruction_count;
    a_.EmitSingleSrc(Op::kIf, S::R(k, kDxbcSwizzleXXXX), true);
    ++st.dynamic_flow_control_count;
    emit(false);
    a_.EmitElse();
    emit(true);
    a_.EmitEndIf();
    FreeSystemTemps();
  } else {
    emit(false);
  }
  FreeSystemTemps();  // c
  StoreResult(instr.result, S::R(t));
  finish();
}

}  // namespace ziv::graphics
