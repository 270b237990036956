// Skips the publisher logo and legal videos at boot when kx_skip_intro is on or a benchmark runs, by doing what
// the game does once its boot videos have played.
#pragma once

#include "cpu/ppc/guest_abi.h"

namespace aerolith::intro_skip {

// The guest functions the skip calls, and how it learns that a benchmark runs.
struct IntroSkipCalls {
  PPCFunc* original;    // kept translation of 0x822A8BC0
  PPCFunc* finish_boot_video;  // 0x822B72F0
  PPCFunc* second_step;        // 0x82470628
  PPCFunc* third_step;         // 0x82470700
  bool (*benchmark_active)();
};

// The boot-video step (guest 0x822A8BC0).
void RunBootVideoStep(PPCContext& ctx, uint8_t* base, const IntroSkipCalls& calls);

}  // namespace aerolith::intro_skip

PPC_EXTERN_FUNC(sub_822A8BC0);
