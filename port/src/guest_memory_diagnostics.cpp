/*
 * Replaces two guest functions with wrappers that log their use of memory and then, in most cases,
 * run the kept translation. The allocation wrapper takes its arguments from the guest registers,
 * may serve a large request itself from the low end of a physical heap, and otherwise falls back
 * to the original; its log line includes a fresh walk of the heap's free regions. The read wrapper
 * only observes. Both share the guest stack walk, which must run before the original because that
 * changes the registers.
 */
#include "guest_memory_diagnostics.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/fault_free_read.h"
#include "base/logging.h"
#include "base/memory.h"
#include "kernel/kernel_state.h"
#include "kernel/object_table.h"
#include "kernel/xfile.h"
#include "memory/heap.h"

// The kept translations come with the title's generated code; a build without them does not link.
PPC_EXTERN_FUNC(sub_82468008_original);
PPC_EXTERN_FUNC(sub_824685C8_original);

namespace aerolith::guest_memory {
namespace {

// ---- The runtime's objects as these diagnostics reach them, by offset ----
constexpr size_t kKernelStateMemory = 0x08;
// These offsets are applied to raw object pointers without a compile-time check, so they must be
// updated together with the layout of the runtime's classes; a stale one reads unrelated memory.
constexpr size_t kKernelStateObjectTable = 0x40;
constexpr size_t kHeapBase = 0x1C;  // u32
constexpr size_t kHeapSize = 0x20;  // u32
constexpr size_t kFileObjectOpenFile = 0x60;
constexpr size_t kOpenFileEntry = 0x10;
constexpr size_t kEntryName = 0x20;  // std::string

template <typename T>
T& At(void* object, size_t offset) {
  return *reinterpret_cast<T*>(static_cast<uint8_t*>(object) + offset);
}

uint32_t HeapBase(ziv::memory::BaseHeap* heap) { return At<uint32_t>(heap, kHeapBase); }
uint32_t HeapSize(ziv::memory::BaseHeap* heap) { return At<uint32_t>(heap, kHeapSize); }

// Null before the kernel state exists; both the allocator and the free-space walk accept that.
ziv::memory::Memory* KernelMemory() {
  auto* kernel = ziv::system::kernel_state();
  return kernel ? At<ziv::memory::Memory*>(kernel, kKernelStateMemory) : nullptr;
}

constexpr uint32_t kLargeRequest = 0x1000000;
constexpr uint32_t kLargestRequest = 0x20000000;
// The union of the six flags below: 0x2, 0x4, 0x200, 0x400, 0x20000000 and 0x80000000. A request
// with another bit goes to the original, since the protection mapping here would lose that bit.
constexpr uint32_t kAllowedFlags = 0xA0000606;
constexpr uint32_t kFlagReadOnly = 0x2;
constexpr uint32_t kFlagReadWrite = 0x4;
constexpr uint32_t kFlagNoCache = 0x200;
constexpr uint32_t kFlagWriteCombine = 0x400;
constexpr uint32_t kFlag64KPages = 0x20000000;
constexpr uint32_t kFlag16MPages = 0x80000000;
constexpr uint32_t kGameFlagWord = 0x82976A94;
constexpr uint32_t kMaximumFrames = 12;
constexpr uint32_t kMaximumFrameStep = 0x100000;

// Comparing the two as bool is an exclusive or: 0x2 or 0x4 passes, while 0x6 and 0 fail.
bool ExactlyOneAccessFlag(uint32_t flags) { return bool(flags & kFlagReadOnly) != bool(flags & kFlagReadWrite); }

struct FreeSpace {
  uint64_t free_bytes = 0;
  uint64_t largest = 0;
};

// Free regions of the runtime's physical heap, walked from its base.
FreeSpace LogPhysicalSpace(ziv::memory::Memory* memory) {
  FreeSpace space;
  ziv::memory::BaseHeap* heap = memory ? memory->GetPhysicalHeap() : nullptr;
  if (!heap) return space;
  // 64-bit sums, so a heap that ends at the 4 GiB mark has an end of 0x100000000 and not 0, which
  // would end the walk at once.
  const uint64_t heap_end = uint64_t(HeapBase(heap)) + HeapSize(heap);
  uint64_t current = HeapBase(heap);
  while (current < heap_end) {
    ziv::memory::HeapAllocationInfo info;
    if (!heap->QueryRegionInfo(uint32_t(current), &info) || info.region_size == 0) break;
    uint64_t end = uint64_t(info.base_address) + info.region_size;
    // Each step must move forward; without this test a region that ends at or before `current`
    // would loop forever.
    if (end <= current) break;
    if (info.state == 0) {
      // Counted from `current` and cut at the heap's end, so bytes outside the walk are left out.
      // Neighbouring free regions reported separately are not joined in `largest`.
      uint64_t free = std::min(end, heap_end) - current;
      space.free_bytes += free;
      space.largest = std::max(space.largest, free);
    }
    current = end;
  }
  return space;
}

}  // namespace

// Guest words are big-endian: bytes 82 46 80 08 give 0x82468008. On failure `*value` is left as it
// was.
bool ReadGuestWord(uint8_t* base, uint32_t address, uint32_t* value) {
  uint32_t raw = 0;
  if (!ziv::ReadWithoutFault(&raw, base + address, sizeof(raw))) return false;
  *value = __builtin_bswap32(raw);
  return true;
}

std::string BuildGuestCallers(const PPCContext& ctx, uint8_t* base) {
  std::string text = fmt::format("{:08X}", uint32_t(ctx.lr));
  uint32_t frame = ctx.r1.u32;
  for (uint32_t i = 0; i < kMaximumFrames; ++i) {
    uint32_t next = 0, saved_return = 0;
    if (!ReadGuestWord(base, frame, &next)) break;
    // Guest stacks grow down, so a caller's frame lies higher. This also ends the walk at a null
    // back chain and keeps a looping or damaged chain from being followed.
    if (next <= frame || next - frame > kMaximumFrameStep) break;
    // The return address sits 8 bytes below the caller's frame: with r1 = 0x70001000 and the word
    // there 0x70001080, it is read from 0x70001078.
    if (!ReadGuestWord(base, next - 8, &saved_return)) break;
    text += fmt::format(" {:08X}", saved_return);
    frame = next;
  }
  return text;
}

bool IsBottomUpCandidate(uint32_t size, uint32_t r4, uint32_t flags) {
  return size >= kLargeRequest && size <= kLargestRequest && r4 == 0xFFFFFFFF && !(flags & ~kAllowedFlags) &&
         ExactlyOneAccessFlag(flags);
}

uint32_t AllocatePhysicalBottomUp(ziv::memory::Memory* memory, uint32_t size, uint32_t alignment, uint32_t flags) {
  // Repeats the candidate test apart from r4, so that a direct call is held to the same limits.
  if (!memory || size < kLargeRequest || size > kLargestRequest || (flags & ~kAllowedFlags) ||
      !ExactlyOneAccessFlag(flags)) {
    return 0;
  }
  // The 64 KiB flag wins when both page flags are set; with neither, pages are 4 KiB.
  uint32_t page_size = (flags & kFlag64KPages) ? 0x10000 : (flags & kFlag16MPages) ? 0x1000000 : 0x1000;
  auto* heap = static_cast<ziv::memory::PhysicalHeap*>(memory->LookupHeapByType(true, page_size));
  if (!heap) return 0;
  uint32_t protect = ziv::memory::kMemoryProtectRead;
  if (flags & kFlagReadWrite) protect |= ziv::memory::kMemoryProtectWrite;
  if (flags & kFlagNoCache) protect |= ziv::memory::kMemoryProtectNoCache;
  if (flags & kFlagWriteCombine) protect |= ziv::memory::kMemoryProtectWriteCombine;

  uint32_t low = HeapBase(heap);
  uint32_t physical_low = heap->GetPhysicalAddress(low);
  // Moves the start up to physical 0x10000: a window that begins at physical 0x1000 gains 0xF000,
  // one that begins at 0 gains 0x10000.
  if (physical_low < 0x10000) low += 0x10000 - physical_low;
  // An inclusive end. The 32-bit wrap is harmless: base 0xE0000000 plus size 0x20000000 gives 0,
  // and minus 1 gives 0xFFFFFFFF.
  uint32_t high = HeapBase(heap) + HeapSize(heap) - 1;
  uint32_t address = 0;
  if (!heap->AllocRange(low, high, size, alignment,
                        ziv::memory::kMemoryAllocationReserve | ziv::memory::kMemoryAllocationCommit, protect, false,
                        &address)) {
    return 0;
  }
  return address;
}

// Looks at the first character alone: "0" and "01" turn the policy off, while an unset variable or
// "no" leaves it on.
bool BottomUpPolicyEnabled(const char* value) { return !(value && value[0] == '0'); }

void RunPhysicalAllocation(PPCContext& ctx, uint8_t* base, PPCFunc* original, bool bottom_up_policy) {
  // Copied now because the original returns its result in r3 and may overwrite the other registers
  // before the log is written.
  const uint32_t size = ctx.r3.u32, r4 = ctx.r4.u32, alignment = ctx.r5.u32, flags = ctx.r6.u32;
  const uint32_t caller = uint32_t(ctx.lr);
  const bool large = size >= kLargeRequest;
  const std::string callers = large ? BuildGuestCallers(ctx, base) : std::string();

  const char* policy = nullptr;
  uint32_t game_flag = 0;
  if (large && bottom_up_policy && r4 == 0xFFFFFFFF && ReadGuestWord(base, kGameFlagWord, &game_flag)) {
    // A nonzero game word drops the 64 KiB page flag, so 0x20000004 becomes 0x4 and is served from
    // 4 KiB pages. The original still gets the unadjusted flags in r6 if the attempt fails.
    uint32_t adjusted = game_flag ? flags & ~kFlag64KPages : flags;
    if (IsBottomUpCandidate(size, r4, adjusted)) {
      if (uint32_t address = AllocatePhysicalBottomUp(KernelMemory(), size, alignment, adjusted)) {
        // Written through u64 so that the upper half of r3 is cleared as well.
        ctx.r3.u64 = address;
        policy = "bottom_up";
      }
    }
  }
  if (!policy) {
    original(ctx, base);
    policy = "original";
    // Small successful requests leave here, which spares them the heap walk and the log.
    if (!large && ctx.r3.u32 != 0) return;
  }
  ZIV_INFO(ziv::log::core(), "[guest-memory] allocation policy={}", policy);
  // Walked after the allocation, so the figures show what is left once a successful request has
  // been served.
  FreeSpace space = LogPhysicalSpace(KernelMemory());
  ZIV_INFO(ziv::log::core(),
           "[guest-memory] physical size={:08X} alignment={:08X} protect={:08X} caller={:08X} result={:08X} "
           "free_bytes={} largest_free_bytes={}",
           size, alignment, flags, caller, ctx.r3.u32, space.free_bytes, space.largest);
  if (large) ZIV_INFO(ziv::log::core(), "[guest-memory] allocation callers={}", callers);
}

void RunFileRead(PPCContext& ctx, uint8_t* base, PPCFunc* original) {
  const uint32_t handle = ctx.r3.u32, buffer = ctx.r4.u32, length = ctx.r5.u32, overlapped = ctx.r7.u32;
  // 0xFFFFFF is one byte under 16 MiB, so a length of 0x1000000 is the first one logged for size.
  // A zero length with a null buffer is not logged.
  if (length > 0xFFFFFF || (length != 0 && buffer == 0)) {
    ziv::system::XObject* object = nullptr;
    if (auto* kernel = ziv::system::kernel_state()) {
      auto& table = At<ziv::system::util::ObjectTable>(kernel, kKernelStateObjectTable);
      object = table.LookupObject(handle, false);
    }
    // The cast to XFile below relies on this test; an object of another type gives back its
    // reference and is logged as unknown.
    if (object && object->type() != ziv::system::XObject::Type::kFile) {
      object->Release();
      object = nullptr;
    }
    auto* logger = ziv::GetLoggerRaw(ziv::log::core());
    // Tested first so that the stack walk and name lookup are skipped when the line would be
    // dropped.
    if (logger && logger->should_log(spdlog::level::info)) {
      std::string callers = BuildGuestCallers(ctx, base);
      uint64_t position = 0;
      std::string name = "<unknown>";
      if (object) {
        position = static_cast<ziv::system::XFile*>(object)->position();
        void* open_file = At<void*>(object, kFileObjectOpenFile);
        void* entry = open_file ? At<void*>(open_file, kOpenFileEntry) : nullptr;
        if (entry) name = At<std::string>(entry, kEntryName);
      }
      ZIV_INFO(ziv::log::core(),
               "[guest-memory] read file='{}' handle={:08X} buffer={:08X} length={:08X} position={} "
               "overlapped={:08X} callers={}",
               name, handle, buffer, length, position, overlapped, callers);
    }
    // Outside the logging branch, so that the reference from the lookup is returned even when
    // logging is off.
    if (object) object->Release();
  }
  original(ctx, base);
}

}  // namespace aerolith::guest_memory

PPC_FUNC(sub_82468008) {
  // The environment is read once, at the first call; later changes to the variable have no effect.
  static const bool bottom_up = aerolith::guest_memory::BottomUpPolicyEnabled(std::getenv("KX_LARGE_PHYSICAL_BOTTOM_UP"));
  aerolith::guest_memory::RunPhysicalAllocation(ctx, base, sub_82468008_original, bottom_up);
}

PPC_FUNC(sub_824685C8) { aerolith::guest_memory::RunFileRead(ctx, base, sub_824685C8_original); }
