// The register file of a guest thread and the signature every translated guest function has. The record is shared
// with the runtime, which creates one per guest thread, so its layout is a binary interface: every offset is
// asserted below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ziv::ppc {

// One general-register cell. The host is little-endian, so every narrower view starts at the first byte and the
// low word of the guest register is the first four bytes of the cell.
union Register {
  uint64_t u64;
  int64_t s64;
  uint32_t u32;
  int32_t s32;
  uint16_t u16;
  int16_t s16;
  uint8_t u8;
  int8_t s8;
  double f64;
};
static_assert(sizeof(Register) == 8);

// One vector-register cell. Its 16 bytes are reversed against memory order: guest word i is host lane 3 - i.
union alignas(16) VRegister {
  uint8_t u8[16];
  int8_t s8[16];
  uint16_t u16[8];
  int16_t s16[8];
  uint32_t u32[4];
  int32_t s32[4];
  uint64_t u64[2];
  float f32[4];
};
static_assert(sizeof(VRegister) == 16);

// One condition field: a byte (0 or 1) per bit. The fourth byte is the summary-overflow copy for integer results,
// "unordered" for floating-point compares and 0 for vector record compares.
struct CRField {
  uint8_t lt;
  uint8_t gt;
  uint8_t eq;
  uint8_t so;
};
static_assert(sizeof(CRField) == 4);

struct XERRegister {
  uint8_t so;
  uint8_t unused_1;
  uint8_t ca;
  uint8_t unused_3[5];
};
static_assert(sizeof(XERRegister) == 8);

}  // namespace ziv::ppc

struct alignas(64) PPCContext {
  ziv::ppc::Register r3;  // first argument and result: the first cell of the record
  ziv::ppc::Register r0;
  ziv::ppc::Register r1;  // guest stack pointer
  ziv::ppc::Register r2;  // never touched by translated code
  ziv::ppc::Register r4, r5, r6, r7, r8, r9, r10, r11, r12, r13, r14, r15, r16, r17, r18, r19, r20, r21, r22, r23,
      r24, r25, r26, r27, r28, r29, r30, r31;
  uint64_t lr;
  uint64_t ctr;
  ziv::ppc::XERRegister xer;
  uint64_t reserved;  // raw memory image of the last lwarx (low 4 bytes) or ldarx (8 bytes)
  uint32_t msr;
  ziv::ppc::CRField cr0, cr1, cr2, cr3, cr4, cr5, cr6, cr7;
  uint32_t fpscr;  // image of the host SSE control and status word
  uint8_t unused_148[4];
  uint32_t missed_target;  // guest address of the last indirect call the table did not answer
  double f[32];
  ziv::ppc::VRegister v[128];
  uint8_t unused_a50[48];

  // The cell of general register n, in the record's order (r3, r0, r1, r2, r4 ... r31).
  ziv::ppc::Register& gpr(unsigned n) {
    static constexpr uint16_t kOffsets[32] = {
        0x008, 0x010, 0x018, 0x000, 0x020, 0x028, 0x030, 0x038, 0x040, 0x048, 0x050, 0x058, 0x060, 0x068, 0x070, 0x078,
        0x080, 0x088, 0x090, 0x098, 0x0A0, 0x0A8, 0x0B0, 0x0B8, 0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0E0, 0x0E8, 0x0F0, 0x0F8};
    return *reinterpret_cast<ziv::ppc::Register*>(reinterpret_cast<uint8_t*>(this) + kOffsets[n & 31]);
  }
  ziv::ppc::CRField& crf(unsigned n) { return (&cr0)[n & 7]; }
};

static_assert(sizeof(PPCContext) == 2688);
static_assert(alignof(PPCContext) == 64);
static_assert(offsetof(PPCContext, r3) == 0x000);
static_assert(offsetof(PPCContext, r0) == 0x008);
static_assert(offsetof(PPCContext, r1) == 0x010);
static_assert(offsetof(PPCContext, r2) == 0x018);
static_assert(offsetof(PPCContext, r4) == 0x020);
static_assert(offsetof(PPCContext, r13) == 0x068);
static_assert(offsetof(PPCContext, r31) == 0x0F8);
static_assert(offsetof(PPCContext, lr) == 0x100);
static_assert(offsetof(PPCContext, ctr) == 0x108);
static_assert(offsetof(PPCContext, xer) + offsetof(ziv::ppc::XERRegister, so) == 0x110);
static_assert(offsetof(PPCContext, xer) + offsetof(ziv::ppc::XERRegister, ca) == 0x112);
static_assert(offsetof(PPCContext, reserved) == 0x118);
static_assert(offsetof(PPCContext, msr) == 0x120);
static_assert(offsetof(PPCContext, cr0) == 0x124);
static_assert(offsetof(PPCContext, cr7) == 0x140);
static_assert(offsetof(PPCContext, fpscr) == 0x144);
static_assert(offsetof(PPCContext, missed_target) == 0x14C);
static_assert(offsetof(PPCContext, f) == 0x150);
static_assert(offsetof(PPCContext, v) == 0x250);
static_assert(offsetof(PPCContext, unused_a50) == 0xA50);

// Every translated guest function, replacement, kept translation and guest-callable runtime function.
using PPCFunc = void(PPCContext& ctx, uint8_t* base);

// The record and guest memory never overlap (guest memory is a reservation of its own, records are host objects),
// so both parameters are restrict: the compiler may keep register cells in host registers across guest stores.
#define PPC_FUNC(name) void name(PPCContext& __restrict ctx, uint8_t* __restrict base)
#define PPC_EXTERN_FUNC(name) extern PPC_FUNC(name)

// The machine-state word of a record made by host code for its own guest calls.
inline constexpr uint32_t kHostContextMsr = 0x200A000;
