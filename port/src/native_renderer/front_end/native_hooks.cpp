/*
 * Wraps a set of the game's own functions so that the native renderer sees their draws, resolves,
 * clears, ring use and buffer unlocks. A typical hook copies its guest arguments out of the
 * context, notes and records the call, runs the kept game function and then passes the copies to
 * the renderer if it is active. A few hooks tell the renderer first, because the kept code ends or
 * changes what it needs. Thread-local state links hooks that run on one thread: an inline draw
 * from its begin to its end, and a fence wait to the polls made inside it.
 */
#include "native_renderer/front_end/native_hooks.h"

#include <chrono>
#include <cstring>

#include "base/memory.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"
#include "native_renderer/diagnostics/handoff_audit.h"
#include "native_renderer/front_end/constant_copy.h"
#include "native_renderer/front_end/draw_submission.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/front_end/native_graphics_system.h"

// The game's own code of each replaced function, kept from the translation.
PPC_EXTERN_FUNC(sub_820FBBF8_original);
PPC_EXTERN_FUNC(sub_820FC000_original);
PPC_EXTERN_FUNC(sub_820FBBB0_original);
PPC_EXTERN_FUNC(sub_820FB6E8_original);
PPC_EXTERN_FUNC(sub_820FBBA0_original);
PPC_EXTERN_FUNC(sub_8210C5F8_original);
PPC_EXTERN_FUNC(sub_8210D588_original);
PPC_EXTERN_FUNC(sub_8210DA98_original);
PPC_EXTERN_FUNC(sub_82101A58_original);
PPC_EXTERN_FUNC(sub_820FD8C0_original);
PPC_EXTERN_FUNC(sub_820FCF90_original);
PPC_EXTERN_FUNC(sub_82113010_original);
PPC_EXTERN_FUNC(sub_82108470_original);
PPC_EXTERN_FUNC(sub_820F4000_original);
PPC_EXTERN_FUNC(sub_820F4150_original);
PPC_EXTERN_FUNC(sub_820FCB30_original);
PPC_EXTERN_FUNC(sub_820F33E8_original);
PPC_EXTERN_FUNC(sub_820F4920_original);
PPC_EXTERN_FUNC(sub_820F4A30_original);
PPC_EXTERN_FUNC(sub_820F3C18_original);
PPC_EXTERN_FUNC(sub_824707B0_original);
PPC_EXTERN_FUNC(sub_828A7978_original);

