// Repairs of stalled XMA streams from the host side. The game's stream service loop (guest 0x826592F0) keeps
// revisiting a stream while it waits for the stream's decoder context to move on; a context whose output does not
// move would hold the loop for good. Before and after the game's two stream updates every context the game has
// read out completely is marked valid again (rearm); inside the loop the waited-on context is enabled again (kick),
// and when the decoder still does not move, its carried block is flushed for the last samples of a sound, or a
// block of silence is written; when nothing helps, the loop is made to stop waiting (give up).
//
// The decoder is reached through the kernel state and its records at fixed offsets; every guest address is checked
// before use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::xma {

// Counters in the order the statistics line prints them.
enum Counter : size_t {
  kStarved,
  kKicks,
  kProgress,
  kRearmed,
  kSilentBlocks,
  kReleased,
  kTimedOut,
  kNoProgress,
  kNothingQueued,
  kOther,
  kCounterCount,
};

// Per host thread: the sound and requested count of the game's service loop running on it, and the stream the
// loop is waiting on with the time the wait began.
struct XmaWaitRecord {
  uint32_t sound = 0;
  int32_t requested = 0;
  uint32_t waited_stream = 0;
  int64_t wait_start = 0;
};
XmaWaitRecord& ThreadWaitRecord();

// "0" as the first character of KX_XMA_FLUSH turns the final-block flush off; anything else (or nothing) leaves it on.
bool FinalBlockFlushEnabled(const char* kx_xma_flush);

class XmaFixes {
 public:
  struct Options {
    bool final_block_flush = true;
    // Steady clock in nanoseconds.
    std::function<int64_t()> now;
  };

  explicit XmaFixes(Options options);

  // The replacement of guest 0x826586A0: rearm pass, the kept translation, rearm pass.
  void RunStreamUpdate(PPCContext& ctx, uint8_t* base, PPCFunc* original);
  // The replacement of guest 0x826592F0: rearm pass, the kept translation with the thread's wait record holding
  // this call's sound (r3) and requested count (r5), rearm pass.
  void RunServiceLoop(PPCContext& ctx, uint8_t* base, PPCFunc* original);
  // The hook in the service loop: r26 non-zero keeps the loop waiting on the stream record at r31.
  void KickStarvedStream(ziv::ppc::Register& r26, ziv::ppc::Register& r31);

  uint64_t counter(Counter c) const { return counters_[c].load(); }

  // The process's fixes, which the replacements and the hook use; KX_XMA_FLUSH is read once.
  static XmaFixes& Process();

 private:
  struct Words {
    uint32_t dw0 = 0, dw1 = 0, dw2 = 0, dw9 = 0;
    bool operator==(const Words&) const = default;
  };

  void Count(Counter c) { counters_[c].fetch_add(1, std::memory_order_relaxed); }
  void RearmPass(uint8_t* base, uint32_t sound);
  void RearmOutputBuffer(uint8_t* base, uint32_t context);
  Words ProgressWords(uint8_t* base, uint32_t context);
  bool TryFlushFinalBlock(uint8_t* base, uint32_t context, uint32_t stream, uint32_t samples_left);
  bool WriteSilentBlock(uint8_t* base, uint32_t context);
  void GiveUp(ziv::ppc::Register& r26, const char* reason, uint32_t context, uint32_t stream, const Words& words);
  void MaybeLogStats();

  Options options_;
  std::array<std::atomic<uint64_t>, kCounterCount> counters_{};
  std::mutex stats_mutex_;  // the copy below, taken by the one thread that logs an interval
  std::array<uint64_t, kCounterCount> logged_{};
  // INT64_MIN until the first check, so that the first time is set in one step even when threads race to it.
  std::atomic<int64_t> last_check_{INT64_MIN};
  std::atomic<uint64_t> give_ups_{0};
  std::atomic<uint64_t> refusals_{0};
  std::atomic<uint64_t> flushes_{0};
};

}  // namespace aerolith::xma

// The replacements and the hook the translated code calls.
PPC_EXTERN_FUNC(sub_826586A0);
PPC_EXTERN_FUNC(sub_826592F0);
void KxKickStarvedXmaStream(ziv::ppc::Register& r26, ziv::ppc::Register& r31);
