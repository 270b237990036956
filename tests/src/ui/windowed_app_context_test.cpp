/*
 * Checks when and on which thread functions handed to the UI context run. A call made on the UI
 * thread runs at once, while calls from other threads and deferred calls are queued until the
 * message loop or an explicit drain takes them. The thread that runs the fixture's SetUp acts as
 * the UI thread.
 */
#include "ui/sdl_windowed_app_context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sdl_test_env.h"

namespace {

class UIContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ziv::test::UseHeadlessVideo();
    ASSERT_TRUE(context.Initialize());
  }
  ziv::ui::SDLWindowedAppContext context;
};

TEST_F(UIContextTest, FunctionsPostedFromOtherThreadsRunInTheLoopInOrderOnTheUIThread) {
  std::vector<int> order;
  std::vector<bool> on_ui_thread;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      // The index is captured by value because the function runs later, when the loop variable has
      // moved on. The vectors are touched only by the queued functions until the loop has ended.
      context.CallInUIThread([&, i] {
        order.push_back(i);
        on_ui_thread.push_back(context.IsInUIThread());
      });
    }
    context.CallInUIThread([&] { context.QuitFromUIThread(); });
  });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  poster.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(on_ui_thread, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(context.HasQuitFromUIThread());
}

TEST_F(UIContextTest, CallInUIThreadRunsAtOnceOnTheUIThreadAndDeferredWaitsForTheLoop) {
  int immediate = 0, deferred = 0;
  context.CallInUIThread([&] { ++immediate; });
  context.CallInUIThreadDeferred([&] {
    ++deferred;
    context.QuitFromUIThread();
  });
  EXPECT_EQ(immediate, 1);
  EXPECT_EQ(deferred, 0);
  context.RunMainMessageLoop();
  EXPECT_EQ(deferred, 1);
}

TEST_F(UIContextTest, WorkPostedAfterTheLoopRunsInTheFinalDrain) {
  int ran = 0;
  context.CallInUIThreadDeferred([&] { context.QuitFromUIThread(); });
  context.RunMainMessageLoop();
  // Joining at once shows that the post does not wait for its function to run: the loop is over,
  // so the work stays queued until the drain below.
  std::thread([&] { context.CallInUIThread([&] { ++ran; }); }).join();
  EXPECT_EQ(ran, 0);
  context.ExecutePendingFunctionsFromUIThread(false);
  EXPECT_EQ(ran, 1);
}

TEST_F(UIContextTest, ANonFinalDrainLeavesWorkPostedDuringItForTheNextTurn) {
  int second = 0;
  // The outer function posts the inner one while the queue is being drained. The first drain, with
  // false, runs only the outer; the second finds the inner one waiting.
  context.CallInUIThreadDeferred([&] { context.CallInUIThreadDeferred([&] { ++second; }); });
  context.ExecutePendingFunctionsFromUIThread(false);
  EXPECT_EQ(second, 0);
  context.ExecutePendingFunctionsFromUIThread(true);
  EXPECT_EQ(second, 1);
}

}  // namespace
