/*
 * Starts the application object on SDL's dummy video and audio drivers, with a presentation double
 * in place of a GPU, and checks the settings, window and key bindings that start-up leaves behind.
 * Two tests ahead of that need no application: one for the settings path, one for the memory image
 * dump. The fixture puts the game, shader and log paths into the process-wide settings before a
 * test builds its application. Tests that start one end with OnDestroy, while the fixture's
 * context is still alive.
 */
#include "aerolith_app.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cvar/cvar.h"
#include "native_presentation_double.h"
#include "runtime/runtime.h"
#include "frame_stats.h"
#include "title_benchmark.h"
#include "ui/key_binds.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"

namespace {

namespace fs = std::filesystem;

TEST(GraphicsSettingsPath, IsTheConfigurationFilesFullNameWithGraphicsToml) {
  // The suffix is added to the whole name, so ".toml" stays in the middle; an empty name gives an
  // empty path, not a bare suffix.
  EXPECT_EQ(aerolith::GraphicsSettingsPathFor("/opt/spiel/aerolith.toml"), fs::path("/opt/spiel/aerolith.toml.graphics.toml"));
  EXPECT_EQ(aerolith::GraphicsSettingsPathFor(""), fs::path());
}

TEST(ImageDump, WritesTheLoadedImageRangeOnlyWhenAFileIsNamed) {
  ziv::Runtime runtime;
  ASSERT_EQ(runtime.Setup(PPCImageConfig, {}), 0u);
  // Guest addresses are used directly as offsets from this base.
  uint8_t* base = ziv::Runtime::virtual_membase();
  // Marks the first byte of the image, its last at 0x829DFFFF and the one just after. A dump that
  // is shifted or one byte too long or short would show in the checks on size and on both ends.
  base[0x82000000] = 'M';
  base[0x82000000 + 0x009E0000 - 1] = 0x5A;
  base[0x82000000 + 0x009E0000] = 0x77;  // past the image
  char pattern[] = "/tmp/dump_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path file = fs::path(pattern) / "image.bin";

  // A variable that is set but empty counts as no request.
  setenv("KX_DUMP_IMAGE", "", 1);
  aerolith::DumpImageOnRequest(base);
  EXPECT_FALSE(fs::exists(file));

  // An older dump is replaced as a whole (its other name keeps it), never rewritten in place where a kill would
  // leave it cut short.
  std::ofstream(file) << "older dump";
  fs::create_hard_link(file, fs::path(pattern) / "older.bin");
  setenv("KX_DUMP_IMAGE", file.c_str(), 1);
  aerolith::DumpImageOnRequest(base);
  // The second hard link still leads to the 10 bytes of "older dump", which shows that the file
  // was replaced and not overwritten.
  EXPECT_EQ(fs::file_size(fs::path(pattern) / "older.bin"), 10u);
  // Just image.bin and older.bin: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(pattern), fs::directory_iterator()), 2);
  ASSERT_EQ(fs::file_size(file), 0x009E0000u);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.front(), 'M');
  EXPECT_EQ(static_cast<uint8_t>(bytes.back()), 0x5A);
  // The environment belongs to the whole process, so the variable would otherwise reach the tests
  // that follow.
  unsetenv("KX_DUMP_IMAGE");
  fs::remove_all(pattern);
}

class AerolithAppStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context member is already constructed by now, but SDL chooses its drivers only during
    // Initialize, so the variables have to be set before that call.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(context.Initialize());
    char pattern[] = "/tmp/aeroapp_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Sends whatever goes to the user's data directory into the temporary one, which TearDown
    // deletes.
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("game_data_root", AEROLITH_BINARY_DIR "/test_title/game"));
    // The shader source the program finds next to itself: the title's pre-shader library.
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", AEROLITH_BINARY_DIR "/port/aerolith_shaders.kxsl"));
    ASSERT_TRUE(ziv::cvar::SetFlagByName("log_file", (dir / "run.log").string()));
  }
  void TearDown() override { fs::remove_all(dir); }
  // The native renderer presents through the SDL provider here: starting the application needs no GPU device.
  test_support::PresentationDouble presentation;
  // Declared after the presentation double and so destroyed before it.
  ziv::ui::SDLWindowedAppContext context;
  fs::path dir;
};

TEST_F(AerolithAppStart, TheNativeRendererTurnsADefaultVsyncOffAndMarksItForTheNextStart) {
  aerolith::AerolithApp app(context);
  ASSERT_TRUE(app.OnInitialize());
  // No test code touched vsync in this test, so the value comes from start-up.
  EXPECT_EQ(ziv::cvar::GetFlagByName("vsync"), "false");
  const auto& registry = ziv::cvar::GetRegistry();
  const auto vsync = std::find_if(registry.begin(), registry.end(), [](const auto& e) { return e.name == "vsync"; });
  ASSERT_NE(vsync, registry.end()) << "vsync is registered";
  EXPECT_EQ(vsync->lifecycle, ziv::cvar::Lifecycle::kRestart);
  EXPECT_EQ(app.graphics_settings_path().filename(), "aerolith.toml.graphics.toml");
  EXPECT_EQ(app.window()->title(), "aerolith [duzarivazu-v0.10.0.0-dev.unknown-Release]");
  ASSERT_NE(app.runtime(), nullptr);
  ASSERT_NE(app.runtime()->graphics_system(), nullptr);
  app.OnDestroy();
}

