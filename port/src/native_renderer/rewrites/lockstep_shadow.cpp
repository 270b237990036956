/*
 * Runs a guest function and its native rewrite in turns on two fibers of one thread and compares
 * them segment by segment. The guest side goes first: Shadow starts it, and its hooks log old
 * bytes in guest_writes until CompareCall switches to the native fiber. That side runs the same
 * segment on its own write record until it records a pending call or ends, then switches back for
 * the comparison. Publish hands it the context after the call, which it takes up at the next
 * switch. The first mismatch silences the hooks, and Shadow lets the native side run out before
 * closing the session.
 */
#include "native_renderer/rewrites/lockstep_shadow.h"

#include <cstdio>
#include <memory>

#include "base/logging.h"
#include "fibers.h"

namespace aerolith::native::lockstep {
namespace {

namespace fibers = aerolith::fibers;

// Used as both the commit and the reserve size of the native fiber's stack: 1 MiB.
constexpr size_t kNativeStackBytes = 0x100000;
// Both limits apply to each Counters object: its first 20 mismatches are logged, and its totals at
// every 4096th session.
constexpr uint64_t kMismatchesLogged = 20;
constexpr uint64_t kTotalsInterval = 4096;

// The state outlives its sessions, so the fiber is created once per thread. t_session is how the
// guest-side hooks, which get no state argument, find the open session.
thread_local std::unique_ptr<ShadowState> t_state;
thread_local uint32_t t_open_sessions = 0;
thread_local ShadowState* t_session = nullptr;

// Only the first mismatch of a session is described; it also stops the native side from making further calls.
void SetMismatch(ShadowState& state, const char* label, uint32_t first, uint32_t second) {
  if (state.mismatch) return;
  std::snprintf(state.mismatch_text, sizeof(state.mismatch_text), "segment %u: %s (%08X / %08X)", state.segment, label,
                first, second);
  state.mismatch = true;
  state.abort = true;
}

// Each pass of the loop serves one session. After the switch at its end the fiber stays parked,
// and the first switch of the next session starts a new pass with the new start_context and
// native_function.
void NativeFiberRoutine(void* parameter) {
  ShadowState& state = *static_cast<ShadowState*>(parameter);
  for (;;) {
    PPCContext local = state.start_context;
    state.native_function(state, local);
    state.native_end_context = local;
    state.done = true;
    fibers::SwitchToFiber(state.main_fiber);
  }
}

// Gives null once a mismatch is set, so the hooks do nothing more and the guest side finishes on
// its own.
ShadowState* ActiveSession() {
  ShadowState* state = t_session;
  return state && !state->mismatch ? state : nullptr;
}

// Parks the native side at a call. It resumes when the guest side reaches its next call or
// returns, and by then Publish has stored the context after this one. If abort was set meanwhile,
// ctx keeps the native side's own values and the function just runs on.
void RecordPendingCall(ShadowState& state, PPCContext& ctx, uint32_t target, uint32_t lr, uint32_t flags) {
  if (state.abort) return;
  PendingCall& call = state.pending;
  call.target = target;
  call.lr = lr;
  call.flags = flags;
  call.r[0] = ctx.r3.u32;
  call.r[1] = ctx.r4.u32;
  call.r[2] = ctx.r5.u32;
  call.r[3] = ctx.r6.u32;
  call.r[4] = ctx.r7.u32;
  call.r[5] = ctx.r8.u32;
  call.r[6] = ctx.r9.u32;
  call.r[7] = ctx.r10.u32;
  std::memcpy(&call.f1, &ctx.f[1], sizeof(call.f1));
  fibers::SwitchToFiber(state.main_fiber);
  if (!state.abort) ctx = state.context_after_call;
}

}  // namespace

ShadowState::~ShadowState() {
  // Never switched to again: the thread's state is going with it.
  if (native_fiber) fibers::DeleteFiber(native_fiber);
}

ShadowState& GetShadowState(uint8_t* base) {
  if (!t_state) {
    t_state = std::make_unique<ShadowState>();
    t_state->native_fiber = fibers::CreateFiberEx(kNativeStackBytes, kNativeStackBytes, fibers::FIBER_FLAG_FLOAT_SWITCH,
                                                  NativeFiberRoutine, t_state.get());
  }
  // Refreshed at every call, since the state is kept while the caller may pass another base.
  t_state->memory_base = base;
  return *t_state;
}

// The guest side has already run this segment on real memory, so its changed bytes must be undone
// for the native side. Own writes come first, then the saved old byte, then memory the guest side
// has not touched.
uint8_t ShadowLoadByte(ShadowState& state, uint32_t address) {
  if (auto it = state.native_writes.find(address); it != state.native_writes.end()) return it->second;
  if (auto it = state.guest_writes.find(address); it != state.guest_writes.end()) return it->second;
  return ppc_load_u8(state.memory_base, address);
}
uint16_t ShadowLoad16(ShadowState& state, uint32_t address) {
  return uint16_t(ShadowLoadByte(state, address) << 8 | ShadowLoadByte(state, address + 1));
}
uint32_t ShadowLoad32(ShadowState& state, uint32_t address) {
  return uint32_t(ShadowLoad16(state, address)) << 16 | ShadowLoad16(state, address + 2);
}
uint64_t ShadowLoad64(ShadowState& state, uint32_t address) {
  return uint64_t(ShadowLoad32(state, address)) << 32 | ShadowLoad32(state, address + 4);
}

void ShadowStoreByte(ShadowState& state, uint32_t address, uint8_t value) { state.native_writes[address] = value; }
void ShadowStore16(ShadowState& state, uint32_t address, uint16_t value) {
  ShadowStoreByte(state, address, uint8_t(value >> 8));
  ShadowStoreByte(state, address + 1, uint8_t(value));
}
void ShadowStore32(ShadowState& state, uint32_t address, uint32_t value) {
  // ShadowStore64 and ShadowSaveRegisters pass through here too, so either half of a wider store
  // can hit the fault address; byte and 16-bit stores do not.
  if (state.fault_address != 0 && address == state.fault_address && value != 0) value += 4;
  ShadowStore16(state, address, uint16_t(value >> 16));
  ShadowStore16(state, address + 2, uint16_t(value));
}
void ShadowStore64(ShadowState& state, uint32_t address, uint64_t value) {
  ShadowStore32(state, address, uint32_t(value >> 32));
  ShadowStore32(state, address + 4, uint32_t(value));
}

void ShadowSaveRegisters(ShadowState& state, const PPCContext& ctx, uint32_t r1, unsigned first) {
  for (unsigned n = first; n <= 31; ++n) {
    // With first = 14, r14 goes to r1 - 152 and r31 to r1 - 16, just below the LR word.
    ShadowStore64(state, r1 - 264 + 8 * n, const_cast<PPCContext&>(ctx).gpr(n).u64);
  }
  ShadowStore32(state, r1 - 8, uint32_t(ctx.lr));
}

uint32_t ShadowCall(ShadowState& state, PPCContext& ctx, uint32_t object, uint32_t slot_offset, uint32_t lr,
                    uint32_t flags) {
  // Both loads go through the shadow view, so a table pointer the native side has just written is
  // the one followed.
  const uint32_t table = ShadowLoad32(state, object);
  const uint32_t target = ShadowLoad32(state, table + slot_offset);
  RecordPendingCall(state, ctx, target, lr, flags);
  return target;
}

void ShadowCallTo(ShadowState& state, PPCContext& ctx, uint32_t target, uint32_t lr, uint32_t flags) {
  RecordPendingCall(state, ctx, target, lr, flags);
}

bool CompareSegmentMemory(ShadowState& state) {
  if (state.mismatch) return false;
  // A byte the native side did not write counts as its old value. A guest store of 05 over 05
  // therefore needs no native store, while 06 over 05 does.
  for (const auto& [address, before] : state.guest_writes) {
    auto native = state.native_writes.find(address);
    const uint8_t native_byte = native != state.native_writes.end() ? native->second : before;
    const uint8_t guest_byte = ppc_load_u8(state.memory_base, address);
    if (native_byte != guest_byte) {
      // Packs both bytes into one number, guest first: guest 12 and native 34 print as 00001234.
      SetMismatch(state, "byte differs at", address, uint32_t(guest_byte) * 256 + native_byte);
      return false;
    }
  }
  // The guest side left these addresses alone, so memory still holds the old byte; a native store
  // passes only if it wrote that same value.
  for (const auto& [address, native_byte] : state.native_writes) {
    if (state.guest_writes.count(address)) continue;
    if (native_byte != ppc_load_u8(state.memory_base, address)) {
      SetMismatch(state, "native-only write at", address, native_byte);
      return false;
    }
  }
  return true;
}

void RecordWrite(uint32_t address, uint32_t count) {
  ShadowState* state = ActiveSession();
  if (!state) return;
  for (uint32_t i = 0; i < count; ++i) {
    // Must run before the store. try_emplace keeps the first entry, so a byte going 1, 2, 3 within
    // a segment stays recorded as 1.
    state->guest_writes.try_emplace(address + i, ppc_load_u8(state->memory_base, address + i));
  }
}

void CompareCall(const PPCContext& ctx, uint32_t target) {
  ShadowState* state = ActiveSession();
  if (!state) return;
  state->segment += 1;
  // Runs the native side through the segment the guest side has just finished; it comes back with
  // either pending filled or done set.
  fibers::SwitchToFiber(state->native_fiber);
  const uint32_t guest_lr = uint32_t(ctx.lr);
  if (state->done) return SetMismatch(*state, "native returned before call to", target, guest_lr);
  const PendingCall& call = state->pending;
  if (call.target != target || call.lr != guest_lr) {
    return SetMismatch(*state, "call target/lr", call.target, target);
  }
  static constexpr struct {
    uint32_t flag;
    unsigned reg;
  } kArguments[] = {{kCompareR3, 3}, {kCompareR4, 4}, {kCompareR5, 5}, {kCompareR6, 6},
                    {kCompareR7, 7}, {kCompareR8, 8}, {kCompareR9, 9}, {kCompareR10, 10}};
  for (const auto& a : kArguments) {
    // r[0] holds r3, so r7 is r[4]. Only registers flagged by the native side's call are compared,
    // on their low words.
    if ((call.flags & a.flag) && call.r[a.reg - 3] != const_cast<PPCContext&>(ctx).gpr(a.reg).u32) {
      return SetMismatch(*state, a.reg <= 6 ? "argument r3..r6 at lr" : "argument r7..r10 at lr", call.lr, a.reg);
    }
  }
  uint64_t guest_f1;
  std::memcpy(&guest_f1, &ctx.f[1], sizeof(guest_f1));
  if ((call.flags & kCompareF1) && call.f1 != guest_f1) {
    return SetMismatch(*state, "f1 at lr", call.lr, uint32_t(call.f1 ^ guest_f1));
  }
  if (!CompareSegmentMemory(*state)) return;
  // The bytes now agree with real memory, so the next segment can start with empty records and
  // both sides read the same values.
  state->guest_writes.clear();
  state->native_writes.clear();
}

void Publish(const PPCContext& ctx) {
  ShadowState* state = ActiveSession();
  if (state) state->context_after_call = ctx;
}

void Shadow(PPCContext& ctx, uint8_t* base, NativeFunction* native_function, PPCFunc* guest_function,
            PPCFunc* fallback_function, Counters& counters, uint32_t fault_address,
            RegisterComparer* register_comparer) {
  // A thread has one state and one native fiber, so a checked function reached during a session
  // runs its fallback instead of overwriting them.
  if (!guest_function || !native_function || t_open_sessions != 0) return fallback_function(ctx, base);
  ShadowState& state = GetShadowState(base);
  if (!state.native_fiber) return fallback_function(ctx, base);

  // A thread must itself be a fiber before it can switch to another. It is not converted back,
  // hence the check on later sessions.
  if (!fibers::IsThreadAFiber()) fibers::ConvertThreadToFiberEx(nullptr, fibers::FIBER_FLAG_FLOAT_SWITCH);
  state.main_fiber = fibers::GetCurrentFiber();
  state.native_function = native_function;

  state.start_context = ctx;
  // A guest side that makes a call without publishing leaves the native side with this session's context, not a
  // previous session's.
  state.context_after_call = ctx;
  // The state still holds the previous session's records and flags; done in particular is left
  // true by it.
  state.guest_writes.clear();
  state.native_writes.clear();
  state.done = false;
  state.abort = false;
  state.mismatch = false;
  state.mismatch_text[0] = '\0';
  state.segment = 0;
  state.fault_address = fault_address;

  ++t_open_sessions;
  t_session = &state;

  guest_function(ctx, base);

  // Compares the last segment, from the final call to the return. Without any calls, this is the
  // native side's first and only run.
  if (!state.mismatch) {
    // The return counts as a segment as well, so a matching session with 3 calls adds 4 to
    // counters.calls.
    state.segment += 1;
    fibers::SwitchToFiber(state.native_fiber);
    if (state.done) {
      if (CompareSegmentMemory(state)) {
        const PPCContext& end = state.native_end_context;
        // The stack pointer must match in all 64 bits, LR in its low 32; other registers are
        // checked only if a comparer was given.
        if (end.r1.u64 != ctx.r1.u64 || uint32_t(end.lr) != uint32_t(ctx.lr)) {
          SetMismatch(state, "r1/lr at return", end.r1.u32, ctx.r1.u32);
        } else if (register_comparer && !register_comparer(end, ctx)) {
          SetMismatch(state, "registers at return", end.r3.u32, ctx.r3.u32);
        }
      }
    } else {
      SetMismatch(state, "native made an extra call to", state.pending.target, state.pending.lr);
    }
  }
  // The native side may be parked in the middle of its function. It has to reach its end so that
  // the next session starts at the top of the fiber's loop; what it still writes stays in its
  // private record.
  if (!state.done) {
    // With abort set the native side records no further calls and runs to its end.
    state.abort = true;
    fibers::SwitchToFiber(state.native_fiber);
  }

  t_session = nullptr;
  --t_open_sessions;

  // fetch_add gives each session its own number even when threads share the counters, so one
  // session alone logs each multiple of the interval.
  const uint64_t sessions = counters.sessions.fetch_add(1) + 1;
  counters.calls.fetch_add(state.segment);
  if (state.mismatch) {
    const uint64_t m = counters.mismatches.fetch_add(1) + 1;
    if (m <= kMismatchesLogged) {
      ZIV_WARN(ziv::log::core(), "[native lockstep {}] MISMATCH #{} r3={:08X} {}", counters.name, m,
               state.start_context.r3.u32, state.mismatch_text);
    }
  }
  if (sessions % kTotalsInterval == 0) {
    ZIV_INFO(ziv::log::core(), "[native lockstep {}] shadow sessions={} calls={} mismatches={}", counters.name,
             sessions, counters.calls.load(), counters.mismatches.load());
  }
}

}  // namespace aerolith::native::lockstep
