// Operands and results of microcode instructions, and the ALU instruction with its vector and scalar halves,
// reproducing the guest's floating-point rules (a product with a zero factor is 0, max/min compare then select).
#include <algorithm>
#include <bit>

#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {

using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;
using VOp = ucode::AluVectorOpcode;
using SOp = ucode::AluScalarOpcode;

// These are the bit patterns of 1.0, the largest finite float and its negative. They are passed as
// raw integers so the exact bits reach the shader. A DXBC comparison yields all ones or zero, so
// AND with 0x3F800000 turns its result directly into 1.0 or 0.0.
constexpr uint32_t kOneBits = 0x3F800000;
constexpr uint32_t kFltMaxBits = 0x7F7FFFFF;
constexpr uint32_t kNegFltMaxBits = 0xFF7FFFFF;

uint32_t Swz(uint32_t c) { return DxbcSwizzleReplicate(c); }

}  // namespace

// ---- operands and results -----------------------------------------------------------------------------------------

DxbcSrcOperand DxbcShaderTranslator::LoadOperand(const InstructionOperand& operand, uint32_t mask,
                                                 uint32_t* temps_pushed) {
  // The mask names the operand components the instruction reads. An operand with none read becomes
  // literal zero, so it claims neither a temporary nor the constant buffer.
  if (!(mask & 0xF)) {
    return S::LU(0);
  }
  // Loop-relative operands add control temp 2 x to the index and address-register-relative ones
  // add control temp 1 w, the component that the address-setting operations write as an integer.
  DxbcOperandIndex index(operand.storage_index);
  if (operand.storage_addressing_mode == AddressingMode::kLoopRelative) {
    index = DxbcOperandIndex::Relative(system_temps_control_[2], 0, operand.storage_index);
  } else if (operand.storage_addressing_mode == AddressingMode::kAddressRegisterRelative) {
    index = DxbcOperandIndex::Relative(system_temps_control_[1], 3, operand.storage_index);
  }
  // Output component i takes the operand component of i, or of the lowest read component when i is not read.
  uint32_t lowest = uint32_t(std::countr_zero(mask & 0xF));
  // A swizzle shorter than four repeats its last entry, hence the clamp to count - 1. With mask
  // 0b1010 and components w, z, y, x the lowest read position is 1, so the result is z, z, z, x:
  // the unread positions 0 and 2 repeat position 1.
  uint32_t count = std::max(operand.component_count, 1u);
  uint32_t swizzle = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t from = std::min((mask >> i) & 1 ? i : lowest, count - 1);
    swizzle |= (uint32_t(operand.components[from]) & 3) << (2 * i);
  }
  S result;
  if (operand.storage_source == OperandSource::kConstantFloat) {
    bool relative = index.HasRelative();
    // There are 256 float constants and the bitmap has four 64-bit words, so a fixed index above
    // 255 reads as zero here, before it could index past the bitmap below.
    if (!relative && operand.storage_index > 255) {
      return S::LU(0);
    }
    uint32_t packed = operand.storage_index;
    // A relative index is known only at run time, so such reads keep the guest's constant number.
    // The same holds for every constant of a shader marked as dynamically indexed, because one
    // shader must use one buffer layout throughout.
    if (!shader_.float_constants_dynamically_indexed && !relative) {
      // Only the constants the shader uses are in the buffer, in order.
      uint32_t i = operand.storage_index;
      // A constant that the analysis did not list as read has no slot in the packed buffer, so
      // zero is returned instead of a neighbour's value.
      if (!((shader_.float_bitmap[i >> 6] >> (i & 63)) & 1)) {
        return S::LU(0);
      }
      // The slot is the number of used constants below this one: whole words first, then the lower
      // bits of its own word. If the shader uses constants 2, 5 and 70, then 70 lies in word 1 at
      // bit 6. Word 0 contributes 2 and the bits below bit 6 contribute 0, so it is read from slot
      // 2.
      packed = 0;
      for (uint32_t w = 0; w < (i >> 6); ++w) packed += uint32_t(std::popcount(shader_.float_bitmap[w]));
      packed += uint32_t(std::popcount(shader_.float_bitmap[i >> 6] & ((uint64_t(1) << (i & 63)) - 1)));
    }
    // The buffer gets its range id at the first read that really needs it, so the ids depend on
    // the order in which buffers are first used. A shader whose reads all fold to zero above never
    // claims one.
    if (cbuffer_index_float_constants_ == ~0u) {
      cbuffer_index_float_constants_ = cbuffer_count_++;
    }
    index.immediate = packed;
    result = S::CB(cbuffer_index_float_constants_, 1, index, swizzle);
  } else if (GuestRegistersInIndexable()) {
    uint32_t t = AllocateSystemTemps(0);
    ++*temps_pushed;
    a_.EmitMov(D::R(t, mask & 0xF), S::X(0, index));
    result = S::R(t, swizzle);
  } else {
    result = S::R(operand.storage_index, swizzle);
  }
  // The modifiers travel on the returned operand and cost no instruction. Callers may add their
  // own, such as Abs() for the zero test or a minus for subtraction.
  result.absolute = operand.is_absolute_value;
  result.negate = operand.is_negated;
  return result;
}

