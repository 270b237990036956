// The device-call replacements on the test title's kept translations: what reaches the renderer and in which
// order, the inline-draw rules, the fence wait, the constant copies with their exact register state, idle-yield
// pacing and the fault-free byte copier.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/memory.h"
#include "cpu/function_dispatcher.h"
#include "cvar/cvar.h"
#include "guest_device.h"
#include "kernel/kernel_state.h"
#include "native_presentation_double.h"
#include "native_renderer/capture/byte_snapshot_pool.h"
#include "native_renderer/front_end/constant_copy.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_renderer/front_end/native_hooks.h"
#include "recording_replay_target.h"

namespace {

using namespace aerolith::native;
using Call = test_support::RecordingReplayTarget::Call;
using Record = test_support::RecordingReplayTarget::Record;
constexpr uint32_t kDevice = test_title::device::kDevice;

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    base = memory.virtual_membase();
    NativeRendererMode.store(1);
    // Each command is replayed as it is recorded, so the log shows it when the hook returns.
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "false"));
    Renderer::ReplaceInstanceForTesting();
    Renderer::Get().SetReplayTarget(std::make_unique<test_support::RecordingReplayTarget>(log));
    ctx.r1.u64 = 0x70010000;
  }
  void TearDown() override {
    NativeRendererMode.store(0);
    Renderer::Get().SetReplayTarget(nullptr);
  }
  void ResetLog() { log.Take(); }
  // Whole aligned words: the fence wait reads them from the GPU's side while a test thread writes them.
  void Put32(uint32_t a, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(base + a), __builtin_bswap32(v), __ATOMIC_RELEASE); }
  uint32_t Get32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, base + a, 4);
    return __builtin_bswap32(v);
  }
  std::vector<Record> Calls() {
    std::lock_guard lock(log.mutex);
    return log.records;
  }

  ziv::memory::Memory memory;
  test_support::RecordingReplayTarget::Log log;
  uint8_t* base = nullptr;
  PPCContext ctx{};
};

TEST_F(Hooks, AnUpDrawIsRecordedOnceAndAnInlineDrawBeforeTheGamesEndVertices) {
  ctx.r3.u64 = kDevice;
  ctx.r4.u64 = 5;
  ctx.r5.u64 = 4;
  ctx.r6.u64 = 0x82018400;
  ctx.r7.u64 = 16;
  sub_820FBBB0(ctx, base);  // the title's DrawVerticesUP runs BeginVertices and EndVertices inside
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, Call::kDrawInlineVertices);
  EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{5, 0x82018400, 4, 16}));
  EXPECT_FALSE(ThreadPendingInlineDraw().pending);

  ctx.r3.u64 = kDevice;
  ctx.r4.u64 = 4;
  ctx.r5.u64 = 3;
  ctx.r6.u64 = 12;
  sub_820FB6E8(ctx, base);
  EXPECT_TRUE(ThreadPendingInlineDraw().pending);
  // Another thread's EndVertices does not take this thread's draw.
  std::thread([&] {
    PPCContext other{};
    other.r3.u64 = kDevice;
    sub_820FBBA0(other, base);
  }).join();
  EXPECT_EQ(Calls().size(), 1u);
  ctx.r3.u64 = kDevice;
  sub_820FBBA0(ctx, base);
  calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, (std::vector<uint64_t>{4, test_title::device::kVertexData + 0x200, 3, 12}));

  // Inactive: BeginVertices leaves nothing pending and EndVertices records nothing.
  NativeRendererMode.store(0);
  sub_820FB6E8(ctx, base);
  sub_820FBBA0(ctx, base);
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(Hooks, ArgumentsOfClearUnlockAndInlineConstants) {
  constexpr uint32_t color = 0x82019000;
  const float values[4] = {0.5f, 1.0f, 0.25f, 2.0f};
  for (int i = 0; i < 4; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    Put32(color + 4 * i, bits);
  }
  struct Case {
    uint32_t r4, r6;
    bool colored;
  } cases[] = {{0x1, color, true}, {0x10, color, false}, {0xF, 0, false}};
  for (const Case& c : cases) {
    ResetLog();
    ctx.r3.u64 = kDevice;
    ctx.r4.u64 = c.r4;
    ctx.r5.u64 = 3;
    ctx.r6.u64 = c.r6;
    ctx.r8.u64 = 0x7F;
    ctx.f[1] = 0.75;
    sub_82101A58(ctx, base);
    const auto args = Calls().at(0).args;
    float got[4];
    for (int i = 0; i < 4; ++i) {
      uint32_t bits = uint32_t(args[3 + i]);
      std::memcpy(&got[i], &bits, 4);
      EXPECT_EQ(got[i], c.colored ? values[i] : 0.0f) << c.r4;
    }
    EXPECT_EQ(args[0], 1u);
    EXPECT_EQ(args[8], 0x7Fu);
  }
  // A vertex-buffer unlock whose size field is 0 dirties 64 KiB from the buffer's address.
  constexpr uint32_t buffer = 0x82018100;
  Put32(buffer + 24, 0x82020003);
  Put32(buffer + 28, 0xFF000000);
  ResetLog();
  ctx.r3.u64 = buffer;
  sub_820F4000(ctx, base);
  EXPECT_EQ(Calls().at(0).args, (std::vector<uint64_t>{0x82020000, 0x10000}));
  // Inline constants: the stage bit and the first constant from r5 and r4, the ring address returned.
  ResetLog();
  ctx.r3.u64 = kDevice;
  ctx.r4.u64 = 1;
  ctx.r5.u64 = 0x208;
  ctx.r6.u64 = 4;
  sub_82113010(ctx, base);
  EXPECT_EQ(Calls().at(0).args, (std::vector<uint64_t>{1, 8, 4, test_title::device::kVertexData + 0x300}));
}

