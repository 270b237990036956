// The rule machine's floating-point and vector instructions: each word is decoded and run through the rule of the
// common header, after the flush-mode step the translator emits before it (the mode state starts unknown at the
// case's entry, like a function's).
#include <utility>

#include "rule_machine.h"

namespace oracle {
namespace {

using ziv::ppc::VRegister;

template <size_t... I>
constexpr auto VsldoiTable(std::index_sequence<I...>) {
  return std::array<void (*)(VRegister&, const VRegister&, const VRegister&), sizeof...(I)>{&ppc_vsldoi<I>...};
}
// The same expansion for the word splat, whose element number is also a template argument.
template <size_t... I>
constexpr auto VspltwTable(std::index_sequence<I...>) {
  return std::array<void (*)(VRegister&, const VRegister&), sizeof...(I)>{&ppc_vspltw<I>...};
}
// The sizes, 16 here and 4 below, match the masks applied at the lookups in StepVector (c & 15 and
// a & 3); an index can't run past the table as long as both agree.
constexpr auto kVsldoi = VsldoiTable(std::make_index_sequence<16>{});
constexpr auto kVspltw = VspltwTable(std::make_index_sequence<4>{});

using Binary = void (*)(VRegister&, const VRegister&, const VRegister&);
using Unary = void (*)(VRegister&, const VRegister&);

// VX-form rules with vD, vA, vB, by their 11-bit extended opcode.
struct VxBinary {
  // Compared with the low 11 bits of the word. A value with bit 0x20 set would never be found,
  // because StepVector takes such words as VA form before it scans this table.
  unsigned xo;
  // The destination comes first. It may be the same register as a source, since the arguments are
  // references into ctx.v.
  Binary rule;
  bool floating;  // takes the vector-mode step
};
// The scan stops at the first match, so a value may appear only once here and must not recur in
// kVxUnary or in the switch that follows the scans. The order of the rows has no other effect.
constexpr VxBinary kVxBinary[] = {
    {10, ppc_vaddfp, true},     {74, ppc_vsubfp, true},     {1034, ppc_vmaxfp, true},   {1098, ppc_vminfp, true},
    {1028, ppc_vand, false},    {1092, ppc_vandc, false},   {1156, ppc_vor, false},     {1220, ppc_vxor, false},
    {1284, ppc_vnor, false},    {0, ppc_vaddubm, false},    {64, ppc_vadduhm, false},   {128, ppc_vadduwm, false},
    {1024, ppc_vsububm, false}, {1088, ppc_vsubuhm, false}, {1152, ppc_vsubuwm, false}, {512, ppc_vaddubs, false},
    {768, ppc_vaddsbs, false},  {832, ppc_vaddshs, false},  {1856, ppc_vsubshs, false}, {1920, ppc_vsubsws, false},
    {1026, ppc_vavgub, false},  {1090, ppc_vavguh, false},  {2, ppc_vmaxub, false},     {66, ppc_vmaxuh, false},
    {130, ppc_vmaxuw, false},   {258, ppc_vmaxsb, false},   {322, ppc_vmaxsh, false},   {386, ppc_vmaxsw, false},
    {514, ppc_vminub, false},   {578, ppc_vminuh, false},   {642, ppc_vminuw, false},   {770, ppc_vminsb, false},
    {834, ppc_vminsh, false},   {898, ppc_vminsw, false},   {260, ppc_vslb, false},     {324, ppc_vslh, false},
    {388, ppc_vslw, false},     {516, ppc_vsrb, false},     {580, ppc_vsrh, false},     {644, ppc_vsrw, false},
    {772, ppc_vsrab, false},    {836, ppc_vsrah, false},    {900, ppc_vsraw, false},    {12, ppc_vmrghb, false},
    {76, ppc_vmrghh, false},    {140, ppc_vmrghw, false},   {268, ppc_vmrglb, false},   {332, ppc_vmrglh, false},
    {396, ppc_vmrglw, false},   {14, ppc_vpkuhum, false},   {78, ppc_vpkuwum, false},   {142, ppc_vpkuhus, false},
    {206, ppc_vpkuwus, false},  {270, ppc_vpkshus, false},  {334, ppc_vpkswus, false},  {398, ppc_vpkshss, false},
    {462, ppc_vpkswss, false},  {384, ppc_vaddcuw, false},  {1408, ppc_vsubcuw, false}, {576, ppc_vadduhs, false},
    {640, ppc_vadduws, false},  {896, ppc_vaddsws, false},  {1536, ppc_vsububs, false}, {1600, ppc_vsubuhs, false},
    {1664, ppc_vsubuws, false}, {1792, ppc_vsubsbs, false}, {1282, ppc_vavgsb, false},  {1346, ppc_vavgsh, false},
    {1410, ppc_vavgsw, false},  {1154, ppc_vavguw, false},  {4, ppc_vrlb, false},       {68, ppc_vrlh, false},
    {132, ppc_vrlw, false},     {520, ppc_vmuleub, false},  {8, ppc_vmuloub, false},    {776, ppc_vmulesb, false},
    {264, ppc_vmulosb, false},  {584, ppc_vmuleuh, false},  {72, ppc_vmulouh, false},   {840, ppc_vmulesh, false},
    {328, ppc_vmulosh, false},  {1928, ppc_vsumsws, false}, {1672, ppc_vsum2sws, false}, {1544, ppc_vsum4ubs, false},
    {1800, ppc_vsum4sbs, false}, {1608, ppc_vsum4shs, false}, {452, ppc_vsl, false},    {708, ppc_vsr, false},
    {1036, ppc_vslo, false},    {1100, ppc_vsro, false},    {782, ppc_vpkpx, false},
};
// VX-form rules with vD, vB.
struct VxUnary {
  // The vA field of these words isn't looked at, so its contents don't change which rule is
  // chosen.
  unsigned xo;
  Unary rule;
  bool floating;
};
constexpr VxUnary kVxUnary[] = {
    {266, ppc_vrefp, true},     {330, ppc_vrsqrtefp, true}, {458, ppc_vlogefp, true},   {522, ppc_vrfin, true},
    {586, ppc_vrfiz, true},     {714, ppc_vrfim, true},     {526, ppc_vupkhsb, false},  {590, ppc_vupkhsh, false},
    {654, ppc_vupklsb, false},  {718, ppc_vupklsh, false},  {846, ppc_vupkhpx, false},  {974, ppc_vupklpx, false},
    {650, ppc_vrfip, true},
};
// VC-form compares, by their 10-bit extended opcode; bit 10 is the record bit.
struct VcCompare {
  // Stored without the record bit, so one row serves both forms: 966 matches vcmpbfp and also
  // 1990, which is vcmpbfp. with the record bit added.
  unsigned xo;
  Binary rule;
  // Besides asking for the vector-mode step, this picks which of the two CR6 summaries a record
  // form uses.
  bool floating;
};
constexpr VcCompare kVcCompare[] = {
    {198, ppc_vcmpeqfp, true},   {454, ppc_vcmpgefp, true},   {710, ppc_vcmpgtfp, true},
    {6, ppc_vcmpequb, false},    {70, ppc_vcmpequh, false},   {134, ppc_vcmpequw, false},
    {518, ppc_vcmpgtub, false},  {582, ppc_vcmpgtuh, false},  {646, ppc_vcmpgtuw, false},
    {774, ppc_vcmpgtsb, false},  {838, ppc_vcmpgtsh, false},  {902, ppc_vcmpgtsw, false},
    {966, ppc_vcmpbfp, true},
};

// Runs one word of primary opcode 4. The VA form is settled first by its low six bits, then come
// the two VX tables, the operations with immediates or VSCR, and last the compares. A word that
// matches nothing gives kUnknown with no register written and no mode step taken.
StepResult StepVector(uint32_t w, PPCContext& ctx, ziv::ppc::FlushModeTracker& mode) {
  // c is meaningful only in the VA form; in the other forms its bits belong to the extended
  // opcode.
  const unsigned d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31, c = (w >> 6) & 31;
  auto V = [&](unsigned n) -> VRegister& { return ctx.v[n]; };
  // The tracker says which step is needed given what ran before, and the step is applied to ctx.
  // It has to come before the rule, whose arithmetic runs under the mode then in force.
  auto floating = [&] { ziv::ppc::ApplyFlushStep(mode.BeforeVector(), ctx); };
  if (w & 0x20) {  // VA form
    switch (w & 0x3F) {
      case 32: ppc_vmhaddshs(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 33: ppc_vmhraddshs(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 34: ppc_vmladduhm(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 36: ppc_vmsumubm(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 37: ppc_vmsummbm(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 38: ppc_vmsumuhm(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 39: ppc_vmsumuhs(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 40: ppc_vmsumshm(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 41: ppc_vmsumshs(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 42: ppc_vsel(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      case 43: ppc_vperm(V(d), V(a), V(b), V(c)); return StepResult::kNext;
      // The shift sits in the low four bits of the vC field; the mask drops the fifth bit, which
      // would index past the 16 entries.
      case 44: kVsldoi[c & 15](V(d), V(a), V(b)); return StepResult::kNext;
      // The multiply-add rules take the second factor before the addend, so vC is passed ahead of
      // vB, unlike the integer rules above, which get the registers in field order.
      case 46: floating(); ppc_vmaddfp(V(d), V(a), V(c), V(b)); return StepResult::kNext;
      case 47: floating(); ppc_vnmsubfp(V(d), V(a), V(c), V(b)); return StepResult::kNext;
    }
    return StepResult::kUnknown;
  }
  const unsigned xo = w & 0x7FF;
  for (const auto& r : kVxBinary) {
    if (r.xo == xo) {
      // Integer, logic and permute rules skip the step, so the tracked mode stays as it was for
      // the next floating-point word.
      if (r.floating) floating();
      r.rule(V(d), V(a), V(b));
      return StepResult::kNext;
    }
  }
  for (const auto& r : kVxUnary) {
    if (r.xo == xo) {
      if (r.floating) floating();
      r.rule(V(d), V(b));
      return StepResult::kNext;
    }
  }
  switch (xo) {
    // In the conversions the vA field is no register but the power-of-two scale, 0 to 31.
    case 778: floating(); ppc_vcfux(V(d), V(b), a); return StepResult::kNext;
    case 842: floating(); ppc_vcfsx(V(d), V(b), a); return StepResult::kNext;
    case 906: floating(); ppc_vctuxs(V(d), V(b), a); return StepResult::kNext;
    case 970: floating(); ppc_vctsxs(V(d), V(b), a); return StepResult::kNext;
    case 524: ppc_vspltb(V(d), V(b), a); return StepResult::kNext;
    case 588: ppc_vsplth(V(d), V(b), a); return StepResult::kNext;
    // Four words make a vector, so two bits of the field select the element.
    case 652: kVspltw[a & 3](V(d), V(b)); return StepResult::kNext;
    // The splat immediates are signed, but the rule receives the raw five-bit field: -1 arrives as
    // 31 and -16 as 16.
    case 780: ppc_vspltisb(V(d), a); return StepResult::kNext;
    case 844: ppc_vspltish(V(d), a); return StepResult::kNext;
    case 908: ppc_vspltisw(V(d), a); return StepResult::kNext;
    case 1604: ppc_mtvscr(V(b)); return StepResult::kNext;
    case 1540: ppc_mfvscr(V(d)); return StepResult::kNext;
  }
  for (const auto& r : kVcCompare) {
    // Bit 10 is masked off for the match and tested afterwards: 1158 finds the row of 134,
    // vcmpequw, and then also sets CR6.
    if (r.xo == (xo & 0x3FF)) {
      if (r.floating) floating();
      r.rule(V(d), V(a), V(b));
      if ((xo & 0x400) && r.rule == ppc_vcmpbfp) {
        ppc_vcmpbfp_(V(d), ctx.cr6, V(a), V(b));
      } else if (xo & 0x400) {
        // The summary is made from the mask just written to vD rather than from the sources, so it
        // has to follow the rule.
        if (r.floating) ziv::ppc::VCompareSummary(ctx.cr6, ziv::ppc::VLoadF(V(d)));
        else ziv::ppc::VIntegerCompareSummary(ctx.cr6, V(d));
      }
      return StepResult::kNext;
    }
  }
  return StepResult::kUnknown;
}

// Primary opcode 63 (double) and 59 (single) arithmetic, A form: frD, frA, frB, frC.
StepResult StepFloatArithmetic(uint32_t w, PPCContext& ctx, bool single) {
  // The caller has already taken the scalar mode step, so the host operators below run with the
  // mode set for scalar code.
  const unsigned d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31, c = (w >> 6) & 31;
  double* f = ctx.f;
  switch ((w >> 1) & 31) {
    // Registers hold doubles, so a double operation is the host's own operator, while a single one
    // goes through a rule because its result has to be rounded to single precision.
    case 18: f[d] = single ? ppc_fdivs(f[a], f[b]) : f[a] / f[b]; return StepResult::kNext;
    case 20: f[d] = single ? ppc_fsubs(f[a], f[b]) : f[a] - f[b]; return StepResult::kNext;
    case 21: f[d] = single ? ppc_fadds(f[a], f[b]) : f[a] + f[b]; return StepResult::kNext;
    case 22: f[d] = single ? ppc_fsqrts(f[b]) : ppc_fsqrt(f[b]); return StepResult::kNext;
    // Some operations exist under one primary opcode only: fsel and frsqrte under 63, fres under
    // 59. The other pairing is reported as unknown.
    case 23:
      if (single) return StepResult::kUnknown;
      f[d] = ppc_fsel(f[a], f[c], f[b]);
      return StepResult::kNext;
    case 24:
      if (!single) return StepResult::kUnknown;
      f[d] = ppc_fres(f[b]);
      return StepResult::kNext;
    case 26:
      if (single) return StepResult::kUnknown;
      f[d] = ppc_frsqrte(f[b]);
      return StepResult::kNext;
    // The multiply takes its second factor from frC; frB is the addend in the fused forms below.
    case 25: f[d] = single ? ppc_fmuls(f[a], f[c]) : f[a] * f[c]; return StepResult::kNext;
    case 28: f[d] = single ? ppc_fmsubs(f[a], f[c], f[b]) : ppc_fmsub(f[a], f[c], f[b]); return StepResult::kNext;
    case 29: f[d] = single ? ppc_fmadds(f[a], f[c], f[b]) : ppc_fmadd(f[a], f[c], f[b]); return StepResult::kNext;
    case 30: f[d] = single ? ppc_fnmsubs(f[a], f[c], f[b]) : ppc_fnmsub(f[a], f[c], f[b]); return StepResult::kNext;
    case 31: f[d] = single ? ppc_fnmadds(f[a], f[c], f[b]) : ppc_fnmadd(f[a], f[c], f[b]); return StepResult::kNext;
  }
  return StepResult::kUnknown;
}

}  // namespace

// Runs one floating-point or vector word. In the switch, break means that a load or store may
// still have to update its base register, while return ends the word without touching rA.
StepResult StepFloatVector(uint32_t w, PPCContext& ctx, uint8_t* base, ziv::ppc::FlushModeTracker& mode) {
  const unsigned op = w >> 26;
  const unsigned d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31;
  auto R = [&](unsigned n) -> ziv::ppc::Register& { return ctx.gpr(n); };
  // rA = 0 stands for the literal 0, not for r0. The displacement is sign-extended and the sum cut
  // to 32 bits: with r4 = 0x1000 and a field of 0xFFF8 the address is 0xFF8.
  const uint32_t ea_d = uint32_t((a ? R(a).u64 : 0) + int64_t(int16_t(w & 0xFFFF)));
  const uint32_t ea_x = uint32_t((a ? R(a).u64 : 0) + R(b).u64);
  double* f = ctx.f;
  // Scalar counterpart of the step in StepVector. Both go through the same tracker, which is how a
  // change between scalar and vector code is noticed.
  auto scalar = [&] { ziv::ppc::ApplyFlushStep(mode.BeforeScalar(), ctx); };
  // Bit 0 is tested for these two opcodes only: in the displacement loads and stores it belongs to
  // the offset, and an odd offset is valid.
  if (w & 1 && (op == 59 || op == 63)) return StepResult::kUnknown;  // record forms (CR1) have no rule

  switch (op) {
    case 4: return StepVector(w, ctx, mode);
    // The even opcode is the plain form and the odd one the update form; they differ only in the
    // write to rA after the switch.
    case 48: case 49: scalar(); f[d] = ppc_lfs(base, ea_d); break;
    case 50: case 51: scalar(); f[d] = ppc_lfd(base, ea_d); break;
    case 52: case 53: scalar(); ppc_stfs(base, ea_d, f[d]); break;
    case 54: case 55: scalar(); ppc_stfd(base, ea_d, f[d]); break;
    case 59: scalar(); return StepFloatArithmetic(w, ctx, true);
    case 63: {
      // A-form words carry frC in the upper half of the ten-bit opcode, so only the low five bits
      // identify them. The X-form values handled below all have low five bits under 18: 846 is 26
      // * 32 + 14, which gives 14.
      if (((w >> 1) & 31) >= 18 && ((w >> 1) & 31) != 24) {
        scalar();
        return StepFloatArithmetic(w, ctx, false);
      }
      const unsigned xo = (w >> 1) & 0x3FF;
      if (xo == 583) {  // mffs: no step of its own
        f[d] = ppc_mffs(ctx);
        return StepResult::kNext;
      }
      scalar();
      switch (xo) {
        // The condition field is the upper three bits of the five-bit field: for cr2 the field
        // holds 8, and 8 >> 2 is 2.
        case 0: ppc_fcmpu(ctx.crf(d >> 2), f[a], f[b]); return StepResult::kNext;
        case 32: ppc_fcmpo(ctx.crf(d >> 2), f[a], f[b]); return StepResult::kNext;
        case 12: f[d] = ppc_frsp(f[b]); return StepResult::kNext;
        case 15: f[d] = ppc_fctiwz(f[b]); return StepResult::kNext;
        case 14: f[d] = ppc_fctiw(f[b]); return StepResult::kNext;
        case 136: f[d] = ppc_fnabs(f[b]); return StepResult::kNext;
        case 134: ppc_mtfsfi(ctx, d >> 2, (w >> 12) & 15); return StepResult::kNext;
        // Here d is the number of an FPSCR bit, not a register.
        case 38: ppc_mtfsb1(ctx, d); return StepResult::kNext;
        case 70: ppc_mtfsb0(ctx, d); return StepResult::kNext;
        case 40: f[d] = ppc_fneg(f[b]); return StepResult::kNext;
        case 72: f[d] = f[b]; return StepResult::kNext;  // fmr: the image
        case 264: f[d] = ppc_fabs(f[b]); return StepResult::kNext;
        case 711: ppc_mtfsf(ctx, f[b]); return StepResult::kNext;
        case 814: f[d] = ppc_fctid(f[b]); return StepResult::kNext;
        case 815: f[d] = ppc_fctidz(f[b]); return StepResult::kNext;
        case 846: f[d] = ppc_fcfid(f[b]); return StepResult::kNext;
      }
      return StepResult::kUnknown;
    }
    case 31: {
      const unsigned xo = (w >> 1) & 0x3FF;
      VRegister& vd = ctx.v[d];
      switch (xo) {
        // Scalar FP, indexed and update-indexed.
        case 535: case 567: scalar(); f[d] = ppc_lfs(base, ea_x); break;
        case 599: case 631: scalar(); f[d] = ppc_lfd(base, ea_x); break;
        case 663: case 695: scalar(); ppc_stfs(base, ea_x, f[d]); break;
        case 727: case 759: scalar(); ppc_stfd(base, ea_x, f[d]); break;
        // stfiwx has no update form, so it returns at once.
        case 983: scalar(); ppc_stfiwx(base, ea_x, f[d]); return StepResult::kNext;
        // Vector memory: no mode step.
        case 6: ppc_lvsl(vd, ea_x); return StepResult::kNext;
        // Returning matters for the vector cases: 38 has bit 32 set, and with a break the test
        // after this switch would take it for an update form and overwrite rA.
        case 38: ppc_lvsr(vd, ea_x); return StepResult::kNext;
        // The element loads leave the other elements of vD undefined, so loading the whole block
        // is a valid result for them too.
        case 7: case 39: case 71: case 103: case 359: ppc_lvx(vd, base, ea_x); return StepResult::kNext;
        case 231: case 487: ppc_stvx(base, ea_x, vd); return StepResult::kNext;
        // Element stores can't share the full store in the same way, since memory around the
        // element must keep its contents.
        case 135: ppc_stvebx(base, ea_x, vd); return StepResult::kNext;
        case 167: ppc_stvehx(base, ea_x, vd); return StepResult::kNext;
        case 199: ppc_stvewx(base, ea_x, vd); return StepResult::kNext;
        case 519: ppc_lvlx(vd, base, ea_x); return StepResult::kNext;
        case 551: ppc_lvrx(vd, base, ea_x); return StepResult::kNext;
        case 647: ppc_stvlx(base, ea_x, vd); return StepResult::kNext;
        case 679: ppc_stvrx(base, ea_x, vd); return StepResult::kNext;
        default: return StepResult::kUnknown;
      }
      // Only the scalar loads and stores that break get here. Their update forms are the plain
      // opcode plus 32, as 535 and 567 for lfsx and lfsux.
      if (xo & 32) ppc_set_low_word(R(a), ea_x);  // the update-indexed forms
      return StepResult::kNext;
    }
    default: return StepResult::kUnknown;
  }
  // Only opcodes 48 to 55 reach this point. The other handled opcodes return inside the switch,
  // which they must, as 31, 59 and 63 are odd too and would write rA here.
  if (op & 1) ppc_set_low_word(R(a), ea_d);  // the update forms
  return StepResult::kNext;
}

}  // namespace oracle