// Picks the destination for the result's target, then writes it in up to three moves: components
// taken from the value, constant zeros and constant ones. A target that this translation has no
// register or temporary for is dropped silently. The flag updates and clamps at the end run after
// the moves because they concern what was just stored.
void DxbcShaderTranslator::StoreResult(const InstructionResult& result, const DxbcSrcOperand& value,
                                       bool export_address_allowed) {
  uint32_t mask = result.GetUsedWriteMask();
  if (!mask) {
    return;
  }
  D dest = D::Null();
  bool saturate = result.is_clamped;
  bool point_size = false;
  bool export_data = false;
  switch (result.storage_target) {
    case ResultTarget::kRegister: {
      DxbcOperandIndex index(result.storage_index);
      if (result.storage_addressing_mode == AddressingMode::kLoopRelative) {
        index = DxbcOperandIndex::Relative(system_temps_control_[2], 0, result.storage_index);
      } else if (result.storage_addressing_mode == AddressingMode::kAddressRegisterRelative) {
        index = DxbcOperandIndex::Relative(system_temps_control_[1], 3, result.storage_index);
      }
      if (GuestRegistersInIndexable()) {
        dest = D::X(0, index);
      } else if (!index.HasRelative()) {
        dest = D::R(result.storage_index);
      } else {
        return;  // relative addressing of plain registers does not reach here (the analysis uses x0 then)
      }
      break;
    }
    case ResultTarget::kInterpolator: {
      uint32_t interpolators = modification_.vertex_interpolator_mask();
      // Interpolators that the modification does not select have no output register, so writes to
      // them vanish. The range test comes before the shift so that the shift stays below 16.
      if (IsPixelShader() || result.storage_index >= 16 || !((interpolators >> result.storage_index) & 1)) {
        return;
      }
      // Selected interpolators are packed into consecutive output registers. With mask 0b1011,
      // interpolator 3 has two selected ones below it and goes to the base register plus 2.
      dest = D::O(out_reg_vs_interpolators_ +
                  uint32_t(std::popcount(interpolators & ((1u << result.storage_index) - 1))));
      break;
    }
    case ResultTarget::kPosition:
      if (system_temp_position_ == ~0u) return;
      dest = D::R(system_temp_position_);
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      if (system_temp_point_size_edge_flag_kill_vertex_ == ~0u) return;
      dest = D::R(system_temp_point_size_edge_flag_kill_vertex_);
      // Only the x component is a point size, so the clamp at the end is emitted only if x is
      // among the written components.
      point_size = mask & 1;
      break;
    case ResultTarget::kColor:
      if (result.storage_index >= 4 || system_temps_color_[result.storage_index] == ~0u) return;
      dest = D::R(system_temps_color_[result.storage_index]);
      break;
    case ResultTarget::kDepth:
      if (system_temp_depth_stencil_ == ~0u) return;
      dest = D::R(system_temp_depth_stencil_);
      // Depth is clamped to 0..1 even when the instruction itself does not ask for clamping.
      saturate = true;
      break;
    case ResultTarget::kExportAddress:
      // The export address is accepted only if the caller allows it, which ProcessAluInstruction
      // does for the vector result when the instruction names a memory export stream constant.
      if (!export_address_allowed || system_temp_memexport_address_ == ~0u) return;
      dest = D::R(system_temp_memexport_address_);
      break;
    case ResultTarget::kExportData:
      if (result.storage_index >= 5 || system_temps_memexport_data_[result.storage_index] == ~0u) return;
      dest = D::R(system_temps_memexport_data_[result.storage_index]);
      export_data = true;
      break;
    default:
      return;
  }
  // Components taken from the value, then the constant components.
  uint32_t value_mask = 0, zero_mask = 0, one_mask = 0, swizzle = 0;
  // Selectors 0-3 take a component of the value, 4 means constant zero and anything higher
  // constant one. The swizzle entry sits at the destination position: writing y from the value's w
  // sets bits 2-3 to 3. Entries of unwritten positions stay 0 and are masked out.
  for (uint32_t i = 0; i < 4; ++i) {
    if (!((mask >> i) & 1)) continue;
    uint32_t c = uint32_t(result.components[i]);
    if (c < 4) {
      value_mask |= 1u << i;
      swizzle |= c << (2 * i);
    } else if (c == 4) {
      zero_mask |= 1u << i;
    } else {
      one_mask |= 1u << i;
    }
  }
  if (value_mask) {
    // Saturation is needed only on this move, since the constants 0 and 1 are already within
    // range.
    a_.EmitMov(dest.Mask(value_mask), value.Swizzle(swizzle), saturate);
  }
  if (zero_mask) a_.EmitMov(dest.Mask(zero_mask), S::LF(0.0f));
  if (one_mask) a_.EmitMov(dest.Mask(one_mask), S::LF(1.0f));
  if (result.storage_target == ResultTarget::kColor && system_temp_edram_state_ != ~0u) {
    // The ordered-access merge stores only the colours the shader wrote.
    a_.EmitDestSrcSrc(Op::kOr, D::R(system_temp_edram_state_, kDxbcMaskX),
                      S::R(system_temp_edram_state_, kDxbcSwizzleXXXX), S::LU(256u << result.storage_index), false,
                      0b11);
    ++statistics_.uint_instruction_count;
  }
  if (export_data) {
    // Bit n of y records at run time that export data register n was written. An export block can
    // hold registers whose writes were skipped by a predicate, and this mask is what tells them
    // apart.
    uint32_t e = system_temp_memexport_enabled_and_eM_written_;
    a_.EmitDestSrcSrc(Op::kOr, D::R(e, kDxbcMaskY), S::R(e, kDxbcSwizzleYYYY), S::LU(1u << result.storage_index), false,
                      0b11);
    ++statistics_.uint_instruction_count;
  }
  if (point_size) {
    uint32_t t = system_temp_point_size_edge_flag_kill_vertex_;
    // The clamp compares the float bits as signed integers, which orders non-negative floats
    // correctly. A negative size is a negative integer and is raised to the minimum, and a NaN
    // with a clear sign bit lies above every finite value and is lowered to the maximum.
    a_.EmitDestSrcSrc(Op::kIMax, D::R(t, kDxbcMaskX), SystemConstant(kSysPointVertexDiameterMin),
                      S::R(t, kDxbcSwizzleXXXX), false, 0b11);
    a_.EmitDestSrcSrc(Op::kIMin, D::R(t, kDxbcMaskX), SystemConstant(kSysPointVertexDiameterMax),
                      S::R(t, kDxbcSwizzleXXXX), false, 0b11);
    statistics_.int_instruction_count += 2;
  }
}

// Emits a block that discards the pixel when the test has the given truth. The test must be a full
// mask such as a comparison result, of which the callers pass one component.
void DxbcShaderTranslator::KillPixel(bool condition, const DxbcSrcOperand& test) {
  a_.EmitSingleSrc(Op::kIf, test, condition);
  ++statistics_.dynamic_flow_control_count;
  // What the pixel exported so far still reaches memory.
  EmitMemoryExport();
  a_.EmitSingleSrc(Op::kDiscard, S::LU(0xFFFFFFFFu), true);
  a_.EmitEndIf();
}

// ---- vector half --------------------------------------------------------------------------------------------------

