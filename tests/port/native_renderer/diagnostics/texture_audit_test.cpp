// The texture audit's interval line: printed only with the audit on and something checked, and the counters start
// afresh after it.
#include "native_renderer/diagnostics/texture_audit.h"

#include <gtest/gtest.h>

#include "log_lines.h"

namespace {

using aerolith::native::FlushTextureAudit;
using aerolith::native::TextureAuditCounters;

TEST(TextureAudit, TheIntervalLineNeedsTheSwitchAndAChecksAndClearsTheCounters) {
  // The sizes are chosen to show that kilobytes are rounded down: 5000 bytes print as hash_kb=4
  // and 2047 bytes as unnotified_kb=1.
  const TextureAuditCounters kCounted{3, 5000, 2, 1, 2047};
  const struct Case {
    const char* name;
    bool enabled;
    TextureAuditCounters counters;
    const char* line;  // nullptr: nothing logged, counters kept
  } cases[] = {
      {"audit off", false, kCounted, nullptr},
      {"nothing checked", true, {0, 4096, 1, 1, 4096}, nullptr},
      {"counted", true, kCounted,
       "native texture audit interval: api=d3d12 frame=240 checks=3 hash_kb=4 changes=2 unnotified_changes=1 "
       "unnotified_kb=1"},
  };
  for (const Case& c : cases) {
    ziv::graphics::test::LogLines log;
    // FlushTextureAudit clears the counters it is given, so each case passes a copy and keeps the
    // original to compare with.
    TextureAuditCounters counters = c.counters;
    EXPECT_EQ(FlushTextureAudit("d3d12", 240, c.enabled, counters), c.line != nullptr) << c.name;
    const auto lines = log.Starting("native texture audit interval: ");
    if (c.line == nullptr) {
      // With nothing logged the counters must survive, so that a skipped interval loses no counts.
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_EQ(counters.checks, c.counters.checks) << c.name;
      EXPECT_EQ(counters.unnotified_bytes, c.counters.unnotified_bytes) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], c.line) << c.name;
      // All five fields are compared with a fresh object, since a field left standing would leak
      // into the next interval.
      const TextureAuditCounters zero{};
      EXPECT_EQ(std::tie(counters.checks, counters.hashed_bytes, counters.changes, counters.unnotified_changes,
                         counters.unnotified_bytes),
                std::tie(zero.checks, zero.hashed_bytes, zero.changes, zero.unnotified_changes, zero.unnotified_bytes))
          << c.name;
    }
  }
}

}  // namespace

namespace {

// The three flags passed before the counters say whether the hash changed, whether the change was
// announced, and whether the watch was active. A change counts as unnotified when the first is
// true and the second false.
TEST(TextureAudit, UnannouncedChangesAreCountedAndOnlyTheFirst64Logged) {
  using aerolith::native::AuditTextureHash;
  ziv::graphics::test::LogLines log;
  TextureAuditCounters counters;
  AuditTextureHash("vulkan", 7, 0x00200000, 0x4000, 6, false, false, true, counters);  // unchanged
  AuditTextureHash("vulkan", 7, 0x00200000, 0x4000, 6, true, true, true, counters);    // announced by the watch
  for (int i = 0; i < 65; ++i) AuditTextureHash("vulkan", 8, 0x00300000, 0x1000, 18, true, false, true, counters);
  // One unchanged, one announced and 65 unannounced calls give 67 checks, 66 changes and 65
  // unnotified changes. Bytes are added for the unannounced ones alone: 65 * 4096 = 266240.
  EXPECT_EQ(counters.checks, 67u);
  EXPECT_EQ(counters.changes, 66u);
  EXPECT_EQ(counters.unnotified_changes, 65u);
  EXPECT_EQ(counters.unnotified_bytes, 65u * 0x1000);
  const auto lines = log.Starting("native texture audit unnotified: ");
  ASSERT_EQ(lines.size(), 64u) << "the 65th is counted, not logged";
  EXPECT_EQ(lines[0],
            "native texture audit unnotified: api=vulkan frame=8 base=00300000 hash_bytes=4096 format=18 "
            "watch_active=true");
  // The interval line starts the counts afresh but not the line limit.
  EXPECT_TRUE(FlushTextureAudit("vulkan", 120, true, counters));
  AuditTextureHash("vulkan", 121, 0x00300000, 0x1000, 18, true, false, true, counters);
  // The flush cleared the 65 earlier changes, so this one counts as the first of the new interval,
  // while the log stays at 64 lines.
  EXPECT_EQ(counters.unnotified_changes, 1u);
  EXPECT_EQ(log.Starting("native texture audit unnotified: ").size(), 64u);
}

}  // namespace
