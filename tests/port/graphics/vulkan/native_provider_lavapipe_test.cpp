// The Vulkan provider's presenter connecting to a window of the private X server: a failed host set-up is tried
// again at the next connection instead of leaving presentation dead.
#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "graphics/vulkan/platform/native_provider.h"
#include "native_renderer/native_renderer.h"
#include "ui/immediate_drawer.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

// Returns the captured messages that begin with the prefix, in the order of the snapshot. rfind
// with position 0 can match only at the start of the text, so it works as a starts-with test.
std::vector<std::string> Lines(const ziv::LogCaptureSink& sink, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& e : sink.TakeSnapshot().entries) {
    if (e.text.rfind(prefix, 0) == 0) lines.push_back(e.text);
  }
  return lines;
}

// /bin/sh stands in for the four tools because creating a provider asks for existing files; these
// tests do not depend on a shader being translated.
NativeProviderConfig Config(const std::string& gpu) {
  NativeProviderConfig config;
  auto& tools = config.shader_tools;
  tools.python = tools.shader_translator = tools.shader_header = tools.shader_compiler = "/bin/sh";
  config.gpu_uuid = gpu;
  return config;
}

class NativeProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LAVAPIPE();
    testing::PrepareVulkanEnvironment();
    native::Renderer::ReplaceInstanceForTesting();
    ASSERT_TRUE(app.Initialize());
    // Captures the bare message without time or level; Lines compares from the first character, so
    // any decoration would make its prefixes miss.
    sink->set_pattern("%v");
    ziv::AddSink(sink);
  }
  void TearDown() override { ziv::RemoveSink(sink); }

  ziv::ui::SDLWindowedAppContext app;
  std::shared_ptr<ziv::LogCaptureSink> sink = std::make_shared<ziv::LogCaptureSink>();
};

// The device cannot be opened on a GPU that is not there; each connection tries it again and says why it failed.
// Left as it was, the first attempt's surface made every later one fail with "Device already initialized".
TEST_F(NativeProviderTest, AFailedHostSetUpIsTriedAgainAtTheNextConnection) {
  std::unique_ptr<Provider> provider = CreateNativeVulkanProvider(Config("00000000000000000000000000000000"));
  ASSERT_TRUE(provider);
  std::unique_ptr<ziv::ui::Presenter> presenter = provider->CreatePresenter({});
  ASSERT_TRUE(presenter);
  std::unique_ptr<ziv::ui::Window> window = ziv::ui::Window::Create(app, "vulkan provider", 64, 64);
  ASSERT_TRUE(window);
  EXPECT_FALSE(presenter->SetWindowSurface(window.get()));
  EXPECT_FALSE(presenter->SetWindowSurface(window.get()));
  const std::vector<std::string> failures = Lines(*sink, "native Vulkan: ");
  // One line for each attempt: a connection that fails must log its reason once, and the second
  // must not fail silently.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].rfind("native Vulkan: GPU selection: ", 0), 0u) << failures[0];
  // The same text twice shows that the second attempt got as far as GPU selection again and did
  // not stumble over leftovers of the first.
  EXPECT_EQ(failures[1], failures[0]);
  // Locals are destroyed in reverse order, so the window goes before the presenter. The presenter
  // has to let go of it first.
  presenter->SetWindowSurface(nullptr);
}

TEST_F(NativeProviderTest, TheDeviceOfTheFirstConnectionPresentsIntoTheWindow) {
  std::unique_ptr<Provider> provider = CreateNativeVulkanProvider(Config(testing::LavapipeUuid()));
  ASSERT_TRUE(provider);
  std::unique_ptr<ziv::ui::Presenter> presenter = provider->CreatePresenter({});
  ASSERT_TRUE(presenter);
  std::unique_ptr<ziv::ui::Window> window = ziv::ui::Window::Create(app, "vulkan provider", 64, 64);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->Open());
  ASSERT_TRUE(presenter->SetWindowSurface(window.get()));
  for (int i = 0; i < 3; ++i) presenter->Paint();
  // Three paints but one line: the swapchain is made once and reused. The space at the end of the
  // prefix keeps an extent such as 64x640 from matching.
  EXPECT_EQ(Lines(*sink, "native Vulkan: swapchain generation=1 extent=64x64 ").size(), 1u);
  for (const std::string& line : Lines(*sink, "native Vulkan: ")) {
    // CheckVk writes its failures as "... failed (VkResult n)", so finding this text in a line
    // would reveal a failed Vulkan call.
    EXPECT_EQ(line.find("(VkResult"), std::string::npos) << line;
  }
  presenter->SetWindowSurface(nullptr);
}

