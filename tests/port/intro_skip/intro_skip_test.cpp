// The intro skip on a guest-memory fixture: the boot-video state and the object the game passes in r3.
#include "intro_skip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "port_options.h"

namespace {

namespace is = aerolith::intro_skip;

constexpr uint32_t kState = 0x40020000;   // what guest 0x829761E0 points to
constexpr uint32_t kObject = 0x40030000;  // r3

std::vector<std::string> g_calls;
bool g_benchmark = false;
int g_benchmark_asked = 0;

// Each guest function notes that it ran and with which r3.
PPC_FUNC(Original) { g_calls.push_back("original " + std::to_string(ctx.r3.u32)); }
PPC_FUNC(FinishBootVideo) {
  g_calls.push_back("822B72F0 " + std::to_string(ctx.r3.u32));
  ctx.r3.u64 = 7;  // clobbers r3, as a call may
}
PPC_FUNC(SecondStep) { g_calls.push_back("82470628 " + std::to_string(ctx.r3.u32)); }
PPC_FUNC(ThirdStep) { g_calls.push_back("82470700 " + std::to_string(ctx.r3.u32)); }
bool Benchmark() {
  ++g_benchmark_asked;
  return g_benchmark;
}

const is::IntroSkipCalls kCalls = {Original, FinishBootVideo, SecondStep, ThirdStep, Benchmark};

TEST(IntroSkip, SkipsTheVideosOnlyWhenAskedAndTheGameHasNoneLeft) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  ppc_store_u32(base, 0x829761E0, kState);
  const struct {
    const char* name;
    bool skip_intro, benchmark;
    uint32_t videos_left;
    bool skipped;
    int benchmark_asked;
  } cases[] = {
      {"off, no benchmark", false, false, 0, false, 1},
      {"on", true, false, 0, true, 0},
      {"on, but the game has videos left", true, false, 0x01000000, false, 0},
      {"off, benchmark running", false, true, 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_skip_intro", c.skip_intro ? "true" : "false"));
    g_benchmark = c.benchmark;
    g_benchmark_asked = 0;
    g_calls.clear();
    std::memcpy(base + kState + 4, &c.videos_left, 4);
    ppc_store_u8(base, kObject + 553, 0xAA);
    ppc_store_u32(base, kObject + 560, 0);
    ppc_store_u8(base, kObject + 564, 0);
    PPCContext ctx{};
    ctx.r3.u64 = kObject;
    is::RunBootVideoStep(ctx, base, kCalls);
    EXPECT_EQ(g_benchmark_asked, c.benchmark_asked);
    const std::string object = std::to_string(kObject);
    if (!c.skipped) {
      EXPECT_EQ(g_calls, std::vector<std::string>{"original " + object});
      EXPECT_EQ(ppc_load_u8(base, kObject + 553), 0xAA);
      continue;
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"822B72F0 " + object, "82470628 7", "82470700 7"}));
    EXPECT_EQ(ppc_load_u8(base, kObject + 553), 0);
    EXPECT_EQ(ppc_load_u32(base, kObject + 560), 0xFFFFFFFFu);
    EXPECT_EQ(ppc_load_u8(base, kObject + 564), 1);
  }
  ziv::cvar::SetFlagByName("kx_skip_intro", "false");
}

// The replacement as the table lists it, on the title's own translations of the functions it calls.
TEST(IntroSkip, TheReplacementRunsTheTitlesKeptTranslationOrItsThreeSteps) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  ppc_store_u32(base, 0x829761E0, kState);
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip" : "no skip");
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_skip_intro", skip ? "true" : "false"));
    std::memset(base + kObject, 0xAB, 600);
    PPCContext ctx{};
    ctx.r3.u64 = kObject;
    sub_822A8BC0(ctx, base);
    EXPECT_EQ(base[kObject + 553], skip ? 0 : 1);
    EXPECT_EQ(ppc_load_u32(base, kObject + 556), skip ? 0u : 0xABABABABu);
    EXPECT_EQ(ppc_load_u32(base, kObject + 560), skip ? 0xFFFFFFFFu : 0xABABABABu);
    EXPECT_EQ(ppc_load_u32(base, kObject + 568), skip ? 3u : 0xABABABABu);
  }
  ziv::cvar::SetFlagByName("kx_skip_intro", "false");
}

}  // namespace
