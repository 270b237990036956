// The guest-facing GPU of the native graphics system: the MMIO window's fixed answers (through real guest loads and
// stores), the register rules, the gamma ramp, progress waits, interrupt delivery and the service threads' start.
#include "native_renderer/front_end/native_graphics_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "cvar/cvar.h"
#include "native_presentation_double.h"
#include "ui/sdl_graphics_provider.h"
#include "cpu/function_dispatcher.h"
#include "guest_device.h"
#include "kernel/kernel_state.h"
#include "kernel/video_driver.h"
#include "kernel/xthread.h"

namespace {

using aerolith::native::D3D12NativeGraphicsSystem;
using aerolith::native::GetNativeGpuProgress;
using aerolith::native::GetNativeGraphicsSystem;
namespace reg = aerolith::native::gpu_register;

uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

class GuestGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    ASSERT_TRUE(dispatcher.Install(PPCImageConfig, memory));
    kernel = std::make_unique<ziv::system::KernelState>(&memory, &dispatcher);
    sink->set_pattern("%v");
    ziv::AddSink(sink);
  }
  void TearDown() override {
    gs.Shutdown();
    ziv::RemoveSink(sink);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& e : sink->TakeSnapshot().entries) out.push_back(e.text);
    return out;
  }
  uint8_t* physical() { return memory.physical_membase(); }

  test_support::PresentationDouble presentation;
  ziv::memory::Memory memory;
  ziv::runtime::FunctionDispatcher dispatcher;
  std::unique_ptr<ziv::system::KernelState> kernel;
  D3D12NativeGraphicsSystem gs{0};
  std::shared_ptr<ziv::LogCaptureSink> sink = std::make_shared<ziv::LogCaptureSink>();
};

TEST_F(GuestGpu, TheWindowGivesItsFixedAnswersAndStoresEveryOtherRegisterThroughGuestAccesses) {
  ASSERT_EQ(gs.SetupGuestGpu(&dispatcher, kernel.get()), 0u);
  EXPECT_EQ(GetNativeGraphicsSystem(), &gs);
  auto load = [](uint32_t index) { return ppc_mmio_load_u32(0x7FC80000u + 4 * index); };
  EXPECT_EQ(load(0x0F00), 0x08100748u);
  EXPECT_EQ(load(reg::kRbBcControl), 0x0000200Eu);
  EXPECT_EQ(load(reg::kD1ModeVblankVlineStatus), 1u);
  EXPECT_EQ(load(reg::kAvivoD1ModeViewportSize), 0x050002D0u);  // 1280 x 720
  ppc_mmio_store_u32(0x7FC80000u + 4 * reg::kScratchUmsk, 0x12345678);
  EXPECT_EQ(load(reg::kScratchUmsk), 0x12345678u);
  // A window write stores the value only: the scratch rule belongs to the command stream.
  ppc_mmio_store_u32(0x7FC80000u + 4 * reg::kScratchAddr, 0x1000);
  ppc_mmio_store_u32(0x7FC80000u + 4 * reg::kScratchUmsk, 1);
  ppc_mmio_store_u32(0x7FC80000u + 4 * reg::kScratchReg0, 0xAABBCCDD);
  EXPECT_EQ(Be32(physical() + 0x1000), 0u);
  ppc_mmio_store_u32(0x7FC80000u + 4 * reg::kCpRbWptr, 7);
  EXPECT_EQ(gs.write_pointer(), 7u);
  gs.Shutdown();
  EXPECT_EQ(GetNativeGraphicsSystem(), nullptr);
  EXPECT_EQ(GetNativeGpuProgress(), 0u);
}

