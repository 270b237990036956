/*
 * Copies up to 256 sixteen-byte registers from guest memory into a shadow array behind the device
 * address and ORs a bit mask into the device's first words. Run reads the mode, Check turns the
 * guest registers into an Args and vets it, and one of three routes follows: Declined hands the
 * call to the kept code, NativeCopy does it in host code, and Compared does both and checks one
 * against the other. NativeCopy relies on the ranges that Check establishes, so it must not be
 * reached without it. The counters are shared by both banks.
 */
#include "native_renderer/rewrites/native_constant_copy.h"

#include <cstring>
#include <vector>

#include "base/logging.h"
#include "xdk_constant_upload.h"

namespace aerolith::native::constant_copy {
namespace {

// The null stands where the game's code would go: here that code arrives as Run's kept argument.
RewriteSwitch g_switch{"KX_NATIVE_CONSTANT_COPY", nullptr};

// Regions of guest addresses: A below 0xA0000000, B from 0xA0000000, C from 0xC0000000, D from 0xE0000000.
int Region(uint64_t a) { return a < 0xA0000000u ? 0 : a < 0xC0000000u ? 1 : a < 0xE0000000u ? 2 : 3; }

// Half-open ranges: [0x100, 0x110) and [0x110, 0x120) touch but do not overlap.
bool Overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

// The order is that of the counter table in Declined, which is indexed by this value, so a new
// reason has to go into both.
enum class Decline { kNone, kCount, kDevAlign, kDevRange, kSrcRange, kStack, kOverlap };

// Check fills the fields as it goes, so all of them hold only after kNone. The ends are exclusive.
struct Args {
  uint64_t dev, start, src, count, bits;
  uint32_t sp;
  uint64_t dest, dest_end, src_end;
};

// One 8-byte read per register: the caller has just written them one at a time, and the vector reads of two that the
// compiler would make of adjacent cells cannot take the two stores forwarded and wait for them to retire.
uint64_t Argument(const ziv::ppc::Register& r) {
  uint64_t value = r.u64;
  asm("" : "+r"(value));
  return value;
}

Decline Check(const PPCContext& ctx, int bank, Args& a) {
  a.dev = Argument(ctx.r3);
  a.start = Argument(ctx.r4);
  a.src = Argument(ctx.r5);
  a.count = Argument(ctx.r6);
  a.bits = Argument(ctx.r7);
  a.sp = uint32_t(Argument(ctx.r1));
  // The count is bounded first so that 256 - count cannot wrap: 16 registers may start at 240 at
  // the latest.
  if (a.count > 256 || a.start > 256 - a.count) return Decline::kCount;
  if (a.dev % 16 != 0) return Decline::kDevAlign;
  if (a.dev >= 0xA0000000u) return Decline::kDevRange;
  // Keeps both stack stores below 0xA0000000 and above zero: sp - 32 cannot wrap, and the 8 bytes
  // at sp + 48 end at 0x9FFFFFC8 + 56 = 0xA0000000 at the latest.
  if (a.sp < 0x20 || a.sp > 0x9FFFFFC8u) return Decline::kStack;
  const uint64_t shadow = bank == 0 ? 0x700 : 0x1700;
  a.dest = a.dev + shadow + 16 * a.start;
  a.dest_end = a.dev + shadow + 16 * (a.start + a.count);
  if (a.dest_end > 0xA0000000u) return Decline::kDevRange;
  // Copying to or from the GPU register window would be register accesses, not memory: the game's code does those.
  if (a.count > 0 && !constant_upload::PlainGuestRange(a.dest, a.dest_end)) return Decline::kDevRange;
  a.src_end = a.src + 16 * a.count;
  // The 15 extra bytes cover the vector loads in NativeCopy: with an unaligned source the right
  // half reads the aligned block that holds src_end.
  if (a.src_end + 15 >= (1ull << 32) || Region(a.src) != Region(a.src_end + 15)) return Decline::kSrcRange;
  if (a.count > 0 && !constant_upload::PlainGuestRange(a.src, a.src_end)) return Decline::kSrcRange;
  const uint64_t low0 = uint64_t(a.sp) - 32, low1 = uint64_t(a.sp) - 28, high0 = uint64_t(a.sp) + 48,
                 high1 = uint64_t(a.sp) + 56;
  // NativeCopy writes these two slots before the copy and reads the mask bits back from sp + 48
  // after it, so a destination lying over them would change the mask.
  if (a.count > 0 && (Overlap(a.dest, a.dest_end, low0, low1) || Overlap(a.dest, a.dest_end, high0, high1))) {
    return Decline::kOverlap;
  }
  if (Region(a.src) == 0) {
    if (a.count > 0 && (Overlap(a.src, a.src_end, a.dest, a.dest_end) || Overlap(a.src, a.src_end, low0, low1) ||
                        Overlap(a.src, a.src_end, high0, high1))) {
      return Decline::kOverlap;
    }
  } else if (!(a.dest >= 0x40000000u && a.sp >= 0x40000020u && a.dev >= 0x40000000u && a.dev <= 0x9FFFFFF0u)) {
    // Addresses alone cannot rule out aliasing for a window source, so it is taken only with
    // destination, device and lower stack slot all from 0x40000000 up; sp >= 0x40000020 is that
    // bound for sp - 32.
    return Decline::kSrcRange;
  }
  return Decline::kNone;
}

// The guest's unaligned vector load of the 16 bytes at y: its two halves and their union.
void LoadHalves(uint8_t* base, uint32_t y, ziv::ppc::VRegister& h, ziv::ppc::VRegister& t) {
  // For y = 0x1004 the first load supplies the 12 bytes up to 0x1010 and the second the remaining
  // 4; for an aligned y the second half is zero.
  ppc_lvlx(h, base, y);
  ppc_lvrx(t, base, y + 16);
}
void LoadWhole(uint8_t* base, uint32_t y, ziv::ppc::VRegister& x) {
  ziv::ppc::VRegister h, t;
  LoadHalves(base, y, h, t);
  ppc_vor(x, h, t);
}

void NativeCopy(PPCContext& ctx, uint8_t* base, int bank, const Args& a) {
  ppc_store_u64(base, a.sp + 48, a.bits);
  ppc_store_u32(base, a.sp - 32, ctx.r3.u32);
  // A source below 0xA0000000 overlaps the destination nowhere (checked); the windows' may alias it by mapping.
  if (Region(a.src) == 0) {
    constant_upload::CopyBlocks<16>(base + a.dest, base + a.src, size_t(a.count));
  } else if (a.count > 0) {
    std::memmove(base + a.dest, base + a.src, size_t(16 * a.count));
  }
  const uint32_t mask_address = uint32_t(a.dev) + (bank == 0 ? 0 : 8);
  const uint64_t bits = ppc_load_u64(base, a.sp + 48);
  const uint64_t mask = ppc_load_u64(base, mask_address) | bits;
  ppc_store_u64(base, mask_address, mask);

  // Whole groups of four and the remainder: a count of 10 gives g = 2, r = 2, sl = src + 144 and
  // sg = src + 64. With count 0, sl wraps, and with g = 0, sg does; the branches below then leave
  // them unused.
  const uint64_t g = a.count >= 4 ? a.count / 4 : 0, r = a.count - 4 * g;
  const uint64_t dg = a.dest + 64 * g, sl = a.src + 16 * (a.count - 1), sg = a.src + 64 * (g - 1);
  if (a.count == 0) {
    ctx.r8.u64 = 128;
  } else if (g == 0) {
    ctx.r6.u64 = 16;
    ctx.r7.u64 = sl;
    ctx.r8.u64 = sl;
  } else {
    // With count 8 (g = 2, r = 0) r4, r6 and r7 become dest + 96, dest + 112 and dest + 80.
    ctx.r4.u64 = dg - 32;
    ctx.r5.u64 = 64;
    ctx.r6.u64 = r == 0 ? dg - 16 : 16;
    ctx.r7.u64 = r == 0 ? dg - 48 : sl;
    ctx.r8.u64 = r == 0 ? 0 : sl;
  }
  ctx.r9.u64 = bits;
  ctx.r10.u64 = mask;
  ctx.r11.u64 = ctx.r3.u32;
  if (g > 0) {
    LoadWhole(base, uint32_t(sg), ctx.v[0]);
    LoadWhole(base, uint32_t(sg + 16), ctx.v[13]);
    LoadHalves(base, uint32_t(sg + 32), ctx.v[10], ctx.v[9]);
    ppc_vor(ctx.v[12], ctx.v[10], ctx.v[9]);
    LoadHalves(base, uint32_t(sg + 48), ctx.v[8], ctx.v[7]);
    ppc_vor(ctx.v[11], ctx.v[8], ctx.v[7]);
  }
  // A remainder comes after the groups, so its last register replaces what the group left in v0
  // and v13; v7 to v12 keep the group's values.
  if (a.count > 0 && (g == 0 || r > 0)) {
    ziv::ppc::VRegister h;
    LoadHalves(base, uint32_t(sl), h, ctx.v[13]);
    ppc_vor(ctx.v[0], h, ctx.v[13]);
  }
  if (a.count > 0) {
    ctx.xer.ca = 1;
    ctx.cr0 = {0, 0, 1, ctx.xer.so};
  }
  const bool remainder = r > 0;
  ctx.cr6 = {0, uint8_t(remainder ? 1 : 0), uint8_t(remainder ? 0 : 1), ctx.xer.so};
}

bool Differs(const ziv::ppc::VRegister& a, const ziv::ppc::VRegister& b) { return std::memcmp(&a, &b, 16) != 0; }

}  // namespace

Counters& CopyCounters() {
  static Counters counters;
  return counters;
}

namespace {

// Out of line, so that the native path carries neither its frame (a copy of the whole context) nor its spills.
[[gnu::noinline]] void Declined(PPCContext& ctx, uint8_t* base, PPCFunc* kept, Decline reason) {
  Counters& counters = CopyCounters();
  // Indexed by Decline; the null entry for kNone means this must be called only with a real
  // reason.
  std::atomic<uint64_t>* counter[] = {nullptr, &counters.count, &counters.dev_align, &counters.dev_range,
                                      &counters.src_range, &counters.stack, &counters.overlap};
  counter[int(reason)]->fetch_add(1);
  counters.fallbacks.fetch_add(1);
  kept(ctx, base);
}

// Runs the host copy on a copied context first and the kept code on the real one second, so the
// caller goes on with the game's registers and memory.
[[gnu::noinline]] void Compared(PPCContext& ctx, uint8_t* base, int bank, PPCFunc* kept, const Args& a) {
  Counters& counters = CopyCounters();
  const uint32_t mask_address = uint32_t(a.dev) + (bank == 0 ? 0 : 8);
  const uint64_t mask_before = ppc_load_u64(base, mask_address);
  PPCContext copy = ctx;
  NativeCopy(copy, base, bank, a);
  std::vector<uint8_t> destination;
  if (a.count > 0) destination.assign(base + a.dest, base + a.dest_end);
  const uint64_t native_mask = ppc_load_u64(base, mask_address);
  // Both sides OR into this word. Without putting it back, the kept code would start from bits the
  // host copy had already set, and a bit it failed to set would go unnoticed.
  ppc_store_u64(base, mask_address, mask_before);
  kept(ctx, base);
  bool equal = a.count == 0 || std::memcmp(destination.data(), base + a.dest, destination.size()) == 0;
  equal = equal && ppc_load_u64(base, mask_address) == native_mask;
  for (unsigned n = 3; n <= 11; ++n) equal = equal && ctx.gpr(n).u64 == copy.gpr(n).u64;
  equal = equal && ctx.xer.ca == copy.xer.ca;
  auto same_bits = [](const ziv::ppc::CRField& a, const ziv::ppc::CRField& b) {
    return a.lt == b.lt && a.gt == b.gt && a.eq == b.eq;
  };
  equal = equal && same_bits(ctx.cr0, copy.cr0) && same_bits(ctx.cr6, copy.cr6);
  for (unsigned v : {0u, 7u, 8u, 9u, 10u, 11u, 12u, 13u}) equal = equal && !Differs(ctx.v[v], copy.v[v]);
  const CompareOutcome outcome = CountComparedCall(counters.compare, equal, uint64_t(1) << 20);
  if (outcome.log_mismatch) {
    ZIV_WARN(
        ziv::log::core(),
        "[native constant copy] MISMATCH #{} bank={} dev={:08X} start={} src={:08X} count={} r7 {:X}/{:X} r8 {:X}/{:X}",
        outcome.mismatch, bank == 0 ? 112 : 368, uint32_t(a.dev), a.start, a.src, a.count, ctx.r7.u64, copy.r7.u64,
        ctx.r8.u64, copy.r8.u64);
  }
  if (outcome.totals_due) {
    ZIV_INFO(ziv::log::core(),
             "[native constant copy] shadow calls={} mismatches={} fallbacks={} (count {} dev_align {} dev_range {} "
             "src_range {} stack {} overlap {}) last_src={:08X}",
             outcome.call, counters.compare.mismatches.load(), counters.fallbacks.load(), counters.count.load(),
             counters.dev_align.load(), counters.dev_range.load(), counters.src_range.load(), counters.stack.load(),
             counters.overlap.load(), uint32_t(a.src));
  }
}

}  // namespace

bool Run(PPCContext& ctx, uint8_t* base, int bank, PPCFunc* kept) {
  const RewriteMode mode = g_switch.mode();
  if (mode == RewriteMode::kOriginal) return false;
  Args a;
  // Check only reads the context, so on a decline the kept code starts from the caller's unchanged
  // arguments.
  if (const Decline reason = Check(ctx, bank, a); reason != Decline::kNone) {
    Declined(ctx, base, kept, reason);
  } else if (mode == RewriteMode::kNative) {
    NativeCopy(ctx, base, bank, a);
  } else {
    Compared(ctx, base, bank, kept, a);
  }
  return true;
}

namespace testing {
void SetMode(RewriteMode mode) { g_switch.ForceModeForTesting(mode); }
}

}  // namespace aerolith::native::constant_copy
