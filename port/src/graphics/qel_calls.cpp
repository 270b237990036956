/*
 * Serves two groups of calls from the game's UI engine: three-argument calls that start with a
 * reserved code and read or request graphics options, and costume functions registered as members
 * of a UI object. Arguments and answers pass through guest functions, with r3 carrying the values.
 * Option calls run under one mutex on a copy of the registers, while the costume functions work on
 * the live context and reach the host through callbacks set by SetCostumeOperations. Once a
 * costume name has been asked for, bad member pointers are cleared before the game releases a UI
 * object's members.
 */
#include "graphics/qel_calls.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "aerolith_pch.h"
#include "base/logging.h"
#include "cpu/function_dispatcher.h"
#include "graphics/graphics_options.h"
#include "graphics/graphics_preferences.h"
#include "graphics/options_hooks.h"
#include "graphics/qel_menu.h"
#include "kernel/xthread.h"
#include "base/memory.h"
#include "runtime/runtime.h"

// The game's UI engine and the kept translations of the two replaced functions.
PPC_EXTERN_FUNC(sub_826C3328);  // argument fetch: r3 index -> value address or 0
PPC_EXTERN_FUNC(sub_826815A0);  // value -> integer
PPC_EXTERN_FUNC(sub_82686910);  // empty answer
PPC_EXTERN_FUNC(sub_82698550);  // integer answer
PPC_EXTERN_FUNC(sub_8269C538);  // string answer
PPC_EXTERN_FUNC(sub_826C7D00);  // native function object of a thunk
PPC_EXTERN_FUNC(sub_826A29A0);  // member store
PPC_EXTERN_FUNC(sub_822AF3E8_original);
PPC_EXTERN_FUNC(sub_82697398_original);