TEST_F(GuestGpu, CommandStreamRegisterRulesForScratchCoherencyAndTheGammaRamp) {
  gs.AttachMemory(&memory);
  gs.WriteRegister(reg::kScratchAddr, 0x2000);
  gs.WriteRegister(reg::kScratchUmsk, 1u << 2);
  gs.WriteRegister(reg::kScratchReg0 + 2, 0x11223344);
  EXPECT_EQ(Be32(physical() + 0x2008), 0x11223344u);
  gs.WriteRegister(reg::kScratchReg0 + 1, 0x55667788);  // bit 1 clear: the register only
  EXPECT_EQ(Be32(physical() + 0x2004), 0u);
  EXPECT_EQ(gs.ReadRegister(reg::kScratchReg0 + 1), 0x55667788u);

  gs.WriteRegister(reg::kCoherStatusHost, 0);
  EXPECT_EQ(gs.ReadRegister(reg::kCoherStatusHost), 0x80000000u);

  uint32_t ramp[256];
  EXPECT_FALSE(gs.CopyGammaRamp(nullptr));
  gs.WriteRegister(reg::kDcLutWriteEnMask, 7);
  for (uint32_t start : {5u, 255u}) {
    gs.WriteRegister(reg::kDcLutRwIndex, start);
    for (int c = 0; c < 3; ++c) gs.WriteRegister(reg::kDcLutSeqColor, 0xFFC0);
    ASSERT_TRUE(gs.CopyGammaRamp(ramp));
    EXPECT_EQ(ramp[start], 0x3FFFFFFFu) << start;
    EXPECT_EQ(gs.ReadRegister(reg::kDcLutRwIndex), (start + 1) & 0xFF);
  }
  gs.WriteRegister(reg::kDcLutRwIndex, 9);
  gs.WriteRegister(reg::kDcLutWriteEnMask, 2);
  gs.WriteRegister(reg::kDcLut30Color, 0x3FFFFFFF);
  ASSERT_TRUE(gs.CopyGammaRamp(ramp));
  EXPECT_EQ(ramp[9], 0x000FFC00u);  // bits 10..19 only
  EXPECT_EQ(gs.ReadRegister(reg::kDcLutRwIndex), 10u);

  // Render state is stored but not interpreted; past the file, reads are 0 and writes vanish.
  gs.WriteRegister(0x2203, 5);
  EXPECT_EQ(gs.ReadRegister(0x2203), 5u);
  gs.WriteRegister(0x5003, 5);
  EXPECT_EQ(gs.ReadRegister(0x5003), 0u);
  // A scratch address at the very end of physical memory is not written past it.
  gs.WriteRegister(reg::kScratchAddr, 0x1FFFFFFE);
  gs.WriteRegister(reg::kScratchUmsk, 1);
  gs.WriteRegister(reg::kScratchReg0, 1);
}

