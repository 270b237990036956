// Watching, and in one case steering, the game's use of guest memory: large physical allocations (16 MiB and more)
// are served from the bottom of the physical heap unless KX_LARGE_PHYSICAL_BOTTOM_UP starts with "0", and are
// logged with the heap's free space and the guest call chain, as are small ones that fail; file reads of 16 MiB and
// more, or without a buffer, are logged with the file's name and position.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/ppc/guest_abi.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::guest_memory {

// A guest word read at base + address in a way that cannot fault (the process reading its own memory); false when
// the four bytes cannot all be read.
bool ReadGuestWord(uint8_t* base, uint32_t address, uint32_t* value);

// LR, then the return addresses saved in up to 12 frames of the guest stack from r1, as "{:08X}" joined by spaces.
// The walk ends at a read that fails, a back chain that does not grow, or a step of more than 1 MiB.
std::string BuildGuestCallers(const PPCContext& ctx, uint8_t* base);

// 16 MiB to 512 MiB, r4 = 0xFFFFFFFF, no flag outside 0xA0000606 and exactly one of 0x2 and 0x4.
bool IsBottomUpCandidate(uint32_t size, uint32_t r4, uint32_t flags);
// The lowest free block of the physical window that the flags' page size selects, never below physical 0x10000;
// 0 when excluded or when the heap has no room.
uint32_t AllocatePhysicalBottomUp(ziv::memory::Memory* memory, uint32_t size, uint32_t alignment, uint32_t flags);

// The policy switch: off only when KX_LARGE_PHYSICAL_BOTTOM_UP is set and starts with "0".
bool BottomUpPolicyEnabled(const char* kx_large_physical_bottom_up);

// The replacement of the game's physical allocation (guest 0x82468008) with its kept translation.
void RunPhysicalAllocation(PPCContext& ctx, uint8_t* base, PPCFunc* original, bool bottom_up_policy);
// The replacement of the game's file read (guest 0x824685C8): logs, then always runs the kept translation.
void RunFileRead(PPCContext& ctx, uint8_t* base, PPCFunc* original);

}  // namespace aerolith::guest_memory

PPC_EXTERN_FUNC(sub_82468008);
PPC_EXTERN_FUNC(sub_824685C8);