TEST_F(AerolithAppStart, AVsyncTheUserGaveSurvivesTheNativeRenderersDefault) {
  // Goes through the command-line parser before the application exists, so start-up finds a value
  // the user has given and must leave it alone.
  const char* argv[] = {"aerolith", "--vsync=true"};
  ziv::cvar::CommandLine line;
  std::string error;
  ASSERT_TRUE(ziv::cvar::ApplyCommandLine(2, argv, line, error)) << error;
  aerolith::AerolithApp app(context);
  ASSERT_TRUE(app.OnInitialize());
  EXPECT_EQ(ziv::cvar::GetFlagByName("vsync"), "true");
  app.OnDestroy();
}

TEST_F(AerolithAppStart, WithoutCoopSessionControlF2GoesToTheKeyBindings) {
  aerolith::AerolithApp app(context);
  ASSERT_TRUE(app.OnInitialize());
  int f2 = 0;
  // The callback holds a reference to the local f2, so the bind must be removed before this test
  // returns.
  ASSERT_TRUE(ziv::ui::RegisterBind("bind_test_f2", "F2", "test", [&] { ++f2; }));
  ziv::ui::KeyEvent press(app.window(), nullptr, ziv::ui::VirtualKey::kF2, false, false, false, false, false);
  app.OnKeyEvent(press);
  EXPECT_EQ(f2, 1);
  EXPECT_TRUE(press.is_handled());
  ziv::ui::UnregisterBind("bind_test_f2");
  app.OnDestroy();
}

// kx_window_offscreen: the title's first present starts the mover, which moves the shown game window to
// (-32000, -32000) through the UI thread, its size unchanged. The UI thread's queue is run here: it launches the
// title, then takes the move.
TEST_F(AerolithAppStart, WithKxWindowOffscreenTheFirstPresentMovesTheWindowOffScreen) {
  // Set before the application starts, so that the first present already sees it.
  FLAGS_kx_window_offscreen = true;
  aerolith::AerolithApp app(context);
  ASSERT_TRUE(app.OnInitialize());
  SDL_Window* window = app.window()->sdl_window();
  int width = 0, height = 0, x = 0, y = 0;
  SDL_GetWindowSize(window, &width, &height);
  // Generous: on a loaded machine the title's start alone can take many seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // No event loop runs in this test, so each turn executes the queued UI-thread functions itself
  // and then looks at the position. The short sleep is skipped once the window has moved.
  do {
    context.ExecutePendingFunctionsFromUIThread();
    SDL_GetWindowPosition(window, &x, &y);
    if (x != -32000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (x != -32000 && std::chrono::steady_clock::now() < until);
  // At least one frame must have been presented, which rules out a move made by start-up alone.
  EXPECT_GT(aerolith::PresentedFrameCount(), 0u) << "moved by the title's present";
  EXPECT_EQ(x, -32000);
  EXPECT_EQ(y, -32000);
  int moved_width = 0, moved_height = 0;
  SDL_GetWindowSize(window, &moved_width, &moved_height);
  EXPECT_EQ(moved_width, width);
  EXPECT_EQ(moved_height, height);
  app.OnDestroy();
  // Only now: the title's thread reads the setting at each present until the application is gone.
  FLAGS_kx_window_offscreen = false;
}

using AerolithAppFatal = AerolithAppStart;

// EXPECT_DEATH runs its block in a child process, so the settings changed there do not carry over
// to the next case or the next test. The message is matched as a regular expression against the
// child's error output.
TEST_F(AerolithAppFatal, ConfigurationErrorsOfTheRendererChoiceEndTheProcessWithTheirText) {
  struct Case {
    const char* renderer;
    const char* api;
    const char* message;
  };
  // The first case has an unknown API name; the other two pair a valid one with a renderer that
  // does not support it.
  const Case cases[] = {
      {"native", "metal", "FATAL ERROR: Invalid kx_native_api: expected d3d12 or vulkan"},
      {"xenos", "vulkan", "FATAL ERROR: kx_native_api=vulkan requires kx_renderer=native"},
      {"trace", "vulkan", "FATAL ERROR: kx_native_api=vulkan requires kx_renderer=native"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          ziv::cvar::SetFlagByName("kx_renderer", c.renderer);
          ziv::cvar::SetFlagByName("kx_native_api", c.api);
          aerolith::AerolithApp app(context);
          app.OnInitialize();
        },
        c.message);
  }
}

}  // namespace
