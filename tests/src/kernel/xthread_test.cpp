/*
 * Runs real threads through a small hand-made guest image and checks their start, stack, context
 * and exit code. Two guest functions stand in for translated code; the first records what it sees
 * on entry in globals that the test reads once Wait has returned. One Runtime serves the whole
 * XThreadTest suite and must be set up before a thread is created. The guest stack allocator is
 * also tested directly.
 */
#include "kernel/xthread.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <thread>

#include "kernel/guest_stack.h"
#include "runtime/runtime.h"

namespace {

// Written on the guest thread and read on the test thread, hence atomic.
std::atomic<int> g_runs{0};
std::atomic<uint64_t> g_seen_stack{0};
std::atomic<uint32_t> g_seen_msr{0};
std::atomic<PPCContext*> g_seen_context{nullptr};
std::atomic<uint32_t> g_seen_fpscr{0};
std::atomic<uint32_t> g_live_control_word{0};

// r3 = start context * 2, and remembers what the thread's record looked like on entry.
PPC_FUNC(sub_820F0000) {
  g_seen_stack = ctx.r1.u64;
  g_seen_msr = ctx.msr;
  g_seen_context = &ctx;
  g_seen_fpscr = ctx.fpscr;
  g_live_control_word = _mm_getcsr();
  ++g_runs;
  ctx.r3.u64 = ctx.r3.u64 * 2;
}

// A startup routine: calls the start address (r3) with the start context (r4) and adds 1 to the result.
PPC_FUNC(sub_820F0010) {
  // Saved first, because r3 is about to be overwritten with the start context.
  uint32_t start = ctx.r3.u32;
  ctx.r3.u64 = ctx.r4.u64;
  if (start == 0x820F0000) sub_820F0000(ctx, base);
  ctx.r3.u64 += 1;
}

// The zero entry ends the table. An address between the entries, such as 0x820F0004, has no
// function.
const PPCFuncMapping kTable[] = {{0x820F0000, sub_820F0000}, {0x820F0010, sub_820F0010}, {0, nullptr}};
const PPCImageInfo kImage = {0x820F0000, 0x100, 0x82000000, 0x100000, kTable, {}};

class XThreadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new ziv::Runtime();
    ASSERT_FALSE(ziv::status::Failed(runtime_->Setup(kImage, {})));
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  // The counter is global and would otherwise carry over runs from an earlier test.
  void SetUp() override { g_runs = 0; }
  static ziv::Runtime* runtime_;
};
ziv::Runtime* XThreadTest::runtime_ = nullptr;

using ziv::system::XThread;

TEST_F(XThreadTest, ASuspendedGuestThreadRunsOnlyAfterResumeOnItsOwnRecordAndStack) {
  // The start context is 21, which sub_820F0000 doubles in r3; the value left there becomes the
  // exit code, 42.
  auto* thread = new XThread(nullptr, 0x8000, 0, 0x820F0000, 21, XThread::kCreateSuspended, true, true);
  ziv::system::object_ref<XThread> ref(thread);
  ASSERT_EQ(thread->Create(), ziv::status::kSuccess);
  // Gives a thread that ignored the suspend flag time to run and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_runs, 0);
  EXPECT_FALSE(thread->signalled());
  // Negative means relative, in units of 100 ns: 100000 units are 10 ms.
  int64_t short_wait = -10 * 10000;  // 10 ms
  EXPECT_EQ(thread->Wait(0, 0, false, &short_wait), ziv::system::wait_status::kTimeout);

  thread->Resume();
  EXPECT_EQ(thread->Wait(0, 0, false, nullptr), ziv::system::wait_status::kSuccess);
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(thread->exit_code(), 42u);
  EXPECT_EQ(g_seen_msr.load(), kHostContextMsr);
  EXPECT_EQ(g_seen_context.load(), thread->context());
  // Translated code is entered with the FPSCR cell equal to the live control word, exception masks included.
  EXPECT_EQ(g_seen_fpscr.load(), g_live_control_word.load());
  // These are the six exception mask bits of MXCSR; all set means no floating-point exception
  // traps.
  EXPECT_EQ(g_seen_fpscr.load() & 0x1F80u, 0x1F80u);
  // stack_base is the low end and stack_limit the high one, so the stack pointer must lie in
  // [base, limit).
  EXPECT_GE(g_seen_stack.load(), thread->stack_base());
  EXPECT_LT(g_seen_stack.load(), thread->stack_limit());
  EXPECT_GE(thread->stack_base(), ziv::system::GuestStackAllocator::kAreaBase);
  EXPECT_GE(thread->stack_limit() - thread->stack_base(), 0x8000u);
}

