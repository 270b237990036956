// The Vulkan presenter fed by the test title's own frames: the title's device calls go through the native renderer
// into the Vulkan packet sink, the frame worker replays them on the software device, and the presenter's capture
// returns the newest frame composed as the window shows it, the same whether the packets were decoded directly or
// by the prepared replay.
#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "graphics/texture_mods/costume_slots.h"
#include "graphics/vulkan/frontbuffer_compositor.h"
#include "graphics/vulkan/platform/native_provider.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer.h"
#include "title_run.h"
#include "title_scene_reference.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

// What one run of the title through the presenter gave: the capture of its newest frame and what was logged.
struct TitleOutput {
  bool before = false;  // a capture answered before the title ran
  bool captured = false;
  ziv::ui::RawImage image;
  std::string log;
  std::vector<std::string> validation;
};

// Runs the title with the Vulkan presenter installed as the program installs it: the title's device calls recorded by
// the native renderer and replayed on its worker (prepared on `threads` decode threads with `scheduling`, or direct
// when `threads` is null, as KX_NATIVE_REPLAY_THREADS and KX_NATIVE_REPLAY_SCHEDULING say), the packets drawn by
// the frame worker with shaders of the per-draw layout or of the global heap, and the newest frame captured as the
// window shows it. With the cape hidden, custom slot 1 is selected at launch from its saved files with its cape
// turned off, as the costume menu leaves them.
struct TitleRun {
  const char* threads = nullptr;
  const char* scheduling = nullptr;
  bool global_resources = false;
  bool cape_hidden = false;
};

TitleOutput RunTitleThroughPresenter(const TitleRun& run) {
  TitleOutput out;
  const std::filesystem::path mods = std::filesystem::temp_directory_path() /
                                     ("presenter_title_mods_" + std::to_string(getpid()));
  if (run.cape_hidden) {
    std::filesystem::create_directories(mods / "Suits" / "Slot4");
    std::ofstream(mods / "Suits" / "selected-slot.txt") << "1\n";
    std::ofstream(mods / "Suits" / "Slot4" / ".cape-state") << "0\n";
    EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace", "true"));
    EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", mods.string()));
    texture_mods::LoadSelectedCostume();
    EXPECT_EQ(texture_mods::CurrentCustomCostume() & 0xFFFFFFFFu, 1u);
  }
  test_support::SetReplayThreads(run.threads, run.scheduling);
  native::NativeRendererMode.store(1);
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "true"));
  EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));
  native::Renderer::ReplaceInstanceForTesting();
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  ziv::ui::SDLWindowedAppContext app;
  EXPECT_TRUE(app.Initialize());
  NativeProviderConfig config;
  auto& tools = config.shader_tools;
  // The title's scene pixel shader is compiled at run time: the real script and tools, a cache of the test's own.
  tools.python = AEROLITH_PYTHON3;
  tools.vulkan_shader_script = AEROLITH_SHADER_SCRIPT;
  tools.shader_translator = AEROLITH_SHADESMITH;
  tools.shader_header = AEROLITH_SHADER_COMMON;
  tools.shader_compiler = AEROLITH_GLSLANG;
  tools.shader_library = run.global_resources ? AEROLITH_TEST_VULKAN_GLOBAL_LIBRARY : AEROLITH_TEST_VULKAN_LIBRARY;
  tools.shader_abi = run.global_resources ? 2 : 1;
  config.global_resources = run.global_resources;
  const std::filesystem::path cache = std::filesystem::temp_directory_path() /
                                      ("presenter_title_shaders_" + std::to_string(getpid()));
  tools.shader_cache_folder = cache;
  config.gpu_uuid = testing::LavapipeUuid();
  config.validation = true;
  std::unique_ptr<Provider> provider = CreateNativeVulkanProvider(config);
  std::unique_ptr<ziv::ui::Presenter> presenter = provider ? provider->CreatePresenter({}) : nullptr;
  std::unique_ptr<ziv::ui::Window> window = ziv::ui::Window::Create(app, "vulkan presenter", 64, 64);
  const bool ready = provider && presenter && window && window->Open() && presenter->SetWindowSurface(window.get());
  EXPECT_TRUE(ready);
  if (ready) {
    out.before = presenter->CaptureGuestOutput(out.image);
    test_support::RunTitleDevicePath();
    // The frame thread publishes the frames it finished; the last one may still be on its way.
    for (int i = 0; i < 200 && !out.captured; ++i) {
      presenter->Paint();
      out.captured = presenter->CaptureGuestOutput(out.image);
      if (!out.captured) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    presenter->SetWindowSurface(nullptr);
  }
  presenter.reset();
  provider.reset();
  native::NativeRendererMode.store(0);
  native::Renderer::ReplaceInstanceForTesting();
  for (const auto& e : sink->TakeSnapshot().entries) {
    out.log += e.text + "\n";
    // The Khronos validation layer watched the host's device, destruction included.
    if (e.text.find("native Vulkan: validation") != std::string::npos) out.validation.push_back(e.text);
  }
  ziv::RemoveSink(sink);
  // The shaders came from the library and the script of the provider's shader ABI.
  EXPECT_NE(out.log.find("native Vulkan: 1 precompiled shaders from " + std::string(tools.shader_library)),
            std::string::npos)
      << out.log;
  EXPECT_TRUE(
      std::filesystem::is_directory(cache / (run.global_resources ? "runtime_requests_global" : "runtime_requests")));
  std::filesystem::remove_all(cache);
  if (run.cape_hidden) {
    texture_mods::SetCustomCostume(0);  // the later runs of this process show the cape
    EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace", "false"));
    EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", ""));
  }
  std::filesystem::remove_all(mods);
  test_support::SetReplayThreads(nullptr, nullptr);
  return out;
}

