// Split world rendering on the test title: the title's render step runs through the port's camera-apply and
// render-frame replacements, the native renderer (with a packet sink, as on the Vulkan path) receives the split's
// markers, and the title's world draw is made once per player with that player's camera.
#include "coop_split_render.h"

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

namespace {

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

uint64_t g_now = 0;
uint64_t FakeNow() { return g_now; }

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

// What the title's HUD draw saw of the split pass, and what it should do to the game during P2's half.
std::vector<coop::SplitPass> g_hud_passes;
uint8_t* g_base = nullptr;
bool g_move_entry_in_second_view = false;
PPC_FUNC(RecordingHudDraw) {
  const coop::SplitPass pass = coop::CurrentSplitPass();
  g_hud_passes.push_back(pass);
  if (g_move_entry_in_second_view && pass.present && pass.view == 1) {
    ppc_store_u32(base, kEffectObjects + 12, kEffectEntries + 0x600);  // the game replaced effect 0's entry
  }
  sub_820F0B80(ctx, base);
}

class CoopSplitRender : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<ziv::memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    base_ = g_base = memory_->virtual_membase();
    ASSERT_TRUE(dispatcher_.Install(PPCImageConfig, *memory_));
    kernel_ = std::make_unique<ziv::system::KernelState>(memory_.get(), &dispatcher_);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
    g_now = 1'000'000'000;
    coop::lua_testing::SetClock(FakeNow);
    FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = true;
    FLAGS_kx_coop_camera_transport = FLAGS_kx_coop_split_preview = true;
    ASSERT_TRUE(coop::SplitEnabled());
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
    g_hud_passes.clear();
    g_move_entry_in_second_view = false;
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
  void WatchHud() {
    PPCFunc* watched = RecordingHudDraw;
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

constexpr float kHalfAspect = 8.0f / 9.0f;

TEST_F(CoopSplitRender, EachPlayersCameraDrawsItsHalfAndTheGameSeesOneFrame) {
  Frames(3);
  EXPECT_EQ(Draws(), 3u) << "one draw a frame before P2 joins";
  EXPECT_TRUE(TakeMarkers().empty());
  Join();
  WatchHud();
  TakeMarkers();
  Take("coop split world");
  const uint32_t draws = Draws();
  const auto phase_before = Phase(0);
  const uint32_t extra_before = ppc_load_u32(base_, kExtraPrepare);
  Frame();

  ASSERT_EQ(Draws(), draws + 2);
  const auto p1 = Position(kViewPacket + 16);
  const auto p2 = Position(kViewPacket + 112);
  ASSERT_NE(p1, p2);
  const auto first = DrawEntry(draws), second = DrawEntry(draws + 1);
  EXPECT_EQ((std::array<float, 3>{first[0], first[1], first[2]}), p1);
  EXPECT_EQ((std::array<float, 3>{second[0], second[1], second[2]}), p2);
  EXPECT_EQ(first[3], kHalfAspect);
  EXPECT_EQ(second[3], kHalfAspect);
  EXPECT_EQ(first[4], float(1.0 / 60.0));
  EXPECT_EQ(second[4], 0.0f) << "the second draw advances no time";
  // The game sees one frame: P1's camera back, the effect phase advanced once, the time step its own.
  EXPECT_EQ(Position(kWorldCamera + 0x70), p1);
  EXPECT_EQ(Phase(0)[0], phase_before[0] + 1);
  EXPECT_EQ(Phase(0)[1], phase_before[1] + 0x10);
  EXPECT_EQ(std::bit_cast<double>(ppc_load_u64(base_, kGraphics + 0x50)), 1.0 / 60.0);
  EXPECT_EQ(ppc_load_u32(base_, kExtraPrepare), extra_before + 1);
  EXPECT_EQ(float(ppc_lfs(base_, kExtraPrepare + 4)), 0.0f);
  // Each half's HUD knows its player; nothing is open afterwards.
  ASSERT_EQ(g_hud_passes.size(), 2u);
  EXPECT_TRUE(g_hud_passes[0].present && g_hud_passes[1].present);
  EXPECT_EQ(g_hud_passes[0].view, 0u);
  EXPECT_EQ(g_hud_passes[1].view, 1u);
  EXPECT_EQ(g_hud_passes[0].generation, 0xC0000001u);
  EXPECT_EQ(g_hud_passes[0].frame, g_hud_passes[1].frame);
  EXPECT_FALSE(coop::CurrentSplitPass().present);

  const uint64_t frame = g_hud_passes[0].frame;
  EXPECT_EQ(TakeMarkers(), (std::vector<Marker>{{0, frame, 0xC0000001}, {1, frame, 0xC0000001},
                                                {2, frame, 0xC0000001}, {3, frame, 0xC0000001}}));
  const auto lines = Take("coop split world");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("coop split world: frame=" + std::to_string(frame) +
                                   " generation=3221225473 selected=true primary_restored=true hud_unchanged=true "
                                   "phase_restored=true passes=2 extra_prepare=1 extra_dt=0 primary="))
      << lines[0];
  EXPECT_TRUE(Take("coop split failed").empty());

  // P2 leaves: one draw a frame again.
  coop::RequestCoopToggle();
  Frames(2);
  const uint32_t after_leave = Draws();
  Frame();
  EXPECT_EQ(Draws(), after_leave + 1);
  EXPECT_TRUE(Take("coop split failed").empty());
}

TEST_F(CoopSplitRender, TheSuccessLineIsSampledAtFrames123AndEvery120th) {
  Join();  // its last frame is the first split
  Frames(239);
  std::vector<std::string> frames;
  for (const std::string& line : Take("coop split world")) {
    frames.push_back(line.substr(0, line.find(' ', 25)));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"coop split world: frame=1", "coop split world: frame=2",
                                              "coop split world: frame=3", "coop split world: frame=120",
                                              "coop split world: frame=240"}));
}