namespace aerolith::graphics {
namespace {

// Serialises HandleQelCall, whose string answers share one return buffer. It is not recursive, so
// a guest function called under it must not lead back into HandleQelCall on the same thread.
std::mutex QelCallMutex;

std::mutex costume_mutex;
CostumeOperations costume_operations;

// Set by KxNativeCostumeNameChar and never cleared, so the release guard then stays on.
std::atomic<bool> costume_menu_used{false};
std::atomic<int> guard_warnings{0};

// The i-th argument of the current UI call as an integer, or none.
std::optional<int32_t> Argument(PPCContext& scratch, uint8_t* base, uint32_t index) {
  scratch.r3.u64 = index;
  sub_826C3328(scratch, base);
  // An address of 0 means the argument is missing, which differs from an argument whose value is
  // 0. Otherwise r3 already holds what the conversion takes as input.
  if (scratch.r3.u32 == 0) return std::nullopt;
  sub_826815A0(scratch, base);
  return int32_t(scratch.r3.u32);
}

void AnswerInteger(PPCContext& scratch, uint8_t* base, int32_t value) {
  // Sign-extended, so -1 fills the whole 64-bit register with ones.
  scratch.r3.u64 = uint64_t(int64_t(value));
  sub_82698550(scratch, base);
}

void AnswerString(PPCContext& scratch, uint8_t* base, std::string text) {
  const uint32_t buffer = QelMenu().return_buffer;
  // With the terminating zero, at most 4096 bytes are written to the guest buffer.
  if (text.size() > 4095) text.resize(4095);
  std::memcpy(base + buffer, text.c_str(), text.size() + 1);
  scratch.r3.u64 = buffer;
  sub_8269C538(scratch, base);
}

bool Usable(const OptionSupport& support) { return support.supported && support.available; }

// The position in the list is the option value, so an unusable row keeps its length: a maximum of
// 2 gives N/A|N/A|N/A.
std::string ChoiceList(const GraphicsOptionsState& state, uint32_t row) {
  std::string list;
  const bool usable = Usable(state.rows[row]);
  for (int32_t i = 0; i <= GraphicsOptionMaxValue(row); ++i) {
    if (i) list += '|';
    list += usable ? std::string(GraphicsOptionValueLabel(row, i)) : std::string("N/A");
  }
  return list;
}

// Returns a copy, so the callbacks run without costume_mutex and may themselves replace the
// operations.
CostumeOperations Costumes() {
  std::lock_guard lock(costume_mutex);
  return costume_operations;
}

struct Native {
  const char* name;
  PPCFunc* function;
  uint32_t thunk = 0;
  uint32_t name_address = 0;
};
Native natives[] = {
    {"GetCustomCostume", KxNativeGetCustomCostume}, {"SetCustomCostume", KxNativeSetCustomCostume},
    {"CostumeNameChar", KxNativeCostumeNameChar},   {"GetCostumeCape", KxNativeGetCostumeCape},
    {"SetCostumeCape", KxNativeSetCostumeCape},
};

}  // namespace

void SetCostumeOperations(CostumeOperations operations) {
  std::lock_guard lock(costume_mutex);
  costume_operations = std::move(operations);
}

bool CostumeMenuUsed() { return costume_menu_used.load(); }

// False means the call is not one of ours and leaves r3 untouched; true means r3 holds an answer,
// which is -1 for a bad row or an unknown query.
bool HandleQelCall(const PPCContext& caller, uint64_t r1, uint8_t* base, uint32_t argument_count, uint64_t& r3) {
  if (!QelMenu().installed || argument_count != 3) return false;
  std::lock_guard lock(QelCallMutex);
  // The guest calls below run on a scratch copy, so the interrupted function's registers stay as they are.
  PPCContext scratch = caller;
  scratch.r1.u64 = r1;
  const std::optional<int32_t> code = Argument(scratch, base, 0);
  if (!code || (*code != kQelScreenCode && *code != kQelRequestCode)) return false;
  // A missing argument looks the same as a passed -1.
  const int32_t row = Argument(scratch, base, 1).value_or(-1);
  const int32_t value = Argument(scratch, base, 2).value_or(-1);
  const GraphicsOptionsState state = SharedGraphicsOptions()->Snapshot();

  // Row -1 with 0 (open) or 1 is a notice from the screen. It has to be tested before the range
  // check, which would turn row -1 away.
  if (*code == kQelScreenCode && row == -1 && (value == 0 || value == 1)) {
    ZIV_INFO(ziv::log::core(), "native QEL graphics screen: open={} overlay=false", value == 0);
    AnswerInteger(scratch, base, 1);
  } else if (uint32_t(row) >= kGraphicsOptionRows) {
    AnswerInteger(scratch, base, -1);
  } else if (*code == kQelRequestCode) {
    // The pause is read from guest memory at this moment, not from the last snapshot; outside a
    // pause the request never reaches the options.
    const GuestPauseState pause = ReadGuestPauseState(MakeGuestMemoryReader(base));
    const bool accepted = pause.paused && SharedGraphicsOptions()->Request(GraphicsOptionRow(row), value);
    ZIV_INFO(ziv::log::core(),
             "native QEL graphics request: row={} value={} accepted={} guest_paused={} overlay=false", row, value,
             accepted, pause.paused);
    if (accepted) SynchronizeGraphicsSettings(false);
    AnswerInteger(scratch, base, accepted ? 1 : 0);
  } else {
    // The range check above compared the row as unsigned, which rejects negative rows too, so it
    // can index the arrays here. For this code the third argument selects what to read.
    const uint32_t r = uint32_t(row);
    switch (value) {
      case 0: AnswerInteger(scratch, base, state.requested[r]); break;
      case 1: AnswerInteger(scratch, base, state.applied[r]); break;
      case 2: AnswerInteger(scratch, base, Usable(state.rows[r]) ? 1 : 0); break;
      case 3:
        AnswerString(scratch, base,
                     std::string(GraphicsOptionLabel(r)) + (GraphicsOptionRequiresRestart(r) ? " [RESTART]" : ""));
        break;
      case 4: AnswerString(scratch, base, ChoiceList(state, r)); break;
      case 5: AnswerString(scratch, base, state.rows[r].reason); break;
      default: AnswerInteger(scratch, base, -1); break;
    }
  }
  r3 = scratch.r3.u64;
  return true;
}

// The table holds a count and the address of 8-byte entries, each with a member pointer in its
// second word. A pointer is kept if it leads to a readable vtable whose second word lies in
// 0x82000000..0x829FFFFF; otherwise it is set to 0.
void GuardMemberRelease(uint8_t* base, uint32_t table) {
  if (table < 0x1000 || table > 0xFFFFFFF8) return;
  // Every guest word here may be wild: read without faulting, as the pause observer does.
  const GuestMemoryReader read = MakeGuestMemoryReader(base);
  const std::optional<uint32_t> count = read(table);
  const std::optional<uint32_t> entries = read(table + 4);
  if (!count || !entries) return;
  const uint32_t n = *count, a = *entries;
  // The end is worked out in 64 bits: entries at 0xFFFFFFF8 with a count of 2 end at 0x100000008
  // and are refused, where 32 bits would wrap to 8.
  if (n < 1 || n > 4096 || a < 0x1000 || uint64_t(a) + 8ull * n > 0x100000000ull) return;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t slot = a + 8 * i + 4;
    const std::optional<uint32_t> member = read(slot);
    if (!member || *member == 0) continue;
    const uint32_t p = *member;
    bool invalid = p < 0x1000 || p > 0xFFFFFFFC;
    if (!invalid) {
      const std::optional<uint32_t> vtable = read(p);
      // The upper limit keeps the word at vtable + 4 inside the 32-bit guest space.
      invalid = !vtable || *vtable < 0xFFC || *vtable > 0xFFFFFFF8;
      if (!invalid) {
        const std::optional<uint32_t> second = read(*vtable + 4);
        invalid = !second || *second < 0x82000000 || *second > 0x829FFFFF;
      }
    }
    if (!invalid) continue;
    const uint32_t zero = 0;
    // Zero is the same in both byte orders, so it is stored without a swap.
    std::memcpy(base + slot, &zero, 4);
    // Only the first 20 are logged; later pointers are still cleared.
    if (guard_warnings.fetch_add(1) < 20) {
      ZIV_WARN(ziv::log::core(), "native costume menu: skipped invalid Qel member release at {:08X}", slot);
    }
  }
}

}  // namespace aerolith::graphics

