// The test title's device path in process, against the native graphics system: every frame's fence passes, the
// command-stream interrupts reach the title's callback, a vertical blank does too, and the ring, its write-back and
// the GPU's memory words end where the title left them.
#include <gtest/gtest.h>

#include <cstring>

#include "cvar/cvar.h"
#include "guest_device.h"
#include "kernel/kernel_state.h"
#include "kernel/xthread.h"
#include "native_presentation_double.h"
#include "native_renderer/front_end/frontend_services.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "recording_replay_target.h"
#include "runtime/runtime.h"

namespace {

using namespace aerolith::native;
namespace device = test_title::device;

TEST(TitleDevice, FramesAreFencedInterruptedAndConsumed) {
  test_support::PresentationDouble presentation;
  NativeRendererMode.store(1);
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "false"));  // each command replayed as recorded
  Renderer::ReplaceInstanceForTesting();
  test_support::RecordingReplayTarget::Log log;
  Renderer::Get().SetReplayTarget(std::make_unique<test_support::RecordingReplayTarget>(log));
  ziv::Runtime runtime;
  ziv::RuntimeConfig config;
  config.graphics_system = std::make_unique<D3D12NativeGraphicsSystem>(0);
  ASSERT_EQ(runtime.Setup(PPCImageConfig, std::move(config)), 0u);
  auto* gs = GetNativeGraphicsSystem();
  ASSERT_NE(gs, nullptr);
  uint8_t* base = ziv::Runtime::virtual_membase();

  ziv::system::object_ref<ziv::system::XHostThread> main(
      new ziv::system::XHostThread(runtime.kernel_state(), 0x40000, 0, [&] {
        PPCContext& ctx = *ziv::system::XThread::GetCurrentThread()->context();
        sub_820F1000(ctx, base);
        return 0;
      }));
  ASSERT_EQ(main->Create(), 0u);
  main->Wait(0, 0, false, nullptr);

  auto be32 = [&](uint32_t a) {
    uint32_t v;
    std::memcpy(&v, base + a, 4);
    return __builtin_bswap32(v);
  };
  const uint32_t frames = device::kDeviceFrames;
  EXPECT_EQ(be32(device::kStatFramesDrawn), frames);
  EXPECT_EQ(be32(device::kStatFencesPassed), frames);
  EXPECT_EQ(be32(device::kStatCommandInterrupts), frames);
  EXPECT_GE(be32(device::kStatVblankInterrupts), 1u);
  EXPECT_EQ(be32(device::kStatViewportSize), 0x050002D0u);
  EXPECT_EQ(be32(device::kStatLibraryDraws), 0u);  // every draw went through the host-side submission
  // The GPU wrote the last fence (big-endian), scratch register 0 back to memory and the read pointer back.
  EXPECT_EQ(be32(device::kFenceVirtual), frames);
  EXPECT_EQ(be32(0xA0000000u | device::kScratchPhysical), frames);
  const uint32_t written = (be32(device::kDevice + 0x28) + 4 - device::kRingVirtual) / 4;
  EXPECT_EQ(gs->read_pointer(), written);
  EXPECT_EQ(be32(0xA0000000u | device::kReadPointerWriteBack), written);
  EXPECT_EQ(gs->GetEventCounter() >= frames, true);  // one swap packet per frame, plus the blanks
  // The renderer saw each frame's plain and indexed draws, five inline draws (the strip, the textured strip, the
  // stacked quad, the cape and the one begun and ended) and its swap.
  using Call = test_support::RecordingReplayTarget::Call;
  uint32_t counts[16] = {};
  for (const auto& record : log.Take()) ++counts[size_t(record.call)];
  EXPECT_EQ(counts[size_t(Call::kDrawVertices)], frames);
  EXPECT_EQ(counts[size_t(Call::kDrawIndexedVertices)], frames);
  EXPECT_EQ(counts[size_t(Call::kDrawInlineVertices)], 5 * frames);
  EXPECT_EQ(counts[size_t(Call::kSwap)], frames);
  NativeRendererMode.store(0);
  Renderer::Get().SetReplayTarget(nullptr);
}

}  // namespace
