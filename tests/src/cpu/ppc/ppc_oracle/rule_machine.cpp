/*
 * Decodes PowerPC instruction words one at a time and applies each to a register context and a
 * block of guest memory, so that a whole case can be run on the host and its final state compared.
 * RunRules loads the input state into the context, the host control word and guest memory, then
 * loops over the words. Each word goes first to Step, and a word that Step does not know goes to
 * StepFloatVector before it counts as an error. Step reports how to continue, while RunRules owns
 * the word index and turns branch offsets into new indexes. The host's floating-point control word
 * is live state during a run, so it is loaded before the first word and read back before it is
 * restored.
 */
#include "rule_machine.h"

#include <cstring>
#include <mutex>

#include "base/memory.h"

namespace oracle {
namespace {

// The memory is created on the first call and kept for the life of the process, so later calls
// return the same base. The initializer of a static local runs once even when threads race for it.
// A failed Initialize is remembered as null and not tried again.
uint8_t* GuestBase() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    return m->Initialize() ? m : nullptr;
  }();
  return memory ? memory->virtual_membase() : nullptr;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", v);
  return text;
}

}  // namespace

// branch_offset is written only by the branch instructions, and traps is only ever incremented, so
// the caller must set up both. kUnknown does not promise an untouched context: an absolute branch
// may already have changed LR or CTR when it is rejected.
StepResult Step(uint32_t w, uint64_t pc, PPCContext& ctx, uint8_t* base, int64_t* branch_offset, uint32_t* traps) {
  const unsigned op = w >> 26;
  const unsigned d = (w >> 21) & 31, a = (w >> 16) & 31, b = (w >> 11) & 31;
  const bool rc = w & 1;
  // The cast to int16_t sign-extends the immediate, so 0xFFFF becomes -1, while uimm below keeps
  // it as 65535. The arithmetic forms and signed compares take simm; the logical forms and
  // unsigned compares take uimm.
  const int64_t simm = int16_t(w & 0xFFFF);
  const uint64_t uimm = w & 0xFFFF;
  auto R = [&](unsigned n) -> ziv::ppc::Register& { return ctx.gpr(n); };
  // rA or 0, plus the displacement (D-form) or rB (X-form): only the low word is used.
  const uint32_t ea_d = uint32_t((a ? R(a).u64 : 0) + simm);
  // The sum is made in 64 bits and then cut to 32, so it wraps within the guest's address space:
  // 0xFFFFFFFC + 8 gives 4.
  const uint32_t ea_x = uint32_t((a ? R(a).u64 : 0) + R(b).u64);
  // In the DS-form the low two bits of the displacement field select the instruction, so they are
  // masked off before sign extension.
  const uint32_t ea_ds = uint32_t((a ? R(a).u64 : 0) + int64_t(int16_t(w & 0xFFFC)));
  // Reads the register at the time of the call, so it must follow the write of the result.
  // Instructions that record unconditionally, such as andi., call ppc_record directly because they
  // have no Rc bit.
  auto record = [&](unsigned n) {
    if (rc) ppc_record(ctx.cr0, R(n).u64, ctx.xer);
  };
  auto record64 = [&](unsigned n) {
    if (rc) ppc_record64(ctx.cr0, R(n).u64, ctx.xer);
  };
  // Conditional branches: the count-register decrement and the CR test of BO and BI.
  auto condition = [&]() {
    // BO and BI occupy the same bit positions as the rD and rA fields, so the values already
    // extracted serve here.
    const unsigned bo = d, bi = a;
    bool ctr_ok = true;
    // The count register is stepped in its own statement, before the CR test, because the
    // decrement must happen even when the CR test then fails. With BO = 16 (bdnz) this line
    // decides alone, as bit 16 makes cond_ok true. With BO = 12 bit 4 is set, so CTR stays
    // untouched and the branch is taken when the CR bit is 1.
    if (!(bo & 4)) ctr_ok = (bo & 2) ? ppc_bdz(ctx.ctr) : ppc_bdnz(ctx.ctr);
    bool cond_ok = (bo & 16) || ((ppc_cr_bit(ctx, bi) != 0) == bool(bo & 8));
    return ctr_ok && cond_ok;
  };

  switch (op) {
    case 2:  // tdi
      // The d field holds the TO condition bits here. A trap that fires is counted and execution
      // goes on with the next word, so one case can record several.
      if (ppc_td_condition(d, R(a).u64, uint64_t(simm))) ++*traps;
      return StepResult::kNext;
    case 3:  // twi
      if (ppc_tw_condition(d, R(a).u64, uint64_t(simm))) ++*traps;
      return StepResult::kNext;
    case 7: R(d).u64 = ppc_mulld(R(a).u64, uint64_t(simm)); return StepResult::kNext;  // mulli
    // rA is the value being subtracted: the result is simm - rA, with the carry going to XER.
    case 8: R(d).u64 = ppc_subfc(ctx.xer, R(a).u64, uint64_t(simm)); return StepResult::kNext;  // subfic
    case 10:  // cmpli
      // The field that elsewhere names rD holds the CR field in its top three bits and the operand
      // size in its lowest. For example d = 25 (binary 11001) means cr6 with a 64-bit compare.
      if ((w >> 21) & 1) ppc_compare<uint64_t>(ctx.crf(d >> 2), R(a).u64, uimm, ctx.xer);
      else ppc_compare<uint32_t>(ctx.crf(d >> 2), R(a).u32, uint32_t(uimm), ctx.xer);
      return StepResult::kNext;
    case 11:  // cmpi
      if ((w >> 21) & 1) ppc_compare<int64_t>(ctx.crf(d >> 2), R(a).s64, simm, ctx.xer);
      else ppc_compare<int32_t>(ctx.crf(d >> 2), R(a).s32, int32_t(simm), ctx.xer);
      return StepResult::kNext;
    case 12: R(d).u64 = ppc_addc(ctx.xer, R(a).u64, uint64_t(simm)); return StepResult::kNext;  // addic
    case 13:  // addic.
      R(d).u64 = ppc_addc(ctx.xer, R(a).u64, uint64_t(simm));
      ppc_record(ctx.cr0, R(d).u64, ctx.xer);
      return StepResult::kNext;
    case 14: R(d).u64 = (a ? R(a).u64 : 0) + uint64_t(simm); return StepResult::kNext;         // addi, li
    // The shift acts on the sign-extended value, so lis with 0x8000 yields 0xFFFFFFFF80000000 and
    // not 0x80000000.
    case 15: R(d).u64 = (a ? R(a).u64 : 0) + uint64_t(simm << 16); return StepResult::kNext;   // addis, lis
    case 16:  // bc (relative)
      // LR is written before the condition is tested, because the linking form sets it whether or
      // not the branch is taken.
      if (w & 1) ctx.lr = uint32_t(pc + 4);
      if (!condition()) return StepResult::kNext;
      *branch_offset = int16_t(w & 0xFFFC);
      // Bit 1 marks an absolute target, which cannot be expressed as an offset from pc, so that
      // form is refused.
      return (w & 2) ? StepResult::kUnknown : StepResult::kBranch;
    case 18:  // b, bl (relative)
      // The offset is a 26-bit signed value. Shifting left by 6 puts its sign in bit 31 and the
      // arithmetic shift back extends it: for 0x4BFFFFFC the field 0x03FFFFFC becomes 0xFFFFFF00
      // and then -4.
      if (w & 1) ctx.lr = uint32_t(pc + 4);
      *branch_offset = int32_t((w & 0x03FFFFFC) << 6) >> 6;
      return (w & 2) ? StepResult::kUnknown : StepResult::kBranch;
    case 19:
      switch ((w >> 1) & 0x3FF) {
        case 0: ppc_mcrf(ctx, d >> 2, a >> 2); return StepResult::kNext;
        case 33: ppc_cr_bit(ctx, d) = ppc_crnor(ppc_cr_bit(ctx, a), ppc_cr_bit(ctx, b)); return StepResult::kNext;
        case 129: ppc_cr_bit(ctx, d) = ppc_crandc(ppc_cr_bit(ctx, a), ppc_cr_bit(ctx, b)); return StepResult::kNext;
        case 150: return StepResult::kNext;  // isync
        case 193: ppc_cr_bit(ctx, d) = ppc_crxor(ppc_cr_bit(ctx, a), ppc_cr_bit(ctx, b)); return StepResult::kNext;
        case 225: ppc_cr_bit(ctx, d) = ppc_crnand(ppc_cr_bit(ctx, a), ppc_cr_bit(ctx, b)); return StepResult::kNext;
        case 257: ppc_cr_bit(ctx, d) = ppc_crand(ppc_cr_bit(ctx, a), ppc_cr_bit(ctx, b)); return StepResult::kNext;
        case 289: ppc_cr_bit(ctx, d) = ppc_creqv(ppc_cr_bit(ctx, a), ppc_cr_bit(ctx, b)); return StepResult::kNext;
        case 417: ppc_cr_bit(ctx, d) = ppc_crorc(ppc_cr_bit(ctx, a), ppc_cr_bit(ctx, b)); return StepResult::kNext;
        case 449: ppc_cr_bit(ctx, d) = ppc_cror(ppc_cr_bit(ctx, a), ppc_cr_bit(ctx, b)); return StepResult::kNext;
      }
      return StepResult::kUnknown;
    case 20:  // rlwimi
      // In the rotate and logical forms the d field names the source and a the destination, the
      // reverse of the arithmetic forms. The old rA is passed in too, since the insert keeps its
      // bits outside the mask.
      R(a).u64 = ppc_rlwimi(R(a).u64, R(d).u64, b, (w >> 6) & 31, (w >> 1) & 31);
      record(a);
      return StepResult::kNext;
    case 21:  // rlwinm
      R(a).u64 = ppc_rlwinm(R(d).u64, b, (w >> 6) & 31, (w >> 1) & 31);
      record(a);
      return StepResult::kNext;
    case 23:  // rlwnm
      R(a).u64 = ppc_rlwnm(R(d).u64, R(b).u64, (w >> 6) & 31, (w >> 1) & 31);
      record(a);
      return StepResult::kNext;
    case 24: R(a).u64 = R(d).u64 | uimm; return StepResult::kNext;          // ori
    case 25: R(a).u64 = R(d).u64 | (uimm << 16); return StepResult::kNext;  // oris
    case 26: R(a).u64 = R(d).u64 ^ uimm; return StepResult::kNext;          // xori
    case 27: R(a).u64 = R(d).u64 ^ (uimm << 16); return StepResult::kNext;  // xoris
    case 28:  // andi.
      // The immediate is zero-extended, so the upper 48 bits of the result are cleared.
      R(a).u64 = R(d).u64 & uimm;
      ppc_record(ctx.cr0, R(a).u64, ctx.xer);
      return StepResult::kNext;
    case 29:  // andis.
      R(a).u64 = R(d).u64 & (uimm << 16);
      ppc_record(ctx.cr0, R(a).u64, ctx.xer);
      return StepResult::kNext;
    case 30: {  // rld*
      // Six-bit values do not fit the five-bit fields, so the top bit of the shift sits apart in
      // bit 1 and that of the mask in bit 5. A shift of 33 is encoded as b = 1 with bit 1 set: 1 |
      // 32.
      const unsigned sh = b | ((w >> 1) & 1) << 5;
      const unsigned mb = ((w >> 6) & 31) | ((w >> 5) & 1) << 5;
      switch ((w >> 2) & 7) {
        case 0: R(a).u64 = ppc_rldicl(R(d).u64, sh, mb); break;
        case 1: R(a).u64 = ppc_rldicr(R(d).u64, sh, mb); break;
        case 2: R(a).u64 = ppc_rldic(R(d).u64, sh, mb); break;
        case 3: R(a).u64 = ppc_rldimi(R(a).u64, R(d).u64, sh, mb); break;
        case 4:
          // The forms that rotate by a register use four opcode bits. Bit 1 belongs to the opcode
          // here and not to a shift count, so sh is ignored and rB supplies the amount.
          if (((w >> 1) & 15) == 8) R(a).u64 = ppc_rldcl(R(d).u64, R(b).u64, mb);
          else if (((w >> 1) & 15) == 9) R(a).u64 = ppc_rldcr(R(d).u64, R(b).u64, mb);
          else return StepResult::kUnknown;
          break;
        default: return StepResult::kUnknown;
      }
      record64(a);
      return StepResult::kNext;
    }
    // Leaves this switch for the decoding of the extended opcode below.
    case 31: break;
    case 32: R(d).u64 = ppc_load_u32(base, ea_d); return StepResult::kNext;  // lwz
    // The address was computed before the switch, so the load cannot disturb the value written
    // back to rA. The other update forms rely on the same order.
    case 33: R(d).u64 = ppc_load_u32(base, ea_d); ppc_set_low_word(R(a), ea_d); return StepResult::kNext;  // lwzu
    case 34: R(d).u64 = ppc_load_u8(base, ea_d); return StepResult::kNext;  // lbz
    case 35: R(d).u64 = ppc_load_u8(base, ea_d); ppc_set_low_word(R(a), ea_d); return StepResult::kNext;
    case 36: ppc_store_u32(base, ea_d, R(d).u32); return StepResult::kNext;  // stw
    case 37: ppc_store_u32(base, ea_d, R(d).u32); ppc_set_low_word(R(a), ea_d); return StepResult::kNext;
    case 38: ppc_store_u8(base, ea_d, R(d).u8); return StepResult::kNext;  // stb
    case 39: ppc_store_u8(base, ea_d, R(d).u8); ppc_set_low_word(R(a), ea_d); return StepResult::kNext;
    case 40: R(d).u64 = ppc_load_u16(base, ea_d); return StepResult::kNext;  // lhz
    case 41: R(d).u64 = ppc_load_u16(base, ea_d); ppc_set_low_word(R(a), ea_d); return StepResult::kNext;
    // Assigning through the signed 64-bit view extends the sign over the whole register: a
    // halfword of 0x8000 reads as 0xFFFFFFFFFFFF8000.
    case 42: R(d).s64 = int16_t(ppc_load_u16(base, ea_d)); return StepResult::kNext;  // lha
    case 43: R(d).s64 = int16_t(ppc_load_u16(base, ea_d)); ppc_set_low_word(R(a), ea_d); return StepResult::kNext;
    case 44: ppc_store_u16(base, ea_d, R(d).u16); return StepResult::kNext;  // sth
    case 45: ppc_store_u16(base, ea_d, R(d).u16); ppc_set_low_word(R(a), ea_d); return StepResult::kNext;
    case 58:  // ld, ldu, lwa
      switch (w & 3) {
        case 0: R(d).u64 = ppc_load_u64(base, ea_ds); return StepResult::kNext;
        case 1: R(d).u64 = ppc_load_u64(base, ea_ds); ppc_set_low_word(R(a), ea_ds); return StepResult::kNext;
        case 2: R(d).s64 = int32_t(ppc_load_u32(base, ea_ds)); return StepResult::kNext;
      }
      return StepResult::kUnknown;
    case 62:  // std, stdu
      switch (w & 3) {
        case 0: ppc_store_u64(base, ea_ds, R(d).u64); return StepResult::kNext;
        case 1: ppc_store_u64(base, ea_ds, R(d).u64); ppc_set_low_word(R(a), ea_ds); return StepResult::kNext;
      }
      return StepResult::kUnknown;
    default: return StepResult::kUnknown;
  }

  // Primary opcode 31.
  if (((w >> 2) & 0x1FF) == 413) {  // sradi
    // The sixth bit of the shift count takes the lowest place of the usual ten-bit opcode, so only
    // nine bits identify sradi. In the switch below it would appear as either 826 or 827, which is
    // why it is matched first.
    R(a).u64 = ppc_sradi(ctx.xer, R(d).u64, b | ((w >> 1) & 1) << 5);
    record64(a);
    return StepResult::kNext;
  }
  switch ((w >> 1) & 0x3FF) {
    // Compares.
    case 0:
      if ((w >> 21) & 1) ppc_compare<int64_t>(ctx.crf(d >> 2), R(a).s64, R(b).s64, ctx.xer);
      else ppc_compare<int32_t>(ctx.crf(d >> 2), R(a).s32, R(b).s32, ctx.xer);
      return StepResult::kNext;
    case 32:
      if ((w >> 21) & 1) ppc_compare<uint64_t>(ctx.crf(d >> 2), R(a).u64, R(b).u64, ctx.xer);
      else ppc_compare<uint32_t>(ctx.crf(d >> 2), R(a).u32, R(b).u32, ctx.xer);
      return StepResult::kNext;
    // Traps.
    case 4: if (ppc_tw_condition(d, R(a).u64, R(b).u64)) ++*traps; return StepResult::kNext;
    case 68: if (ppc_td_condition(d, R(a).u64, R(b).u64)) ++*traps; return StepResult::kNext;
    // Arithmetic (rD, rA, rB).
    case 266: R(d).u64 = R(a).u64 + R(b).u64; record(d); return StepResult::kNext;  // add
    // Subtract-from order: rA is taken away from rB. The opcode compared here includes the
    // overflow-enable bit, worth 512, so the overflow-recording variants of these arithmetic
    // instructions match no case in this switch.
    case 40: R(d).u64 = R(b).u64 - R(a).u64; record(d); return StepResult::kNext;   // subf
    case 104: R(d).u64 = 0 - R(a).u64; record(d); return StepResult::kNext;         // neg
    case 10: R(d).u64 = ppc_addc(ctx.xer, R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    // The extended forms consume the carry left by an earlier instruction and replace it, so
    // multiword sums depend on ctx.xer being kept from one Step call to the next.
    case 138: R(d).u64 = ppc_adde(ctx.xer, R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 202: R(d).u64 = ppc_addze(ctx.xer, R(a).u64); record(d); return StepResult::kNext;
    case 234: R(d).u64 = ppc_addme(ctx.xer, R(a).u64); record(d); return StepResult::kNext;
    case 8: R(d).u64 = ppc_subfc(ctx.xer, R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 136: R(d).u64 = ppc_subfe(ctx.xer, R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 200: R(d).u64 = ppc_subfze(ctx.xer, R(a).u64); record(d); return StepResult::kNext;
    case 232: R(d).u64 = ppc_subfme(ctx.xer, R(a).u64); record(d); return StepResult::kNext;
    case 235: R(d).u64 = ppc_mullw(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 75: R(d).u64 = ppc_mulhw(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 11: R(d).u64 = ppc_mulhwu(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 233: R(d).u64 = ppc_mulld(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 73: R(d).u64 = ppc_mulhd(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 9: R(d).u64 = ppc_mulhdu(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 491: R(d).u64 = ppc_divw(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 459: R(d).u64 = ppc_divwu(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 489: R(d).u64 = ppc_divd(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    case 457: R(d).u64 = ppc_divdu(R(a).u64, R(b).u64); record(d); return StepResult::kNext;
    // Logic, extensions, counts and shifts (rA, rS, rB).
    case 28: R(a).u64 = R(d).u64 & R(b).u64; record(a); return StepResult::kNext;     // and
    case 60: R(a).u64 = R(d).u64 & ~R(b).u64; record(a); return StepResult::kNext;    // andc
    case 444: R(a).u64 = R(d).u64 | R(b).u64; record(a); return StepResult::kNext;    // or
    case 412: R(a).u64 = R(d).u64 | ~R(b).u64; record(a); return StepResult::kNext;   // orc
    case 316: R(a).u64 = R(d).u64 ^ R(b).u64; record(a); return StepResult::kNext;    // xor
    case 476: R(a).u64 = ~(R(d).u64 & R(b).u64); record(a); return StepResult::kNext; // nand
    case 124: R(a).u64 = ~(R(d).u64 | R(b).u64); record(a); return StepResult::kNext; // nor
    case 284: R(a).u64 = ~(R(d).u64 ^ R(b).u64); record(a); return StepResult::kNext; // eqv
    case 954: R(a).s64 = R(d).s8; record(a); return StepResult::kNext;                // extsb
    case 922: R(a).s64 = R(d).s16; record(a); return StepResult::kNext;               // extsh
    case 986: R(a).s64 = R(d).s32; record(a); return StepResult::kNext;               // extsw
    case 26: R(a).u64 = ppc_cntlzw(R(d).u64); record(a); return StepResult::kNext;
    case 58: R(a).u64 = ppc_cntlzd(R(d).u64); record(a); return StepResult::kNext;
    case 24: R(a).u64 = ppc_slw(R(d).u64, R(b).u64); record(a); return StepResult::kNext;
    case 536: R(a).u64 = ppc_srw(R(d).u64, R(b).u64); record(a); return StepResult::kNext;
    case 792: R(a).u64 = ppc_sraw(ctx.xer, R(d).u64, R(b).u64); record(a); return StepResult::kNext;
    // The rB field is itself the shift count in this immediate form, not a register number.
    case 824: R(a).u64 = ppc_srawi(ctx.xer, R(d).u64, b); record(a); return StepResult::kNext;
    case 27: R(a).u64 = ppc_sld(R(d).u64, R(b).u64); record64(a); return StepResult::kNext;
    case 539: R(a).u64 = ppc_srd(R(d).u64, R(b).u64); record64(a); return StepResult::kNext;
    case 794: R(a).u64 = ppc_srad(ctx.xer, R(d).u64, R(b).u64); record64(a); return StepResult::kNext;
    // Condition register and special registers.
    case 19:
      // Bit 20 separates the form that reads one CR field from the one that reads the whole
      // register.
      if ((w >> 20) & 1) {
        unsigned fxm = (w >> 12) & 0xFF;
        // The mask has one bit per CR field, with field 0 at the top: 0x80 has 24 leading zeros
        // and gives 0, 0x01 has 31 and gives 7. If several bits are set, the highest one wins.
        // Zero is handled apart because __builtin_clz is undefined for it.
        R(d).u64 = fxm ? ppc_mfocrf(ctx, unsigned(__builtin_clz(fxm) - 24)) : 0;
      } else {
        R(d).u64 = ppc_mfcr(ctx);
      }
      return StepResult::kNext;
    case 144: ppc_mtcrf(ctx, (w >> 12) & 0xFF, R(d).u32); return StepResult::kNext;
    case 339:
    case 467: {
      // The two five-bit halves of the register number are stored swapped, so the a field is the
      // low half. LR is 8 and CTR is 9; other numbers are reported as unknown.
      const unsigned spr = a | b << 5;
      uint64_t* cell = spr == 8 ? &ctx.lr : spr == 9 ? &ctx.ctr : nullptr;
      if (!cell) return StepResult::kUnknown;
      if (((w >> 1) & 0x3FF) == 339) R(d).u64 = *cell;
      else *cell = R(d).u64;
      return StepResult::kNext;
    }
    // Memory, indexed and update-indexed forms.
    case 87: R(d).u64 = ppc_load_u8(base, ea_x); return StepResult::kNext;
    case 119: R(d).u64 = ppc_load_u8(base, ea_x); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 279: R(d).u64 = ppc_load_u16(base, ea_x); return StepResult::kNext;
    case 311: R(d).u64 = ppc_load_u16(base, ea_x); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 343: R(d).s64 = int16_t(ppc_load_u16(base, ea_x)); return StepResult::kNext;
    case 375: R(d).s64 = int16_t(ppc_load_u16(base, ea_x)); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 23: R(d).u64 = ppc_load_u32(base, ea_x); return StepResult::kNext;
    case 55: R(d).u64 = ppc_load_u32(base, ea_x); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 341: R(d).s64 = int32_t(ppc_load_u32(base, ea_x)); return StepResult::kNext;
    case 373: R(d).s64 = int32_t(ppc_load_u32(base, ea_x)); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 21: R(d).u64 = ppc_load_u64(base, ea_x); return StepResult::kNext;
    case 53: R(d).u64 = ppc_load_u64(base, ea_x); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 215: ppc_store_u8(base, ea_x, R(d).u8); return StepResult::kNext;
    case 247: ppc_store_u8(base, ea_x, R(d).u8); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 407: ppc_store_u16(base, ea_x, R(d).u16); return StepResult::kNext;
    case 439: ppc_store_u16(base, ea_x, R(d).u16); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 151: ppc_store_u32(base, ea_x, R(d).u32); return StepResult::kNext;
    case 183: ppc_store_u32(base, ea_x, R(d).u32); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 149: ppc_store_u64(base, ea_x, R(d).u64); return StepResult::kNext;
    case 181: ppc_store_u64(base, ea_x, R(d).u64); ppc_set_low_word(R(a), ea_x); return StepResult::kNext;
    case 790: R(d).u64 = ppc_load_u16_reversed(base, ea_x); return StepResult::kNext;
    case 534: R(d).u64 = ppc_load_u32_reversed(base, ea_x); return StepResult::kNext;
    case 918: ppc_store_u16_reversed(base, ea_x, R(d).u16); return StepResult::kNext;
    case 662: ppc_store_u32_reversed(base, ea_x, R(d).u32); return StepResult::kNext;
    case 1014:  // dcbz; with the L bit, the 128-byte form
      if ((w >> 21) & 1) ppc_dcbz128(base, ea_x);
      else ppc_dcbz(base, ea_x);
      return StepResult::kNext;
    // Cache hints and barriers change no register or memory contents that a single-threaded case
    // can observe, so they are accepted and skipped.
    case 54: case 86: case 246: case 278: case 982:  // dcbst, dcbf, dcbtst, dcbt, icbi
    case 598: case 854:                              // sync, lwsync; eieio
      return StepResult::kNext;
    // Reservations.
    case 20: R(d).u64 = ppc_lwarx(ctx, base, ea_x); return StepResult::kNext;
    case 84: R(d).u64 = ppc_ldarx(ctx, base, ea_x); return StepResult::kNext;
    // The outcome of a conditional store goes to CR0 through ctx, so no record call follows.
    case 150: ppc_stwcx(ctx, base, ea_x, R(d).u32); return StepResult::kNext;
    case 214: ppc_stdcx(ctx, base, ea_x, R(d).u64); return StepResult::kNext;
  }
  return StepResult::kUnknown;
}

// *out is written only on success; on failure it keeps its old value and *error says why. The
// input's memory is placed at a fixed address in a guest memory shared by the whole process, so
// calls must not overlap between threads. An empty list of words is valid and ends at once with
// taken = 0.
bool RunRules(std::span<const uint32_t> words, uint64_t body_address, const GuestState& in, GuestState* out,
              std::string* error) {
  uint8_t* base = GuestBase();
  if (!base) {
    *error = "guest memory could not be reserved";
    return false;
  }
  // The context is reused by later calls on the same thread, so whatever a case can read has to be
  // set again below.
  alignas(64) static thread_local PPCContext ctx;
  // A record made by host code: its FPSCR cell is the live control word, here with the case's rounding mode.
  struct RestoreControlWord {
    // The control word is saved when this object is constructed, ahead of the change below, and
    // the destructor puts it back on each return path, including the error returns.
    uint32_t word = _mm_getcsr();
    ~RestoreControlWord() { _mm_setcsr(word); }
  } restore;
  ppc_init_host_context(ctx);
  // Runs after the context is initialized, since it keeps the other control bits of that FPSCR
  // cell and replaces only the rounding field. The guest's two-bit mode is translated by table
  // because the host numbers its modes differently.
  ctx.fpscr = (ctx.fpscr & ~ziv::ppc::kRoundingControlMask) | ziv::ppc::kGuestToHostRounding[in.fpscr & 3];
  _mm_setcsr(ctx.fpscr);
  // Copies raw bits rather than converting values, so NaN payloads and denormals arrive unchanged.
  for (unsigned n = 0; n < 32; ++n) std::memcpy(&ctx.f[n], &in.fpr[n], 8);
  for (unsigned n = 0; n < 32; ++n) {
    // Vector bytes are held in reverse order in the context: guest byte 0, the most significant,
    // lives in u8[15]. The copy at the end undoes this.
    for (unsigned j = 0; j < 16; ++j) ctx.v[n].u8[15 - j] = in.vr[n][j];
  }
  ziv::ppc::FlushModeTracker mode;  // unknown at the case's entry, as at a function's
  for (unsigned n = 0; n < 32; ++n) ctx.gpr(n).u64 = in.gpr[n];
  ctx.ctr = in.ctr;
  ctx.lr = in.lr;
  // Treats the CR fields as 32 consecutive bytes starting at cr0, one per CR bit with bit 0 the
  // most significant. An input of 0x80000000 sets only cr[0]. This depends on the layout of
  // PPCContext, as does the read-back below.
  auto* cr = reinterpret_cast<uint8_t*>(&ctx.cr0);
  for (unsigned k = 0; k < 32; ++k) cr[k] = (in.cr >> (31 - k)) & 1;
  ctx.xer.so = (in.xer & kXerSo) != 0;
  ctx.xer.ca = (in.xer & kXerCa) != 0;
  std::memcpy(base + kScratch, in.mem.data(), kMemSize);

  uint32_t traps = 0, taken = 0;
  const size_t n = words.size();
  // Here pc is an index into words, not a guest address; the guest address is formed only for the
  // call to Step.
  size_t pc = 0;
  for (size_t steps = 0; pc < n; ++steps) {
    // Bounds cases whose branches loop forever, so that they fail with a message instead of
    // hanging the test.
    if (steps > 100000) {
      *error = "the case does not end";
      return false;
    }
    int64_t offset = 0;
    // The guest address matters to linking branches, which store pc + 4 in LR.
    StepResult step = Step(words[pc], body_address + 4 * pc, ctx, base, &offset, &traps);
    if (step == StepResult::kUnknown) step = StepFloatVector(words[pc], ctx, base, mode);
    switch (step) {
      // The continue applies to the for loop, so it skips the branch handling below, whereas the
      // break of kBranch leaves only the switch and reaches it.
      case StepResult::kNext: ++pc; continue;
      case StepResult::kUnknown: *error = "no rule for " + Hex(words[pc]); return false;
      case StepResult::kBranch: break;
    }
    int64_t target = int64_t(pc) + offset / 4;
    // Index n stands for the fall-through branch that follows the case and n + 1 for the taken
    // exit after it. With five words, a branch at index 2 with offset 16 gives 2 + 4 = 6, which is
    // n + 1.
    if (target == int64_t(n) + 1) {  // the taken label follows the fall-through branch
      taken = 1;
      break;
    }
    // A target of exactly n is allowed: it ends the loop as a normal fall-through, with taken
    // still 0.
    if (target < 0 || target > int64_t(n)) {
      *error = "branch out of the case at " + Hex(words[pc]);
      return false;
    }
    pc = size_t(target);
  }

  *out = in;
  // Reads the live control word, not ctx.fpscr, and must run before the saved word is restored on
  // return. Only the rounding mode is reported, so the other FPSCR bits of the input are not
  // carried over.
  out->fpscr = ziv::ppc::kHostToGuestRounding[(_mm_getcsr() >> ziv::ppc::kRoundingControlShift) & 3];
  for (unsigned r = 0; r < 32; ++r) out->gpr[r] = ctx.gpr(r).u64;
  out->ctr = ctx.ctr;
  out->lr = ctx.lr;
  out->cr = 0;
  // Any nonzero byte counts as a set bit, and bit k returns to the place it was loaded from.
  for (unsigned k = 0; k < 32; ++k) out->cr |= uint32_t(cr[k] != 0) << (31 - k);
  // The context keeps a single carry flag, so both carry bits of the reported XER are derived from
  // it. Other XER bits are reported as zero.
  out->xer = (ctx.xer.so ? kXerSo : 0) | (ctx.xer.ca ? kXerCa | kXerCa32 : 0);
  out->taken = taken;
  out->traps = traps;
  std::memcpy(out->mem.data(), base + kScratch, kMemSize);
  for (unsigned n = 0; n < 32; ++n) std::memcpy(&out->fpr[n], &ctx.f[n], 8);
  for (unsigned n = 0; n < 32; ++n) {
    for (unsigned j = 0; j < 16; ++j) out->vr[n][j] = ctx.v[n].u8[15 - j];
  }
  return true;
}

}  // namespace oracle
