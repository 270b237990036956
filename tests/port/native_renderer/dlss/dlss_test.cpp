// DLSS before and around NGX: modes, scales, presets, jitter, draw keys, the scene-depth test, the NGX log filter,
// and the NGX start on its own thread against a scripted NGX runtime that the renderer opens from the program's
// folder as it opens the real one (present, held back, failing, without DLSS, feature creation) or finds missing;
// and the evaluation on the real device, whose output the scripted runtime fills with a bilinear upscale.
#include "native_renderer/dlss.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "d3d12_test_device.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/replay/replay_target.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"
#include "fake_ngx.h"
#include "replay_draw_scene.h"
#include "filesystem/filesystem.h"
#include "log_lines.h"
#include "settings_defaults.h"

namespace {

using namespace aerolith::native;
namespace fs = std::filesystem;

TEST(DlssModes, OptionsModesScalesAndPresets) {
  struct Case {
    uint32_t option, mode;
    float scale;
    uint32_t quality;
  } cases[] = {{0, 0, 1.0f, 5}, {1, 2, 0.6666667f, 2}, {2, 3, 0.58f, 1}, {3, 4, 0.5f, 0}, {4, 1, 1.0f, 5},
               {5, 0, 1.0f, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(DlssModeOfOption(c.option), c.mode) << c.option;
    EXPECT_EQ(DlssRenderScaleOfMode(c.mode), c.scale) << c.option;
    EXPECT_EQ(DlssQualityValueOfMode(c.mode), c.quality) << c.option;
  }
  const DlssPresets recommended = DlssPresetsFor(-1);
  EXPECT_EQ(recommended.values[4], 13) << "Performance";
  EXPECT_EQ(recommended.values[2], 11) << "Quality";
  EXPECT_EQ(recommended.values[5], 12) << "Ultra Performance";
  EXPECT_EQ(DlssPresetsFor(10).values[0], 10);
}

TEST(DlssJitter, HaltonSequencePerMode) {
  float x, y;
  DlssJitter(0, 0.6666667f, x, y);
  EXPECT_FLOAT_EQ(x, 0.0f);
  EXPECT_FLOAT_EQ(y, 1.0f / 3.0f - 0.5f);
  // The sequence repeats after ceil(8 / scale^2) frames: DLAA 8, Quality 18, Balanced 24, Performance 32.
  for (auto [scale, n] : std::vector<std::pair<float, uint32_t>>{{1.0f, 8}, {0.6666667f, 18}, {0.58f, 24},
                                                                  {0.5f, 32}}) {
    float x0, y0, xn, yn, xm, ym;
    DlssJitter(0, scale, x0, y0);
    DlssJitter(n, scale, xn, yn);
    DlssJitter(n - 1, scale, xm, ym);
    EXPECT_EQ(x0, xn) << scale;
    EXPECT_EQ(y0, yn) << scale;
    EXPECT_FALSE(x0 == xm && y0 == ym) << scale;
  }
}

TEST(DlssDrawKeys, RepeatedDrawsAreTold) {
  DlssDrawKeys frame1, frame2;
  frame1.Note(1, 2, 3, 4, 5);
  const uint64_t first = frame1.draw_key();
  frame1.Note(1, 2, 3, 4, 5);
  const uint64_t second = frame1.draw_key();
  EXPECT_NE(first, second);
  frame2.Note(1, 2, 3, 4, 5);
  frame2.Note(1, 2, 3, 4, 5);
  EXPECT_EQ(frame2.draw_key(), second) << "the second occurrence matches the second occurrence";
  frame1.EndFrame();
  frame1.Note(1, 2, 3, 4, 5);
  EXPECT_EQ(frame1.draw_key(), first);
  frame1.Note(1, 2, 9, 4, 5);
  EXPECT_NE(frame1.draw_key(), first);
}

// The previous frame's constants of a draw: its own address when unchanged (no motion), a copy of last frame's
// bytes when changed, its own for a mesh drawn last frame under another key, none for a new draw; pages live as
// long as a frame uses them.
TEST(DlssConstantHistory, PreviousConstantsPerDraw) {
  DlssConstantHistory history;
  std::vector<uint8_t> upload(4 * 4096);
  size_t uploads = 0;
  const DlssConstantHistory::Upload allocate = [&](uint8_t*& cpu, uint64_t& gpu) {
    if (uploads == 4) return false;
    cpu = upload.data() + uploads * 4096;
    gpu = 0x100000 + uploads * 4096;
    ++uploads;
    return true;
  };
  std::vector<uint8_t> a(4096, 1), b(4096, 2), c(4096, 3);
  using Answer = DlssConstantHistory::Answer;
  auto same = [](Answer x, Answer y) { return x.address == y.address && x.has_previous == y.has_previous; };
  // Frame 1: nothing known yet.
  EXPECT_TRUE(same(history.Previous(11, 100, a.data(), 0xA000, allocate), Answer{0, false}));
  EXPECT_TRUE(same(history.Previous(12, 200, b.data(), 0xB000, allocate), Answer{0, false}));
  EXPECT_TRUE(same(history.Previous(0, 300, c.data(), 0xC000, allocate), Answer{0, false})) << "outside DLSS";
  history.EndFrame();
  EXPECT_EQ(history.live_pages(), 2u);
  // Frame 2: draw 11 unchanged, draw 12 moved, mesh 100 again under a new key, a new draw.
  EXPECT_TRUE(same(history.Previous(11, 100, a.data(), 0xA100, allocate), Answer{0xA100, true}));
  b[17] = 9;
  EXPECT_TRUE(same(history.Previous(12, 200, b.data(), 0xB100, allocate), Answer{0x100000, true}));
  EXPECT_EQ(upload[17], 2) << "last frame's bytes";
  EXPECT_TRUE(same(history.Previous(13, 100, c.data(), 0xC100, allocate), Answer{0xC100, true}));
  EXPECT_TRUE(same(history.Previous(14, 400, c.data(), 0xD100, allocate), Answer{0, false}));
  EXPECT_EQ(history.with(), 2u);
  EXPECT_EQ(history.rebuilt(), 1u);
  EXPECT_EQ(history.without(), 3u);
  history.EndFrame();
  EXPECT_EQ(history.live_pages(), 4u) << "draw 12's old page is freed";
  // Frame 3 draws nothing: every page goes.
  history.EndFrame();
  EXPECT_EQ(history.live_pages(), 0u);
}

// With kx_dlss_debug the draws are also counted by vertex shader; a reporting frame end logs what was counted
// since the last line and starts again, and says nothing when nothing was counted.
TEST(DlssConstantHistory, TheDebugLineCountsTheDrawsByVertexShaderSinceTheLastOne) {
  DlssConstantHistory history;
  std::vector<uint8_t> upload(4096), a(4096, 1), b(4096, 2);
  const DlssConstantHistory::Upload allocate = [&](uint8_t*& cpu, uint64_t& gpu) {
    cpu = upload.data();
    gpu = 0x100000;
    return true;
  };
  constexpr uint64_t kVsA = 0xA1, kVsB = 0xB2;
  ziv::graphics::test::LogLines logs;
  history.Previous(11, 100, a.data(), 0xA000, allocate, kVsA);
  history.Previous(12, 200, b.data(), 0xB000, allocate, kVsB);
  history.EndFrame(false);
  history.Previous(11, 100, a.data(), 0xA000, allocate, kVsA);  // with
  history.Previous(13, 200, b.data(), 0xB000, allocate, kVsB);  // a rebuilt mesh
  history.Previous(14, 300, b.data(), 0xC000, allocate, kVsB);  // without
  history.Previous(15, 400, b.data(), 0xD000, allocate);        // counted, not by shader
  history.EndFrame(true);
  history.EndFrame(true);
  const std::vector<std::string> lines = logs.Starting("dlss: scene draws");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "dlss: scene draws with a previous frame 1, rebuilt meshes 1, without 4 (vs:count 00000000000000A1:1 "
            "00000000000000B2:2); with, by vs: 00000000000000A1:1");
  EXPECT_EQ(history.with() + history.rebuilt() + history.without(), 0u);
}

// The game resolves depth at the reduced render size; the scene test measures at output size, so every mode of a
// 1280-wide output finds its scene and a narrower output never does.
TEST(DlssSceneDepth, WidthAtOutputSize) {
  struct Case {
    uint32_t width;
    float scale;
    bool scene;
  } cases[] = {{853, 0.6666667f, true}, {742, 0.58f, true},  {640, 0.5f, true},  {1280, 1.0f, true},
               {960, 0.5f, true},        {853, 1.0f, false}, {480, 0.5f, false}, {1023, 1.0f, false}};
  for (const Case& c : cases) EXPECT_EQ(DlssIsSceneDepth(c.width, 1, false, c.scale), c.scene) << c.width;
  EXPECT_FALSE(DlssIsSceneDepth(1280, 4, false, 1.0f));
  EXPECT_FALSE(DlssIsSceneDepth(1280, 1, true, 1.0f));
}

TEST(DlssNgxLog, OnlyResetVersionAndModelMessages) {
  struct Case {
    const char* in;
    bool kept;
    const char* out;
  } cases[] = {{"feature reset\r\n", true, "feature reset"}, {"Version 3.7", true, "Version 3.7"},
               {"model K loaded\n", true, "model K loaded"},  {"allocating memory", false, ""},
               {"odel", true, "odel"},                         {"ers", false, ""},
               {nullptr, false, ""}};
  for (const Case& c : cases) {
    std::string kept;
    EXPECT_EQ(DlssFilterNgxMessage(c.in, kept), c.kept) << (c.in ? c.in : "null");
    if (c.kept) EXPECT_EQ(kept, c.out);
  }
}

// The scripted runtime next to the test program, reached as the renderer reaches the real one.
class ScriptedNgx {
 protected:
  void OpenNgx() {
    test_support::ResetSettingsToDefaults();
    folder_ = ziv::filesystem::GetExecutableFolder();
    handle_ = dlopen((folder_ / "nvngx_dlss.so").c_str(), RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
    script_ = reinterpret_cast<decltype(&FakeNgx_Script)>(dlsym(handle_, "FakeNgx_Script"));
    release_ = reinterpret_cast<decltype(&FakeNgx_ReleaseInit)>(dlsym(handle_, "FakeNgx_ReleaseInit"));
    calls_ = reinterpret_cast<decltype(&FakeNgx_Calls)>(dlsym(handle_, "FakeNgx_Calls"));
    ASSERT_TRUE(script_ && release_ && calls_);
  }
  void CloseNgx() {
    if (handle_) dlclose(handle_);
  }
  void Script(FakeNgxScript s) { script_(&s); }
  // A replay target on the presenter whose frames ask for DLSS Quality at 1280x720 output.
  static std::unique_ptr<D3D12ReplayTarget> QualityTarget(ziv::ui::d3d12::D3D12Presenter* presenter,
                                                          ziv::ui::d3d12::D3D12Provider* provider) {
    GraphicsOptionsSnapshot options;
    options.generation = 1;
    options.requested[aerolith::native::kRowResolution] = 1;
    options.requested[aerolith::native::kRowRenderScale] = 2;
    options.requested[aerolith::native::kRowDlss] = 1;  // Quality
    return std::make_unique<D3D12ReplayTarget>([presenter, provider] { return D3D12DeviceSource{presenter, provider}; },
                                               [options](GraphicsOptionsSnapshot& out) {
                                                 out = options;
                                                 return true;
                                               });
  }
  // Frames until the start settles (at most 10 s).
  static void FramesUntilSettled(Dlss& dlss, uint32_t option, ID3D12Device* device = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      dlss.BeginFrame(device, option, false);
      if (dlss.active() || dlss.unavailable()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::string text = calls_();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  fs::path folder_;
  void* handle_ = nullptr;
  decltype(&FakeNgx_Script) script_ = nullptr;
  decltype(&FakeNgx_ReleaseInit) release_ = nullptr;
  decltype(&FakeNgx_Calls) calls_ = nullptr;
};

class DlssStart : public ::testing::Test, protected ScriptedNgx {
 protected:
  void SetUp() override { OpenNgx(); }
  void TearDown() override { CloseNgx(); }
};

TEST_F(DlssStart, InitialisesOnItsOwnThreadWhileFramesRenderWithout) {
  ziv::graphics::test::LogLines logs;
  Script({1, 1, 1, 1, 1, {"model K selected\n", "allocating", "Version 310.1"}});
  Dlss dlss(folder_);
  dlss.BeginFrame(nullptr, 1, false);
  EXPECT_FALSE(dlss.active());
  ASSERT_NE(dlss.state(), nullptr);
  // Held back inside Init: frames go on without DLSS, reading the state the thread will write.
  for (int i = 0; i < 20; ++i) {
    dlss.BeginFrame(nullptr, 1, false);
    EXPECT_FALSE(dlss.active());
    EXPECT_EQ(dlss.state()->init_state.load(std::memory_order_acquire), kDlssInitialising);
  }
  release_();
  FramesUntilSettled(dlss, 1);
  ASSERT_TRUE(dlss.active());
  EXPECT_FALSE(dlss.unavailable());
  EXPECT_EQ(dlss.ActiveMode(), 2u);
  const std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  const std::string init = "Init 7f7a7d9b-2b1f-5e6c-4b1b-8e7d2d5e5c52 engine 0 1.0 path " + folder_.string() +
                           " device null logging 1 sdk 21 thread ";
  ASSERT_EQ(calls[0].rfind(init, 0), 0u) << calls[0];
  EXPECT_NE(calls[0].substr(init.size()), std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())))
      << "not on the render thread";
  EXPECT_EQ(calls[1], "GetCapabilityParameters");
  EXPECT_EQ(calls[2], "GetI SuperSampling.Available");
  EXPECT_EQ(logs.Starting("dlss: ngx: "), (std::vector<std::string>{"dlss: ngx: model K selected",
                                                                     "dlss: ngx: Version 310.1"}));
  EXPECT_EQ(logs.Starting("dlss: NGX initialized, DLSS available (").size(), 1u);
  // The frame's jitter: frame 0, Quality.
  EXPECT_FLOAT_EQ(dlss.jitter_x(), 0.0f);

  // The feature for Performance at 1280x720: sizes, quality value, flags and the recommended presets.
  Script({1, 1, 1, 1, 0, {}});
  ASSERT_TRUE(dlss.CreateFeature(nullptr, 640, 360, 1280, 720, 4, DXGI_FORMAT_R10G10B10A2_UNORM));
  const std::vector<std::string> create = Calls();
  EXPECT_EQ(create, (std::vector<std::string>{
                        "SetUI CreationNodeMask=1", "SetUI VisibilityNodeMask=1", "SetUI Width=640",
                        "SetUI Height=360", "SetUI OutWidth=1280", "SetUI OutHeight=720", "SetI PerfQualityValue=0",
                        "SetI DLSS.Feature.Create.Flags=203", "SetI DLSS.Enable.Output.Subrects=0",
                        "SetUI DLSS.Hint.Render.Preset.DLAA=11", "SetUI DLSS.Hint.Render.Preset.UltraQuality=11",
                        "SetUI DLSS.Hint.Render.Preset.Quality=11", "SetUI DLSS.Hint.Render.Preset.Balanced=11",
                        "SetUI DLSS.Hint.Render.Preset.Performance=13",
                        "SetUI DLSS.Hint.Render.Preset.UltraPerformance=12", "CreateFeature 1"}));
  EXPECT_TRUE(logs.Contains("dlss: mode 4 scene 640x360 -> 1280x720 (scene format 24), preset M (transformer)"));
  EXPECT_TRUE(dlss.state()->reset);
  EXPECT_EQ(dlss.state()->render_width, 640u);

  // A failed creation makes DLSS unavailable from the next frame on.
  Script({1, 1, 1, 0xBAD00001, 0, {}});
  EXPECT_FALSE(dlss.CreateFeature(nullptr, 640, 360, 1280, 720, 4, DXGI_FORMAT_R10G10B10A2_UNORM));
  EXPECT_TRUE(logs.Contains("dlss: feature creation failed (BAD00001)"));
  dlss.BeginFrame(nullptr, 1, false);
  EXPECT_TRUE(dlss.unavailable());
  EXPECT_EQ(dlss.ActiveMode(), 0u);
}

TEST_F(DlssStart, FailuresMakeDlssUnavailableForGoodAndAreLoggedOnce) {
  struct Case {
    const char* name;
    FakeNgxScript script;
    bool missing;
    const char* error;
  } cases[] = {
      {"missing runtime", {}, true,
       "dlss: NGX init failed (BAD00004); is nvngx_dlss.dll next to the executable?"},
      {"init fails", {0xBAD00002, 1, 1, 1, 0, {}}, false,
       "dlss: NGX init failed (BAD00002); is nvngx_dlss.dll next to the executable?"},
      {"no DLSS on this GPU", {1, 1, 0, 1, 0, {}}, false, "dlss: DLSS is not available on this GPU / driver"},
      {"no capability parameters", {1, 0xBAD00003, 1, 1, 0, {}}, false,
       "dlss: DLSS is not available on this GPU / driver"},
  };
  const fs::path empty = fs::temp_directory_path() / ("dlss_none_" + std::to_string(getpid()));
  fs::create_directories(empty);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ziv::graphics::test::LogLines logs;
    Script(c.script);
    Dlss dlss(c.missing ? empty : folder_);
    FramesUntilSettled(dlss, 3);
    EXPECT_TRUE(dlss.unavailable());
    for (int i = 0; i < 5; ++i) dlss.BeginFrame(nullptr, 3, false);
    EXPECT_FALSE(dlss.active());
    EXPECT_EQ(logs.Starting("dlss: ").size(), 1u);
    EXPECT_TRUE(logs.Contains(c.error));
  }
  fs::remove_all(empty);
}

TEST_F(DlssStart, OffOrWithAPacketSinkNgxIsNeverStarted) {
  Script({1, 1, 1, 1, 0, {}});
  Dlss off(folder_), sink(folder_);
  for (int i = 0; i < 3; ++i) {
    off.BeginFrame(nullptr, 0, false);
    sink.BeginFrame(nullptr, 2, true);
  }
  EXPECT_EQ(off.state(), nullptr);
  EXPECT_EQ(sink.state(), nullptr);
  EXPECT_TRUE(Calls().empty());
}

// The render thread reads what the NGX start thread wrote (its runtime and parameter block) as soon as the init
// state says ready, touching nothing else the two threads share first: under ThreadSanitizer that read races with
// the start thread's writes unless the state's store releases them and the frame's load acquires them. Many starts,
// each followed at once by the feature's creation on the parameters.
TEST_F(DlssStart, TheRenderThreadReadsTheStartThreadsParametersOnceReady) {
  Script({1, 1, 1, 1, 0, {}});
  for (int run = 0; run < 16; ++run) {
    SCOPED_TRACE(run);
    Dlss dlss(folder_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      dlss.BeginFrame(nullptr, 1, false);
      std::this_thread::yield();
    } while (!dlss.active() && !dlss.unavailable() && std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(dlss.active());
    ASSERT_TRUE(dlss.CreateFeature(nullptr, 853, 480, 1280, 720, 2, DXGI_FORMAT_R16G16B16A16_FLOAT));
    EXPECT_NE(dlss.state()->parameters, nullptr);
    EXPECT_TRUE(dlss.state()->ngx_initialised);
  }
}

TEST_F(DlssStart, DeletingTheStateJoinsTheThreadAndShutsNgxDown) {
  Script({1, 1, 1, 1, 0, {}});
  {
    Dlss dlss(folder_);
    FramesUntilSettled(dlss, 4);
    ASSERT_TRUE(dlss.active());
    ASSERT_TRUE(dlss.CreateFeature(nullptr, 1280, 720, 1280, 720, 1, DXGI_FORMAT_R8G8B8A8_UNORM));
    Script({1, 1, 1, 1, 0, {}});
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ReleaseFeature", "DestroyParameters", "Shutdown1 null"}));
}

}  // namespace

namespace {

using namespace aerolith::native;

// The scene's depth and colour resolves of a 1280x720 output at Quality: 853x480.
TEST(DlssResolves, TheLastSceneColourResolveAfterAFrameOfWarmUp) {
  ziv::graphics::test::LogLines logs;
  DlssResolveTracker tracker;
  int depth_texture = 0, colour_a = 0, colour_b = 0, small = 0;
  const DlssResolveTracker::Surface depth{&depth_texture, 853, 480};
  const DlssResolveTracker::Surface a{&colour_a, 853, 480}, b{&colour_b, 853, 480}, other{&small, 640, 360};
  auto frame = [&] {
    std::vector<bool> evaluated;
    for (const auto* colour : {&a, &b}) {
      tracker.NoteDepth(depth, 0.6666667f);
      evaluated.push_back(tracker.OnColour(*colour, 2, false).has_value());
    }
    tracker.OnColour(other, 2, false);  // no depth noted before it
    tracker.EndFrame();
    return evaluated;
  };
  EXPECT_EQ(frame(), (std::vector<bool>{false, false})) << "the first frame counts its resolves";
  tracker.NoteDepth(depth, 0.6666667f);
  EXPECT_FALSE(tracker.OnColour(a, 2, false));
  tracker.NoteDepth(depth, 0.6666667f);
  const auto decision = tracker.OnColour(b, 2, false);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->output_width, 1280u);
  EXPECT_EQ(decision->output_height, 720u);
  EXPECT_NEAR(decision->mip_bias, std::log2(853.0 / 1280.0), 1e-6);
  EXPECT_EQ(logs.Starting("dlss: texture mip bias").size(), 1u);
  tracker.NoteDepth(depth, 0.6666667f);
  EXPECT_FALSE(tracker.OnColour(b, 2, false)) << "done for this frame";
  tracker.EndFrame();
  EXPECT_EQ(frame(), (std::vector<bool>{false, true}));
  EXPECT_EQ(logs.Starting("dlss: texture mip bias").size(), 1u) << "logged when it changes";
  // With DLSS off the bias goes back to 0.
  EXPECT_EQ(frame(), (std::vector<bool>{false, true}));
  tracker.NoteDepth(depth, 0.6666667f);
  EXPECT_FALSE(tracker.OnColour(a, 0, false));
  EXPECT_EQ(tracker.mip_bias(), 0.0f);
}

TEST(DlssResolves, NarrowOutputsNeverEvaluate) {
  // 800x450 output at Quality renders 533 wide: never the scene.
  DlssResolveTracker tracker;
  int depth_texture = 0, colour = 0;
  for (int i = 0; i < 3; ++i) {
    tracker.NoteDepth({&depth_texture, 533, 300}, 0.6666667f);
    EXPECT_FALSE(tracker.OnColour({&colour, 533, 300}, 2, false));
    tracker.EndFrame();
  }
}

}  // namespace

// The evaluation on the real device (vkd3d over lavapipe): the program hands NGX the scene's colour, depth, its
// motion and output textures and the frame's parameters; the scripted runtime writes a bilinear upscale of the
// colour into the output, which the program leaves ready to present.
class DlssEvaluate : public ziv::test::D3D12DeviceTest, protected ScriptedNgx {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    OpenNgx();
  }
  void TearDown() override {
    D3D12DeviceTest::TearDown();
    CloseNgx();
  }
  ziv::test::ComPtr<ID3D12Resource> Texture(uint32_t width, uint32_t height, DXGI_FORMAT format) {
    const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
    const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Tex2D(format, width, height, 1, 1);
    ziv::test::ComPtr<ID3D12Resource> texture;
    EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                              nullptr, IID_PPV_ARGS(&texture)),
              S_OK);
    return texture;
  }
};