// Each replacement called as the game calls it; the renderer gets the registers and the stack word as they were on
// entry (the title's resolve changes its argument registers), f1 rounded to single precision.
TEST_F(Hooks, DrawResolveLiteralAndTilingArgumentsReachTheRenderer) {
  const uint32_t stack = ctx.r1.u32;
  Put32(stack + 88, 0x11111111);  // the neighbours of the word the resolve reads
  Put32(stack + 92, 0xA5000102);
  Put32(stack + 96, 0x22222222);
  const auto set = [&](std::initializer_list<uint64_t> regs) {
    uint64_t* const cells[] = {&ctx.r3.u64, &ctx.r4.u64, &ctx.r5.u64, &ctx.r6.u64,
                               &ctx.r7.u64, &ctx.r8.u64, &ctx.r9.u64, &ctx.r10.u64};
    size_t i = 0;
    for (uint64_t v : regs) *cells[i++] = v;
  };
  set({kDevice, 4, 7, 9});
  sub_820FBBF8(ctx, base);
  set({kDevice, 5, 2, 11, 30});
  sub_820FC000(ctx, base);
  set({kDevice, 0x301, 0x82019400, 0x82019500, 0x82019600, 2, 5, 0x82019700});
  ctx.f[1] = 0.1;  // not a float: the renderer gets it rounded
  sub_8210C5F8(ctx, base);
  set({kDevice, 0x82016000, 0x82016100});
  sub_82108470(ctx, base);
  ctx.r3.u64 = kDevice;
  sub_8210DA98(ctx, base);

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].call, Call::kDrawVertices);
  EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{4, 7, 9}));
  EXPECT_EQ(calls[1].call, Call::kDrawIndexedVertices);
  EXPECT_EQ(std::vector<uint64_t>(calls[1].args.begin(), calls[1].args.begin() + 4),
            (std::vector<uint64_t>{5, 2, 11, 30}));
  EXPECT_EQ(calls[2].call, Call::kResolve);
  EXPECT_EQ(calls[2].args,
            (std::vector<uint64_t>{0x301, 0x82019400, 0x82019500, 0x82019600, 0x82019700,
                                   test_support::RecordingReplayTarget::Bits(0.1f), 0xA5000102, 2, 5}));
  EXPECT_EQ(calls[3].call, Call::kNoteShaderLiterals);
  EXPECT_EQ(calls[3].args, (std::vector<uint64_t>{kDevice, 0x82016000, 0x82016100}));
  EXPECT_EQ(calls[4].call, Call::kEndTiling);
  EXPECT_TRUE(calls[4].args.empty());
}