namespace {

// The identical components of two operands: same source, index, addressing and modifiers, and the same swizzle
// entry at that position (a shorter swizzle repeats its last entry).
uint32_t IdenticalComponents(const InstructionOperand& a, const InstructionOperand& b) {
  // The comparison is purely static: two different registers count as different even if they hold
  // equal values at run time. Any mismatch in source or modifiers therefore gives 0, which only
  // costs extra instructions.
  if (a.storage_source != b.storage_source || a.storage_index != b.storage_index ||
      a.storage_addressing_mode != b.storage_addressing_mode || a.is_negated != b.is_negated ||
      a.is_absolute_value != b.is_absolute_value) {
    return 0;
  }
  // For operands swizzled xyzw and xwzz, positions 0 and 2 agree and the mask is 0b0101.
  uint32_t mask = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t ca = uint32_t(a.components[std::min(i, std::max(a.component_count, 1u) - 1)]);
    uint32_t cb = uint32_t(b.components[std::min(i, std::max(b.component_count, 1u) - 1)]);
    if (ca == cb) mask |= 1u << i;
  }
  return mask;
}

}  // namespace

// Leaves the vector result in pv without touching the instruction's destination. Operations with
// one scalar result put it in pv.x and ask for an xxxx swizzle, which frees the other pv
// components as scratch. The predicate and the address register are written straight into control
// temp 1.
bool DxbcShaderTranslator::ProcessVectorAluOperation(const ParsedAluInstruction& instr, uint32_t* result_swizzle,
                                                     bool* predicate_written) {
  *result_swizzle = kDxbcSwizzleXYZW;
  *predicate_written = false;
  const InstructionResult& result = instr.vector_and_constant_result;
  // This mask holds the pv components that are consumed, not the destination components. A result
  // that writes x and y, both from w, gives 0b1000. Constant zeros and ones need nothing computed.
  uint32_t m = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if ((result.GetUsedWriteMask() >> i) & 1 && uint32_t(result.components[i]) < 4) {
      m |= 1u << uint32_t(result.components[i]);
    }
  }
  VOp op = instr.vector_opcode;
  uint32_t code = uint32_t(op);
  if (code > 29) {
    EmitTranslationError("Unknown ALU vector operation", true);
    // The caller still stores the result after an error, so pv is given a defined value.
    a_.EmitMov(D::R(system_temps_control_[0]), S::LU(0));
    return true;
  }
  const ucode::AluVectorOpcodeInfo& info = ucode::GetAluVectorOpcodeInfo(op);
  // Nothing reads pv and the operation has no other effect, so no code is needed. An operation
  // with flags carries on even when its result is unused.
  if (!m && !info.flags) {
    return false;
  }
  bool setp = code >= 20 && code <= 23, kill = code >= 24 && code <= 27;
  uint32_t mask0, mask1, mask2;
  if (m) {
    // Operands are loaded only in the components the operation reads. Componentwise operations
    // need just those consumed, dot products a fixed set, and the predicate operations x for the
    // counter and w for the predicate. The maximum that also sets the address register needs w in
    // addition to the consumed components.
    mask0 = info.operand_components_used[0] &
            (code <= 14 || op == VOp::kDst ? m
             : op == VOp::kDp3          ? 7u
             : op == VOp::kDp2Add       ? 3u
             : setp                     ? 9u
             : op == VOp::kMaxA         ? (m | 8u)
                                        : 15u);
    uint32_t op1 = op == VOp::kDp4 || op == VOp::kCube || op == VOp::kMax4 || kill ? 15u
                   : op == VOp::kDp3                                             ? 7u
                   : op == VOp::kDp2Add                                          ? 3u
                   : setp                                                        ? 9u
                                                                                 : m;
    mask1 = info.operand_components_used[1] & op1;
    mask2 = info.operand_components_used[2] & (op == VOp::kDp2Add ? 1u : op1);
  } else {
    // With no consumed result only the side effects remain: w for the predicate or the address,
    // and all four components for a kill.
    mask0 = setp || op == VOp::kMaxA ? 8u : kill ? 15u : 0u;
    mask1 = setp ? 8u : kill ? 15u : 0u;
    mask2 = 0;
  }
  if (op == VOp::kCube) {
    // The face selection works from operand 0 alone and never reads its y, so operand 1 need not
    // be loaded.
    mask0 &= 0b1101;
    mask1 = mask2 = 0;
  }
  uint32_t pushed = 0;
  S s0 = instr.vector_operand_count > 0 ? LoadOperand(instr.vector_operands[0], mask0, &pushed) : S::LU(0);
  S s1 = instr.vector_operand_count > 1 ? LoadOperand(instr.vector_operands[1], mask1, &pushed) : S::LU(0);
  S s2 = instr.vector_operand_count > 2 ? LoadOperand(instr.vector_operands[2], mask2, &pushed) : S::LU(0);
  // Where both factors are the same value, the product is zero by itself whenever a factor is, so
  // the zero rule can be left out. Maximum and minimum become plain copies there.
  uint32_t identical =
      instr.vector_operand_count > 1 ? IdenticalComponents(instr.vector_operands[0], instr.vector_operands[1]) : 0;

  uint32_t pv = system_temps_control_[0];
  uint32_t control = system_temps_control_[1];
  D pvd = D::R(pv, m);
  S pvs = S::R(pv);
  DxbcStatistics& st = statistics_;
  // These helpers emit an instruction and count it in one step, which keeps the statistics in line
  // with the code.
  auto f2 = [&](Op o, const D& d, const S& a, const S& b) {
    a_.EmitDestSrcSrc(o, d, a, b);
    ++st.float_instruction_count;
  };
  auto movc = [&](const D& d, const S& c, const S& a, const S& b) {
    a_.EmitDestSrcSrcSrc(Op::kMovC, d, c, a, b, false, 0b001);
    ++st.movc_instruction_count;
  };
  auto u2 = [&](Op o, const D& d, const S& a, const S& b) {
    a_.EmitDestSrcSrc(o, d, a, b, false, 0b11);
    ++st.uint_instruction_count;
  };
  // Products with a zero factor are 0: on the given components of pv.
  auto zero_rule = [&](uint32_t components) {
    if (!components) return;
    uint32_t t = AllocateSystemTemps(0);
    f2(Op::kMin, D::R(t, components), s0.Abs(), s1.Abs());
    f2(Op::kEq, D::R(t, components), S::R(t), S::LF(0.0f));
    movc(D::R(pv, components), S::R(t), S::LF(0.0f), pvs);
    FreeSystemTemps();
  };
  // The operand order matters for NaN: a comparison with NaN is false, so the second operand is
  // selected. The min and max instructions would return the non-NaN operand instead.
  auto max_min = [&](bool is_max) {
    uint32_t select = m & ~identical;
    if (select) {
      f2(is_max ? Op::kGE : Op::kLT, D::R(pv, select), s0, s1);
      movc(D::R(pv, select), pvs, s0, s1);
    }
    if (m & identical) a_.EmitMov(D::R(pv, m & identical), s0);
  };

  switch (op) {
    case VOp::kAdd:
      f2(Op::kAdd, pvd, s0, s1);
      break;
    case VOp::kMul:
    case VOp::kMad:
      f2(Op::kMul, pvd, s0, s1);
      zero_rule(m & ~identical);
      // The addition follows the zero rule, so a zero factor leaves exactly the third operand,
      // even if the other factor is infinite.
      if (op == VOp::kMad) f2(Op::kAdd, pvd, pvs, s2);
      break;
    case VOp::kMax:
    case VOp::kMin:
      max_min(op == VOp::kMax);
      break;
    case VOp::kSeq: case VOp::kSgt: case VOp::kSge: case VOp::kSne:
      if (op == VOp::kSeq) f2(Op::kEq, pvd, s0, s1);
      // DXBC has no greater-than comparison, so it is written as less-than with the operands
      // exchanged.
      if (op == VOp::kSgt) f2(Op::kLT, pvd, s1, s0);
      if (op == VOp::kSge) f2(Op::kGE, pvd, s0, s1);
      if (op == VOp::kSne) f2(Op::kNE, pvd, s0, s1);
      u2(Op::kAnd, pvd, pvs, S::LU(kOneBits));
      break;
    case VOp::kFrc: case VOp::kTrunc: case VOp::kFloor:
      a_.EmitDestSrc(op == VOp::kFrc ? Op::kFrc : op == VOp::kTrunc ? Op::kRoundZ : Op::kRoundNI, pvd, s0);
      ++st.float_instruction_count;
      break;
    case VOp::kCndEq: case VOp::kCndGe: case VOp::kCndGt:
      if (op == VOp::kCndEq) f2(Op::kEq, pvd, s0, S::LF(0.0f));
      if (op == VOp::kCndGe) f2(Op::kGE, pvd, s0, S::LF(0.0f));
      if (op == VOp::kCndGt) f2(Op::kLT, pvd, S::LF(0.0f), s0);
      movc(pvd, pvs, s1, s2);
      break;
    case VOp::kDp4: case VOp::kDp3: case VOp::kDp2Add: {
      uint32_t n = op == VOp::kDp4 ? 4 : op == VOp::kDp3 ? 3 : 2;
      *result_swizzle = kDxbcSwizzleXXXX;
      // The sum gathers in pv.x, each later product is formed in pv.y and pv.z holds the zero
      // test. Each product gets the zero rule before it is added, since one NaN product would
      // spoil the whole sum.
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t into = i == 0 ? kDxbcMaskX : kDxbcMaskY;
        S a = s0.Select(i), b = s1.Select(i);
        f2(Op::kMul, D::R(pv, into), a, b);
        if (!((identical >> i) & 1)) {
          f2(Op::kMin, D::R(pv, kDxbcMaskZ), a.Abs(), b.Abs());
          f2(Op::kEq, D::R(pv, kDxbcMaskZ), S::R(pv, kDxbcSwizzleZZZZ), S::LF(0.0f));
          movc(D::R(pv, into), S::R(pv, kDxbcSwizzleZZZZ), S::LF(0.0f), S::R(pv, Swz(i == 0 ? 0 : 1)));
        }
        if (i > 0) f2(Op::kAdd, D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), S::R(pv, kDxbcSwizzleYYYY));
      }
      if (op == VOp::kDp2Add) f2(Op::kAdd, D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), s2.Select(0));
      break;
    }
    case VOp::kCube: {
      // Operand 0 holds Z in x, X in z, Y in w.
      S z = s0.Select(0), x = s0.Select(2), y = s0.Select(3);
      auto neg = [](S v) { return -v; };
      auto two_times = [&](const S& v) { f2(Op::kMul, D::R(pv, kDxbcMaskZ), S::LF(2.0f), v); };
      // |Z| >= |X| and |Z| >= |Y|: the Z face.
      {
        S zz = z.Abs();
        S xy = s0.Swizzle(DxbcSwizzle(2, 3, 3, 3)).Abs();
        f2(Op::kGE, D::R(pv, 0b0011), zz, xy);
      }
      u2(Op::kAnd, D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), S::R(pv, kDxbcSwizzleYYYY));
      a_.EmitSingleSrc(Op::kIf, S::R(pv, kDxbcSwizzleXXXX), true);
      ++st.dynamic_flow_control_count;
      {
        // The sign test is kept in w if the face number is wanted, else in y. That is why w is
        // written last: y still needs the flag, and the face number then overwrites it.
        uint32_t f = (m & 8) ? 3 : 1;
        if (m & 0b1010) f2(Op::kLT, D::R(pv, 1u << f), z, S::LF(0.0f));
        if (m & 1) a_.EmitMov(D::R(pv, kDxbcMaskX), neg(y));
        if (m & 2) movc(D::R(pv, kDxbcMaskY), S::R(pv, Swz(f)), neg(x), x);
        if (m & 4) two_times(z);
        if (m & 8) movc(D::R(pv, kDxbcMaskW), S::R(pv, kDxbcSwizzleWWWW), S::LF(5.0f), S::LF(4.0f));
      }
      a_.EmitElse();
      f2(Op::kGE, D::R(pv, kDxbcMaskX), y.Abs(), x.Abs());
      a_.EmitSingleSrc(Op::kIf, S::R(pv, kDxbcSwizzleXXXX), true);
      ++st.dynamic_flow_control_count;
      {
        // On the Y face it is x that depends on the sign, so x serves as the flag's place when w
        // is not consumed.
        uint32_t g = (m & 8) ? 3 : 0;
        if (m & 0b1001) f2(Op::kLT, D::R(pv, 1u << g), y, S::LF(0.0f));
        if (m & 1) movc(D::R(pv, kDxbcMaskX), S::R(pv, Swz(g)), neg(z), z);
        if (m & 2) a_.EmitMov(D::R(pv, kDxbcMaskY), x);
        if (m & 4) two_times(y);
        if (m & 8) movc(D::R(pv, kDxbcMaskW), S::R(pv, Swz(g)), S::LF(3.0f), S::LF(2.0f));
      }
      a_.EmitElse();
      {
        uint32_t f = (m & 8) ? 3 : 1;
        if (m & 0b1010) f2(Op::kLT, D::R(pv, 1u << f), x, S::LF(0.0f));
        if (m & 1) a_.EmitMov(D::R(pv, kDxbcMaskX), neg(y));
        if (m & 2) movc(D::R(pv, kDxbcMaskY), S::R(pv, Swz(f)), z, neg(z));
        if (m & 4) two_times(x);
        // Faces 0 and 1 differ by exactly 1.0, so the comparison mask can be ANDed into the face
        // number without a select.
        if (m & 8) u2(Op::kAnd, D::R(pv, kDxbcMaskW), S::R(pv, kDxbcSwizzleWWWW), S::LU(kOneBits));
      }
      a_.EmitEndIf();
      a_.EmitEndIf();
      break;
    }
    case VOp::kMax4: {
      *result_swizzle = kDxbcSwizzleXXXX;
      const InstructionOperand& o = instr.vector_operands[0];
      uint32_t seen = 0;
      uint32_t count = std::max(o.component_count, 1u);
      // Only distinct source components are compared. For the swizzle xxzw the set is x, z and w,
      // which takes two max instructions: x with z, then that result with w.
      for (uint32_t i = 0; i < 4; ++i) seen |= 1u << (uint32_t(o.components[std::min(i, count - 1)]) & 3);
      // The source components themselves, in order.
      S base = s0;
      // The loaded swizzle is replaced by the identity because the set above names source
      // components, not operand positions. The absolute and negate modifiers stay in force.
      base.swizzle = kDxbcSwizzleXYZW;
      uint32_t first = uint32_t(std::countr_zero(seen));
      if (std::popcount(seen) == 1) {
        a_.EmitMov(D::R(pv, kDxbcMaskX), base.Select(first));
      } else {
        bool started = false;
        uint32_t previous = first;
        for (uint32_t c = first + 1; c < 4; ++c) {
          if (!((seen >> c) & 1)) continue;
          if (!started) {
            f2(Op::kMax, D::R(pv, kDxbcMaskX), base.Select(previous), base.Select(c));
            started = true;
          } else {
            f2(Op::kMax, D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), base.Select(c));
          }
        }
      }
      break;
    }
    case VOp::kSetpEqPush: case VOp::kSetpNePush: case VOp::kSetpGtPush: case VOp::kSetpGePush: {
      *result_swizzle = kDxbcSwizzleXXXX;
      *predicate_written = true;
      bool used = m != 0;
      // One comparison handles two tests: x of operand 0 goes to pv.x for the counter and w to
      // pv.y for the predicate. The second comparison puts the tests of operand 1 into pv.z and
      // pv.w in the same pairing.
      S s0xw = s0.Swizzle(DxbcSwizzle(0, 3, 3, 3));
      f2(Op::kEq, D::R(pv, used ? 0b0011u : 0b0010u), used ? s0xw : s0.Select(3), S::LF(0.0f));
      D second = D::R(pv, used ? 0b1100u : 0b1000u);
      S s1p = s1.Swizzle(DxbcSwizzle(0, 0, 0, 3));
      if (op == VOp::kSetpEqPush) f2(Op::kEq, second, s1p, S::LF(0.0f));
      if (op == VOp::kSetpNePush) f2(Op::kNE, second, s1p, S::LF(0.0f));
      if (op == VOp::kSetpGtPush) f2(Op::kLT, second, S::LF(0.0f), s1p);
      if (op == VOp::kSetpGePush) f2(Op::kGE, second, s1p, S::LF(0.0f));
      // The predicate is a full mask, all ones or zero, and holds when operand 0 w is zero and
      // operand 1 w passes its test.
      u2(Op::kAnd, D::R(control, kDxbcMaskZ), S::R(pv, kDxbcSwizzleYYYY), S::R(pv, kDxbcSwizzleWWWW));
      if (used) {
        u2(Op::kAnd, D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), S::R(pv, kDxbcSwizzleZZZZ));
        // The counter becomes 0 when both x tests hold, else operand 0 x plus 1. Selecting -1
        // first lets one addition serve both cases: -1 gives 0, and an old counter of 2 gives 3.
        movc(D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), S::LF(-1.0f), s0.Select(0));
        f2(Op::kAdd, D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), S::LF(1.0f));
      }
      break;
    }
    case VOp::kKillEq: case VOp::kKillGt: case VOp::kKillGe: case VOp::kKillNe: {
      *result_swizzle = kDxbcSwizzleXXXX;
      D all = D::R(pv);
      if (op == VOp::kKillEq) f2(Op::kEq, all, s0, s1);
      if (op == VOp::kKillGt) f2(Op::kLT, all, s1, s0);
      if (op == VOp::kKillGe) f2(Op::kGE, all, s0, s1);
      if (op == VOp::kKillNe) f2(Op::kNE, all, s0, s1);
      // The pixel is killed if any of the four comparisons holds. The masks are folded in two
      // steps, zw into xy and then y into x.
      u2(Op::kOr, D::R(pv, 0b0011), pvs, S::R(pv, DxbcSwizzle(2, 3, 2, 3)));
      u2(Op::kOr, D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), S::R(pv, kDxbcSwizzleYYYY));
      KillPixel(true, S::R(pv, kDxbcSwizzleXXXX));
      if (m) u2(Op::kAnd, D::R(pv, kDxbcMaskX), S::R(pv, kDxbcSwizzleXXXX), S::LU(kOneBits));
      break;
    }
    case VOp::kDst:
      if (m & 1) a_.EmitMov(D::R(pv, kDxbcMaskX), S::LF(1.0f));
      if (m & 2) {
        f2(Op::kMul, D::R(pv, kDxbcMaskY), s0.Select(1), s1.Select(1));
        // pv.z is scratch for the zero test here, so the real z must be written after this block.
        if (!((identical >> 1) & 1)) {
          f2(Op::kMin, D::R(pv, kDxbcMaskZ), s0.Select(1).Abs(), s1.Select(1).Abs());
          f2(Op::kEq, D::R(pv, kDxbcMaskZ), S::R(pv, kDxbcSwizzleZZZZ), S::LF(0.0f));
          movc(D::R(pv, kDxbcMaskY), S::R(pv, kDxbcSwizzleZZZZ), S::LF(0.0f), S::R(pv, kDxbcSwizzleYYYY));
        }
      }
      if (m & 4) a_.EmitMov(D::R(pv, kDxbcMaskZ), s0.Select(2));
      if (m & 8) a_.EmitMov(D::R(pv, kDxbcMaskW), s1.Select(3));
      break;
    case VOp::kMaxA: {
      D a0 = D::R(control, kDxbcMaskW);
      S a0s = S::R(control, kDxbcSwizzleWWWW);
      // The address is w rounded to nearest with halves going up, then limited to -256..255: 2.5
      // gives 3, -2.5 gives -2 and 300 gives 255. The clamp comes before the integer conversion,
      // and its max turns NaN into -256.
      f2(Op::kAdd, a0, s0.Select(3), S::LF(0.5f));
      a_.EmitDestSrc(Op::kRoundNI, a0, a0s);
      ++st.float_instruction_count;
      f2(Op::kMax, a0, a0s, S::LF(-256.0f));
      f2(Op::kMin, a0, a0s, S::LF(255.0f));
      a_.EmitDestSrc(Op::kFToI, a0, a0s);
      ++st.conversion_instruction_count;
      if (m) max_min(true);
      break;
    }
    default:
      break;
  }
  // Temporaries used inside the cases are already released, so only those pushed by the operand
  // loads remain.
  FreeSystemTemps(pushed);
  return true;
}

