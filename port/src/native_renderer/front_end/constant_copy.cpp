/*
 * Copies blocks of 16-byte constants from guest memory into a bank of the guest's device
 * structure, in place of a guest routine, and paces threads that yield in a tight loop.
 * RunConstantCopy tries the quickest route first and falls back to the kept guest function. The
 * full copy must leave registers, stack slots and the bank's mask as its callers expect; the bulk
 * copy only moves the front part and advances the arguments for the kept function. Both check
 * everything before their first write, so a refusal leaves guest state untouched.
 */
#include "native_renderer/front_end/constant_copy.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/threading.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/rewrites/native_constant_copy.h"

namespace aerolith::native {
namespace {

// Off when the variable is unset. Only the first character counts, so "10" is on as well.
bool SwitchLeadingOne(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '1';
}
// On when the variable is unset or empty; only a leading 0 turns it off.
bool SwitchNotZero(const char* name) {
  const char* v = std::getenv(name);
  return !v || v[0] != '0';
}
bool FullCopyOn() {
  // The environment is read at the first call and the answer kept, so later changes have no
  // effect. The other switches work the same way.
  static const bool on = SwitchLeadingOne("KX_NATIVE_XDK_FULL_COPY");
  return on;
}
bool BulkCopyOn() {
  static const bool on = SwitchNotZero("KX_NATIVE_XDK_BULK_COPY");
  return on;
}
bool IdleYieldOn() {
  static const bool on = SwitchNotZero("KX_NATIVE_IDLE_YIELD");
  return on;
}

// The ranges are half-open, so ranges that merely touch do not overlap. An empty range strictly
// inside another one does count as overlapping.
bool Overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; }

void PutBe32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
void PutBe64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
uint64_t Be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
// A guest vector load: the 16 bytes reversed.
void LoadVector(ziv::ppc::VRegister& v, const uint8_t* p) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = p[15 - i];
  std::memcpy(&v, bytes, 16);
}

struct IdleYieldState {
  uint64_t previous = 0;
  uint32_t run = 0;
  bool has_previous = false;
};
// Kept per thread, so yields of different threads do not add up to one run.
thread_local IdleYieldState t_yield;

}  // namespace

bool RunFullConstantCopy(int bank, PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, first = ctx.r4.u32, source = ctx.r5.u32, count = ctx.r6.u32;
  const uint32_t r1 = ctx.r1.u32;
  // Count is checked first so that 256 - count cannot wrap. First 250 with count 10 is refused,
  // because 250 > 246.
  if (!base || count > 256 || first > 256 - count) return false;
  if ((device & 15) || (source & 15) || device > 0x9FFFFFFFu || source > 0x9FFFFFFFu) return false;
  // Keeps both stack slots in range: r1 - 32 does not go below 0, and r1 + 48 plus 8 bytes ends at
  // 0xA0000000 at the latest.
  if (r1 < 0x20 || r1 > 0x9FFFFFC8u) return false;
  const uint64_t bytes = 16ull * count;
  // Banks are 0x1000 bytes apart and entries 16 bytes. Bank 1 with first 2 lands at device +
  // 0x1720.
  const uint64_t destination = uint64_t(device) + 0x700 + 0x1000ull * bank + 16ull * first;
  if (source + bytes > 0xA0000000ull || destination + bytes > 0xA0000000ull) return false;
  if (Overlaps(source, bytes, destination, bytes)) return false;
  // The count test is needed because Overlaps can report an empty range that lies inside a stack
  // slot.
  if (count && (Overlaps(source, bytes, r1 - 32, 4) || Overlaps(source, bytes, r1 + 48, 8) ||
                Overlaps(destination, bytes, r1 - 32, 4) || Overlaps(destination, bytes, r1 + 48, 8))) {
    return false;
  }
  // The mask in r7 goes to the stack because r7 is overwritten below; the end of the function
  // reloads it from there.
  PutBe64(base + r1 + 48, ctx.r7.u64);
  PutBe32(base + r1 - 32, device);
  std::memmove(base + destination, base + source, bytes);
  // This value survives only for count 0; both branches below replace it.
  ctx.r8.u64 = 0x80;
  if (count >= 4) {
    // Reproduces the registers as they stand after the last group of four. With count 10 there are
    // two groups, so s is source + 64 and the vectors loaded are numbers 4 to 7.
    const uint32_t g = count / 4;
    const uint64_t s = source + 64ull * (g - 1);
    const uint64_t l = destination + 64ull * (g - 1);
    LoadVector(ctx.v[0], base + s);
    LoadVector(ctx.v[13], base + s + 16);
    LoadVector(ctx.v[12], base + s + 32);
    LoadVector(ctx.v[10], base + s + 32);
    LoadVector(ctx.v[11], base + s + 48);
    LoadVector(ctx.v[8], base + s + 48);
    std::memset(&ctx.v[7], 0, 16);
    std::memset(&ctx.v[9], 0, 16);
    ctx.r4.u64 = l + 0x20;
    ctx.r5.u64 = 0x40;
    ctx.r6.u64 = l + 0x30;
    ctx.r7.u64 = l + 0x10;
    ctx.r8.u64 = 0;
  }
  ctx.cr6 = {0, uint8_t((count & 3) != 0), uint8_t((count & 3) == 0), ctx.xer.so};
  // Must come after the group block, since it replaces v0, v13 and r6 to r8. With count 10 the
  // last vector is at source + 144.
  if (count & 3) {
    const uint64_t last = source + bytes - 16;
    LoadVector(ctx.v[0], base + last);
    std::memset(&ctx.v[13], 0, 16);
    ctx.r8.u64 = last;
    ctx.r7.u64 = last;
    ctx.r6.u64 = 0x10;
  }
  if (count) {
    ctx.xer.ca = 1;
    ctx.cr0 = {0, 0, 1, ctx.xer.so};
  }
  ctx.r11.u64 = Be32(base + r1 - 32);
  ctx.r9.u64 = Be64(base + r1 + 48);
  // The mask is ORed in, so bits set by earlier copies to this bank are kept.
  ctx.r10.u64 = ctx.r9.u64 | Be64(base + device + 8ull * bank);
  PutBe64(base + device + 8ull * bank, ctx.r10.u64);
  return true;
}

