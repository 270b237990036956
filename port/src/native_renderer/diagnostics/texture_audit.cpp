/*
 * Counts texture hash checks and reports changes that came without a notification.
 * AuditTextureHash adds to the counters it is given, and FlushTextureAudit prints them as one
 * interval and starts the next. The short overload of the flush supplies the environment switch
 * and the calling thread's counters, which are thread-local and so need no lock.
 */
#include "native_renderer/diagnostics/texture_audit.h"

#include <cstdlib>

#include "base/logging.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"

namespace aerolith::native {

TextureAuditCounters& ThreadTextureAudit() {
  thread_local TextureAuditCounters counters;
  return counters;
}

bool TextureAuditEnabled() {
  static const bool on = SwitchTextIsOn(std::getenv("KX_NATIVE_TEXTURE_AUDIT"));
  return on;
}

bool FlushTextureAudit(std::string_view api, uint64_t frame, bool enabled, TextureAuditCounters& c) {
  // An interval without checks prints nothing and leaves the counters as they are.
  if (!enabled || c.checks == 0) return false;
  ZIV_INFO(ziv::log::core(),
           "native texture audit interval: api={} frame={} checks={} hash_kb={} changes={} unnotified_changes={} "
           "unnotified_kb={}",
           api, frame, c.checks, c.hashed_bytes / 1024, c.changes, c.unnotified_changes, c.unnotified_bytes / 1024);
  // Saved across the reset because the limit of 64 lines spans all intervals; clearing it would
  // allow 64 more after each flush.
  const uint32_t lines = c.unnotified_lines;
  c = {};
  c.unnotified_lines = lines;
  return true;
}

void AuditTextureHash(std::string_view api, uint64_t frame, uint32_t base, uint64_t hashed_bytes, uint32_t format,
                      bool changed, bool notified, bool watch_active, TextureAuditCounters& c) {
  ++c.checks;
  c.hashed_bytes += hashed_bytes;
  if (!changed) return;
  ++c.changes;
  if (notified) return;
  ++c.unnotified_changes;
  c.unnotified_bytes += hashed_bytes;
  // Only the log line is limited; the counts above go on growing.
  if (c.unnotified_lines >= 64) return;
  ++c.unnotified_lines;
  ZIV_INFO(ziv::log::core(),
           "native texture audit unnotified: api={} frame={} base={:08X} hash_bytes={} format={} watch_active={}",
           api, frame, base, hashed_bytes, format, watch_active);
}

void FlushTextureAudit(std::string_view api, uint64_t frame) {
  FlushTextureAudit(api, frame, TextureAuditEnabled(), ThreadTextureAudit());
}

}  // namespace aerolith::native
