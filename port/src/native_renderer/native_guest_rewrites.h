// Host rewrites of hot guest functions: each runs as the game's own code (original), as the rewrite (native, the
// default) or both with the results compared (compare), chosen once per process from its environment variable.
// The mode type, how it is read, and the counting and logging every compare mode shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::native {

enum class RewriteMode : uint32_t { kOriginal = 0, kNative = 1, kCompare = 2 };

// The variable's value as the C library's atoi reads it; 0, 1 and 2 are modes, anything else (unset or empty
// included) is native.
RewriteMode ReadRewriteMode(const char* variable_name);
RewriteMode ParseRewriteMode(const char* text);

// A rewrite's mode, read from its variable once (at the first call), and the game's code it falls back on; tests
// may set either in their place.
class RewriteSwitch {
 public:
  constexpr RewriteSwitch(const char* variable_name, PPCFunc* game_code)
      : variable_name_(variable_name), game_code_(game_code) {}
  RewriteMode mode();
  PPCFunc* game_code() const {
    PPCFunc* forced = forced_game_code_.load(std::memory_order_relaxed);
    return forced ? forced : game_code_;
  }
  void ForceModeForTesting(RewriteMode mode) { forced_mode_.store(int(mode)); }
  void ForceGameCodeForTesting(PPCFunc* game_code) { forced_game_code_.store(game_code); }

 private:
  const char* variable_name_;
  PPCFunc* game_code_;
  std::once_flag read_once_;
  RewriteMode read_mode_ = RewriteMode::kNative;
  std::atomic<int> forced_mode_{-1};
  std::atomic<PPCFunc*> forced_game_code_{nullptr};
};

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