// Bilinear sample of an RGBA8 image at (u, v) with clamped edges, one channel, in 0..255.
double Bilinear(const std::vector<uint32_t>& image, uint32_t width, uint32_t height, double u, double v, int c) {
  const double x = u * width - 0.5, y = v * height - 0.5;
  const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
  auto at = [&](double px, double py) {
    const uint32_t cx = uint32_t(std::clamp(px, 0.0, double(width - 1)));
    const uint32_t cy = uint32_t(std::clamp(py, 0.0, double(height - 1)));
    return double((image[cy * width + cx] >> (8 * c)) & 0xFF);
  };
  return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
         (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

TEST_F(DlssEvaluate, TheOutputIsTheUpscaleOfTheSceneColourWithTheFramesParameters) {
  ziv::graphics::test::LogLines logs;
  Script({1, 1, 1, 1, 0, {}, 1});
  Dlss dlss(folder_);
  FramesUntilSettled(dlss, 1, device.Get());  // Quality: 64 x 48 -> 96 x 72
  ASSERT_TRUE(dlss.active());
  constexpr uint32_t kW = 64, kH = 48, kOutW = 96, kOutH = 72;
  std::vector<uint32_t> scene(kW * kH);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) scene[y * kW + x] = (x * 4) | (y * 5) << 8 | ((x * y) & 0xFF) << 16 | 0xFFu << 24;
  }
  auto colour = Texture(kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM);
  auto depth = Texture(kW, kH, DXGI_FORMAT_R32_FLOAT);
  UploadTexture(colour.Get(), scene.data(), 4, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  const std::vector<float> depths(kW * kH, 0.5f);
  UploadTexture(depth.Get(), depths.data(), 4, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  Dlss::Inputs inputs{colour.Get(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, depth.Get(),
                            D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM};
  // A scene vertex shader that keeps its camera at register 232.
  std::vector<float> registers(256 * 4, 0.0f);
  const float camera[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 1, 0, 0, -1, 0};
  std::memcpy(&registers[232 * 4], camera, sizeof(camera));
  dlss.camera().Capture(0x315E6843ECE68A00ull, registers.data(), 256);
  ID3D12Resource* output = dlss.Evaluate(device.Get(), list.Get(), inputs, kOutW, kOutH);
  ASSERT_NE(output, nullptr);
  const std::vector<std::string> calls = Calls();
  const std::vector<std::string> evaluate(std::find(calls.begin(), calls.end(), "CreateFeature 1") + 1, calls.end());
  char jitter[2][64];
  std::snprintf(jitter[0], 64, "SetF Jitter.Offset.X=%f", dlss.jitter_x());
  std::snprintf(jitter[1], 64, "SetF Jitter.Offset.Y=%f", dlss.jitter_y());
  EXPECT_EQ(evaluate, (std::vector<std::string>{
                          "SetD3d12Resource Color set", "SetD3d12Resource Output set", "SetD3d12Resource Depth set",
                          "SetD3d12Resource MotionVectors set", jitter[0], jitter[1], "SetI Reset=1",
                          "SetF MV.Scale.X=1.000000", "SetF MV.Scale.Y=1.000000",
                          "SetUI DLSS.Render.Subrect.Dimensions.Width=64",
                          "SetUI DLSS.Render.Subrect.Dimensions.Height=48", "EvaluateFeature"}));
  const std::vector<uint32_t> texels = ReadTexture(output, D3D12_RESOURCE_STATE_COPY_SOURCE);
  ASSERT_EQ(texels.size(), size_t(kOutW * kOutH));
  int worst = 0;
  for (uint32_t y = 0; y < kOutH; ++y) {
    for (uint32_t x = 0; x < kOutW; ++x) {
      for (int c = 0; c < 4; ++c) {
        const double want = Bilinear(scene, kW, kH, (x + 0.5) / kOutW, (y + 0.5) / kOutH, c);
        const int got = int((texels[y * kOutW + x] >> (8 * c)) & 0xFF);
        worst = std::max(worst, std::abs(got - int(std::lround(want))));
      }
    }
  }
  EXPECT_LE(worst, 1) << "the output differs from the bilinear upscale of the scene";
  EXPECT_EQ(dlss.evaluated_frames(), 1u);
  EXPECT_TRUE(logs.Contains("dlss: evaluated 1 frames (mode 2, scene 64x48 -> 96x72)"));

  // The next frame keeps the feature and, with the camera followed from last frame, its history; failures are
  // told four times and present nothing.
  dlss.EndFrame();
  dlss.BeginFrame(device.Get(), 1, false);
  registers[232 * 4 + 3] = 0.25f;  // the camera moved
  dlss.camera().Capture(0x315E6843ECE68A00ull, registers.data(), 256);
  Dlss::Inputs again{colour.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, depth.Get(),
                           D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM};
  Script({1, 1, 1, 1, 0, {}, 1});
  EXPECT_EQ(dlss.Evaluate(device.Get(), list.Get(), again, kOutW, kOutH), output);
  const std::vector<std::string> second = Calls();
  EXPECT_EQ(std::count(second.begin(), second.end(), "CreateFeature 1"), 0);
  EXPECT_EQ(std::count(second.begin(), second.end(), "SetI Reset=0"), 1);
  const DlssMotionConstants& motion = dlss.motion_constants();
  EXPECT_EQ(std::vector<float>(motion.previous_world_to_clip, motion.previous_world_to_clip + 16),
            std::vector<float>(camera, camera + 16));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += double(registers[(232 + r) * 4 + k]) * motion.clip_to_world[k * 4 + c];
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-6) << r << "," << c;
    }
  }
  EXPECT_EQ(motion.size[0], float(kW));
  EXPECT_EQ(motion.jitter[1], dlss.jitter_y());
  Script({1, 1, 1, 1, 0, {}, 0xBAD00007});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dlss.Evaluate(device.Get(), list.Get(), again, kOutW, kOutH), nullptr);
  EXPECT_EQ(logs.Starting("dlss: evaluate failed (BAD00007)").size(), 4u);
  EXPECT_EQ(dlss.evaluated_frames(), 2u);
  ExecuteAndWait();
}

