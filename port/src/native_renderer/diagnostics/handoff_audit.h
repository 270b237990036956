// The frame-handoff and resource-unlock audits (switch KX_NATIVE_RESOURCE_UNLOCK_AUDIT): how the game hands
// finished render planes to its texture producer, unlocks what it wrote, and whether the renderer later
// validates the same textures.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "native_renderer/front_end/frontend_services.h"

namespace aerolith::native {

bool ResourceUnlockAuditEnabled();
// The steps around the game's FrameHandoff and ResourceUnlock (what the replacements run).
void RunFrameHandoff(PPCContext& ctx, uint8_t* base, PPCFunc* kept);
void RunResourceUnlock(PPCContext& ctx, uint8_t* base, PPCFunc* kept);
void ObserveTextureValidationForUnlockAudit(const uint32_t fetch[6], const std::vector<MemoryRange>& ranges);
void FlushResourceUnlockAudit(uint64_t frame);

struct UnlockAuditCounters {
  uint64_t handoff[12];
  uint64_t producer[2];
  uint64_t unlock[14];
  size_t producers, callers, fetches, range_sets;
};
UnlockAuditCounters UnlockAuditSnapshot();

}  // namespace aerolith::native
