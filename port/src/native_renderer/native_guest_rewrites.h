// Host rewrites of hot guest functions: each runs as the game's own code (original), as the rewrite (native, the
// default) or both with the results compared (compare), chosen once per process from its environment variable.
// The mode type, how it is read, and the counting and logging every compare mode shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace aerolith::native {

enum class RewriteMode : uint32_t { kOriginal = 0, kNative = 1, kCompare = 2 };

// The variable's value as the C library's atoi reads it; 0, 1 and 2 are modes, anything else (unset or empty
// included) is native.
RewriteMode ReadRewriteMode(const char* variable_name);
RewriteMode ParseRewriteMode(const char* text);

// The compare-mode counters of one rewrite; never reset.
struct RewriteCounters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> mismatches{0};
};

// One compared call: counts it, and on a mismatch counts that and says whether its message is to be logged (the
// first 20 are). Returns the mismatch number (0 when equal) and sets totals_due when the call count reached a
// multiple of totals_interval (a power of two).
struct CompareOutcome {
  uint64_t call = 0;
  uint64_t mismatch = 0;  // 0: the results agreed
  bool log_mismatch = false;
  bool totals_due = false;
};
CompareOutcome CountComparedCall(RewriteCounters& counters, bool equal, uint64_t totals_interval);

}  // namespace aerolith::native