TEST_F(Hooks, RingHooksMirrorBeforeAndResetAfterAndTilingRecordsFirst) {
  ctx.r3.u64 = kDevice;
  sub_820FD8C0(ctx, base);
  ctx.r3.u64 = kDevice;
  ctx.r5.u64 = 0x500;
  sub_8210D588(ctx, base);
  // The ring mirror command replays nothing; the tiling command is replayed with the game's arguments.
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, Call::kBeginTiling);
  EXPECT_EQ(calls[0].args[0], 0x500u);

  // As packets the order shows: the ring mirror recorded before the game's ring function, then the tiling.
  Renderer::ReplaceInstanceForTesting();
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));
  std::vector<uint32_t> packets;  // pass packets as their kind, other packets as 100 + their index
  ASSERT_TRUE(Renderer::Get().SetPacketSink(
      [&](aerolith::graphics::RenderPacket&& packet, std::string&) {
        const auto* pass = std::get_if<aerolith::graphics::PassPacket>(&packet);
        packets.push_back(pass ? pass->kind : 100 + uint32_t(packet.index()));
        return true;
      },
      nullptr));
  ctx.r3.u64 = kDevice;
  sub_820FD8C0(ctx, base);
  ctx.r3.u64 = kDevice;
  ctx.r5.u64 = 0x500;
  sub_8210D588(ctx, base);
  Renderer::Get().OnSwap(base, 0, 1);  // hands the batch to the worker and waits for it
  EXPECT_EQ(packets, (std::vector<uint32_t>{8, 4, 103}));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "true"));
}

TEST_F(Hooks, FencePassedFollowsTheIssuedAndCompletedWords) {
  Put32(kDevice + 0x2A10, 0x82019300);
  struct Case {
    uint32_t issued, completed, fence;
    bool passed;
  } cases[] = {{10, 10, 10, true}, {10, 9, 10, false}, {10, 9, 9, true}, {2, 0xFFFFFFFF, 1, false},
               {2, 1, 0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    Put32(kDevice + 0x2A1C, c.issued);
    Put32(0x82019300, c.completed);
    EXPECT_EQ(FencePassed(base, kDevice, c.fence), c.passed) << c.issued << " " << c.completed << " " << c.fence;
  }
}

TEST_F(Hooks, PollGpuProgressWaitsOnlyWhenTheGameFindsTheGpuBusy) {
  test_support::PresentationDouble presentation;
  D3D12NativeGraphicsSystem gs(0);
  gs.AttachMemory(&memory);
  ziv::runtime::FunctionDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.Install(PPCImageConfig, memory));
  ziv::system::KernelState kernel(&memory, &dispatcher);
  ASSERT_EQ(gs.SetupGuestGpu(&dispatcher, &kernel), 0u);
  Put32(kDevice + 0x2A10, 0x82019300);
  Put32(0x82019300, 5);
  // Not busy: no wait at all.
  ctx.r3.u64 = kDevice;
  ctx.r4.u64 = 5;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    ctx.r3.u64 = kDevice;
    ctx.r4.u64 = 5;
    sub_820F33E8(ctx, base);
    EXPECT_EQ(ctx.r3.u32, 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  // Busy inside BlockOnFence: at most about a millisecond per call.
  start = std::chrono::steady_clock::now();
  Put32(kDevice + 0x2A1C, 6);
  ctx.r3.u64 = kDevice;
  ctx.r4.u64 = 6;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // As the GPU writes the fence word while the game polls it.
    __atomic_store_n(reinterpret_cast<uint32_t*>(base + 0x82019300), __builtin_bswap32(6u), __ATOMIC_SEQ_CST);
    gs.SignalGpuProgress();
  });
  sub_820FCB30(ctx, base);
  release.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(Get32(test_title::device::kStatFencesPassed), 1u);
  gs.Shutdown();
}

TEST_F(Hooks, BulkCopyCopiesAllButTheLastFourToSevenConstants) {
  struct Case {
    uint32_t count, native;
  } cases[] = {{8, 4}, {11, 4}, {256, 252}, {7, 0}, {12, 8}};
  for (const Case& c : cases) {
    PPCContext copy{};
    copy.r1.u64 = 0x70010000;
    copy.r3.u64 = kDevice;
    copy.r4.u64 = 0;
    copy.r5.u64 = 0x82040000;
    copy.r6.u64 = c.count;
    const bool done = RunBulkConstantCopy(0, copy, base);
    EXPECT_EQ(done, c.native != 0) << c.count;
    if (!done) continue;
    EXPECT_EQ(copy.r4.u32, c.native) << c.count;
    EXPECT_EQ(copy.r5.u32, 0x82040000 + 16 * c.native) << c.count;
    EXPECT_EQ(copy.r6.u32, c.count - c.native) << c.count;
  }
  // Overlap with a stack slot declines.
  PPCContext overlap{};
  overlap.r3.u64 = kDevice;
  overlap.r5.u64 = 0x82040000;
  overlap.r6.u64 = 16;
  overlap.r1.u64 = 0x82040000 + 32;
  EXPECT_FALSE(RunBulkConstantCopy(0, overlap, base));
}

