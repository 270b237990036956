// The test title's co-op world frame by frame for the co-op tests of the camera chain: the title's steps of a frame
// (script, camera, actors, idle, view, render) and a swap, with the native renderer active behind a packet sink
// (as on the Vulkan path) that keeps the co-op split markers it receives. Each test program sets its gates.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aerolith_pch.h"
#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "coop_hud.h"
#include "coop_lua.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "coop_split_render.h"
#include "cpu/function_dispatcher.h"
#include "cpu/ppc/ppc_image.h"
#include "cvar/cvar.h"
#include "kernel/kernel_state.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"

PPC_EXTERN_FUNC(sub_820F0800);  // the title's script update
PPC_EXTERN_FUNC(sub_820F0880);  // the title's camera step
PPC_EXTERN_FUNC(sub_820F0900);  // the title's actor step
PPC_EXTERN_FUNC(sub_820F0980);  // the title's idle step
PPC_EXTERN_FUNC(sub_820F0A00);  // the title's view step
PPC_EXTERN_FUNC(sub_820F0B00);  // the title's render step
PPC_EXTERN_FUNC(sub_82776038);  // the render frame (the port's replacement)
PPC_EXTERN_FUNC(sub_820F0B80);  // the title's HUD draw

namespace coop_test {

namespace coop = aerolith::coop;
namespace native = aerolith::native;

// The title's world render (coop_world.cpp).
constexpr uint32_t kGraphics = 0x8298D000;
constexpr uint32_t kDrawLog = kGraphics + 0x200;
constexpr uint32_t kWorldCamera = 0x8298D400;
constexpr uint32_t kViewPacket = 0x8298A000 + 96;
constexpr uint32_t kEffectObjects = 0x8298A200;
constexpr uint32_t kEffectEntries = 0x8298A300;
constexpr uint32_t kExtraPrepare = 0x8298D600;
constexpr uint32_t kHudDrawWord = kGraphics + 0x68;
constexpr uint32_t kFreeFunction = 0x820F0C40;  // a free guest function address for a test's own HUD draw

// The title's radar (coop_world.cpp).
constexpr uint32_t kRadarManager = 0x82922000;
constexpr uint32_t kRadarElement = 0x8298F000;
constexpr uint32_t kRadarLog = 0x8298F800;
constexpr uint32_t kActors = 0x82900A00;

struct RadarDraw {
  bool shown;
  float aspect;
  std::array<float, 6> reading;
};

inline uint64_t g_now = 0;
inline uint64_t FakeNow() { return g_now; }

struct Marker {
  uint32_t step;
  uint64_t frame;
  uint32_t generation;
  bool operator==(const Marker&) const = default;
};

struct Sink {
  std::mutex mutex;
  std::vector<Marker> markers;
};

class CoopTitleTest : public ::testing::Test {
 protected:
  // The gates of the program, set before any of them is first asked.
  virtual void SetGates() = 0;
  void SetUp() override {
    memory_ = std::make_unique<ziv::memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    base_ = memory_->virtual_membase();
    ASSERT_TRUE(dispatcher_.Install(PPCImageConfig, *memory_));
    kernel_ = std::make_unique<ziv::system::KernelState>(memory_.get(), &dispatcher_);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
    g_now = 1'000'000'000;
    coop::lua_testing::SetClock(FakeNow);
    FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = true;
    FLAGS_kx_coop_camera_transport = true;
    SetGates();
    coop::InstallLuaBridge(memory_.get());
    coop::InstallSecondCamera(memory_.get());
    coop::InstallCoopHud(memory_.get());
    native::NativeRendererMode.store(1);
    native::Renderer::ReplaceInstanceForTesting();
    ASSERT_TRUE(native::Renderer::Get().SetPacketSink(
        [this](aerolith::graphics::RenderPacket&& packet, std::string&) {
          if (const auto* pass = std::get_if<aerolith::graphics::PassPacket>(&packet); pass && pass->kind == 10) {
            std::lock_guard lock(packets_.mutex);
            packets_.markers.push_back({pass->value, pass->frame, pass->generation});
          }
          return true;
        },
        nullptr));
    coop::split_testing::Reset();
  }
  void TearDown() override {
    native::Renderer::ReplaceInstanceForTesting();
    native::NativeRendererMode.store(0);
    ziv::RemoveSink(sink_);
    coop::lua_testing::SetClock(nullptr);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_dlss", "off"));
  }
  void Frame() {
    g_now += 20'000'000;
    PPCContext ctx{};
    ctx.r1.u64 = 0x70010000;
    for (PPCFunc* step : {sub_820F0800, sub_820F0880, sub_820F0900, sub_820F0980, sub_820F0A00, sub_820F0B00}) {
      ctx.r3.u64 = frame_;
      step(ctx, base_);
    }
    ++frame_;
    if (native::NativeRendererActive()) native::Renderer::Get().OnSwap(base_, 0, frame_);
  }
  void Frames(int count) {
    for (int i = 0; i < count; ++i) Frame();
  }
  void Join() {
    Frames(6);
    coop::RequestCoopToggle();
    Frame();
    ASSERT_EQ(coop::SessionWord() & 1, 1u);
  }
  // The HUD draw through a test function of our own.
  void WatchHud(PPCFunc* watched) {
    std::memcpy(base_ + 0x829E0000 + uint64_t(kFreeFunction - 0x820F0000) * 2, &watched, sizeof(watched));
    ppc_store_u32(base_, kHudDrawWord, kFreeFunction);
  }
  // The markers of every frame swapped so far (the worker may still be replaying the last).
  std::vector<Marker> TakeMarkers() {
    native::Renderer& renderer = native::Renderer::Get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (renderer.completed_batches() < renderer.queued_batches() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(packets_.mutex);
    return std::exchange(packets_.markers, {});
  }
  std::vector<std::string> Take(const std::string& prefix) {
    std::vector<std::string> lines;
    const auto snapshot = sink_->TakeSnapshot();
    size_t& taken = taken_[prefix];
    for (size_t i = taken; i < snapshot.entries.size(); ++i) {
      if (snapshot.entries[i].text.starts_with(prefix)) lines.push_back(snapshot.entries[i].text);
    }
    taken = snapshot.entries.size();
    return lines;
  }
  RadarDraw RadarEntry(uint32_t n) const {
    const uint32_t at = kRadarLog + 16 + 48 * (n % 4);
    RadarDraw draw{ppc_load_u32(base_, at) != 0, float(ppc_lfs(base_, at + 4)), {}};
    for (uint32_t i = 0; i < 6; ++i) draw.reading[i] = float(ppc_lfs(base_, at + 8 + 4 * i));
    return draw;
  }
  std::array<float, 3> ActorPosition(uint32_t id) const { return Position(kActors + 0x100 * id + 0x10 - 48); }
  uint32_t Draws() const { return ppc_load_u32(base_, kDrawLog); }
  // Draw n of the title's log: camera position, aspect and time step.
  std::array<float, 5> DrawEntry(uint32_t n) const {
    std::array<float, 5> entry;
    for (uint32_t i = 0; i < 5; ++i) entry[i] = float(ppc_lfs(base_, kDrawLog + 16 + 32 * (n % 8) + 4 * i));
    return entry;
  }
  std::array<float, 3> Position(uint32_t matrix) const {
    return {float(ppc_lfs(base_, matrix + 48)), float(ppc_lfs(base_, matrix + 52)), float(ppc_lfs(base_, matrix + 56))};
  }
  std::array<uint32_t, 2> Phase(uint32_t entry) const {
    return {ppc_load_u32(base_, kEffectEntries + 0x200 * entry + 0x50),
            ppc_load_u32(base_, kEffectEntries + 0x200 * entry + 0x12C)};
  }

  std::unique_ptr<ziv::memory::Memory> memory_;
  uint8_t* base_ = nullptr;
  ziv::runtime::FunctionDispatcher dispatcher_;
  std::unique_ptr<ziv::system::KernelState> kernel_;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
  Sink packets_;
  uint32_t frame_ = 0;
  std::map<std::string, size_t> taken_;
};

}  // namespace coop_test