// ---- scalar half --------------------------------------------------------------------------------------------------

bool DxbcShaderTranslator::ProcessScalarAluOperation(const ParsedAluInstruction& instr, bool* predicate_written) {
  *predicate_written = false;
  SOp op = instr.scalar_opcode;
  // The previous scalar result stays in ps, and the caller's store can still write it to a
  // destination.
  if (op == SOp::kRetainPrev) {
    return false;
  }
  uint32_t control = system_temps_control_[1];
  D ps = D::R(control, kDxbcMaskX);
  S psr = S::R(control, kDxbcSwizzleXXXX);
  D p0 = D::R(control, kDxbcMaskZ);
  S p0r = S::R(control, kDxbcSwizzleZZZZ);
  uint32_t pushed = 0;
  S o0 = instr.scalar_operand_count > 0 ? LoadOperand(instr.scalar_operands[0], 0xF, &pushed) : S::LU(0);
  S o1 = instr.scalar_operand_count > 1 ? LoadOperand(instr.scalar_operands[1], 0xF, &pushed) : S::LU(0);
  // Operand 0 supplies both a and b in its first two components, and c is the first component of
  // operand 1. The previous scalar result is read from the same component that receives the new
  // one, so an operation that needs the old value must use it before writing.
  S a = o0.Select(0), b = o0.Select(1), c = o1.Select(0);
  const InstructionOperand& op0 = instr.scalar_operands[0];
  // Both values come from one operand, so comparing the component names is enough. With a single
  // component b repeats a.
  bool ab_same = op0.component_count >= 2 ? op0.components[0] == op0.components[1] : true;
  DxbcStatistics& st = statistics_;
  auto f2 = [&](Op o, const D& d, const S& x, const S& y) {
    a_.EmitDestSrcSrc(o, d, x, y);
    ++st.float_instruction_count;
  };
  auto f1 = [&](Op o, const D& d, const S& x) {
    a_.EmitDestSrc(o, d, x);
    ++st.float_instruction_count;
  };
  auto movc = [&](const D& d, const S& cnd, const S& x, const S& y) {
    a_.EmitDestSrcSrcSrc(Op::kMovC, d, cnd, x, y, false, 0b001);
    ++st.movc_instruction_count;
  };
  auto u2 = [&](Op o, const D& d, const S& x, const S& y) {
    a_.EmitDestSrcSrc(o, d, x, y, false, 0b11);
    ++st.uint_instruction_count;
  };
  auto zero_rule = [&](const S& x, const S& y) {
    uint32_t t = AllocateSystemTemps(0);
    f2(Op::kMin, D::R(t, kDxbcMaskX), x.Abs(), y.Abs());
    f2(Op::kEq, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX), S::LF(0.0f));
    movc(ps, S::R(t, kDxbcSwizzleXXXX), S::LF(0.0f), psr);
    FreeSystemTemps();
  };
  // The zero test must be taken before the multiply, because the multiply overwrites the previous
  // result that is one of its factors.
  auto muls_prev = [&]() {
    uint32_t t = AllocateSystemTemps(0);
    f2(Op::kMin, D::R(t, kDxbcMaskX), a.Abs(), psr.Abs());
    f2(Op::kEq, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX), S::LF(0.0f));
    f2(Op::kMul, ps, a, psr);
    movc(ps, S::R(t, kDxbcSwizzleXXXX), S::LF(0.0f), psr);
    FreeSystemTemps();
  };
  auto max_min = [&](bool is_max) {
    if (!ab_same) {
      f2(is_max ? Op::kGE : Op::kLT, ps, a, b);
      movc(ps, psr, a, b);
    } else {
      a_.EmitMov(ps, a);
    }
  };
  auto to_one = [&]() { u2(Op::kAnd, ps, psr, S::LU(kOneBits)); };
  // Sets the address register from a, rounded to nearest or simply floored: 2.75 gives 3 or 2. The
  // scalar result is the maximum of a and b either way.
  auto address = [&](bool rounded) {
    D a0 = D::R(control, kDxbcMaskW);
    S a0s = S::R(control, kDxbcSwizzleWWWW);
    if (rounded) {
      f2(Op::kAdd, a0, a, S::LF(0.5f));
      f1(Op::kRoundNI, a0, a0s);
    } else {
      f1(Op::kRoundNI, a0, a);
    }
    f2(Op::kMax, a0, a0s, S::LF(-256.0f));
    f2(Op::kMin, a0, a0s, S::LF(255.0f));
    a_.EmitDestSrc(Op::kFToI, a0, a0s);
    ++st.conversion_instruction_count;
    max_min(true);
  };

  switch (op) {
    case SOp::kAdds: f2(Op::kAdd, ps, a, b); break;
    case SOp::kAddsPrev: f2(Op::kAdd, ps, a, psr); break;
    case SOp::kAddsc0: case SOp::kAddsc1: f2(Op::kAdd, ps, a, c); break;
    case SOp::kSubs: f2(Op::kAdd, ps, a, -b); break;
    case SOp::kSubsPrev: f2(Op::kAdd, ps, a, -psr); break;
    case SOp::kSubsc0: case SOp::kSubsc1: f2(Op::kAdd, ps, a, -c); break;
    case SOp::kMuls:
      f2(Op::kMul, ps, a, b);
      if (!ab_same) zero_rule(a, b);
      break;
    case SOp::kMulsc0: case SOp::kMulsc1: {
      f2(Op::kMul, ps, a, c);
      // The copies let the two first components be compared on their own. The zero rule is skipped
      // only when a and c are the same constant or register component with the same modifiers.
      InstructionOperand first0 = instr.scalar_operands[0], first1 = instr.scalar_operands[1];
      first0.component_count = first1.component_count = 1;
      if (!(IdenticalComponents(first0, first1) & 1)) zero_rule(a, c);
      break;
    }
    case SOp::kMulsPrev: muls_prev(); break;
    case SOp::kMulsPrev2: {
      uint32_t t = AllocateSystemTemps(0);
      D tx = D::R(t, kDxbcMaskX), ty = D::R(t, kDxbcMaskY);
      S txr = S::R(t, kDxbcSwizzleXXXX), tyr = S::R(t, kDxbcSwizzleYYYY);
      // The product is formed only if the previous result is finite and not the negative maximum,
      // b is finite and b is above zero; otherwise the result is the negative maximum. With a = 3
      // and a previous result of 0.5, b = 2 gives 1.5 and b = -2 gives the negative maximum. NaN
      // fails the magnitude tests, since comparisons with it are false.
      f2(Op::kNE, tx, psr, S::LU(kNegFltMaxBits));
      f2(Op::kGE, ty, -psr.Abs(), S::LU(kNegFltMaxBits));
      u2(Op::kAnd, tx, txr, tyr);
      f2(Op::kGE, ty, -b.Abs(), S::LU(kNegFltMaxBits));
      u2(Op::kAnd, tx, txr, tyr);
      f2(Op::kLT, ty, S::LF(0.0f), b);
      u2(Op::kAnd, tx, txr, tyr);
      a_.EmitSingleSrc(Op::kIf, txr, true);
      ++st.dynamic_flow_control_count;
      // The condition has been consumed by the branch, so its temporary is released and the
      // multiply inside can reuse it.
      FreeSystemTemps();
      muls_prev();
      a_.EmitElse();
      a_.EmitMov(ps, S::LU(kNegFltMaxBits));
      a_.EmitEndIf();
      break;
    }
    case SOp::kMaxs: max_min(true); break;
    case SOp::kMins: max_min(false); break;
    case SOp::kSeqs: f2(Op::kEq, ps, a, S::LF(0.0f)); to_one(); break;
    case SOp::kSgts: f2(Op::kLT, ps, S::LF(0.0f), a); to_one(); break;
    case SOp::kSges: f2(Op::kGE, ps, a, S::LF(0.0f)); to_one(); break;
    case SOp::kSnes: f2(Op::kNE, ps, a, S::LF(0.0f)); to_one(); break;
    case SOp::kFrcs: f1(Op::kFrc, ps, a); break;
    case SOp::kTruncs: f1(Op::kRoundZ, ps, a); break;
    case SOp::kFloors: f1(Op::kRoundNI, ps, a); break;
    case SOp::kExp: f1(Op::kExp, ps, a); break;
    case SOp::kLog: f1(Op::kLog, ps, a); break;
    case SOp::kRcp: f1(Op::kRcp, ps, a); break;
    case SOp::kRsq: f1(Op::kRSq, ps, a); break;
    case SOp::kSqrt: f1(Op::kSqRt, ps, a); break;
    case SOp::kLogc: {
      f1(Op::kLog, ps, a);
      uint32_t t = AllocateSystemTemps(0);
      // The logarithm of zero is negative infinity, bits 0xFF800000, which is replaced by the
      // lowest finite float. Other results pass unchanged.
      f2(Op::kEq, D::R(t, kDxbcMaskX), psr, S::LU(0xFF800000));
      movc(ps, S::R(t, kDxbcSwizzleXXXX), S::LU(kNegFltMaxBits), psr);
      FreeSystemTemps();
      break;
    }
    case SOp::kRcpc: case SOp::kRsqc: {
      f1(op == SOp::kRcpc ? Op::kRcp : Op::kRSq, ps, a);
      uint32_t t = AllocateSystemTemps(0);
      // Infinity is clamped to the largest finite float without a branch. The comparison mask is
      // -1 as an integer, so adding it turns 0x7F800000 into 0x7F7FFFFF and 0xFF800000 into
      // 0xFF7FFFFF, keeping the sign. For other values 0 is added.
      f2(Op::kEq, D::R(t, kDxbcMaskX), psr.Abs(), S::LU(0x7F800000));
      a_.EmitDestSrcSrc(Op::kIAdd, ps, psr, S::R(t, kDxbcSwizzleXXXX), false, 0b11);
      ++st.int_instruction_count;
      FreeSystemTemps();
      break;
    }
    case SOp::kRcpf: case SOp::kRsqf: {
      f1(op == SOp::kRcpf ? Op::kRcp : Op::kRSq, ps, a);
      uint32_t t = AllocateSystemTemps(0);
      // Infinity is flushed to a zero of the same sign. The mask is all ones for any other value,
      // NaN included, and only the sign bit for infinity.
      f2(Op::kNE, D::R(t, kDxbcMaskX), psr.Abs(), S::LU(0x7F800000));
      u2(Op::kOr, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX), S::LU(0x80000000u));
      u2(Op::kAnd, ps, psr, S::R(t, kDxbcSwizzleXXXX));
      FreeSystemTemps();
      break;
    }
    case SOp::kMaxAs: address(true); break;
    case SOp::kMaxAsf: address(false); break;
    case SOp::kSetpEq: case SOp::kSetpNe: case SOp::kSetpGt: case SOp::kSetpGe:
      *predicate_written = true;
      if (op == SOp::kSetpEq) f2(Op::kEq, p0, a, S::LF(0.0f));
      if (op == SOp::kSetpNe) f2(Op::kNE, p0, a, S::LF(0.0f));
      if (op == SOp::kSetpGt) f2(Op::kLT, p0, S::LF(0.0f), a);
      if (op == SOp::kSetpGe) f2(Op::kGE, p0, a, S::LF(0.0f));
      // The scalar result is the inverse of the predicate: 0 when it holds and 1 when it does not,
      // in the counter form that the push and pop operations use.
      movc(ps, p0r, S::LF(0.0f), S::LF(1.0f));
      break;
    case SOp::kSetpInv:
      *predicate_written = true;
      // An input of 0 gives 1 with the predicate false, 1 gives 0 with the predicate true, and any
      // other value passes through with the predicate false.
      f2(Op::kEq, ps, a, S::LF(0.0f));
      movc(ps, psr, S::LF(1.0f), a);
      f2(Op::kEq, p0, a, S::LF(1.0f));
      movc(ps, p0r, S::LF(0.0f), psr);
      break;
    case SOp::kSetpPop:
      *predicate_written = true;
      // Takes one level off the counter. An input of 3 gives 2 and the predicate stays false; 1
      // gives 0 and the predicate becomes true. Results below zero are raised to 0.
      f2(Op::kAdd, ps, a, S::LF(-1.0f));
      f2(Op::kGE, p0, S::LF(0.0f), psr);
      movc(ps, p0r, S::LF(0.0f), psr);
      break;
    case SOp::kSetpClr:
      *predicate_written = true;
      // The largest finite float serves as the counter here, together with a false predicate.
      a_.EmitMov(ps, S::LU(kFltMaxBits));
      a_.EmitMov(p0, S::LU(0));
      break;
    case SOp::kSetpRstr:
      *predicate_written = true;
      // Rebuilds the predicate from a saved counter: zero means true, and any other value is kept
      // as the result.
      f2(Op::kEq, p0, a, S::LF(0.0f));
      movc(ps, p0r, S::LF(0.0f), a);
      break;
    case SOp::kKillsEq: case SOp::kKillsGt: case SOp::kKillsGe: case SOp::kKillsNe: case SOp::kKillsOne:
      if (op == SOp::kKillsEq) f2(Op::kEq, ps, a, S::LF(0.0f));
      if (op == SOp::kKillsGt) f2(Op::kLT, ps, S::LF(0.0f), a);
      if (op == SOp::kKillsGe) f2(Op::kGE, ps, a, S::LF(0.0f));
      if (op == SOp::kKillsNe) f2(Op::kNE, ps, a, S::LF(0.0f));
      if (op == SOp::kKillsOne) f2(Op::kEq, ps, a, S::LF(1.0f));
      // The kill tests the raw mask, so the conversion to 1.0 or 0.0 has to follow it.
      KillPixel(true, psr);
      to_one();
      break;
    case SOp::kSin:
      a_.EmitDestDestSrc(Op::kSinCos, ps, D::Null(), a);
      ++st.float_instruction_count;
      break;
    case SOp::kCos:
      a_.EmitDestDestSrc(Op::kSinCos, D::Null(), ps, a);
      ++st.float_instruction_count;
      break;
    default:
      EmitTranslationError("Unknown ALU scalar operation", true);
      a_.EmitMov(ps, S::LU(0));
      break;
  }
  FreeSystemTemps(pushed);
  return true;
}

