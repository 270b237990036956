#include "frame_stats.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "fake_renderdoc.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/native_bridge.h"
#include "renderdoc_capture.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;

uint64_t g_now_ns = 0;
uint64_t FakeClock() { return g_now_ns; }
constexpr uint64_t kMs = 1'000'000;

TEST(FrameStatsWindow, ValuesChangeOncePerHalfSecondAndTheCountEveryCall) {
  g_now_ns = 0;
  aerolith::FrameStatsWindow window(FakeClock);
  auto first = window.Sample(0);
  EXPECT_EQ(first.frames_per_second, 0.0);
  // 300 ms is less than half a second, so the rates keep their old value of 0 while the count
  // already follows the call.
  g_now_ns = 300 * kMs;
  auto early = window.Sample(10);
  EXPECT_EQ(early.frames_per_second, 0.0);
  EXPECT_EQ(early.frame_count, 10u);
  // 30 frames in 0.6 s give 50 frames per second, and 600 ms / 30 gives 20 ms per frame. This
  // sample starts the next window.
  g_now_ns = 600 * kMs;
  auto full = window.Sample(30);
  EXPECT_DOUBLE_EQ(full.frames_per_second, 50.0);
  EXPECT_DOUBLE_EQ(full.frame_time_ms, 20.0);
  g_now_ns = 700 * kMs;
  auto same = window.Sample(35);
  EXPECT_DOUBLE_EQ(same.frames_per_second, 50.0);
  EXPECT_DOUBLE_EQ(same.frame_time_ms, 20.0);
  EXPECT_EQ(same.frame_count, 35u);
  // The sample at 700 ms did not restart the window: it still runs from 600 ms and 30 frames,
  // hence 35 - 30 frames over 700 ms.
  g_now_ns = 1300 * kMs;
  auto idle = window.Sample(35);  // 5 frames in 0.7 s
  EXPECT_NEAR(idle.frames_per_second, 5.0 / 0.7, 1e-9);
  // Exactly 500 ms is enough to close a window. With no new frames both values are 0, so the frame
  // time is not a division by zero.
  g_now_ns = 1800 * kMs;
  auto none = window.Sample(35);
  EXPECT_EQ(none.frames_per_second, 0.0);
  EXPECT_EQ(none.frame_time_ms, 0.0);
}

TEST(FpsLog, ReportsAboutEveryTwoSecondsWhenSwitchedOn) {
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "0yes"}) EXPECT_FALSE(aerolith::FpsLogEnabled(off));
  EXPECT_TRUE(aerolith::FpsLogEnabled("1"));
  ziv::InitLoggingEarly();
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  g_now_ns = 0;
  aerolith::FpsLog log(FakeClock);
  log.OnPresent(1);
  g_now_ns = 1900 * kMs;
  log.OnPresent(58);
  // 61 frames over 2.0 s give 30.5: the window counts from 0 frames at construction, not from the
  // first present. The next line comes from (121 - 61) / 2.0 s = 30.0.
  g_now_ns = 2000 * kMs;
  log.OnPresent(61);
  g_now_ns = 3000 * kMs;
  log.OnPresent(90);
  g_now_ns = 4000 * kMs;
  log.OnPresent(121);
  ziv::RemoveSink(sink);
  std::vector<std::string> lines;
  for (auto& e : sink->TakeSnapshot().entries) lines.push_back(e.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"guest fps: 30.5", "guest fps: 30.0"}));
}

// The present replacement on the test title's guest code, with RenderDoc's stand-in loaded so that the capture
// step can be seen from inside the frame.
class PresentReplacement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/present_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    trigger_ = fs::path(pattern) / "capture.now";
    setenv("KX_RDC_TRIGGER", trigger_.c_str(), 1);
    void* library = dlopen(FAKE_RENDERDOC_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library, nullptr) << dlerror();
    control_ = static_cast<FakeRenderDocControl*>(dlsym(library, "fake_renderdoc_control"));
    runtime_ = new ziv::Runtime();
    ASSERT_EQ(runtime_->Setup(PPCImageConfig, {}), 0u);
  }
  static void TearDownTestSuite() {
    unsetenv("KX_RDC_TRIGGER");
    fs::remove_all(trigger_.parent_path());
  }
  static uint32_t GuestPresentedMarker() {
    // Guest memory is big-endian, so the word is copied out and byte-swapped for the host.
    uint32_t v;
    std::memcpy(&v, ziv::Runtime::virtual_membase() + 0x82000404, 4);
    return __builtin_bswap32(v);
  }
  static void Present(PPCContext& ctx, uint32_t frame) {
    ctx.r3.u64 = 0x82000500;
    ctx.r4.u64 = frame;
    sub_82112050(ctx, ziv::Runtime::virtual_membase());
  }
  static fs::path trigger_;
  static FakeRenderDocControl* control_;
  static ziv::Runtime* runtime_;
  static std::vector<std::string> seen_at_start_;
};
fs::path PresentReplacement::trigger_;
FakeRenderDocControl* PresentReplacement::control_ = nullptr;
ziv::Runtime* PresentReplacement::runtime_ = nullptr;
std::vector<std::string> PresentReplacement::seen_at_start_;

TEST_F(PresentReplacement, CountsThenCapturesThenRunsTheGamesPresentThenBridgesItsOriginalArguments) {
  PPCContext ctx{};
  // The counts below are absolute, so no other test in this process may present a frame before
  // this one.
  Present(ctx, 0);
  EXPECT_EQ(aerolith::PresentedFrameCount(), 1u);
  EXPECT_EQ(GuestPresentedMarker(), 1u);  // the game's own present ran
  EXPECT_EQ(aerolith::native::BridgeSwapCount(), 1u);
  // As the game passed it, not as its present code left it.
  EXPECT_EQ(aerolith::native::GuestDeviceAddress(), 0x82000500u);
  EXPECT_EQ(ctx.r4.u64, 0xDEADu);

  // With frame 0 these make 14 presents. The trigger file is created only now, so the 15th present
  // is the first one that can find it.
  for (uint32_t f = 1; f < 14; ++f) Present(ctx, f);
  std::ofstream(trigger_) << "";
  // The hook is a plain function pointer and the lambda can't capture anything, which is why its
  // results go into a static member.
  control_->set_start_hook([] {
    seen_at_start_.push_back("frames=" + std::to_string(aerolith::PresentedFrameCount()));
    seen_at_start_.push_back("game present of this frame ran=" + std::to_string(GuestPresentedMarker() == 15));
    seen_at_start_.push_back("swaps=" + std::to_string(aerolith::native::BridgeSwapCount()));
  });
  Present(ctx, 14);  // the 15th present
  // Inside the capture start the frame is already counted (15), but the game's present has not run
  // and the bridge still stands at 14 swaps.
  EXPECT_EQ(seen_at_start_,
            (std::vector<std::string>{"frames=15", "game present of this frame ran=0", "swaps=14"}));
  EXPECT_FALSE(fs::exists(trigger_));
  for (uint32_t f = 15; f < 18; ++f) Present(ctx, f);
  // The API is requested once in 18 presents. Plain "start" and "end" also show that device and
  // window were both passed as null.
  EXPECT_EQ(*control_->events(), (std::vector<std::string>{"get_api 10102", "start", "end"}));
  EXPECT_EQ(aerolith::native::BridgeSwapCount(), 18u);
  EXPECT_EQ(aerolith::GetGuestFrameStats().frame_count, 18u);
}

}  // namespace
