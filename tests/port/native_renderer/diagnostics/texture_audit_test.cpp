// The texture audit's interval line: printed only with the audit on and something checked, and the counters start
// afresh after it.
#include "native_renderer/diagnostics/texture_audit.h"

#include <gtest/gtest.h>

#include "log_lines.h"

namespace {

using aerolith::native::FlushTextureAudit;
using aerolith::native::TextureAuditCounters;

TEST(TextureAudit, TheIntervalLineNeedsTheSwitchAndAChecksAndClearsTheCounters) {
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
    TextureAuditCounters counters = c.counters;
    EXPECT_EQ(FlushTextureAudit("d3d12", 240, c.enabled, counters), c.line != nullptr) << c.name;
    const auto lines = log.Starting("native texture audit interval: ");
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_EQ(counters.checks, c.counters.checks) << c.name;
      EXPECT_EQ(counters.unnotified_bytes, c.counters.unnotified_bytes) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], c.line) << c.name;
      const TextureAuditCounters zero{};
      EXPECT_EQ(std::tie(counters.checks, counters.hashed_bytes, counters.changes, counters.unnotified_changes,
                         counters.unnotified_bytes),
                std::tie(zero.checks, zero.hashed_bytes, zero.changes, zero.unnotified_changes, zero.unnotified_bytes))
          << c.name;
    }
  }
}

}  // namespace
