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

}  // namespace ziv::graphics