TEST_F(CoopSplitRender, AnEffectPhaseThatCannotBeRestoredAbortsAndStillRestoresP1) {
  Join();
  WatchHud();
  TakeMarkers();
  g_move_entry_in_second_view = true;
  Frame();
  ASSERT_EQ(g_hud_passes.size(), 2u);
  const uint64_t frame = g_hud_passes[0].frame;
  EXPECT_EQ(TakeMarkers(), (std::vector<Marker>{{0, frame, 0xC0000001}, {1, frame, 0xC0000001},
                                                {2, frame, 0xC0000001}, {4, frame, 0xC0000001}}));
  EXPECT_EQ(Take("coop split failed"), (std::vector<std::string>{"coop split failed: effect phase restoration"}));
  EXPECT_EQ(Position(kWorldCamera + 0x70), Position(kViewPacket + 16));
  EXPECT_FALSE(coop::CurrentSplitPass().present);
}

TEST_F(CoopSplitRender, FramesThatCannotSplitAreDrawnOnceAndSilently) {
  Join();
  Frame();
  TakeMarkers();
  Take("coop split");
  const struct {
    const char* what;
    void (*before)();
  } cases[] = {
      {"DLSS on", [] { ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_dlss", "quality")); }},
      {"native renderer inactive", [] { native::NativeRendererMode.store(0); }},
  };
  for (const auto& c : cases) {
    c.before();
    const uint32_t draws = Draws();
    Frame();
    EXPECT_EQ(Draws(), draws + 1) << c.what;
    EXPECT_TRUE(TakeMarkers().empty()) << c.what;
    EXPECT_TRUE(Take("coop split").empty()) << c.what;
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_dlss", "off"));
    native::NativeRendererMode.store(1);
  }
  // A render frame of another graphics object than the prepared one is not split.
  Frame();
  TakeMarkers();
  PPCContext ctx{};
  ctx.r1.u64 = 0x70010000;
  ctx.r3.u64 = kGraphics + 0x800;
  ppc_store_u32(base_, kGraphics + 0x800 + 96, kGraphics + 0x100);
  ppc_store_u32(base_, kGraphics + 0x800 + 0x68, 0x820F0B80);
  ctx.f[1] = 1.0 / 60.0;
  const uint32_t draws = Draws();
  sub_82776038(ctx, base_);
  EXPECT_EQ(Draws(), draws + 1);
  native::Renderer::Get().OnSwap(base_, 0, ++frame_);
  EXPECT_TRUE(TakeMarkers().empty());
}

TEST_F(CoopSplitRender, EachHalfShowsItsOwnPlayersRadarAndP1sStaysAsTheGameMadeIt) {
  Join();
  Frame();
  Take("coop radar draw");
  Take("coop radar producer");
  const uint32_t radar_draws = ppc_load_u32(base_, kRadarLog);
  const uint32_t cache_draws = ppc_load_u32(base_, kRadarElement + 0x70);
  Frame();
  ASSERT_EQ(ppc_load_u32(base_, kRadarLog), radar_draws + 2);
  const RadarDraw p1 = RadarEntry(radar_draws), p2 = RadarEntry(radar_draws + 1);
  ASSERT_TRUE(p1.shown && p2.shown);
  EXPECT_EQ(p1.aspect, kHalfAspect);
  EXPECT_EQ(p2.aspect, kHalfAspect);
  EXPECT_EQ((std::array<float, 3>{p1.reading[0], p1.reading[1], p1.reading[2]}), ActorPosition(1));
  EXPECT_EQ((std::array<float, 3>{p2.reading[0], p2.reading[1], p2.reading[2]}), ActorPosition(2));
  EXPECT_NE(ActorPosition(1), ActorPosition(2));
  EXPECT_EQ(p1.reading[5], 1.0f);  // the title's heading is the shown actor's id
  EXPECT_EQ(p2.reading[5], 2.0f);
  // P1's display cache counted only P1's draw; P2's went to P2's own cache.
  EXPECT_EQ(ppc_load_u32(base_, kRadarElement + 0x70), cache_draws + 1);
  // The private run left the game's manager alone: one run of P1's a frame.
  EXPECT_EQ(ppc_load_u32(base_, kRadarManager + 0x20), frame_);
  EXPECT_TRUE(Take("coop radar failed").empty());
  const auto draws = Take("coop radar draw");
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_TRUE(draws[0].starts_with("coop radar draw: frame=3 generation=3221225473 view=0 target=0 "
                                   "retargeted=false packet_verified=true cache_restored=true aspect_applied=true "))
      << draws[0];
  EXPECT_TRUE(draws[1].starts_with("coop radar draw: frame=3 generation=3221225473 view=1 target=2 "
                                   "retargeted=true packet_verified=true cache_restored=true aspect_applied=true "))
      << draws[1];
  EXPECT_EQ(Take("coop radar producer").size(), 1u);
  const coop::RadarReading reading = coop::PublishedRadarReading();
  EXPECT_TRUE(coop::ValidRadarReading(reading, 0xC0000001));
  EXPECT_EQ(reading.target, 2u);

  // With DLSS on no reading is published (and the frame is not split).
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_dlss", "quality"));
  Frame();
  const coop::RadarReading none = coop::PublishedRadarReading();
  EXPECT_EQ(none.target, 0u);
  EXPECT_FALSE(coop::ValidRadarReading(none, 0xC0000001));
  EXPECT_FALSE(RadarEntry(ppc_load_u32(base_, kRadarLog) - 1).aspect == kHalfAspect);
}

TEST(CoopRadarRules, AReadingIsValidOnlyForItsOwnGenerationTargetAndFiniteValues) {
  const auto make = [](uint32_t generation, uint32_t target, float value) {
    coop::RadarReading reading{};
    for (int i = 0; i < 6; ++i) {
      const uint32_t raw = __builtin_bswap32(std::bit_cast<uint32_t>(i == 3 ? value : 1.0f));
      std::memcpy(reading.bytes + 4 * i, &raw, 4);
    }
    reading.generation = generation;
    reading.target = target;
    return reading;
  };
  const struct {
    coop::RadarReading reading;
    uint32_t generation;
    bool valid;
  } cases[] = {
      {make(0xC0000001, 2, 1.0f), 0xC0000001, true},
      {make(0xC0000001, 2, 1.0f), 0xC0000002, false},  // an older camera generation
      {make(0xC0000000, 2, 1.0f), 0xC0000000, false},
      {make(0x80000001, 2, 1.0f), 0x80000001, false},
      {make(0xC0000001, 0, 1.0f), 0xC0000001, false},
      {make(0xC0000001, 255, 1.0f), 0xC0000001, false},
      {make(0xC0000001, 2, std::numeric_limits<float>::infinity()), 0xC0000001, false},
      {make(0xC0000001, 2, std::numeric_limits<float>::quiet_NaN()), 0xC0000001, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coop::ValidRadarReading(c.reading, c.generation), c.valid)
        << std::hex << c.reading.generation << " " << c.generation << " " << c.reading.target;
  }
}

}  // namespace