bool RunBulkConstantCopy(int bank, PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, first = ctx.r4.u32, source = ctx.r5.u32, count = ctx.r6.u32;
  const uint32_t r1 = ctx.r1.u32;
  if (!base || count < 8 || count > 256 || first > 256 - count) return false;
  if ((device & 15) || device >= 0xA0000000u || source >= 0xA0000000u) return false;
  const uint64_t bytes = 16ull * count;
  const uint64_t destination = uint64_t(device) + 0x700 + 0x1000ull * bank + 16ull * first;
  if (source + bytes > 0xA0000000ull || destination + bytes > 0xA0000000ull) return false;
  if (r1 < 0x20 || r1 > 0x9FFFFFC8u) return false;
  if (Overlaps(source, bytes, destination, bytes) || Overlaps(source, bytes, r1 - 32, 4) ||
      Overlaps(source, bytes, r1 + 48, 8) || Overlaps(destination, bytes, r1 - 32, 4) ||
      Overlaps(destination, bytes, r1 + 48, 8)) {
    return false;
  }
  // Leaves the last 4 to 7 vectors to the kept function, which then produces the final registers
  // and mask itself. Count 10 copies 4 here and leaves 6. Below 8 there would be nothing to copy,
  // and below 4 the subtraction would wrap.
  const uint32_t n = (count & ~3u) - 4;
  std::memcpy(base + destination, base + source, 16ull * n);
  ctx.r4.u64 = first + n;
  ctx.r5.u64 = source + 16ull * n;
  ctx.r6.u64 = count - n;
  return true;
}

void RunConstantCopy(int bank, PPCContext& ctx, uint8_t* base, PPCFunc* kept) {
  if (constant_copy::Run(ctx, base, bank, kept)) return;
  if (FullCopyOn() && NativeRendererActive() && RunFullConstantCopy(bank, ctx, base)) return;
  // The result can be ignored: the arguments describe either the shortened rest or, after a
  // refusal, the whole copy.
  if (BulkCopyOn() && NativeRendererActive()) RunBulkConstantCopy(bank, ctx, base);
  if (kept) kept(ctx, base);
}

// Waits on the eighth call in a row with gaps under a millisecond, and on each further one, since
// the run stays at 8. A longer gap or a clock that steps back starts again at 1.
bool IdleYieldPace(uint64_t now_ns, const std::function<void()>& wait) {
  IdleYieldState& t = t_yield;
  if (!t.has_previous || now_ns < t.previous || now_ns - t.previous >= 1'000'000) {
    t.run = 1;
  } else if (t.run < 8) {
    ++t.run;
  }
  t.has_previous = true;
  // Taken before the wait, so the time spent waiting is part of the next gap; a wait of a
  // millisecond or more therefore ends the run.
  t.previous = now_ns;
  if (t.run != 8) return false;
  wait();
  return true;
}

void IdleYieldWait() {
  // The POSIX form of the high-resolution waitable timer: a 250-microsecond monotonic sleep, which cannot fail,
  // so the Sleep(1) fallback is never needed.
  ziv::thread::Sleep(250);
}

}  // namespace aerolith::native

namespace aerolith::native {
// Used by the thread-yield replacement.
bool IdleYieldActive() { return IdleYieldOn() && NativeRendererActive(); }
}  // namespace aerolith::native
