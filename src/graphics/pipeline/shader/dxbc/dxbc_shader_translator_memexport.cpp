// Memory export: the export data registers eM0-eM4 of a block, packed in the format of the stream the address
// register eA describes, put into the guest's byte order and stored to the shared memory view; elements of one or
// two bytes change only their bytes of the dword.
//
// eA as the microcode leaves it: x the tag 1 in bits 30-31 and the base in dwords below; y, z and w floats with the
// exponent 150 whose low 23 bits carry a field: y the element index (the stream constant's 2^23 plus the element
// number the shader added), z bits 0-2 the endian swap, 8-13 the format, 16 signed, 19 normalised, w the number of
// elements in the stream.
#include <algorithm>
#include <cmath>

#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {
using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;

// An integer-packed format: its element size in bytes, per component its width, bit offset and dword (width 0: not
// stored).
struct PackedFormat {
  uint32_t format;
  uint32_t bytes;
  uint32_t width[4];
  uint32_t offset[4];
  uint32_t dword[4];
};
constexpr PackedFormat kPackedFormats[] = {
    {2, 1, {8, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},         // 8
    {10, 2, {8, 8, 0, 0}, {0, 8, 0, 0}, {0, 0, 0, 0}},        // 8_8
    // The 16-bit packed formats name their fields from the top bit down, as 2_10_10_10 does: x is lowest.
    {3, 2, {5, 5, 5, 1}, {0, 5, 10, 15}, {0, 0, 0, 0}},       // 1_5_5_5
    {4, 2, {5, 6, 5, 0}, {0, 5, 11, 0}, {0, 0, 0, 0}},        // 5_6_5
    {5, 2, {5, 5, 6, 0}, {0, 5, 10, 0}, {0, 0, 0, 0}},        // 6_5_5
    {24, 2, {16, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},       // 16
    {6, 4, {8, 8, 8, 8}, {0, 8, 16, 24}, {0, 0, 0, 0}},       // 8_8_8_8
    {7, 4, {10, 10, 10, 2}, {0, 10, 20, 30}, {0, 0, 0, 0}},   // 2_10_10_10
    {16, 4, {11, 11, 10, 0}, {0, 11, 22, 0}, {0, 0, 0, 0}},   // 10_11_11
    {17, 4, {10, 11, 11, 0}, {0, 10, 21, 0}, {0, 0, 0, 0}},   // 11_11_10
    {25, 4, {16, 16, 0, 0}, {0, 16, 0, 0}, {0, 0, 0, 0}},     // 16_16
    {26, 8, {16, 16, 16, 16}, {0, 16, 0, 16}, {0, 0, 1, 1}},  // 16_16_16_16
    {33, 4, {32, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},       // 32
    {34, 8, {32, 32, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}},      // 32_32
    {35, 16, {32, 32, 32, 32}, {0, 0, 0, 0}, {0, 1, 2, 3}},   // 32_32_32_32
};
// 32-bit float formats, stored as they are: format and bytes.
constexpr uint32_t kFloatFormats[][2] = {{36, 4}, {37, 8}, {57, 12}, {38, 16}};

}  // namespace

void DxbcShaderTranslator::ResetMemoryExportData(uint32_t eM_mask) {
  if (system_temp_memexport_enabled_and_eM_written_ == ~0u) return;
  a_.EmitMov(D::R(system_temp_memexport_enabled_and_eM_written_, kDxbcMaskY), S::LU(0));
  for (uint32_t i = 0; i < 5; ++i) {
    if ((eM_mask >> i) & 1 && system_temps_memexport_data_[i] != ~0u) {
      a_.EmitMov(D::R(system_temps_memexport_data_[i]), S::LU(0));
    }
  }
}

void DxbcShaderTranslator::ProcessAllocInstruction(const ParsedAllocInstruction& instr,
                                                   uint8_t eM_potentially_written_before) {
  if (!control_flow_open_) return;
  uint32_t eM_mask = eM_potentially_written_before & shader_.memexport_eM_written;
  bool export_alloc = instr.type == ucode::AllocType::kMemory && shader_.memexport_eM_written;
  if (eM_mask || export_alloc) CloseExecConditionals();
  SourceMap(instr);
  if (eM_mask) {
    EmitMemoryExport();
    ResetMemoryExportData(eM_mask);
  }
  if (export_alloc) {
    a_.EmitMov(D::R(system_temp_memexport_address_), S::LU(0));
  }
}

void DxbcShaderTranslator::EmitMemoryExport() {
  const uint32_t e = system_temp_memexport_enabled_and_eM_written_;
  if (e == ~0u) return;
  if (uav_index_shared_memory_ == ~0u) uav_index_shared_memory_ = 0;
  DxbcStatistics& st = statistics_;
  auto u2 = [&](Op o, const D& d, const S& x, const S& y) {
    a_.EmitDestSrcSrc(o, d, x, y, false, 0b11);
    ++st.uint_instruction_count;
  };
  auto i2 = [&](Op o, const D& d, const S& x, const S& y) {
    a_.EmitDestSrcSrc(o, d, x, y, false, 0b11);
    ++st.int_instruction_count;
  };
  auto f2 = [&](Op o, const D& d, const S& x, const S& y) {
    a_.EmitDestSrcSrc(o, d, x, y);
    ++st.float_instruction_count;
  };
  auto if_nz = [&](const S& c) {
    a_.EmitSingleSrc(Op::kIf, c, true);
    ++st.dynamic_flow_control_count;
  };
  auto ubfe = [&](const D& d, uint32_t width, uint32_t offset, const S& x) {
    a_.EmitDestSrcSrcSrc(Op::kUBfe, d, S::LU(width), S::LU(offset), x, false, 0b111);
    ++st.uint_instruction_count;
  };
  auto case_label = [&](uint32_t value) {
    a_.EmitSingleSrc(Op::kCase, S::LU(value));
    ++st.static_flow_control_count;
  };
  const uint32_t a = system_temp_memexport_address_;
  S ea = S::R(a);

  // t: the stream's fields (x the base in bytes, y the index, z the element count, w the format); f: x normalised,
  // y signed, z endian swap, w bytes per element.
  uint32_t t = AllocateSystemTemps(0);
  uint32_t f = AllocateSystemTemps(0);
  uint32_t v = AllocateSystemTemps(0);
  uint32_t p = AllocateSystemTemps(0);
  uint32_t s = AllocateSystemTemps(0);
  S tr = S::R(t), fr = S::R(f), vr = S::R(v), pr = S::R(p), sr = S::R(s);

  u2(Op::kAnd, D::R(t, kDxbcMaskX), S::R(e, kDxbcSwizzleXXXX), S::R(e, kDxbcSwizzleYYYY));
  if_nz(S::R(t, kDxbcSwizzleXXXX));
  // The address words must carry the tag 1 in bits 30-31 and the float exponent 150 in the others.
  u2(Op::kUShR, D::R(t), ea, S::LU(30, 23, 23, 23));
  i2(Op::kIEq, D::R(t), tr, S::LU(1, 150, 150, 150));
  u2(Op::kAnd, D::R(t, 0b0011), tr, S::R(t, DxbcSwizzle(2, 3, 2, 3)));
  u2(Op::kAnd, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX), S::R(t, kDxbcSwizzleYYYY));
  if_nz(S::R(t, kDxbcSwizzleXXXX));
  u2(Op::kAnd, D::R(t, kDxbcMaskX), ea, S::LU(0x3FFFFFFF));
  i2(Op::kIShL, D::R(t, kDxbcMaskX), S::R(t, kDxbcSwizzleXXXX), S::LU(2));
  u2(Op::kAnd, D::R(t, 0b0110), ea.Swizzle(DxbcSwizzle(0, 1, 3, 0)), S::LU(0x7FFFFF));
  ubfe(D::R(t, kDxbcMaskW), 6, 8, ea.Select(2));
  a_.EmitDestSrcSrcSrc(Op::kUBfe, D::R(f, 0b0111), S::LU(1, 1, 3, 0), S::LU(19, 16, 0, 0), ea.Select(2), false, 0b111);
  ++st.uint_instruction_count;

  for (uint32_t i = 0; i < 5; ++i) {
    if (system_temps_memexport_data_[i] == ~0u) continue;
    u2(Op::kAnd, D::R(f, kDxbcMaskW), S::R(e, kDxbcSwizzleYYYY), S::LU(1u << i));
    if_nz(S::R(f, kDxbcSwizzleWWWW));
    a_.EmitMov(D::R(v), S::R(system_temps_memexport_data_[i]));

    // Packing into p, the element size in dwords into f.w (0 for formats not stored).
    a_.EmitSingleSrc(Op::kSwitch, S::R(t, kDxbcSwizzleWWWW));
    ++st.dynamic_flow_control_count;
    for (const PackedFormat& format : kPackedFormats) {
      case_label(format.format);
      uint32_t m = 0;
      float scale_u[4] = {}, scale_s[4] = {}, min_s[4] = {}, max_s[4] = {}, max_u[4] = {};
      for (uint32_t c = 0; c < 4; ++c) {
        uint32_t w = format.width[c];
        if (!w) continue;
        m |= 1u << c;
        scale_u[c] = max_u[c] = float(std::ldexp(1.0, int(w)) - 1.0);
        scale_s[c] = max_s[c] = float(std::ldexp(1.0, int(w) - 1) - 1.0);
        min_s[c] = -float(std::ldexp(1.0, int(w) - 1));
      }
      D vm = D::R(v, m), sm = D::R(s, m);
      // Normalised values are scaled to the integer range first.
      if_nz(S::R(f, kDxbcSwizzleXXXX));
      if_nz(S::R(f, kDxbcSwizzleYYYY));
      f2(Op::kMax, vm, vr, S::LF(-1.0f));
      f2(Op::kMin, vm, vr, S::LF(1.0f));
      f2(Op::kMul, vm, vr, S::LF(scale_s[0], scale_s[1], scale_s[2], scale_s[3]));
      a_.EmitElse();
      a_.EmitMov(vm, vr, true);
      f2(Op::kMul, vm, vr, S::LF(scale_u[0], scale_u[1], scale_u[2], scale_u[3]));
      a_.EmitEndIf();
      a_.EmitEndIf();
      // Clamped to the field, rounded half away from zero, converted.
      if_nz(S::R(f, kDxbcSwizzleYYYY));
      f2(Op::kMax, vm, vr, S::LF(min_s[0], min_s[1], min_s[2], min_s[3]));
      f2(Op::kMin, vm, vr, S::LF(max_s[0], max_s[1], max_s[2], max_s[3]));
      f2(Op::kLT, sm, vr, S::LF(0.0f));
      a_.EmitDestSrcSrcSrc(Op::kMovC, sm, sr, S::LF(-0.5f), S::LF(0.5f), false, 0b001);
      ++st.movc_instruction_count;
      f2(Op::kAdd, vm, vr, sr);
      a_.EmitDestSrc(Op::kFToI, vm, vr);
      ++st.conversion_instruction_count;
      a_.EmitElse();
      f2(Op::kMax, vm, vr, S::LF(0.0f));
      f2(Op::kMin, vm, vr, S::LF(max_u[0], max_u[1], max_u[2], max_u[3]));
      f2(Op::kAdd, vm, vr, S::LF(0.5f));
      a_.EmitDestSrc(Op::kFToU, vm, vr);
      ++st.conversion_instruction_count;
      a_.EmitEndIf();
      for (uint32_t dword = 0; dword < std::max(format.bytes / 4, 1u); ++dword) {
        a_.EmitMov(D::R(p, 1u << dword), S::LU(0));
        for (uint32_t c = 0; c < 4; ++c) {
          if (!format.width[c] || format.dword[c] != dword) continue;
          a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(p, 1u << dword), S::LU(format.width[c]), S::LU(format.offset[c]),
                                  vr.Select(c), pr.Select(dword), false, 0b1111);
          ++st.uint_instruction_count;
        }
      }
      a_.EmitMov(D::R(f, kDxbcMaskW), S::LU(format.bytes));
      a_.EmitBreak();
    }
    // Half floats, pairs with x in the low half.
    case_label(30);
    a_.EmitDestSrc(Op::kF32ToF16, D::R(p, kDxbcMaskX), vr);
    ++st.conversion_instruction_count;
    a_.EmitMov(D::R(f, kDxbcMaskW), S::LU(2));
    a_.EmitBreak();
    for (uint32_t half_format : {31u, 32u}) {
      case_label(half_format);
      uint32_t dwords = half_format == 31 ? 1 : 2;
      a_.EmitDestSrc(Op::kF32ToF16, D::R(v, dwords == 1 ? 0b0011u : 0b1111u), vr);
      ++st.conversion_instruction_count;
      a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(p, (1u << dwords) - 1), S::LU(16), S::LU(16),
                              vr.Swizzle(DxbcSwizzle(1, 3, 1, 3)), vr.Swizzle(DxbcSwizzle(0, 2, 0, 2)), false, 0b1111);
      ++st.uint_instruction_count;
      a_.EmitMov(D::R(f, kDxbcMaskW), S::LU(dwords * 4));
      a_.EmitBreak();
    }
    for (const auto& format : kFloatFormats) {
      case_label(format[0]);
      a_.EmitMov(D::R(p, (1u << (format[1] / 4)) - 1), vr);
      a_.EmitMov(D::R(f, kDxbcMaskW), S::LU(format[1]));
      a_.EmitBreak();
    }
    a_.EmitDefault();
    ++st.static_flow_control_count;
    a_.EmitMov(D::R(f, kDxbcMaskW), S::LU(0));
    a_.EmitBreak();
    a_.EmitEndSwitch();

    // Element i of the block, stored only inside the stream and for a known format: v.x its byte address.
    i2(Op::kIAdd, D::R(v, kDxbcMaskX), S::R(t, kDxbcSwizzleYYYY), S::LU(i));
    u2(Op::kULT, D::R(v, kDxbcMaskY), S::R(v, kDxbcSwizzleXXXX), S::R(t, kDxbcSwizzleZZZZ));
    u2(Op::kAnd, D::R(v, kDxbcMaskY), S::R(v, kDxbcSwizzleYYYY), S::R(f, kDxbcSwizzleWWWW));
    if_nz(S::R(v, kDxbcSwizzleYYYY));
    a_.EmitDestSrcSrcSrc(Op::kIMAd, D::R(v, kDxbcMaskX), S::R(v, kDxbcSwizzleXXXX), S::R(f, kDxbcSwizzleWWWW),
                         S::R(t, kDxbcSwizzleXXXX), false, 0b111);
    ++st.int_instruction_count;

    // 8-in-64 and 8-in-128 swap whole 8- and 16-byte units: an element covering whole units has its dwords
    // reordered, a smaller one moves to the mirrored place in its unit; then bytes swap like 8-in-32.
    // s.y: the address bits that mirror (4 or 12), 0 for the other modes; v.z the mode left to apply.
    a_.EmitMov(D::R(v, kDxbcMaskZ), S::R(f, kDxbcSwizzleZZZZ));
    i2(Op::kIEq, D::R(s, 0b0011), S::R(v, kDxbcSwizzleZZZZ), S::LU(4, 5, 0, 0));
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(s, 0b0011), sr, S::LU(4, 12, 0, 0), S::LU(0), false, 0b001);
    ++st.movc_instruction_count;
    u2(Op::kOr, D::R(s, kDxbcMaskY), S::R(s, kDxbcSwizzleXXXX), S::R(s, kDxbcSwizzleYYYY));
    if_nz(S::R(s, kDxbcSwizzleYYYY));
    a_.EmitMov(D::R(v, kDxbcMaskZ), S::LU(2));
    i2(Op::kIAdd, D::R(s, kDxbcMaskW), S::R(s, kDxbcSwizzleYYYY), S::LU(4));
    u2(Op::kUGE, D::R(s, kDxbcMaskZ), S::R(f, kDxbcSwizzleWWWW), S::R(s, kDxbcSwizzleWWWW));
    if_nz(S::R(s, kDxbcSwizzleZZZZ));
    i2(Op::kIEq, D::R(s, kDxbcMaskX), S::R(s, kDxbcSwizzleYYYY), S::LU(4));
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(p), S::R(s, kDxbcSwizzleXXXX), pr.Swizzle(DxbcSwizzle(1, 0, 3, 2)),
                         pr.Swizzle(DxbcSwizzle(3, 2, 1, 0)), false, 0b001);
    ++st.movc_instruction_count;
    a_.EmitElse();
    u2(Op::kULT, D::R(s, kDxbcMaskX), S::R(f, kDxbcSwizzleWWWW), S::LU(4));
    if_nz(S::R(s, kDxbcSwizzleXXXX));
    u2(Op::kXOr, D::R(v, kDxbcMaskX), S::R(v, kDxbcSwizzleXXXX), S::R(s, kDxbcSwizzleYYYY));
    a_.EmitElse();
    // The last dword's mirror is the new start, the dwords in reverse order (only 8- and 12-byte elements in
    // 16-byte units have more than one).
    i2(Op::kIAdd, D::R(v, kDxbcMaskX), S::R(v, kDxbcSwizzleXXXX), S::R(f, kDxbcSwizzleWWWW));
    i2(Op::kIAdd, D::R(v, kDxbcMaskX), S::R(v, kDxbcSwizzleXXXX), S::LI(-4));
    u2(Op::kXOr, D::R(v, kDxbcMaskX), S::R(v, kDxbcSwizzleXXXX), S::R(s, kDxbcSwizzleYYYY));
    i2(Op::kIEq, D::R(s, 0b0011), S::R(f, kDxbcSwizzleWWWW), S::LU(8, 12, 0, 0));
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(p, 0b0011), S::R(s, kDxbcSwizzleXXXX), pr.Swizzle(DxbcSwizzle(1, 0, 0, 0)), pr,
                         false, 0b001);
    a_.EmitDestSrcSrcSrc(Op::kMovC, D::R(p, 0b0111), S::R(s, kDxbcSwizzleYYYY), pr.Swizzle(DxbcSwizzle(2, 1, 0, 0)), pr,
                         false, 0b001);
    st.movc_instruction_count += 2;
    a_.EmitEndIf();
    a_.EmitEndIf();
    a_.EmitEndIf();

    // Elements under a dword: value and mask (p.y) moved to their place in the dword, which the swap then sees whole.
    u2(Op::kULT, D::R(s, kDxbcMaskX), S::R(f, kDxbcSwizzleWWWW), S::LU(4));
    if_nz(S::R(s, kDxbcSwizzleXXXX));
    u2(Op::kAnd, D::R(s, kDxbcMaskY), S::R(v, kDxbcSwizzleXXXX), S::LU(3));
    a_.EmitMov(D::R(s, kDxbcMaskZ), S::R(f, kDxbcSwizzleWWWW));
    i2(Op::kIShL, D::R(s, 0b0110), sr, S::LU(3));
    i2(Op::kIShL, D::R(p, kDxbcMaskX), S::R(p, kDxbcSwizzleXXXX), S::R(s, kDxbcSwizzleYYYY));
    a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(p, kDxbcMaskY), S::R(s, kDxbcSwizzleZZZZ), S::R(s, kDxbcSwizzleYYYY),
                            S::LU(0xFFFFFFFF), S::LU(0), false, 0b1111);
    ++st.uint_instruction_count;
    u2(Op::kAnd, D::R(v, kDxbcMaskX), S::R(v, kDxbcSwizzleXXXX), S::LU(~3u));
    a_.EmitEndIf();

    a_.EmitSingleSrc(Op::kSwitch, S::R(v, kDxbcSwizzleZZZZ));
    ++st.dynamic_flow_control_count;
    case_label(1);
    case_label(2);
    u2(Op::kAnd, D::R(s), pr, S::LU(0x00FF00FF));
    u2(Op::kUShR, D::R(p), pr, S::LU(8));
    u2(Op::kAnd, D::R(p), pr, S::LU(0x00FF00FF));
    // imad in place of umad: equal in the low 32 bits, and the shader compilers here read it.
    a_.EmitDestSrcSrcSrc(Op::kIMAd, D::R(p), sr, S::LU(256), pr, false, 0b111);
    ++st.int_instruction_count;
    a_.EmitBreak();
    a_.EmitEndSwitch();
    a_.EmitSingleSrc(Op::kSwitch, S::R(v, kDxbcSwizzleZZZZ));
    ++st.dynamic_flow_control_count;
    case_label(2);
    case_label(3);
    u2(Op::kUShR, D::R(s), pr, S::LU(16));
    a_.EmitDestSrcSrcSrcSrc(Op::kBfi, D::R(p), S::LU(16), S::LU(16), pr, sr, false, 0b1111);
    ++st.uint_instruction_count;
    a_.EmitBreak();
    a_.EmitEndSwitch();

    // Whole dwords are stored; parts of a dword are cleared and set so that the rest of it stays.
    a_.EmitSingleSrc(Op::kSwitch, S::R(f, kDxbcSwizzleWWWW));
    ++st.dynamic_flow_control_count;
    case_label(1);
    case_label(2);
    a_.EmitDestSrc(Op::kNot, D::R(p, kDxbcMaskY), S::R(p, kDxbcSwizzleYYYY), false, 1);
    ++st.uint_instruction_count;
    a_.EmitAtomicOp(Op::kAtomicAnd, D::U(uav_index_shared_memory_, 0, kDxbcMaskX), S::R(v, kDxbcSwizzleXXXX), 1,
                    S::R(p, kDxbcSwizzleYYYY));
    a_.EmitAtomicOp(Op::kAtomicOr, D::U(uav_index_shared_memory_, 0, kDxbcMaskX), S::R(v, kDxbcSwizzleXXXX), 1,
                    S::R(p, kDxbcSwizzleXXXX));
    a_.EmitBreak();
    for (uint32_t dwords = 1; dwords <= 4; ++dwords) {
      case_label(dwords * 4);
      a_.EmitStoreRaw(D::U(uav_index_shared_memory_, 0, (1u << dwords) - 1), S::R(v, kDxbcSwizzleXXXX), pr);
      a_.EmitBreak();
    }
    a_.EmitEndSwitch();
    a_.EmitEndIf();
    a_.EmitEndIf();
  }
  a_.EmitEndIf();
  a_.EmitEndIf();
  FreeSystemTemps(5);
}

}  // namespace ziv::graphics
