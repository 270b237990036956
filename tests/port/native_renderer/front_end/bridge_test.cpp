// Renderer selection: the render scale, the fatal refusals and their texts, the strict wrapper's threshold, and
// the bridge calls in emulation mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cvar/cvar.h"
#include "native_renderer/d3d12/hang_watchdog.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "recording_replay_target.h"
#include "settings_defaults.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;

// The table covers both limits and the choice of source: 30 percent is raised to 0.5, a scale of
// 8.0 is cut to 4.0, and a scale of 1.5 stands although the percentage is 50. The comparison is
// exact, so 99 percent is expected as the float 0.99f widened to double, which differs from the
// double 0.99.
TEST(NativeRenderScale, PercentOnlyBelowAHundredAndOnlyWhenTheScaleIsOne) {
  struct Case {
    int32_t percent;
    double scale;
    double expected;
  } cases[] = {{100, 1.0, 1.0}, {99, 1.0, double(0.99f)}, {30, 1.0, 0.5}, {75, 1.0, 0.75},
               {75, 8.0, 4.0},  {100, 0.1, 0.5},          {50, 1.5, 1.5}};
  for (const Case& c : cases) EXPECT_EQ(DeriveNativeRenderScale(c.percent, c.scale), c.expected) << c.percent;
}

// Settings, the renderer mode and the corpus directory outlive a single test, so they are reset
// around each one. The directory starts without files; a test that needs a corpus writes one into
// it.
class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process runs the test again from its start up to the death
    // statement, so the settings made before that statement hold in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_support::ResetSettingsToDefaults();
    // Named after the test, not the process: a death test's child runs the test again in a new process.
    corpus = fs::temp_directory_path() /
             (std::string("native_corpus_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(corpus);
  }
  void TearDown() override {
    fs::remove_all(corpus);
    test_support::ResetSettingsToDefaults();
    NativeRendererMode.store(0);
  }
  // For the death tests: the created system is dropped on return, and a return at all means that
  // the expected refusal did not happen.
  static void Create(GraphicsSystemFactory ab) {
    std::unique_ptr<ziv::system::IGraphicsSystem> out;
    CreateNativeGraphicsSystem(out, nullptr, ab);
  }
  // Stands for the A/B factory. It returns a bare native system, which the tests can tell from the
  // strict wrapper by its type.
  static void AbFactory(std::unique_ptr<ziv::system::IGraphicsSystem>& out) {
    out = std::make_unique<D3D12NativeGraphicsSystem>(0);
  }
  fs::path corpus;
};

// The order matters: each step corrects the setting that caused the last refusal, so that the next
// check is reached.
TEST_F(Selection, RefusalsEndTheProgramWithTheirTexts) {
  const std::string unavailable_end =
      ". The game does not fall back to the Xenos backend; select Xenos in the launcher (kx_renderer=xenos) if you "
      "want it.";
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_shader_dir", corpus.string()));
  // Upper case on purpose: the API name is matched with its case.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_api", "D3D12"));
  EXPECT_DEATH(Create(&AbFactory), "FATAL ERROR: Invalid kx_native_api: expected d3d12 or vulkan\n");
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_api", "vulkan"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_lsfg", "true"));
  EXPECT_DEATH(Create(&AbFactory), "FATAL ERROR: Native Vulkan frame generation unavailable: rebuild with KX_LSFG=ON\n");
  // Frame generation has to be off again, or its refusal would end the program before the sample
  // count is looked at.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_lsfg", "false"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_msaa_samples", "4"));
  EXPECT_DEATH(Create(&AbFactory), "FATAL ERROR: Native Vulkan currently requires kx_native_msaa_samples=1\n");

  // D3D12: without a corpus the corpus message comes first, even in A/B mode without its factory.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_api", "d3d12"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_ab_mode", "true"));
  // The expected text is a regular expression, hence the escaped parentheses and full stops.
  EXPECT_DEATH(Create(nullptr), "FATAL ERROR: Native renderer unavailable: no offline shader corpus \\(embedded pack "
                                "or kx_native_shader_dir " + corpus.string() +
                                    "; tools/shaders, docs/native-port-plan.md section 6\\)\\. The game does not fall");
  // Written only after the case without a corpus. The content is no real shader: the presence of
  // such a file is enough to get past the corpus check to the missing factory.
  std::ofstream(corpus / "0000000000000001.vs.dxil") << "x";
  EXPECT_DEATH(Create(nullptr), "FATAL ERROR: Native renderer unavailable: kx_native_ab_mode needs the in-process Xenos "
                                "backend\\. The game does not fall back");
  (void)unavailable_end;
}

