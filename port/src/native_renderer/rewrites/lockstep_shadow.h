// The lockstep checker of a native rewrite: one call of a guest function runs as the game's translation,
// instrumented (the guest side, for real), and as the rewrite (the native side) on a second fiber of the same
// thread against a private write record over guest memory. The two take turns at every call the function makes;
// calls, the bytes written between them and the state at return are compared. Only the guest side's effects stand.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::native::lockstep {

// One per checked function, shared by all threads; never reset.
struct Counters {
  const char* name;
  std::atomic<uint64_t> sessions{0};
  std::atomic<uint64_t> calls{0};  // segments of all sessions
  std::atomic<uint64_t> mismatches{0};
};

// Which registers of a recorded call are compared.
enum CallFlags : uint32_t {
  kCompareR3 = 0x1,
  kCompareR4 = 0x2,
  kCompareR5 = 0x4,
  kCompareR6 = 0x8,
  kCompareF1 = 0x10,
  kCompareR7 = 0x20,
  kCompareR8 = 0x40,
  kCompareR9 = 0x80,
  kCompareR10 = 0x100,
};

struct PendingCall {
  uint32_t target = 0;
  uint32_t lr = 0;
  uint32_t flags = 0;
  uint32_t r[8] = {};  // r3 to r10, low words
  uint64_t f1 = 0;     // bit pattern
};

struct ShadowState;
using NativeFunction = void(ShadowState& state, PPCContext& ctx);
// True when the native side's registers at its end equal the guest side's.
using RegisterComparer = bool(const PPCContext& native_end, const PPCContext& guest);

// One thread's checker state, made at its first session and kept until it ends.
struct ShadowState {
  ShadowState() = default;
  ShadowState(const ShadowState&) = delete;
  ShadowState& operator=(const ShadowState&) = delete;
  ~ShadowState();

  uint8_t* memory_base = nullptr;
  void* main_fiber = nullptr;
  void* native_fiber = nullptr;
  NativeFunction* native_function = nullptr;
  PPCContext start_context{};
  PPCContext context_after_call{};
  PPCContext native_end_context{};
  // Address -> the byte before the guest side first wrote it in this segment.
  std::unordered_map<uint32_t, uint8_t> guest_writes;
  // Address -> the last byte the native side wrote there.
  std::unordered_map<uint32_t, uint8_t> native_writes;
  PendingCall pending;
  bool done = false;
  bool abort = false;
  bool mismatch = false;
  uint32_t segment = 0;
  uint32_t fault_address = 0;  // 0: none
  char mismatch_text[161] = {};
};

// Runs one checked call; afterwards ctx and guest memory are what the guest side made of them. Without a guest
// function, inside another session of this thread, or without a native fiber, runs the fallback unchecked.
void Shadow(PPCContext& ctx, uint8_t* base, NativeFunction* native_function, PPCFunc* guest_function,
            PPCFunc* fallback_function, Counters& counters, uint32_t fault_address,
            RegisterComparer* register_comparer);

// This thread's state (made, with its native fiber, at the first call).
ShadowState& GetShadowState(uint8_t* base);

// Guest-side hooks; each does nothing unless this thread has a session open that has found no mismatch.
// Before a store of count bytes at address.
void RecordWrite(uint32_t address, uint32_t count);
// Before each call the guest side makes.
void CompareCall(const PPCContext& ctx, uint32_t target);
// After each call.
void Publish(const PPCContext& ctx);

// Native accessors: loads see the native side's own writes, else memory as it was before the guest side's writes
// of this segment; stores go to the native write record. Wider accesses are big-endian.
uint8_t ShadowLoadByte(ShadowState& state, uint32_t address);
uint16_t ShadowLoad16(ShadowState& state, uint32_t address);
uint32_t ShadowLoad32(ShadowState& state, uint32_t address);
uint64_t ShadowLoad64(ShadowState& state, uint32_t address);
void ShadowStoreByte(ShadowState& state, uint32_t address, uint8_t value);
void ShadowStore16(ShadowState& state, uint32_t address, uint16_t value);
// A non-zero value stored at the fault address is stored 4 higher, so that a test can provoke a difference.
void ShadowStore32(ShadowState& state, uint32_t address, uint32_t value);
void ShadowStore64(ShadowState& state, uint32_t address, uint64_t value);
// As the game's register-save routine: r<first>..r31 as 8-byte values from r1 - 264 + 8 * first (r31 at r1 - 16),
// LR as a word at r1 - 8.
void ShadowSaveRegisters(ShadowState& state, const PPCContext& ctx, uint32_t r1, unsigned first);
// A virtual call: the target at slot_offset of the object's table, recorded as the pending call; the native side
// then waits for the guest side to make it and continues with the guest's context after it. Returns the target.
uint32_t ShadowCall(ShadowState& state, PPCContext& ctx, uint32_t object, uint32_t slot_offset, uint32_t lr,
                    uint32_t flags);
// The same with a fixed target.
void ShadowCallTo(ShadowState& state, PPCContext& ctx, uint32_t target, uint32_t lr, uint32_t flags);

// Compares the bytes both sides wrote in this segment; false (and the mismatch set) on the first difference.
bool CompareSegmentMemory(ShadowState& state);

}  // namespace aerolith::native::lockstep