TEST_F(GuestGpu, ProgressWaitsReturnOnChangeTimeoutOrStop) {
  gs.set_running(true);
  const auto start = std::chrono::steady_clock::now();
  gs.WaitForGpuProgress(gs.GetGpuProgress() + 1, 5'000'000);  // already different
  gs.WaitForGpuProgress(gs.GetGpuProgress(), 0);              // one check
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  std::thread waiter([&] { gs.WaitForGpuProgress(gs.GetGpuProgress(), 10'000'000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gs.Shutdown();  // frees every waiter
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(GuestGpu, InterruptsReachTheGuestCallbackOnlyOnGuestKernelThreads) {
  gs.AttachMemory(&memory);
  gs.DispatchInterrupt(1, 0);  // no callback: nothing counted
  EXPECT_EQ(gs.interrupt_stats().dropped + gs.interrupt_stats().command_stream, 0u);
  // The counters are cleared before the callback is set: from then on the vertical blanks count into them.
  uint8_t* base = memory.virtual_membase();
  std::memset(base + test_title::device::kStats, 0, 8);
  gs.SetInterruptCallback(test_title::device::kInterruptCallback, 0x1234);
  ASSERT_EQ(gs.SetupGuestGpu(&dispatcher, kernel.get()), 0u);
  gs.DispatchInterrupt(1, 0);  // the test's own thread is unknown to the guest kernel
  EXPECT_EQ(gs.interrupt_stats().dropped, 1u);
  ziv::system::object_ref<ziv::system::XHostThread> thread(new ziv::system::XHostThread(kernel.get(), 0x10000, 0, [&] {
    gs.DispatchInterrupt(1, 5);
    return int(ziv::system::XThread::GetCurrentThread()->active_cpu());
  }));
  ASSERT_EQ(thread->Create(), 0u);
  thread->Wait(0, 0, false, nullptr);
  EXPECT_EQ(thread->exit_code(), 5u);
  EXPECT_EQ(Be32(base + test_title::device::kStatCommandInterrupts), 1u);  // the title's callback ran
  EXPECT_EQ(gs.interrupt_stats().command_stream, 1u);
}

// What each vertical blank of the "GPU VSync" thread does: the display height onto D1MODE_V_COUNTER, one event,
// and the vertical-blank interrupt on the guest's callback (the title counts it), which runs on that thread.
TEST_F(GuestGpu, EveryVerticalBlankAdvancesTheCounterAndInterruptsTheGuest) {
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_fps_limit", "250"));  // 500 blanks per second
  uint8_t* base = memory.virtual_membase();
  std::memset(base + test_title::device::kStats, 0, 8);
  gs.SetInterruptCallback(test_title::device::kInterruptCallback, 0x1234);
  ASSERT_EQ(gs.SetupGuestGpu(&dispatcher, kernel.get()), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gs.Shutdown();
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_fps_limit", "0"));
  ziv::kernel::X_VIDEO_MODE mode;
  ziv::kernel::VdQueryVideoMode(&mode);
  const uint32_t height = __builtin_bswap32(mode.display_height);
  const uint64_t blanks = gs.interrupt_stats().vblank;
  EXPECT_GT(blanks, 5u);
  EXPECT_EQ(gs.interrupt_stats().dropped, 0u);
  EXPECT_EQ(Be32(base + test_title::device::kStatVblankInterrupts), blanks);
  EXPECT_EQ(ppc_mmio_load_u32(0x7FC80000u + 4 * reg::kD1ModeVCounter), uint32_t(height * blanks));
  EXPECT_EQ(gs.GetEventCounter(), blanks);
}

TEST_F(GuestGpu, AServiceThreadThatCannotBeCreatedFailsTheSetUp) {
  int attempts = 0;
  gs.set_thread_creator([&](ziv::system::XHostThread& thread) -> uint32_t {
    // The command thread starts; the vsync thread cannot.
    return ++attempts == 1 ? thread.Create() : 0xC0000017u;
  });
  EXPECT_EQ(gs.SetupGuestGpu(&dispatcher, kernel.get()), aerolith::native::kStatusUnsuccessful);
  EXPECT_EQ(GetNativeGraphicsSystem(), nullptr);
  EXPECT_FALSE(gs.running());
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "native graphics: thread \"GPU VSync\" could not be created (C0000017)"),
            lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "native graphics: guest GPU (sync-only PM4 consumer) started"),
            lines.end());
  // The window went with the failed set-up: guest loads there are unserved, and the next set-up maps it again.
  EXPECT_EQ(ppc_mmio_load_u32(0x7FC80000u + 4 * 0x0F00), 0u);
  gs.set_thread_creator([](ziv::system::XHostThread& thread) { return thread.Create(); });
  ASSERT_EQ(gs.SetupGuestGpu(&dispatcher, kernel.get()), 0u);
  EXPECT_EQ(ppc_mmio_load_u32(0x7FC80000u + 4 * 0x0F00), 0x08100748u);
}

TEST_F(GuestGpu, RingParametersAndTheirLogLines) {
  gs.InitializeRingBuffer(0x00100000, 13);
  EXPECT_EQ(gs.ring_size(), 16384u);
  gs.InitializeRingBuffer(0x00100000, 29);  // 2^32 bytes wraps to 1 byte: no whole dword
  EXPECT_EQ(gs.ring_size(), 0u);
  gs.EnableReadPointerWriteBack(0x2010);
  gs.SetInterruptCallback(0x820F1800, 0x42);
  const std::vector<std::string> expected = {"native graphics: ring buffer 00100000 (16384 dwords)",
                                             "native graphics: ring buffer 00100000 (0 dwords)",
                                             "native graphics: read pointer write-back 00002010",
                                             "native graphics: interrupt callback 820F1800 (00000042)"};
  EXPECT_EQ(Lines(), expected);
}

// The launcher's GPU identity against a double of the adapter list (the host has one adapter, so the choice
// among several cannot be shown with the real one); the provider is the SDL one, presentation itself is not tested.
class LauncherGpu : public GuestGpu {
 protected:
  void SetUp() override {
    GuestGpu::SetUp();
    aerolith::native::GetPresentationFactories().adapter_luids = [] {
      return std::vector<uint64_t>{0x0000000200000001ull, 0x0000000100000ABCull};
    };
  }
  void TearDown() override {
    ziv::cvar::SetFlagByName("kx_native_gpu_luid", "");
    ziv::cvar::SetFlagByName("d3d12_adapter", "-1");
    GuestGpu::TearDown();
  }
};

TEST_F(LauncherGpu, TheIdentityPicksTheAdapterOrFailsPresentation) {
  struct Case {
    const char* luid;
    uint32_t status;
    const char* line;
    const char* adapter;
  } cases[] = {
      {"0000000100000abc", 0, "native graphics: launcher GPU 0000000100000abc resolved to adapter 1", "1"},
      {"ABC", aerolith::native::kStatusUnsuccessful, "native graphics: invalid launcher GPU identity ABC", "-1"},
      {"000000010000GABC", aerolith::native::kStatusUnsuccessful,
       "native graphics: invalid launcher GPU identity 000000010000GABC", "-1"},
      {"0000000300000001", aerolith::native::kStatusUnsuccessful,
       "native graphics: selected launcher GPU 0000000300000001 is unavailable", "-1"},
      {"--kx_native_api=d3d12", 0,
       "native graphics: kx_native_gpu_luid has no value (read '--kx_native_api=d3d12'); using the automatic GPU", "-1"},
  };
  for (const Case& c : cases) {
    ziv::cvar::SetFlagByName("d3d12_adapter", "-1");
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_gpu_luid", c.luid));
    D3D12NativeGraphicsSystem system(0);
    EXPECT_EQ(system.SetupPresentation(nullptr), c.status) << c.luid;
    const auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.luid;
    EXPECT_EQ(ziv::cvar::GetFlagByName("d3d12_adapter"), c.adapter) << c.luid;
    EXPECT_EQ(system.HasPresenter(), c.status == 0) << c.luid;
    EXPECT_EQ(system.SetupPresentation(nullptr), c.status) << "a second set-up after success changes nothing";
  }
}

}  // namespace