// Mode 1 is the native renderer alone and mode 2 is A/B. An api() of 0 is D3D12 and 1 is Vulkan.
// The same pointer is reused, so each creation replaces the system before it.
TEST_F(Selection, EachPathSetsItsModeAndItsSystem) {
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_shader_dir", corpus.string()));
  std::ofstream(corpus / "0000000000000001.ps.dxil") << "x";
  std::unique_ptr<ziv::system::IGraphicsSystem> out;
  CreateNativeGraphicsSystem(out, nullptr, &AbFactory);
  EXPECT_EQ(NativeRendererMode.load(), 1);
  auto* strict = dynamic_cast<StrictNativeGraphicsSystem*>(out.get());
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(strict, nullptr);
  EXPECT_EQ(dynamic_cast<D3D12NativeGraphicsSystem*>(strict->inner())->api(), 0);

  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_ab_mode", "true"));
  CreateNativeGraphicsSystem(out, nullptr, &AbFactory);
  EXPECT_EQ(NativeRendererMode.load(), 2);
  EXPECT_NE(dynamic_cast<D3D12NativeGraphicsSystem*>(out.get()), nullptr);  // what the factory made

  // A/B mode is switched off again so that the Vulkan path is seen by itself, with the mode going
  // back from 2 to 1.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_ab_mode", "false"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_api", "vulkan"));
  CreateNativeGraphicsSystem(out, nullptr, &AbFactory);
  EXPECT_EQ(NativeRendererMode.load(), 1);
  ASSERT_NE(dynamic_cast<D3D12NativeGraphicsSystem*>(out.get()), nullptr);  // bare, not wrapped
  EXPECT_EQ(dynamic_cast<D3D12NativeGraphicsSystem*>(out.get())->api(), 1);
}

// Answers both setup calls with one chosen status, so that the wrapper's reaction to that value
// can be tested without a GPU.
class FixedStatusSystem final : public ziv::system::IGraphicsSystem {
 public:
  explicit FixedStatusSystem(uint32_t status) : status_(status) {}
  uint32_t SetupPresentation(ziv::ui::WindowedAppContext*) override { return status_; }
  uint32_t SetupGuestGpu(ziv::runtime::FunctionDispatcher*, ziv::system::KernelState*) override { return status_; }
  ziv::ui::GraphicsProvider* GetProvider() const override { return nullptr; }
  ziv::ui::Presenter* GetPresenter() const override { return nullptr; }
  void InitializeShaderStorage(const std::filesystem::path&, uint32_t, bool) override {}

 private:
  uint32_t status_;
};

// The two values lie on either side of the limit: 0x3FFFFFFF has both top bits clear and is passed
// through unchanged, while 0x40000000 is the first with one of them set and ends the program.
TEST(StrictNativeGraphicsSystem, StatusesFromTwoTopBitsOnAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StrictNativeGraphicsSystem passing(std::make_unique<FixedStatusSystem>(0x3FFFFFFF));
  EXPECT_EQ(passing.SetupPresentation(nullptr), 0x3FFFFFFFu);
  EXPECT_EQ(passing.SetupGuestGpu(nullptr, nullptr), 0x3FFFFFFFu);
  // One object serves both death tests, since each of them dies in its own child process and
  // leaves the parent's object as it was.
  StrictNativeGraphicsSystem failing(std::make_unique<FixedStatusSystem>(0x40000000));
  EXPECT_DEATH(failing.SetupPresentation(nullptr),
               "FATAL ERROR: Native renderer unavailable: D3D12 presentation of the native graphics system failed\\.");
  EXPECT_DEATH(failing.SetupGuestGpu(nullptr, nullptr),
               "FATAL ERROR: Native renderer unavailable: guest GPU setup of the native graphics system failed\\.");
}

// The same swap is sent in mode 0 and then in mode 1, to show which effects depend on the mode:
// the swap count and the device address do not, the heartbeat and the recorded command do.
TEST(Bridge, InEmulationModeSwapsAreCountedButNeverReachTheRenderer) {
  NativeRendererMode.store(0);
  // Commands are replayed as they are recorded, so the log shows the swap when the bridge returns.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "false"));
  Renderer::ReplaceInstanceForTesting();
  // Must outlive the replay target that is given it, which is why the target is taken away at the
  // end of the test.
  test_support::RecordingReplayTarget::Log log;
  Renderer::Get().SetReplayTarget(std::make_unique<test_support::RecordingReplayTarget>(log));
  // Both counters run on over the whole process, so only their differences are compared.
  const uint64_t swaps = BridgeSwapCount();
  const uint64_t heartbeats = SwapHeartbeatCount();
  BridgeOnSwap(nullptr, 0x82000500, 1);
  EXPECT_EQ(BridgeSwapCount(), swaps + 1);
  EXPECT_EQ(GuestDeviceAddress(), 0x82000500u);
  EXPECT_NE(FirstSwapTimeNs.load(), 0);
  EXPECT_EQ(SwapHeartbeatCount(), heartbeats);
  EXPECT_TRUE(log.Take().empty());
  // In emulation mode the marker is refused.
  EXPECT_FALSE(BridgeRecordCoopSplitMarker(nullptr, 0, 1, 0xC0000000));
  EXPECT_FALSE(BridgeIsDlssOff());
  NativeRendererMode.store(1);
  // No guest memory behind a null base: the swap is recorded without its captures.
  BridgeOnSwap(nullptr, 0x82000500, 2);
  EXPECT_EQ(SwapHeartbeatCount(), heartbeats + 1);
  const auto calls = log.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, test_support::RecordingReplayTarget::Call::kSwap);
  // The frame number passed in, then the bridge's own count, which includes the swap made in
  // emulation mode: with 5 swaps before the test the arguments are 2 and 7.
  EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{2, swaps + 2}));
  // The mode is global and would otherwise carry over into later tests.
  NativeRendererMode.store(0);
  Renderer::Get().SetReplayTarget(nullptr);
}

}  // namespace
