/*
 * Picks which version of a rewritten guest function runs and numbers its compared calls, through
 * state that threads can share.
 */
#include "native_renderer/native_guest_rewrites.h"

#include <cstdlib>

namespace aerolith::native {

RewriteMode ParseRewriteMode(const char* text) {
  if (!text || !*text) return RewriteMode::kNative;
  // Negative text is native too (-1 wraps to 4294967295), while text without a number reads as 0,
  // original.
  const unsigned value = unsigned(std::atoi(text));
  return value <= 2 ? RewriteMode(value) : RewriteMode::kNative;
}

RewriteMode ReadRewriteMode(const char* variable_name) { return ParseRewriteMode(std::getenv(variable_name)); }

RewriteMode RewriteSwitch::mode() {
  const int forced = forced_mode_.load(std::memory_order_relaxed);
  if (forced >= 0) return RewriteMode(forced);
  std::call_once(read_once_, [this] { read_mode_ = ReadRewriteMode(variable_name_); });
  return read_mode_;
}

CompareOutcome CountComparedCall(RewriteCounters& counters, bool equal, uint64_t totals_interval) {
  CompareOutcome outcome;
  outcome.call = counters.calls.fetch_add(1) + 1;
  if (!equal) {
    outcome.mismatch = counters.mismatches.fetch_add(1) + 1;
    outcome.log_mismatch = outcome.mismatch <= 20;
  }
  // With interval 8, call 16 gives 16 & 7 = 0 and is due; call 17 gives 1.
  outcome.totals_due = (outcome.call & (totals_interval - 1)) == 0;
  return outcome;
}

}  // namespace aerolith::native
