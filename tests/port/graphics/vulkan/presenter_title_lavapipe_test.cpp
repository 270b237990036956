// The Vulkan presenter fed by the test title's own frames: the title's device calls go through the native renderer
// into the Vulkan packet sink, the frame worker replays them on the software device, and the presenter's capture
// returns the newest frame composed as the window shows it.
#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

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

// Runs the title through a provider of the given shader ABI and checks its newest frame as the window shows it.
// With the cape hidden, custom slot 1 is selected at launch from its saved files with its cape turned off, as the
// costume menu leaves them: the title's cape draw, which samples the texture the renderers know as the cape, is
// not drawn and the clear colour shows where it lies; with no costume selected it shows the cape texture's texels.
void ExpectTitleCapture(bool globalResources, bool cape_hidden) {
  SKIP_WITHOUT_LAVAPIPE();
  testing::PrepareVulkanEnvironment();
  const std::filesystem::path mods = std::filesystem::temp_directory_path() /
                                     ("presenter_title_mods_" + std::to_string(getpid()));
  if (cape_hidden) {
    std::filesystem::create_directories(mods / "Suits" / "Slot4");
    std::ofstream(mods / "Suits" / "selected-slot.txt") << "1\n";
    std::ofstream(mods / "Suits" / "Slot4" / ".cape-state") << "0\n";
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace", "true"));
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_texture_replace_dir", mods.string()));
    texture_mods::LoadSelectedCostume();
    ASSERT_EQ(texture_mods::CurrentCustomCostume() & 0xFFFFFFFFu, 1u);
  }
  // The title's device calls recorded by the native renderer and replayed on its worker, as the program runs them.
  native::NativeRendererMode.store(1);
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker", "true"));
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_worker_lag", "false"));
  native::Renderer::ReplaceInstanceForTesting();
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  ziv::ui::SDLWindowedAppContext app;
  ASSERT_TRUE(app.Initialize());
  NativeProviderConfig config;
  auto& tools = config.shader_tools;
  // The title's scene pixel shader is compiled at run time: the real script and tools, a cache of the test's own.
  tools.python = AEROLITH_PYTHON3;
  tools.vulkan_shader_script = AEROLITH_SHADER_SCRIPT;
  tools.shader_translator = AEROLITH_SHADESMITH;
  tools.shader_header = AEROLITH_SHADER_COMMON;
  tools.shader_compiler = AEROLITH_GLSLANG;
  tools.shader_library = globalResources ? AEROLITH_TEST_VULKAN_GLOBAL_LIBRARY : AEROLITH_TEST_VULKAN_LIBRARY;
  tools.shader_abi = globalResources ? 2 : 1;
  config.global_resources = globalResources;
  const std::filesystem::path library = tools.shader_library;
  const std::filesystem::path cache = std::filesystem::temp_directory_path() /
                                      ("presenter_title_shaders_" + std::to_string(getpid()));
  tools.shader_cache_folder = cache;
  config.gpu_uuid = testing::LavapipeUuid();
  config.validation = true;
  std::unique_ptr<Provider> provider = CreateNativeVulkanProvider(config);
  ASSERT_TRUE(provider);
  std::unique_ptr<ziv::ui::Presenter> presenter = provider->CreatePresenter({});
  ASSERT_TRUE(presenter);
  std::unique_ptr<ziv::ui::Window> window = ziv::ui::Window::Create(app, "vulkan presenter", 64, 64);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->Open());
  ASSERT_TRUE(presenter->SetWindowSurface(window.get()));
  ziv::ui::RawImage image;
  EXPECT_FALSE(presenter->CaptureGuestOutput(image));  // no frame yet

  test_support::RunTitleDevicePath();
  // The frame thread publishes the frames it finished; the last one may still be on its way.
  bool captured = false;
  for (int i = 0; i < 200 && !captured; ++i) {
    presenter->Paint();
    captured = presenter->CaptureGuestOutput(image);
    if (!captured) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string log;
  for (const auto& e : sink->TakeSnapshot().entries) log += e.text + "\n";
  ASSERT_TRUE(captured) << log;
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
  EXPECT_EQ(test_support::CompareWithTitleScene(image.data.data(), image.stride, true, {}, nullptr, true, cape_hidden),
            "");
  presenter->SetWindowSurface(nullptr);
  presenter.reset();
  provider.reset();
  EXPECT_NE(log.find("native Vulkan: Submitted native Vulkan frame=1,"), std::string::npos) << log;
  native::NativeRendererMode.store(0);
  native::Renderer::ReplaceInstanceForTesting();
  // The Khronos validation layer watched the host's device, destruction included, and said nothing.
  for (const auto& e : sink->TakeSnapshot().entries) {
    EXPECT_EQ(e.text.find("native Vulkan: validation"), std::string::npos) << e.text;
  }
  ziv::RemoveSink(sink);
  // The shaders came from the library and the script of the provider's shader ABI.
  EXPECT_NE(log.find("native Vulkan: 1 precompiled shaders from " + library.string()), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_directory(cache / (globalResources ? "runtime_requests_global" : "runtime_requests")));
  std::filesystem::remove_all(cache);
  std::filesystem::remove_all(mods);
}

class VulkanPresenterTitle : public ::testing::TestWithParam<bool> {};

TEST_P(VulkanPresenterTitle, TheCaptureIsTheTitlesNewestFrameComposedAsTheWindowShowsIt) {
  ExpectTitleCapture(false, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cape, VulkanPresenterTitle, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Hidden" : "Shown"; });

// The same frames with the global-resources shader ABI: the title's global library and the script's global profile,
// every draw bound through the global heap.
TEST(VulkanPresenterGlobalHeap, TheCaptureIsTheSameFrameAsWithThePerDrawLayout) { ExpectTitleCapture(true, false); }

}  // namespace
}  // namespace aerolith::graphics::vulkan