// Checks the newest frame of a run as the window shows it: the title's scene over its clear colour, the cape in its
// texture's texels or, hidden, not drawn (the clear colour shows where it lies).
void ExpectTitleCapture(const TitleRun& run) {
  SKIP_WITHOUT_LAVAPIPE();
  testing::PrepareVulkanEnvironment();
  const TitleOutput out = RunTitleThroughPresenter(run);
  EXPECT_FALSE(out.before);  // no frame yet
  ASSERT_TRUE(out.captured) << out.log;
  const ziv::ui::RawImage& image = out.image;
  ASSERT_GT(image.width, 0u);
  ASSERT_GT(image.height, 0u);
  EXPECT_EQ(image.stride, uint64_t(image.width) * 4);
  ASSERT_EQ(image.data.size(), image.stride * image.height);
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = image.data.data() + y * image.stride + uint64_t(x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // The title's clear colour (0.125, 0.25, 0.375) inside the frame's 16:9 rectangle, the presentation's clear
  // colour (0.015, 0.025, 0.07) in any bar.
  DisplayRect rect;
  Error error;
  ASSERT_TRUE(FitDisplayRect(image.width, image.height, 16, 9, rect, error));
  EXPECT_EQ(at(rect.x + rect.width / 2, rect.y + rect.height / 2), (std::array<int, 4>{32, 64, 96, 255}));
  EXPECT_EQ(at(rect.x, rect.y), (std::array<int, 4>{32, 64, 96, 255}));
  if (rect.y > 0) {
    EXPECT_EQ(at(0, 0), (std::array<int, 4>{4, 6, 18, 255}));
  }
  // The title's scene over it, as the CPU draws it: the draws' vertices fetched from the streams they captured, the
  // vertex shader from the title's library and the pixel shaders from the runtime script, the stacked quad in its
  // texture's second layer, the cape in its texture's texels or, hidden, not at all.
  ASSERT_EQ(image.width, test_support::kSceneWidth);
  ASSERT_EQ(image.height, test_support::kSceneHeight);
  EXPECT_EQ(test_support::CompareWithTitleScene(image.data.data(), image.stride, true, {}, nullptr, true,
                                                run.cape_hidden),
            "");
  EXPECT_NE(out.log.find("native Vulkan: Submitted native Vulkan frame=1,"), std::string::npos) << out.log;
  EXPECT_EQ(out.validation, std::vector<std::string>{});
}

class VulkanPresenterTitle : public ::testing::TestWithParam<bool> {};

TEST_P(VulkanPresenterTitle, TheCaptureIsTheTitlesNewestFrameComposedAsTheWindowShowsIt) {
  ExpectTitleCapture({.cape_hidden = GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Cape, VulkanPresenterTitle, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Hidden" : "Shown"; });

// The same frames with the global-resources shader ABI: the title's global library and the script's global profile,
// every draw bound through the global heap.
TEST(VulkanPresenterGlobalHeap, TheCaptureIsTheSameFrameAsWithThePerDrawLayout) {
  ExpectTitleCapture({.global_resources = true});
}

// The same title run with the prepared replay on (the decode threads and scheduling the program reads from the
// environment) shows the frame the direct replay shows, byte for byte, on the window's device: the title's scene,
// not its clear colour alone.
TEST(VulkanPresenterPreparedReplay, ShowsTheFrameTheDirectReplayShows) {
  SKIP_WITHOUT_LAVAPIPE();
  testing::PrepareVulkanEnvironment();
  const TitleOutput direct = RunTitleThroughPresenter({});
  ASSERT_TRUE(direct.captured) << direct.log;
  EXPECT_NE(direct.log.find("native renderer: replay mode=direct api=vulkan"), std::string::npos) << direct.log;
  ASSERT_EQ(direct.image.width, test_support::kSceneWidth);
  ASSERT_EQ(direct.image.height, test_support::kSceneHeight);
  EXPECT_EQ(test_support::CompareWithTitleScene(direct.image.data.data(), direct.image.stride, true, {}, nullptr, true),
            "");
  size_t scene = 0;
  for (size_t i = 0; i + 4 <= direct.image.data.size(); i += 4) {
    const uint8_t* p = direct.image.data.data() + i;
    scene += !(p[0] == 32 && p[1] == 64 && p[2] == 96);
  }
  EXPECT_GT(scene, size_t(direct.image.width) * direct.image.height / 20);
  struct Run {
    const char* threads;
    const char* scheduling;
  };
  for (const Run run : {Run{"1", "contiguous"}, Run{"3", "interleaved"}, Run{"8", "contiguous"},
                        Run{"8", "interleaved"}}) {
    SCOPED_TRACE(std::string(run.threads) + " threads, " + run.scheduling);
    const TitleOutput prepared = RunTitleThroughPresenter({run.threads, run.scheduling});
    ASSERT_TRUE(prepared.captured) << prepared.log;
    EXPECT_NE(prepared.log.find(std::string("native renderer: replay mode=prepared api=vulkan threads=") +
                                run.threads + " scheduling=" + run.scheduling),
              std::string::npos)
        << prepared.log;
    EXPECT_EQ(prepared.image.width, direct.image.width);
    EXPECT_EQ(prepared.image.height, direct.image.height);
    EXPECT_EQ(prepared.image.stride, direct.image.stride);
    EXPECT_TRUE(prepared.image.data == direct.image.data);
    EXPECT_EQ(prepared.validation, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
