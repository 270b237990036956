#include "intro_skip.h"

#include <cstring>

#include "title_benchmark.h"
#include "port_options.h"

// Translations that come with the title's generated code; a build without them does not link.
PPC_EXTERN_FUNC(sub_822A8BC0_original);
PPC_EXTERN_FUNC(sub_822B72F0);
PPC_EXTERN_FUNC(sub_82470628);
PPC_EXTERN_FUNC(sub_82470700);

namespace aerolith::intro_skip {
namespace {

constexpr uint32_t kBootVideoState = 0x829761E0;

// Host addresses here are base + address in 32 bits, with no adjustment from 0xE0000000 on.
uint8_t* At(uint8_t* base, uint32_t address) { return base + address; }

}  // namespace

void RunBootVideoStep(PPCContext& ctx, uint8_t* base, const IntroSkipCalls& calls) {
  uint32_t state;
  std::memcpy(&state, At(base, kBootVideoState), 4);
  state = __builtin_bswap32(state);
  uint32_t videos_left;  // only its test against zero matters
  std::memcpy(&videos_left, At(base, state + 4), 4);
  bool skip = videos_left == 0 && (FLAGS_kx_skip_intro_storage_() || calls.benchmark_active());
  if (!skip) {
    calls.original(ctx, base);
    return;
  }
  const uint32_t object = ctx.r3.u32;
  calls.finish_boot_video(ctx, base);
  *At(base, object + 553) = 0;
  calls.second_step(ctx, base);
  std::memset(At(base, object + 560), 0xFF, 4);
  *At(base, object + 564) = 1;
  calls.third_step(ctx, base);
}

}  // namespace aerolith::intro_skip

PPC_FUNC(sub_822A8BC0) {
  static const aerolith::intro_skip::IntroSkipCalls calls = {sub_822A8BC0_original, sub_822B72F0, sub_82470628,
                                                             sub_82470700, aerolith::benchmark::IsActive};
  aerolith::intro_skip::RunBootVideoStep(ctx, base, calls);
}