namespace aerolith::native {
bool IdleYieldActive();

namespace {

// Thread-local, not process-wide: an inline draw begun on one thread is ended on the same thread, and two drawing
// threads must not take each other's draw.
thread_local PendingInlineDraw t_pending_inline;
// True while the kept DrawVerticesUP code runs, so that a BeginVertices call made within it is not
// taken for a separate inline draw and drawn twice.
thread_local bool t_in_draw_vertices_up = false;
struct FenceWaitContext {
  uint32_t device = 0;
  uint32_t fence = 0;
};
// A device of 0 means that this thread is in no fence wait.
thread_local FenceWaitContext t_fence_wait;

const uint8_t* Host(const uint8_t* base, uint32_t a) { return base + ziv::memory::Memory::HostOffset(a); }
// Guest words are big-endian, hence the swap; memcpy allows an address that is not aligned to four
// bytes.
uint32_t Be32(const uint8_t* base, uint32_t a) {
  uint32_t v;
  std::memcpy(&v, Host(base, a), 4);
  return __builtin_bswap32(v);
}
float BeFloat(const uint8_t* base, uint32_t a) {
  const uint32_t bits = Be32(base, a);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void Direct(PPCFunc* kept, PPCContext& ctx, uint8_t* base) {
  if (kept) kept(ctx, base);
}
void Timed(uint32_t address, PPCFunc* kept, PPCContext& ctx, uint8_t* base) {
  if (kept) TimedGuestCall(address, kept, ctx, base);
}

// The registers are copied first because the kept function may overwrite them, r3 above all with
// its result. The kept function runs only when TryNativeDrawSubmission returns false, but an
// active renderer gets the draw in both cases.
void RunDraw(PPCContext& ctx, uint8_t* base, bool indexed, uint32_t address, PPCFunc* kept, const char* role) {
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32, r7 = ctx.r7.u32;
  NoteGuestDevice(r3);
  RecordHookCall(role, r3, r4);
  if (!TryNativeDrawSubmission(ctx, base, indexed)) Timed(address, kept, ctx, base);
  if (!NativeRendererActive()) return;
  if (indexed) {
    Renderer::Get().DrawIndexedVertices(base, r4, r5, r6, r7);
  } else {
    Renderer::Get().DrawVertices(base, r4, r5, r6);
  }
}

// The mirror is recorded before the kept code touches the ring and reset after it. The active
// state is read once, so that a change during the call cannot leave a record without its reset.
void RunRingHook(PPCContext& ctx, uint8_t* base, PPCFunc* kept, const char* role) {
  const uint32_t r3 = ctx.r3.u32;
  NoteGuestDevice(r3);
  RecordHookCall(role, r3, 0);
  const bool active = NativeRendererActive();
  if (active) Renderer::Get().RecordRingMirror(base, r3);
  Direct(kept, ctx, base);
  if (active) Renderer::Get().ResetRingMirror(base, r3);
}

void RunBufferUnlock(PPCContext& ctx, uint8_t* base, PPCFunc* kept, const char* role) {
  const uint32_t r3 = ctx.r3.u32;
  RecordHookCall(role, r3, 0);
  Direct(kept, ctx, base);
  // A null buffer still reaches the kept code, but its header words must not be read.
  if (r3 == 0 || !NativeRendererActive()) return;
  const uint32_t address = Be32(base, r3 + 24) & ~3u;
  // Only the low 24 bits count as the size, and 0 stands for 0x10000: a word of 0xAB000200 marks
  // 0x200 bytes, and 0xAB000000 marks 65536.
  uint32_t size = Be32(base, r3 + 28) & 0x00FFFFFFu;
  if (size == 0) size = 0x10000;
  Renderer::Get().MarkBufferPagesDirty(address, size);
}

}  // namespace

bool FencePassed(const uint8_t* base, uint32_t device, uint32_t fence) {
  const uint32_t issued = Be32(base, device + 0x2A1C);
  // The completed word is written by the GPU's thread: an aligned word is loaded at once.
  const uint32_t at = Be32(base, device + 0x2A10);
  const uint32_t completed =
      (at & 3) == 0 ? __builtin_bswap32(__atomic_load_n(reinterpret_cast<const uint32_t*>(Host(base, at)), __ATOMIC_ACQUIRE))
                    : Be32(base, at);
  // Both sides are unsigned distances back from the last issued fence, so the test survives
  // counter wrap. With issued 10 and completed 7, fence 5 has passed (5 >= 3) and fence 8 has not
  // (2 >= 3). With issued 2 and completed 0xFFFFFFFF, fence 0xFFFFFFFE has passed (4 >= 3). The
  // fence must not be later than the issued one: its distance would wrap to a huge number and
  // count as passed.
  return issued - fence >= issued - completed;
}

const PendingInlineDraw& ThreadPendingInlineDraw() { return t_pending_inline; }

}  // namespace aerolith::native

using namespace aerolith::native;

PPC_FUNC(sub_820FBBF8) { RunDraw(ctx, base, false, 0x820FBBF8, sub_820FBBF8_original, "DrawVertices"); }

PPC_FUNC(sub_820FC000) { RunDraw(ctx, base, true, 0x820FC000, sub_820FC000_original, "DrawIndexedVertices"); }

PPC_FUNC(sub_820FBBB0) {
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32, r7 = ctx.r7.u32;
  NoteGuestDevice(r3);
  RecordHookCall("DrawVerticesUP", r3, r4);
  t_in_draw_vertices_up = true;
  Timed(0x820FBBB0, sub_820FBBB0_original, ctx, base);
  t_in_draw_vertices_up = false;
  if (NativeRendererActive()) Renderer::Get().DrawVerticesUP(base, r4, r6, r5, r7);
}

PPC_FUNC(sub_820FB6E8) {
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32;
  const bool inside_up = t_in_draw_vertices_up;
  if (!inside_up) {
    NoteGuestDevice(r3);
    RecordHookCall("BeginVertices", r3, r4);
  }
  Timed(0x820FB6E8, sub_820FB6E8_original, ctx, base);
  // Here r3 is the kept function's result, no longer the device that was passed in. The draw waits
  // for EndVertices, since the caller writes the vertices only after this returns.
  if (NativeRendererActive() && !inside_up) t_pending_inline = {true, r4, r5, r6, ctx.r3.u32};
}

PPC_FUNC(sub_820FBBA0) {
  RecordHookCall("EndVertices", ctx.r3.u32, 0);
  // Pending is set only if the renderer was active at the begin. It is cleared before drawing, so
  // that one begin gives at most one draw.
  if (t_pending_inline.pending) {
    const PendingInlineDraw draw = t_pending_inline;
    t_pending_inline.pending = false;
    Renderer::Get().DrawVerticesUP(base, draw.primitive_type, draw.data_address, draw.vertex_count, draw.stride);
  }
  Timed(0x820FBBA0, sub_820FBBA0_original, ctx, base);
}

PPC_FUNC(sub_8210C5F8) {
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32, r7 = ctx.r7.u32,
                 r8 = ctx.r8.u32, r9 = ctx.r9.u32, r10 = ctx.r10.u32;
  const float f1 = float(ctx.f[1]);
  // This argument lies on the guest stack, so it is fetched through r1 before the kept code runs.
  const uint32_t stack_word = Be32(base, ctx.r1.u32 + 92);
  NoteGuestDevice(r3);
  RecordHookCall("Resolve", r3, r4);
  Timed(0x8210C5F8, sub_8210C5F8_original, ctx, base);
  if (NativeRendererActive()) Renderer::Get().Resolve(base, r4, r5, r6, r7, r10, f1, stack_word, r8, r9);
}

PPC_FUNC(sub_8210D588) {
  const uint32_t r3 = ctx.r3.u32;
  NoteGuestDevice(r3);
  RecordHookCall("BeginTiling", r3, ctx.r5.u32);
  // The renderer enters tiling before the game's own code and leaves it after the kept EndTiling
  // code, so its span encloses both.
  if (NativeRendererActive()) {
    Renderer::Get().BeginTiling(base, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, float(ctx.f[1]), ctx.r8.u32);
  }
  Timed(0x8210D588, sub_8210D588_original, ctx, base);
}

PPC_FUNC(sub_8210DA98) {
  NoteGuestDevice(ctx.r3.u32);
  RecordHookCall("EndTiling", ctx.r3.u32, 0);
  Timed(0x8210DA98, sub_8210DA98_original, ctx, base);
  if (NativeRendererActive()) Renderer::Get().EndTiling();
}

PPC_FUNC(sub_82101A58) {
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32, r8 = ctx.r8.u32;
  const float f1 = float(ctx.f[1]);
  float color[4] = {0, 0, 0, 0};
  // The colour is read only when its pointer is set and one of the low four flag bits asks for it;
  // otherwise it stays zero.
  if (r6 != 0 && (r4 & 0xF)) {
    for (int i = 0; i < 4; ++i) color[i] = BeFloat(base, r6 + 4 * i);
  }
  NoteGuestDevice(r3);
  RecordHookCall("Clear", r3, r4);
  Timed(0x82101A58, sub_82101A58_original, ctx, base);
  if (NativeRendererActive()) Renderer::Get().Clear(base, r5 != 0 ? 1 : 0, r5, r4, color, f1, r8);
}

PPC_FUNC(sub_820FD8C0) { RunRingHook(ctx, base, sub_820FD8C0_original, "RingMakeSpace"); }

PPC_FUNC(sub_820FCF90) { RunRingHook(ctx, base, sub_820FCF90_original, "RingAllocLarge"); }

PPC_FUNC(sub_82113010) {
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32;
  NoteGuestDevice(r3);
  RecordHookCall("ReserveInlineConstants", r3, r6);
  Direct(sub_82113010_original, ctx, base);
  const uint32_t ring = ctx.r3.u32;
  if (NativeRendererActive() && ring != 0) {
    // Bit 8 of r5, taken relative to 256 * r4, selects the pixel constants: r5 = 0x105 gives true
    // with r4 = 0 and false with r4 = 1. The index is 5 in both cases.
    const bool pixel = ((r5 - 256u * r4) >> 8) & 1;
    Renderer::Get().NoteRingConstants(pixel, r5 & 0xFF, r6, ring);
  }
}

PPC_FUNC(sub_82108470) {
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32;
  NoteGuestDevice(r3);
  RecordHookCall("LoadShaderLiterals", r3, r4);
  if (NativeRendererActive()) Renderer::Get().NoteShaderLiterals(base, r3, r4, ctx.r5.u32);
  Direct(sub_82108470_original, ctx, base);
}

PPC_FUNC(sub_820F4000) { RunBufferUnlock(ctx, base, sub_820F4000_original, "VertexBufferUnlock"); }

PPC_FUNC(sub_820F4150) { RunBufferUnlock(ctx, base, sub_820F4150_original, "IndexBufferUnlock"); }

PPC_FUNC(sub_820FCB30) {
  // The outer wait is saved and put back, so a nested wait on this thread does not erase it.
  const auto saved = t_fence_wait;
  t_fence_wait = {ctx.r3.u32, ctx.r4.u32};
  NoteGuestDevice(ctx.r3.u32);
  RecordHookCall("BlockOnFence", ctx.r3.u32, ctx.r4.u32);
  Direct(sub_820FCB30_original, ctx, base);
  t_fence_wait = saved;
}

PPC_FUNC(sub_820F33E8) {
  // The count is taken before the poll, so progress made during the poll ends the wait below at
  // once instead of being missed.
  const uint64_t seen = GetNativeGpuProgress();
  RecordHookCall("PollGpuProgress", ctx.r3.u32, 0);
  Direct(sub_820F33E8_original, ctx, base);
  // Only a result of 1 leads to a wait. It lasts at most 1000 microseconds, after which the caller
  // gets control back and can poll again.
  if (ctx.r3.u32 != 1) return;
  const auto wait = t_fence_wait;
  if (wait.device != 0) {
    WaitForNativeGpuProgressPredicate([&] { return FencePassed(base, wait.device, wait.fence); }, 1000);
  } else {
    WaitForNativeGpuProgress(seen, 1000);
  }
}

PPC_FUNC(sub_820F4920) { RunConstantCopy(0, ctx, base, sub_820F4920_original); }

PPC_FUNC(sub_820F4A30) { RunConstantCopy(1, ctx, base, sub_820F4A30_original); }

PPC_FUNC(sub_820F3C18) {
  RunResourceUnlock(ctx, base, sub_820F3C18_original);
}

PPC_FUNC(sub_824707B0) {
  RunFrameHandoff(ctx, base, sub_824707B0_original);
}

PPC_FUNC(sub_828A7978) {
  Direct(sub_828A7978_original, ctx, base);
  if (!IdleYieldActive()) return;
  // The steady clock never goes back, so a change of the system time cannot upset the pacing.
  const uint64_t now = uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  IdleYieldPace(now, &IdleYieldWait);
}
