// The hang watchdog's schedule, the stacks of every thread taken through a signal (a deliberately hung thread
// named by a guest function of a test map), the watchdog thread itself, and the device-removed watchdog on a
// double of the device that reports its removal.
#include <gmock/gmock.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "d3d12_device_double.h"
#include "d3d12_test_device.h"
#include "log_lines.h"
#include "native_renderer/d3d12/device_removed_watchdog.h"
#include "native_renderer/d3d12/hang_watchdog.h"

namespace {

using aerolith::native::GuestSymbolMap;
using aerolith::native::HangWatchdogPass;
using aerolith::native::HangWatchdogState;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(HangWatchdogTest, DumpsComeAtTheLimitAndFiveAndTwentyFiveTimesItThenStopUntilSwapsResume) {
  struct Case {
    int32_t limit_s;
    int64_t last_swap_ms;
    std::vector<int64_t> dumps_at_s;  // seconds after the last swap, one pass a second for 200 s
  };
  const Case cases[] = {
      {6, 1000, {6, 30, 150}}, {0, 1000, {}}, {-3, 1000, {}}, {6, 0, {}},  // no swap yet
  };
  for (const Case& c : cases) {
    HangWatchdogState state;
    std::vector<int64_t> dumps;
    for (int64_t s = 1; s <= 200; ++s) {
      int64_t elapsed = 0;
      if (HangWatchdogPass(state, c.limit_s, c.last_swap_ms, c.last_swap_ms + s * 1000, elapsed)) {
        dumps.push_back(s);
        EXPECT_EQ(elapsed, s * 1000);
      }
    }
    EXPECT_EQ(dumps, c.dumps_at_s) << "limit " << c.limit_s;
  }
  // A swap ends the stall; the next one is dumped at the limit again.
  HangWatchdogState state;
  int64_t elapsed = 0;
  EXPECT_TRUE(HangWatchdogPass(state, 6, 1000, 7000, elapsed));
  EXPECT_FALSE(HangWatchdogPass(state, 6, 8000, 9000, elapsed));
  EXPECT_TRUE(HangWatchdogPass(state, 6, 8000, 14000, elapsed));
}

__attribute__((noinline)) void HungGuestFunction(int fd) {
  // Blocks until the test writes; the stack signal interrupts the wait, which then goes on.
  pollfd wait_for = {fd, POLLIN, 0};
  while (poll(&wait_for, 1, -1) <= 0) {
  }
  asm volatile("" ::: "memory");
}

void SetWatchdogSeconds(int32_t seconds) {
  std::atomic_ref<int32_t>(FLAGS_kx_native_hang_watchdog_s).store(seconds, std::memory_order_relaxed);
}

TEST(HangWatchdogTest, EveryThreadsStackIsDumpedAndTheHungThreadIsNamedByItsGuestFunction) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::atomic<pid_t> hung_tid{0};
  std::thread hung([&] {
    hung_tid = static_cast<pid_t>(gettid());
    HungGuestFunction(pipe_fds[0]);
  });
  while (hung_tid.load() == 0) std::this_thread::yield();
  // Until the thread is inside the read, its stack may still be in the lambda.
  for (int i = 0; i < 1000; ++i) {
    char state = 0;
    FILE* status = fopen(("/proc/self/task/" + std::to_string(hung_tid.load()) + "/stat").c_str(), "r");
    ASSERT_NE(status, nullptr);
    const int read_fields = fscanf(status, "%*d %*s %c", &state);
    fclose(status);
    if (read_fields == 1 && state == 'S') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const GuestSymbolMap map = {{reinterpret_cast<uintptr_t>(&HungGuestFunction), 0x82166178u}};
  std::set<pid_t> tasks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    tasks.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  tasks.erase(static_cast<pid_t>(gettid()));
  const auto stacks = aerolith::native::DumpAllThreadStacks(map);
  std::set<pid_t> dumped;
  for (const auto& stack : stacks) dumped.insert(stack.tid);
  EXPECT_EQ(dumped, tasks) << "every thread but the dumping one, once";
  bool found = false;
  for (const auto& stack : stacks) {
    EXPECT_NE(stack.tid, static_cast<pid_t>(gettid())) << "the dumping thread is left out";
    if (stack.tid != hung_tid.load()) continue;
    found = true;
    EXPECT_THAT(stack.text, MatchesRegex("(.|\n)*\n    sub_82166178\\+0x[0-9A-F]+ \\[exe\\+0x[0-9A-F]+\\](.|\n)*"));
  }
  EXPECT_TRUE(found);

  // The thread goes on after the dump.
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  hung.join();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(HangWatchdogTest, FramesAreNamedBySymbolGuestFunctionOrAddress) {
  const uintptr_t host = 0x10000000;
  const GuestSymbolMap map = {{host, 0x82166178u}};
  const uintptr_t base = 0x0F000000;
  EXPECT_EQ(aerolith::native::DescribeFrame(host + 0x40, map, base), "\n    sub_82166178+0x40 [exe+0x1000040]");
  EXPECT_EQ(aerolith::native::DescribeFrame(host + 0x100000, map, base), "\n    sub_82166178+0x100000 [exe+0x1100000]");
  EXPECT_EQ(aerolith::native::DescribeFrame(host + 0x100001, map, base), "\n    0x10100001");
  EXPECT_EQ(aerolith::native::DescribeFrame(host - 1, map, base), "\n    0xFFFFFFF");
  // A function the dynamic symbol table knows wins over the guest map.
  const uintptr_t known = reinterpret_cast<uintptr_t>(&write) + 4;
  EXPECT_THAT(aerolith::native::DescribeFrame(known, {{known - 8, 0x82000000u}}, base),
              MatchesRegex("\n    [_a-z0-9]*write[_a-z0-9]*\\+0x[0-9A-F]+"));
}

TEST(HangWatchdogTest, AStallOfTheSwapsLogsEveryThreadAndTheProcessGoesOn) {
  ziv::graphics::test::LogLines log;
  SetWatchdogSeconds(1);
  aerolith::native::NoteSwapHeartbeat();
  bool dumped = false;
  for (int i = 0; i < 200 && !dumped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& text : log.Texts()) {
      if (text.find("(swap thread):") != std::string::npos) dumped = true;
    }
  }
  SetWatchdogSeconds(0);
  ASSERT_TRUE(dumped);
  const auto texts = log.Texts();
  EXPECT_THAT(texts,
              ::testing::Contains(MatchesRegex("native watchdog: no swap for [0-9]+ ms, dumping thread stacks")));
  EXPECT_THAT(texts, ::testing::Contains(MatchesRegex("native watchdog: thread " + std::to_string(gettid()) +
                                                      " \\(swap thread\\):\n    (.|\n)+")));
}

class DeviceRemovedWatchdogTest : public ziv::test::D3D12DeviceTest {};

TEST_F(DeviceRemovedWatchdogTest, ARemovedDeviceIsLoggedOnceAndTheThreadEnds) {
  ziv::graphics::test::LogLines log;
  auto* twin = new ziv::test::DeviceDouble(device.Get());
  ziv::test::ComPtr<ID3D12Device> watched;
  watched.Attach(twin);
  aerolith::native::DeviceRemovedWatchdog watchdog(std::chrono::milliseconds(10));
  watchdog.Start(watched.Get());
  twin->Remove(DXGI_ERROR_DEVICE_HUNG);
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logged = log.Contains("native: D3D12 DEVICE REMOVED, reason 887A0006");
  }
  EXPECT_TRUE(logged);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watchdog.Stop();
  int lines = 0;
  for (const std::string& text : log.Texts()) lines += text.find("DEVICE REMOVED") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// The watchdog holds its own reference and is joined by Stop: the renderer can drop the device at shutdown while
// it polls. Run under the thread sanitizer by the tsan preset.
TEST_F(DeviceRemovedWatchdogTest, ShutdownWhileBothWatchdogsRunDropsTheDeviceSafely) {
  SetWatchdogSeconds(6);
  aerolith::native::NoteSwapHeartbeat();
  for (int round = 0; round < 20; ++round) {
    auto* twin = new ziv::test::DeviceDouble(device.Get());
    ziv::test::ComPtr<ID3D12Device> owner;
    owner.Attach(twin);
    aerolith::native::DeviceRemovedWatchdog watchdog(std::chrono::milliseconds(1));
    watchdog.Start(owner.Get());
    owner.Reset();  // the renderer lets go of the device first
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    aerolith::native::NoteSwapHeartbeat();
    watchdog.Stop();
    EXPECT_FALSE(watchdog.running());
  }
}

}  // namespace
