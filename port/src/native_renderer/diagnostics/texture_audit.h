// The texture audit: how often a hashed texture changed without the page watch having announced it. Its counters
// belong to the thread that hashes; the periodic interval line prints and clears those of the calling thread.
// The texture capture audits each texture it hashes again.
#pragma once

#include <cstdint>
#include <string_view>

namespace aerolith::native {

struct TextureAuditCounters {
  uint64_t checks = 0, hashed_bytes = 0, changes = 0, unnotified_changes = 0, unnotified_bytes = 0;
  // "unnotified" lines written, at most 64 for the whole run (the interval line does not reset it).
  uint32_t unnotified_lines = 0;
};

// One hashed texture: counted; a change the page watch did not announce is counted apart and, for the first 64 of
// the counters' thread, logged as "native texture audit unnotified: ...".
void AuditTextureHash(std::string_view api, uint64_t frame, uint32_t base, uint64_t hashed_bytes, uint32_t format,
                      bool changed, bool notified, bool watch_active, TextureAuditCounters& counters);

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