TEST(DlssCamera, TheFirstListedShadersCameraOfEachFrame) {
  std::vector<float> registers(64 * 4);
  for (size_t i = 0; i < registers.size(); ++i) registers[i] = float(i % 7) + float(i / 16);
  DlssMotionConstants constants;
  DlssCamera camera;
  // Unlisted shader, and a listed one whose register lies past the uploaded constants: nothing.
  camera.Capture(0x1234ull, registers.data(), 64);
  camera.Capture(0x5F7299BBF4390BA3ull, registers.data(), 64);  // register 232
  EXPECT_FALSE(camera.captured());
  camera.Capture(0x4536A1CD0C92C7C9ull, registers.data(), 64);  // register 55: rows 55..58 were uploaded
  EXPECT_TRUE(camera.captured());
  EXPECT_FALSE(camera.Constants(constants)) << "no previous frame";
  EXPECT_EQ(constants.clip_to_world[5], 1.0f);
  camera.EndFrame();
  EXPECT_FALSE(camera.Constants(constants)) << "nothing captured this frame";
  camera.EndFrame();
  // The first listed shader wins; a later one in the same frame is ignored.
  const float camera_rows[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  std::memcpy(registers.data(), camera_rows, sizeof(camera_rows));
  camera.Capture(0x008A68F78E2E3502ull, registers.data(), 64);  // register 0
  camera.Capture(0x4536A1CD0C92C7C9ull, registers.data(), 64);
  EXPECT_FALSE(camera.Constants(constants)) << "last frame captured none";
  camera.EndFrame();
  camera.Capture(0x008A68F78E2E3502ull, registers.data(), 64);
  ASSERT_TRUE(camera.Constants(constants));
  EXPECT_EQ(constants.previous_world_to_clip[12], 5.0f);
  EXPECT_NEAR(constants.clip_to_world[12], -5.0f, 1e-6);
  // A camera that does not invert: identities.
  camera.EndFrame();
  std::fill(registers.begin(), registers.begin() + 16, 0.0f);
  camera.Capture(0x008A68F78E2E3502ull, registers.data(), 64);
  EXPECT_FALSE(camera.Constants(constants));
  EXPECT_EQ(constants.previous_world_to_clip[12], 0.0f);
}

TEST_F(DlssStart, JitterMovesTheViewportOnlyWhileDlssRendersItsInput) {
  Script({1, 1, 1, 1, 0, {}});
  Dlss dlss(folder_);
  float x = 0.25f, y = -0.5f;
  dlss.ApplyJitter(x, y, 1280, 720, true);
  EXPECT_EQ(y, -0.5f) << "DLSS not started";
  FramesUntilSettled(dlss, 1);
  ASSERT_TRUE(dlss.active());
  dlss.ApplyJitter(x, y, 1280, 720, false);
  EXPECT_EQ(y, -0.5f) << "another render target";
  ASSERT_NE(dlss.jitter_y(), 0.0f);
  dlss.ApplyJitter(x, y, 1280, 720, true);
  EXPECT_FLOAT_EQ(x, 0.25f + 2.0f * dlss.jitter_x() / 1280.0f);
  EXPECT_FLOAT_EQ(y, -0.5f - 2.0f * dlss.jitter_y() / 720.0f);
}

namespace {

using aerolith::native::D3D12DeviceSource;
using aerolith::native::D3D12ReplayTarget;
using aerolith::native::GraphicsOptionsSnapshot;

double Halton(uint32_t index, uint32_t base) {
  double f = 1.0, r = 0.0;
  for (; index > 0; index /= base) r += (f /= base) * (index % base);
  return r;
}

// The replay target's own frames with DLSS Quality asked for and the scripted runtime next to the program: a
// 1280x720 scene (float colour target 0 cleared left half one colour, right half another; a depth surface), its depth
// resolve and then its colour resolve into a texture, each frame presented. Once NGX is up, the first frame only
// counts the scene's colour resolves; the next evaluates DLSS on the 853x480 render of the colour resolve with the
// depth resolve's surface, and that resolve copies DLSS's 1280x720 output into its texture in place of the scene.
class DlssFramePath : public ziv::test::LavapipeTest, protected ScriptedNgx {
 protected:
  static constexpr uint32_t kDevice = 0x1000, kTarget0 = 0x5000, kDepth = 0x5100, kTexture = 0x6000,
                            kDepthTexture = 0x6100, kRects = 0x7000, kTextureBase = 0x1A000000;
  void SetUp() override {
    LavapipeTest::SetUp();
    OpenNgx();
    FLAGS_kx_native_pipeline_cache = false;
    provider_ = ziv::ui::d3d12::D3D12Provider::Create();
    ASSERT_TRUE(provider_);
    presenter_ = ziv::ui::d3d12::D3D12Presenter::Create({}, *provider_);
    ASSERT_TRUE(presenter_);
    memory_.assign(0x10000, 0);
    Put(kDevice + 0x2F88, kTarget0);
    Put(kDevice + 0x2F98, kDepth);
    const uint32_t extent = (1279u << 18) | (719u << 3);
    Put(kTarget0 + 28, (7u << 16) | 5);  // a float scene format (which DLSS scales) at EDRAM tile 5
    Put(kTarget0 + 36, extent);
    Put(kDepth + 28, 1000);
    Put(kDepth + 36, extent);
    for (const uint32_t texture : {kTexture, kDepthTexture}) {
      Put(texture + 32, (texture == kTexture ? kTextureBase : kTextureBase + 0x400000) | 6);
      Put(texture + 36, 1279u | (719u << 13));
    }
    cmd_.device = kDevice;
  }
  void TearDown() override {
    target_.reset();
    presenter_.reset();
    provider_.reset();
    FLAGS_kx_native_pipeline_cache = true;
    CloseNgx();
    LavapipeTest::TearDown();
  }
  void Put(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory_.data() + address, &big, 4);
  }
  // One frame: the two halves cleared, the depth and the colour resolve, the swap.
  void Frame(uint64_t swap) {
    const aerolith::native::ScopedReplayedCommand replayed(batch_, cmd_);
    const int32_t halves[2][4] = {{0, 0, 640, 720}, {640, 0, 1280, 720}};
    for (uint32_t h = 0; h < 2; ++h) {
      for (uint32_t k = 0; k < 4; ++k) Put(kRects + 4 * k, uint32_t(halves[h][k]));
      target_->ExecClear(memory_.data(), 1, kRects, 1, kColours[h], 1.0f, 0);
    }
    target_->ExecResolve(memory_.data(), 4, 0, kDepthTexture, 0, 0, 0.0f, 0, 0, 0);
    target_->ExecResolve(memory_.data(), 0, 0, kTexture, 0, 0, 0.0f, 0, 0, 0);
    target_->ExecSwap(memory_.data(), kTexture, swap);
  }
  static constexpr float kColours[2][4] = {{1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f, 1.0f}};

  std::vector<uint8_t> memory_;
  std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider_;
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter_;
  std::unique_ptr<D3D12ReplayTarget> target_;
  aerolith::graphics::guest::WorkBatch batch_;
  aerolith::graphics::guest::WorkCmd cmd_;
};

TEST_F(DlssFramePath, TheSceneColourResolveCopiesDlsssOutputOfItsRender) {
  ziv::graphics::test::LogLines logs;
  Script({1, 1, 1, 1, 0, {}, 1});
  target_ = QualityTarget(presenter_.get(), provider_.get());
  ASSERT_TRUE(target_->EnsureInitialized());
  AcceptValidationMessagesSoFar();
  const aerolith::native::Dlss& dlss = target_->dlss();
  std::vector<float> scales;  // of the resolve's texture, frame by frame
  uint32_t evaluated_frame = 0;
  float jitter[2] = {};
  for (uint64_t swap = 1; swap <= 12 && dlss.evaluated_frames() < 2; ++swap) {
    const uint64_t before = dlss.evaluated_frames();
    const uint32_t frame = dlss.frame();
    Frame(swap);
    if (dlss.evaluated_frames() == 1 && before == 0) {
      evaluated_frame = frame;
      jitter[0] = dlss.jitter_x(), jitter[1] = dlss.jitter_y();
    }
    aerolith::native::Surface* record = target_->surfaces().FindByDestination(kTextureBase);
    ASSERT_NE(record, nullptr);
    scales.push_back(record->scale);
    ziv::ui::d3d12::GuestOutputImage image;
    ASSERT_TRUE(presenter_->ReadGuestOutput(image, 5000));
    // The NGX start runs on its own thread: the next frame looks once it is over.
    if (dlss.state()) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (dlss.state()->init_state.load() == aerolith::native::kDlssInitialising &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (dlss.evaluated_frames() > before) {
      // What is shown is DLSS's output: the two halves, blended only next to their edge.
      ASSERT_EQ(image.width * image.height, image.texels.size());
      const uint32_t y = image.height / 2;
      EXPECT_EQ(image.texels[y * image.width + image.width / 8] & 0xFFFFFF, 0x0000FFu)
          << std::hex << image.texels[y * image.width + image.width / 8];
      EXPECT_EQ(image.texels[y * image.width + image.width * 7 / 8] & 0xFFFFFF, 0xFF0000u)
          << std::hex << image.texels[y * image.width + image.width * 7 / 8];
    }
  }
  ASSERT_EQ(dlss.evaluated_frames(), 2u) << "DLSS never ran";
  EXPECT_FALSE(dlss.unavailable());
  // Frames before NGX was up and its first (counting) frame resolve the 853x480 render; from the evaluating frame on
  // the texture holds the 1280x720 output.
  ASSERT_GE(scales.size(), 3u);
  EXPECT_FLOAT_EQ(scales[scales.size() - 3], 0.6666667f);
  EXPECT_EQ(scales[scales.size() - 2], 1.0f);
  EXPECT_EQ(scales.back(), 1.0f);
  EXPECT_EQ(target_->dlss_resolves().mip_bias(), float(std::log2(853.0 / 1280.0)));
  // The textures made with the feature: motion vectors at the render size, the output at the output size in the
  // scene's format, both written through unordered access.
  ASSERT_TRUE(dlss.state()->motion_texture && dlss.state()->output_texture);
  D3D12_RESOURCE_DESC motion, output;
  dlss.state()->motion_texture->GetDesc(&motion);
  dlss.state()->output_texture->GetDesc(&output);
  EXPECT_EQ(motion.Width, 853u);
  EXPECT_EQ(motion.Height, 480u);
  EXPECT_EQ(motion.Format, DXGI_FORMAT_R16G16_FLOAT);
  EXPECT_EQ(output.Width, 1280u);
  EXPECT_EQ(output.Height, 720u);
  EXPECT_EQ(output.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  EXPECT_TRUE(motion.Flags & output.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);

  // The feature and the evaluation as the runtime was told them: render and output sizes, the quality value, the
  // frame's Halton jitter (index frame mod 18 + 1 for Quality) and the render subrect.
  const std::vector<std::string> calls = Calls();
  for (const char* call : {"SetUI Width=853", "SetUI Height=480", "SetUI OutWidth=1280", "SetUI OutHeight=720",
                           "SetI PerfQualityValue=2", "CreateFeature 1",
                           "SetUI DLSS.Render.Subrect.Dimensions.Width=853",
                           "SetUI DLSS.Render.Subrect.Dimensions.Height=480", "EvaluateFeature"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
  }
  const uint32_t index = evaluated_frame % 18 + 1;
  EXPECT_FLOAT_EQ(jitter[0], float(Halton(index, 2) - 0.5));
  EXPECT_FLOAT_EQ(jitter[1], float(Halton(index, 3) - 0.5));
  char told[64];
  std::snprintf(told, sizeof(told), "SetF Jitter.Offset.X=%f", jitter[0]);
  EXPECT_NE(std::find(calls.begin(), calls.end(), told), calls.end()) << told;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("CreateFeature 1")), 1);
  // No scene draw gave a camera: DLSS drops its history at each evaluation.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("SetI Reset=1")), 2);
  EXPECT_TRUE(logs.Contains("dlss: mode 2 scene 853x480 -> 1280x720 (scene format 10), preset K (transformer)"));
  EXPECT_TRUE(logs.Contains("dlss: evaluated 1 frames (mode 2, scene 853x480 -> 1280x720)"));
  EXPECT_TRUE(logs.Contains("dlss: texture mip bias -0.586 (scene 853 -> 1280)"));
}

}  // namespace

// The replay target's own frames with DLSS Quality asked for and the scripted runtime next to the program, as
// DlssFramePath, with scene draws: each frame draws both halves of the 1280x720 float target with a vertex shader
// that passes on c0 of root view 9 (the previous frame's vertex constants) and a pixel shader that writes it, c0 of
// the vertex constants changing from frame to frame, then resolves depth and colour and presents the colour.
class DlssDrawPath : public ziv::test::LavapipeTest, protected ScriptedNgx {
 protected:
  using DrawScene = aerolith::native::test::DrawScene;
  static constexpr uint32_t kDepth = 0x5100, kDepthTexture = 0x6100;
  void SetUp() override {
    LavapipeTest::SetUp();
    OpenNgx();
    scene_.emplace("dlss_draw_path", 7, 1280, 720);
    FLAGS_kx_native_debug_no_present = false;
    scene_->WriteShader(scene_->vertex_key, "vs", aerolith::native::test_shaders::PreviousConstantVertexShader());
    scene_->WriteShader(scene_->pixel_key, "ps", aerolith::native::test_shaders::InterpolantPixelShader());
    scene_->Put(DrawScene::kDevice + 0x2F98, kDepth);
    scene_->Put(kDepth + 28, 1000);
    scene_->Put(kDepth + 36, (1279u << 18) | (719u << 3));
    scene_->Put(kDepthTexture + 32, (0x1A000000 + 0x400000) | 6);
    scene_->Put(kDepthTexture + 36, 1279u | (719u << 13));
    provider_ = ziv::ui::d3d12::D3D12Provider::Create();
    ASSERT_TRUE(provider_);
    presenter_ = ziv::ui::d3d12::D3D12Presenter::Create({}, *provider_);
    ASSERT_TRUE(presenter_);
    target_ = QualityTarget(presenter_.get(), provider_.get());
    ASSERT_TRUE(target_->EnsureInitialized());
    AcceptValidationMessagesSoFar();
  }
  void TearDown() override {
    target_.reset();
    presenter_.reset();
    provider_.reset();
    scene_.reset();
    CloseNgx();
    LavapipeTest::TearDown();
  }
  // One frame whose draws have `c0` as vertex constant c0; the presented image's centre texel (RGB).
  uint32_t Frame(uint64_t swap, const std::array<float, 4>& c0) {
    DrawScene& s = *scene_;
    for (uint32_t i = 0; i < 4; ++i) s.Put(DrawScene::kDevice + 0x700 + 4 * i, std::bit_cast<uint32_t>(c0[i]));
    const aerolith::native::ScopedReplayedCommand replayed(s.batch, s.cmd);
    const float black[4] = {0, 0, 0, 1};
    s.Clear(*target_, black);
    s.Draw(*target_, 0);
    s.Draw(*target_, 1);
    target_->ExecResolve(s.memory.data(), 4, 0, kDepthTexture, 0, 0, 0.0f, 0, 0, 0);
    target_->ExecResolve(s.memory.data(), 0, 0, DrawScene::kTexture, 0, 0, 0.0f, 0, 0, 0);
    target_->ExecSwap(s.memory.data(), DrawScene::kTexture, swap);
    ziv::ui::d3d12::GuestOutputImage image;
    EXPECT_TRUE(presenter_->ReadGuestOutput(image, 5000));
    if (image.texels.empty()) return 0xDEAD;
    return image.texels[(image.height / 2) * image.width + image.width / 4] & 0xFFFFFF;
  }
  void WaitForTheStart() {
    const aerolith::native::Dlss& dlss = target_->dlss();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dlss.state() && dlss.state()->init_state.load() == aerolith::native::kDlssInitialising &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::optional<DrawScene> scene_;
  std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider_;
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter_;
  std::unique_ptr<D3D12ReplayTarget> target_;
};

TEST_F(DlssDrawPath, RootViewNineHoldsEachDrawsConstantsOfThePreviousFrame) {
  Script({1, 1, 1, 1, 0, {}, 1});
  // Frame by frame: red, green, blue, yellow, cyan, magenta, ...; the texel as presented (red in the low byte).
  static constexpr std::array<float, 4> kColours[6] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1},
                                                       {1, 1, 0, 1}, {0, 1, 1, 1}, {1, 0, 1, 1}};
  static constexpr uint32_t kTexels[6] = {0x0000FF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFFFF00, 0xFF00FF};
  const aerolith::native::Dlss& dlss = target_->dlss();
  for (uint64_t swap = 1; swap <= 14 && dlss.evaluated_frames() < 3; ++swap) {
    SCOPED_TRACE(swap);
    const uint64_t before = dlss.evaluated_frames();
    const uint32_t texel = Frame(swap, kColours[swap % 6]);
    WaitForTheStart();
    if (dlss.evaluated_frames() == before) continue;
    // The frames DLSS ran on drew into its input. In the first, no draw had been seen there before: root view 9 held
    // the draw's own constants (no motion). From the next on each draw read last frame's c0 there.
    const uint32_t expected = before == 0 ? kTexels[swap % 6] : kTexels[(swap - 1) % 6];
    EXPECT_EQ(texel, expected) << std::hex << texel;
  }
  ASSERT_EQ(dlss.evaluated_frames(), 3u) << "DLSS never ran";
  // Both draws of a frame (one key, two occurrences) found their own page of the frame before.
  EXPECT_EQ(dlss.constant_history().with(), 4u);
  EXPECT_EQ(dlss.constant_history().rebuilt(), 0u);
}