TEST_F(XThreadTest, TwoThreadsGetDistinctRecordsAndStacks) {
  ziv::system::object_ref<XThread> a(new XThread(nullptr, 0, 0, 0x820F0000, 1, XThread::kCreateSuspended, true, false));
  ziv::system::object_ref<XThread> b(new XThread(nullptr, 0, 0, 0x820F0000, 2, XThread::kCreateSuspended, true, false));
  // Both threads are created before either is resumed, so their stacks exist at the same time and
  // must not overlap.
  ASSERT_EQ(a->Create(), 0u);
  ASSERT_EQ(b->Create(), 0u);
  EXPECT_NE(a->context(), b->context());
  EXPECT_TRUE(a->stack_limit() <= b->stack_base() || b->stack_limit() <= a->stack_base());
  a->Resume();
  b->Resume();
  a->Wait(0, 0, false, nullptr);
  b->Wait(0, 0, false, nullptr);
  EXPECT_EQ(a->exit_code(), 2u);
  EXPECT_EQ(b->exit_code(), 4u);
}

TEST_F(XThreadTest, AStartupRoutineReceivesTheStartAddressAndContext) {
  // Creation flags of 0 start the thread at once, with no Resume. The startup routine calls the
  // start address with 5 and adds 1: 5 * 2 + 1 = 11.
  ziv::system::object_ref<XThread> t(new XThread(nullptr, 0, 0x820F0010, 0x820F0000, 5, 0, true, false));
  ASSERT_EQ(t->Create(), 0u);
  t->Wait(0, 0, false, nullptr);
  EXPECT_EQ(t->exit_code(), 11u);
}

TEST_F(XThreadTest, AThreadWithoutAGuestFunctionEndsWithAnErrorCode) {
  ziv::system::object_ref<XThread> t(new XThread(nullptr, 0, 0, 0x820F0004, 5, 0, true, false));
  // Create still succeeds for an address with no function; the failure shows only in the exit
  // code.
  ASSERT_EQ(t->Create(), 0u);
  t->Wait(0, 0, false, nullptr);
  EXPECT_EQ(t->exit_code(), 1u);
  EXPECT_EQ(g_runs, 0);
}

TEST_F(XThreadTest, TerminationReleasesASuspendedThreadWithoutRunningIt) {
  ziv::system::object_ref<XThread> t(new XThread(nullptr, 0, 0, 0x820F0000, 5, XThread::kCreateSuspended, true, false));
  ASSERT_EQ(t->Create(), 0u);
  // The thread is never resumed, so the termination request itself has to wake it or the Wait
  // below would not return.
  t->RequestTermination();
  t->Wait(0, 0, false, nullptr);
  EXPECT_EQ(g_runs, 0);
}

TEST_F(XThreadTest, AHostThreadRunsHostCodeWithAHostMadeRecord) {
  PPCContext* seen = nullptr;
  uint32_t msr = 0;
  ziv::system::XHostThread* raw = nullptr;
  // The lambda writes to locals by reference, so they may be read only after Wait. raw keeps a
  // plain pointer for comparing the context later.
  ziv::system::object_ref<ziv::system::XHostThread> t(raw = new ziv::system::XHostThread(nullptr, 0, 0, [&] {
    seen = XThread::GetCurrentThread()->context();
    msr = seen->msr;
    return 7;
  }));
  ASSERT_EQ(t->Create(), 0u);
  t->Wait(0, 0, false, nullptr);
  EXPECT_EQ(seen, raw->context());
  EXPECT_EQ(msr, kHostContextMsr);
  EXPECT_EQ(t->exit_code(), 7u);
  // The test's own thread is no XThread, so it has no current one.
  EXPECT_EQ(XThread::GetCurrentThread(), nullptr);
}

TEST(GuestStacks, FreedRangesAreReusedAndTheAreaRunsOut) {
  using ziv::system::GuestStackAllocator;
  uint32_t a = GuestStackAllocator::Allocate(0x10000);
  uint32_t b = GuestStackAllocator::Allocate(0x10000);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(b, a + 0x10000);
  GuestStackAllocator::Free(a);
  // A smaller request fits into the freed range and gets its start.
  EXPECT_EQ(GuestStackAllocator::Allocate(0x800), a);
  // The whole area can't be handed out while parts of it are in use; 0 reports the failure.
  EXPECT_EQ(GuestStackAllocator::Allocate(GuestStackAllocator::kAreaEnd - GuestStackAllocator::kAreaBase), 0u);
}

}  // namespace
