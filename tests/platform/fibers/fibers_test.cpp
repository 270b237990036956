/*
 * Switches one thread between its own fiber and a second one, both appending to a shared trace
 * whose order shows who ran when. Each test uses a thread of its own, so converting it leaves the
 * test runner's thread unchanged.
 */
#include "fibers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace fibers = aerolith::fibers;

struct PingPong {
  void* main = nullptr;
  std::vector<int> trace;
};

void Routine(void* parameter) {
  auto& p = *static_cast<PingPong*>(parameter);
  // The routine never returns. Its counter lives on the fiber's stack, so 100, 101, 102 in the
  // trace proves that each switch resumes the loop and does not restart it.
  for (int i = 0;; ++i) {
    // Deep enough a frame that a stack mix-up would show.
    volatile char frame[4096];
    frame[0] = char(i);
    p.trace.push_back(100 + frame[0]);
    fibers::SwitchToFiber(p.main);
  }
}

TEST(Fibers, ControlPassesOnlyAtSwitchesAndAFiberResumesWhereItLeft) {
  PingPong p;
  std::thread thread([&] {
    p.main = fibers::ConvertThreadToFiberEx(nullptr, fibers::FIBER_FLAG_FLOAT_SWITCH);
    ASSERT_NE(p.main, nullptr);
    EXPECT_TRUE(fibers::IsThreadAFiber());
    EXPECT_EQ(fibers::ConvertThreadToFiberEx(nullptr, 0), nullptr) << "already a fiber";
    void* other = fibers::CreateFiberEx(0x100000, 0x100000, fibers::FIBER_FLAG_FLOAT_SWITCH, Routine, &p);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 3; ++i) {
      p.trace.push_back(i);
      fibers::SwitchToFiber(other);
      EXPECT_EQ(fibers::GetCurrentFiber(), p.main);
    }
    // Deleted from the main fiber while the other is suspended inside SwitchToFiber.
    fibers::DeleteFiber(other);
  });
  thread.join();
  EXPECT_EQ(p.trace, (std::vector<int>{0, 100, 1, 101, 2, 102}));
}

TEST(Fibers, AThreadIsNotAFiberUntilConverted) {
  std::thread thread([] {
    EXPECT_FALSE(fibers::IsThreadAFiber());
    EXPECT_EQ(fibers::GetCurrentFiber(), nullptr);
  });
  thread.join();
}

}  // namespace