using namespace aerolith::graphics;

bool KxNativeGraphicsQelCall(ziv::ppc::Register& r3, ziv::ppc::Register& r4, ziv::ppc::Register& r1) {
  if (!QelMenu().installed || r4.u32 != 3) return false;
  ziv::system::XThread* thread = ziv::system::XThread::GetCurrentThread();
  uint8_t* base = ziv::Runtime::virtual_membase();
  if (!thread || !thread->context() || !base) return false;
  uint64_t answer = 0;
  if (!HandleQelCall(*thread->context(), r1.u64, base, r4.u32, answer)) return false;
  r3.u64 = answer;
  return true;
}

// The game's registration of its UI natives, followed by the costume natives when the costume archives are served.
PPC_FUNC(sub_822AF3E8) {
  // The guest calls below reuse r3, so the object is saved here and the original's result after
  // the call, to be put back at the end.
  const uint32_t object = ctx.r3.u32;
  sub_822AF3E8_original(ctx, base);
  const uint64_t result = ctx.r3.u64;
  if (QelMenu().installed && QelMenu().costume_archives) {
    for (Native& native : natives) {
      // Thunk and name are made once and reused by later registrations. If either cannot be made,
      // only this native is skipped, and the next registration tries again.
      if (native.thunk == 0) native.thunk = ziv::runtime::FunctionDispatcher::Get().AllocateThunk(native.function, 0);
      if (native.thunk == 0) continue;
      if (native.name_address == 0) {
        const size_t length = std::strlen(native.name);
        ziv::memory::Memory* memory = ziv::runtime::FunctionDispatcher::Get().memory();
        if (memory) native.name_address = SystemHeapAlloc(*memory, uint32_t(length + 1), 4);
        if (native.name_address == 0) continue;
        std::memcpy(base + native.name_address, native.name, length + 1);
      }
      ctx.r3.u64 = native.thunk;
      sub_826C7D00(ctx, base);
      // The function object comes back in r3 and must move to r5 before r3 is loaded with the
      // target object.
      ctx.r5.u64 = ctx.r3.u64;
      ctx.r3.u64 = object;
      ctx.r4.u64 = native.name_address;
      sub_826A29A0(ctx, base);
    }
  }
  ctx.r3.u64 = result;
}