// A changed "vsync" setting takes effect at the next paint with a swapchain of its own present mode; until then
// presentation goes on with the one it has.
TEST_F(NativeProviderTest, ChangingVsyncMakesANewSwapchainAtTheNextPaint) {
  const std::string before = ziv::cvar::GetFlagByName("vsync");
  NativeProviderConfig config = Config(testing::LavapipeUuid());
  // The configuration starts out equal to the current flag, so the first paints see no change and
  // stay with generation 1.
  config.vsync = before == "true";
  std::unique_ptr<Provider> provider = CreateNativeVulkanProvider(config);
  ASSERT_TRUE(provider);
  std::unique_ptr<ziv::ui::Presenter> presenter = provider->CreatePresenter({});
  ASSERT_TRUE(presenter);
  std::unique_ptr<ziv::ui::Window> window = ziv::ui::Window::Create(app, "vulkan provider", 64, 64);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->Open());
  ASSERT_TRUE(presenter->SetWindowSurface(window.get()));
  // Cuts each line after its generation number. The search for a space starts behind "native
  // Vulkan: swapchain ", so "... generation=1 extent=64x64 ..." becomes "native Vulkan: swapchain
  // generation=1" and the comparison does not depend on the extent or present mode.
  auto generations = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : Lines(*sink, "native Vulkan: swapchain generation=")) {
      lines.push_back(line.substr(0, line.find(' ', std::string("native Vulkan: swapchain ").size())));
    }
    return lines;
  };
  for (int i = 0; i < 3; ++i) presenter->Paint();
  EXPECT_EQ(generations(), std::vector<std::string>{"native Vulkan: swapchain generation=1"});
  ASSERT_TRUE(ziv::cvar::SetFlagByName("vsync", before == "true" ? "false" : "true"));
  // The first of these paints picks up the new setting; the other two must not build yet another
  // swapchain.
  for (int i = 0; i < 3; ++i) presenter->Paint();
  EXPECT_EQ(generations(), (std::vector<std::string>{"native Vulkan: swapchain generation=1",
                                                     "native Vulkan: swapchain generation=2"}));
  // The flag belongs to the whole process, so it is put back for later tests. Putting it back is
  // itself a change, which is why the next paint makes a third generation.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("vsync", before));
  presenter->Paint();
  EXPECT_EQ(generations().size(), 3u);
  for (const std::string& line : Lines(*sink, "native Vulkan: ")) {
    EXPECT_EQ(line.find("(VkResult"), std::string::npos) << line;
  }
  presenter->SetWindowSurface(nullptr);
}

// Uses no fixture: neither a window nor a connection is made, so the textures are created before
// any device has been set up.
TEST(NativeProvider, TheDrawerMakesUiTexturesOfOneTo8192TexelsASideFromTheirPixels) {
  std::unique_ptr<Provider> provider = CreateNativeVulkanProvider(Config(""));
  ASSERT_TRUE(provider);
  std::unique_ptr<ziv::ui::ImmediateDrawer> drawer = provider->CreateImmediateDrawer();
  ASSERT_TRUE(drawer);
  // Enough for the largest texture accepted below: 8192 x 2 texels of 4 bytes are 65536 bytes.
  const std::vector<uint8_t> pixels(8192 * 2 * 4, 0x7F);
  EXPECT_FALSE(drawer->CreateTexture(0, 16, pixels.data()));
  EXPECT_FALSE(drawer->CreateTexture(8193, 1, pixels.data()));
  EXPECT_FALSE(drawer->CreateTexture(4, 4, nullptr));
  auto wide = drawer->CreateTexture(8192, 2, pixels.data());
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width(), 8192u);
  EXPECT_EQ(wide->height(), 2u);
}

TEST(NativeProvider, AMissingShaderToolGivesNoProviderAndNamesIt) {
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  NativeProviderConfig config = Config("");
  config.shader_tools.shader_compiler = "/nonexistent/glslangValidator";
  EXPECT_FALSE(CreateNativeVulkanProvider(config));
  // The path exists but is no file, so a check for mere existence would not be enough.
  config.shader_tools.shader_compiler = "/tmp";  // a folder
  EXPECT_FALSE(CreateNativeVulkanProvider(config));
  EXPECT_EQ(Lines(*sink, "native Vulkan: required shader tool missing: "),
            (std::vector<std::string>{"native Vulkan: required shader tool missing: /nonexistent/glslangValidator",
                                      "native Vulkan: required shader tool missing: /tmp"}));
  // The checks above are EXPECTs, which do not leave the test when they fail, so the sink is
  // removed in that case too.
  ziv::RemoveSink(sink);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