// Runs both halves, then stores both results, all inside the instruction's predicate test. The
// memory export comes after that block, because whether it is due is decided at translation time
// from the registers that may have been written.
void DxbcShaderTranslator::ProcessAluInstruction(const ParsedAluInstruction& instr,
                                                 uint8_t eM_potentially_written_before) {
  if (instr.IsNop()) {
    return;
  }
  SourceMap(instr);
  if (instr.is_predicated) {
    // The predicate is tested once, on entry. An instruction that changes it still completes under
    // the old value.
    a_.EmitSingleSrc(Op::kIf, S::R(system_temps_control_[1], kDxbcSwizzleZZZZ), instr.predicate_condition);
    ++statistics_.dynamic_flow_control_count;
  }
  uint32_t vector_swizzle = kDxbcSwizzleXYZW;
  bool vector_predicate = false, scalar_predicate = false;
  // Both halves compute into pv and ps before anything is stored. If the vector result were stored
  // first, a scalar operand naming the same register would read the new value instead of the old
  // one. When both results write the same component, the scalar one is stored last and wins.
  ProcessVectorAluOperation(instr, &vector_swizzle, &vector_predicate);
  ProcessScalarAluOperation(instr, &scalar_predicate);
  StoreResult(instr.vector_and_constant_result, S::R(system_temps_control_[0], vector_swizzle),
              instr.FindMemExportStreamConstant() >= 0);
  StoreResult(instr.scalar_result, S::R(system_temps_control_[1], kDxbcSwizzleXXXX));
  if (instr.is_predicated) {
    a_.EmitEndIf();
  }
  // The block is complete once every export data register the shader writes has been written.
  uint32_t eM_now = eM_potentially_written_before;
  for (const InstructionResult* r : {&instr.vector_and_constant_result, &instr.scalar_result}) {
    if (r->storage_target == ResultTarget::kExportData && r->GetUsedWriteMask() && r->storage_index < 5) {
      eM_now |= 1u << r->storage_index;
    }
  }
  // The export is emitted at the instruction that completes the set. If the shader writes
  // registers 0 and 1 and only 0 was possible so far, a write of 1 gives 0b11 and triggers it. An
  // instruction that adds no new register does not export again.
  if (shader_.memexport_eM_written && eM_now != eM_potentially_written_before &&
      (eM_now & shader_.memexport_eM_written) == shader_.memexport_eM_written) {
    EmitMemoryExport();
    ResetMemoryExportData(eM_now);
  }
  if (vector_predicate || scalar_predicate) {
    // This is recorded at translation time, even if the write sits in a predicated block, since
    // whether it runs is not known here.
    cf_exec_predicate_written_ = true;
  }
}

}  // namespace ziv::graphics