TEST_F(Hooks, FullCopyLeavesTheRegisterStateOfTheGamesFunction) {
  for (uint32_t i = 0; i < 16 * 5; ++i) base[0x82040000 + i] = uint8_t(i);
  std::memset(base + kDevice, 0, 0x2000);
  PPCContext copy{};
  copy.r1.u64 = 0x70010000;
  copy.r3.u64 = kDevice;
  copy.r4.u64 = 2;
  copy.r5.u64 = 0x82040000;
  copy.r6.u64 = 5;
  copy.r7.u64 = 0x8000000000000001ull;
  copy.xer.so = 1;
  ASSERT_TRUE(RunFullConstantCopy(1, copy, base));
  EXPECT_EQ(std::memcmp(base + kDevice + 0x1700 + 32, base + 0x82040000, 80), 0);
  EXPECT_EQ(copy.r6.u32, 0x10u);
  EXPECT_EQ(copy.r7.u32, 0x82040040u);
  EXPECT_EQ(copy.r8.u32, 0x82040040u);
  EXPECT_EQ(copy.v[0].u8[15], 0x40);  // the fifth constant, bytes reversed
  EXPECT_EQ(copy.v[0].u8[0], 0x4F);
  EXPECT_EQ(copy.cr6.gt, 1);
  EXPECT_EQ(copy.cr6.so, 1);
  EXPECT_EQ(copy.xer.ca, 1);
  EXPECT_EQ(copy.cr0.eq, 1);
  EXPECT_EQ(Get32(kDevice + 8), 0x80000000u);  // the pixel bank's dirty mask gained the caller's bits
  EXPECT_EQ(Get32(kDevice + 12), 1u);
  // Zero constants: the stack slots, r8 = 0x80, eq, and the mask, but CA and field 0 unchanged.
  PPCContext none{};
  none.r1.u64 = 0x70010000;
  none.r3.u64 = kDevice;
  none.r5.u64 = 0x82040000;
  none.r7.u64 = 2;
  ASSERT_TRUE(RunFullConstantCopy(0, none, base));
  EXPECT_EQ(none.r8.u32, 0x80u);
  EXPECT_EQ(none.cr6.eq, 1);
  EXPECT_EQ(none.xer.ca, 0);
  EXPECT_EQ(none.cr0.eq, 0);
  EXPECT_EQ(Get32(0x70010000 - 32), kDevice);
  EXPECT_EQ(Get32(kDevice + 4), 2u);
}

TEST(IdleYield, PacingStartsWithTheEighthRapidCall) {
  int waits = 0;
  auto wait = [&] { ++waits; };
  uint64_t now = 5'000'000'000ull;
  for (int i = 1; i <= 7; ++i) EXPECT_FALSE(IdleYieldPace(now += 100'000, wait)) << i;
  EXPECT_TRUE(IdleYieldPace(now += 100'000, wait));
  EXPECT_TRUE(IdleYieldPace(now += 100'000, wait));
  EXPECT_FALSE(IdleYieldPace(now += 1'000'000, wait));  // a gap of 1 ms starts a new run
  EXPECT_EQ(waits, 2);
}

TEST(ByteSnapshotPool, UnreadableSourcesGiveEmptySpansWithoutFaulting) {
  ByteSnapshotPool pool;
  const long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(p);
  std::memset(bytes, 0x5A, size_t(page));
  ASSERT_EQ(mprotect(bytes + page, size_t(page), PROT_NONE), 0);
  auto good = pool.Copy(bytes, 16);
  ASSERT_EQ(good.size(), 16u);
  EXPECT_EQ(good[0], 0x5A);
  EXPECT_TRUE(pool.Copy(bytes + page - 8, 16).empty());  // runs into the protected page
  EXPECT_TRUE(pool.Copy(bytes, 0).empty());
  EXPECT_TRUE(pool.Copy(bytes, 0x20000001).empty());
  EXPECT_TRUE(pool.Copy(nullptr, 4).empty());
  EXPECT_EQ(pool.use_index(), 1u);
  munmap(p, size_t(page) * 2);
}

}  // namespace
