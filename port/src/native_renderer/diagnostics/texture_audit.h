// The texture audit: how often a hashed texture changed without the page watch having announced it. Its counters
// belong to the thread that hashes; the periodic interval line prints and clears those of the calling thread.
//
// Interim: only the interval line and its counters are here; the per-texture audit of the hashing path that fills
// them is not built yet, so the line appears only once something counts a check.
#pragma once

#include <cstdint>
#include <string_view>

namespace aerolith::native {

struct TextureAuditCounters {
  uint64_t checks = 0, hashed_bytes = 0, changes = 0, unnotified_changes = 0, unnotified_bytes = 0;
};

// The calling thread's counters.
TextureAuditCounters& ThreadTextureAudit();

// KX_NATIVE_TEXTURE_AUDIT set, not empty and not starting with "0"; read once.
bool TextureAuditEnabled();

// With the audit on and at least one check counted: logs "native texture audit interval: ..." for `api` ("vulkan",
// "d3d12_capture" or "d3d12") and `frame`, and clears the counters. Returns whether it logged.
bool FlushTextureAudit(std::string_view api, uint64_t frame, bool enabled, TextureAuditCounters& counters);
// The same for the calling thread's counters and the process's switch.
void FlushTextureAudit(std::string_view api, uint64_t frame);

}  // namespace aerolith::native