// The game's release of a UI object's members, guarded once the costume menu has been used.
PPC_FUNC(sub_82697398) {
  // Has to run before the original, which works on the pointers that the guard clears.
  if (CostumeMenuUsed()) GuardMemberRelease(base, ctx.r3.u32);
  sub_82697398_original(ctx, base);
}

namespace {
// Like Argument, but on the live registers, so r3 is overwritten; the caller chooses the value for
// a missing argument.
int32_t NativeArgument(PPCContext& ctx, uint8_t* base, uint32_t index, int32_t missing) {
  ctx.r3.u64 = index;
  sub_826C3328(ctx, base);
  if (ctx.r3.u32 == 0) return missing;
  sub_826815A0(ctx, base);
  return int32_t(ctx.r3.u32);
}
void NativeInteger(PPCContext& ctx, uint8_t* base, int32_t value) {
  ctx.r3.u64 = uint64_t(int64_t(value));
  sub_82698550(ctx, base);
}
}  // namespace

PPC_FUNC(KxNativeGetCustomCostume) {
  const CostumeOperations ops = Costumes();
  NativeInteger(ctx, base, ops.selected_slot ? int32_t(ops.selected_slot()) : 0);
}

PPC_FUNC(KxNativeSetCustomCostume) {
  const int32_t slot = NativeArgument(ctx, base, 0, -1);
  const CostumeOperations ops = Costumes();
  if (ops.select_slot) ops.select_slot(slot);
  sub_82686910(ctx, base);
}

// Hands out a name one character per call. The index is slot x 32 + position: 70 asks for
// character 6 of slot 2. A negative index or a position past the end answers 0, and characters
// from the 33rd on cannot be reached.
PPC_FUNC(KxNativeCostumeNameChar) {
  costume_menu_used.store(true);
  const int32_t index = NativeArgument(ctx, base, 0, -1);
  int32_t character = 0;
  if (index >= 0) {
    const CostumeOperations ops = Costumes();
    const std::string name = ops.slot_name ? ops.slot_name(index / 32) : std::string();
    const size_t position = size_t(index % 32);
    // The cast keeps bytes above 0x7F positive: 0xE9 answers 233, not -23.
    if (position < name.size()) character = uint8_t(name[position]);
  }
  NativeInteger(ctx, base, character);
}

PPC_FUNC(KxNativeGetCostumeCape) {
  const int32_t slot = NativeArgument(ctx, base, 0, -1);
  const CostumeOperations ops = Costumes();
  NativeInteger(ctx, base, ops.cape_shown && ops.cape_shown(slot) ? 1 : 0);
}

PPC_FUNC(KxNativeSetCostumeCape) {
  const int32_t slot = NativeArgument(ctx, base, 0, -1);
  // A missing second argument changes nothing, and only 0 or 1 reaches the callback; the empty
  // answer is given in every case.
  ctx.r3.u64 = 1;
  sub_826C3328(ctx, base);
  if (ctx.r3.u32 != 0) {
    sub_826815A0(ctx, base);
    const int32_t shown = int32_t(ctx.r3.u32);
    const CostumeOperations ops = Costumes();
    if ((shown == 0 || shown == 1) && ops.set_cape_shown) ops.set_cape_shown(slot, shown == 1);
  }
  sub_82686910(ctx, base);
}
