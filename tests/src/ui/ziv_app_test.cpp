/*
 * Drives a complete application object, headless, from start-up through the message loop to
 * shutdown, and checks what it logs, which hooks it calls in which order, and what its window and
 * overlays do. The fixture gives every test a fresh folder with a game folder inside and fills in
 * the process-wide settings, which the application reads during OnInitialize and not at
 * construction. TestApp records the overridable steps by name, so their order can be compared as a
 * list. The usual path is WriteImage, OnInitialize, perhaps the context's loop, then OnDestroy.
 * Settings, key bindings and the log file are shared by the whole process, so a test must leave
 * them as the next one expects them.
 */
#include "ui/ziv_app.h"

#include <SDL2/SDL.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/logging.h"
#include "cvar/cvar.h"
#include "filesystem/filesystem.h"
#include "kernel/kernel_state.h"
#include "kernel/xthread.h"
#include "runtime/graphics_system.h"
#include "sdl_test_env.h"
#include "ui/debug_overlay_dialog.h"
#include "ui/imgui_drawer.h"
#include "ui/key_binds.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"
#include "xex_writer.h"

namespace {

namespace fs = std::filesystem;

// Outlives the single tests, so a test that compares it sets it to 0 before it initializes its
// application.
std::atomic<int> g_main_runs{0};
// Stands in for the title's translated main. Results are returned in r3 by the PowerPC calling
// convention, so the title returns 0.
PPC_FUNC(sub_820F0100) {
  ++g_main_runs;
  ctx.r3.u64 = 0;
}
// The entry with a null function ends the table. 0x820F0100 is also WriteImage's default entry
// point, so an image written with the defaults finds its function here.
const PPCFuncMapping kTable[] = {{0x820F0100, sub_820F0100}, {0, nullptr}};
const PPCImageInfo kImage = {0x820F0000, 0x1000, 0x82000000, 0x100000, kTable, {}};
// A table whose entry lies outside its code: the runtime refuses it.
const PPCFuncMapping kBadTable[] = {{0x81000000, sub_820F0100}, {0, nullptr}};
// Differs from kImage in its table alone, so a set-up that fails with this image fails because of
// the entry at 0x81000000, which lies below both 0x820F0000 and 0x82000000.
const PPCImageInfo kBadImage = {0x820F0000, 0x1000, 0x82000000, 0x100000, kBadTable, {}};

// Carries the exit code out of the application as an exception, so that the test process lives on
// and the test can look at the state at the moment of the exit.
struct HardExitCalled : std::runtime_error {
  explicit HardExitCalled(int code) : std::runtime_error("hard exit"), code(code) {}
  int code;
};

class TestApp : public ziv::ZiVApp {
 public:
  TestApp(ziv::ui::WindowedAppContext& context, std::string_view name, const PPCImageInfo& image,
          bool with_graphics = true)
      : ZiVApp(context, name, image), with_graphics_(with_graphics) {}

  // Grows by one name per hook call, repeats included, so comparing the whole list checks order
  // and number at once.
  std::vector<std::string> hooks;
  // Guest path put in place of the application's own choice in OnSelectEntrypoint; while it is
  // empty that choice stands.
  std::string entry_override;
  bool defer_paths = false;
  // Filled by ResolvePathConfig when defer_paths is set; calling it continues the start-up from
  // where it stopped.
  std::function<void(ziv::PathConfig)> resume;

 protected:
  void OnPreSetup(ziv::RuntimeConfig& config) override {
    hooks.push_back("OnPreSetup");
    // Without this assignment the configuration keeps whatever graphics system it came with, which
    // is how the tests without graphics run.
    if (with_graphics_) config.graphics_system = std::make_unique<ziv::system::PresentationGraphicsSystem>();
  }
  void OnLoggingReady() override { hooks.push_back("OnLoggingReady"); }
  void OnConfigurePaths(ziv::PathConfig&) override { hooks.push_back("OnConfigurePaths"); }
  void OnCreateDialogs(ziv::ui::ImGuiDrawer*) override { hooks.push_back("OnCreateDialogs"); }
  void OnDestroyDialogs() override { hooks.push_back("OnDestroyDialogs"); }
  void OnSelectEntrypoint(std::string& path) override {
    hooks.push_back("OnSelectEntrypoint");
    if (!entry_override.empty()) path = entry_override;
  }
  void OnModuleLoaded() override { hooks.push_back("OnModuleLoaded"); }
  void OnPostSetup() override { hooks.push_back("OnPostSetup"); }
  void OnPreLaunch() override { hooks.push_back("OnPreLaunch"); }
  void OnBeforeTitleResume(ziv::system::XThread*) override { hooks.push_back("OnBeforeTitleResume"); }
  void OnTitleExited(ziv::system::XThread*) override { hooks.push_back("OnTitleExited"); }
  void ResolvePathConfig(std::optional<ziv::PathConfig>& out, const ziv::PathConfig& current,
                         std::function<void(ziv::PathConfig)> resume_fn) override {
    if (!defer_paths) return ZiVApp::ResolvePathConfig(out, current, std::move(resume_fn));
    // `out` is left untouched here, so no paths are resolved yet; the start-up goes on only when
    // the stored callable is called.
    resume = std::move(resume_fn);
  }
  // Throwing keeps the [[noreturn]] promise, because control never comes back to the caller.
  [[noreturn]] void HardExit(int code) override { throw HardExitCalled(code); }

 private:
  bool with_graphics_;
};

// The runtime opens its log file once per process, where the first application's settings name it: every test
// of the program logs into this one file, and a test reads what was written after it began.
const fs::path& ProgramLogFile() {
  // Made at the first call and destroyed at process exit, so the folder lasts as long as the tests
  // that log into it.
  static const struct LogFolder {
    LogFolder() {
      // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer
      // to a literal.
      char pattern[] = "/tmp/zivapp_log_XXXXXX";
      if (mkdtemp(pattern)) path = pattern;
    }
    ~LogFolder() {
      std::error_code ec;
      // The overload with an error code reports a failed removal through `ec` instead of throwing
      // out of a destructor.
      fs::remove_all(path, ec);
    }
    fs::path path;
  } folder;
  static const fs::path file = folder.path / "run.log";
  return file;
}

class ZiVAppTest : public ::testing::Test {
 public:
  void SetUp() override {
    ziv::test::UseHeadlessVideo();
    ASSERT_TRUE(context.Initialize());
    char pattern[] = "/tmp/zivapp_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // The space and the umlaut take every test through a path that is not plain ASCII; the user
    // folder set below has an umlaut as well.
    game = dir / "Spiel ünd Daten";
    fs::create_directories(game);
    setenv("XDG_DATA_HOME", (dir / "Benutzer-ä").c_str(), 1);
    Set("log_file", ProgramLogFile().string());
    std::error_code ec;
    // The file already holds the lines of earlier tests, so its present size marks where this
    // test's lines begin. Before the first application has opened it there is no file and the mark
    // is 0.
    log_start = fs::exists(ProgramLogFile()) ? fs::file_size(ProgramLogFile(), ec) : 0;
    Set("log_level", "debug");
    Set("game_data_root", game.string());
  }
  void TearDown() override {
    // The settings outlive the fixture; left alone, game_data_root would go on naming a folder
    // that is removed below.
    for (auto& name : {"game_data_root", "user_data_root", "cache_root", "gpu_plugin", "log_level"}) Set(name, "");
    std::error_code ec;
    // A folder without permissions cannot be listed, which would make remove_all throw. In tests
    // that never made this folder the call fails, and the error code absorbs that.
    fs::permissions(dir / "gesperrt", fs::perms::owner_all, ec);
    fs::remove_all(dir);
    // This file lies beside the executable and not under `dir`, so it needs its own removal; only
    // the configuration test sets the name.
    if (!config_file.empty()) fs::remove(config_file);
  }
  // Static, so that the lambdas of the failure table can call it. A failed ASSERT returns from Set
  // alone: the test is marked as failed but its caller runs on.
  static void Set(const char* name, const std::string& value) { ASSERT_TRUE(ziv::cvar::SetFlagByName(name, value)); }

  // The defaults give an image that launches with kImage. Another entry point gives one that loads
  // but has no function to run.
  void WriteImage(uint32_t title_id = 0, uint32_t entry_point = 0x820F0100) {
    aerolith::testing::XexLayout layout;
    layout.title_id = title_id;
    layout.entry_point = entry_point;
    auto bytes = aerolith::testing::WriteXex(layout);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // application opens it.
    std::ofstream(game / "default.xex", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                bytes.size());
  }

  // The app's log lines (text after the pattern's level), in order.
  static std::vector<std::string> Lines(const ziv::ZiVApp& app) {
    std::vector<std::string> lines;
    for (const auto& e : app.log_capture_sink()->TakeSnapshot().entries) {
      std::string text = e.text;
      // Skips three bracketed fields. In "[t] [n] [l] Hello (x)" the first "] [" is at 2, the
      // second at 6, and the "] " searched from 7 is at 10, so the text starts at 12: "Hello (x)".
      size_t at = text.find("] ", text.find("] [", text.find("] [") + 1) + 1);
      text = at == std::string::npos ? text : text.substr(at + 2);
      // Cuts the trailing parenthesis, giving "Hello" in that example. Searching from the right
      // keeps the inner one of "message box (error): ..." whole, because the cut falls on the last
      // " (" of the line.
      size_t where = text.rfind(" (");
      lines.push_back(where == std::string::npos ? text : text.substr(0, where));
    }
    return lines;
  }
  // Compares whole lines, so a text that merely contains `line` does not count.
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The applications hold a reference to it. They are locals of the test bodies and so are gone
  // before this member is destroyed.
  ziv::ui::SDLWindowedAppContext context;
  fs::path dir, game, config_file;
  std::uintmax_t log_start = 0;  // where this test's lines begin in the program's log file
};

// A start-up that must fail: what is arranged, the line it logs and whether a message box shows it too.
struct StartUpFailure {
  const char* name;
  // Runs after the application is constructed and before OnInitialize, so it may change settings
  // and files as well as the application's own members.
  std::function<void(ZiVAppTest&, TestApp&)> arrange;
  std::string text;  // {game} stands for the game folder, {dir} for the test's folder
  bool message_box;
  const PPCImageInfo* image = &kImage;
  bool with_graphics = true;
};

// Serves many cases within one test, so it first undoes what the previous case did to the game
// folder and to the two settings the cases change.
void ExpectStartUpFailure(ZiVAppTest& t, const StartUpFailure& c) {
  SCOPED_TRACE(c.name);
  fs::remove_all(t.game);
  fs::create_directories(t.game);
  ZiVAppTest::Set("game_data_root", t.game.string());
  ZiVAppTest::Set("gpu_plugin", "");
  TestApp app(t.context, "zivapp", *c.image, c.with_graphics);
  c.arrange(t, app);
  EXPECT_FALSE(app.OnInitialize());
  std::string text = c.text;
  for (auto [key, value] : {std::pair{"{game}", t.game.string()}, std::pair{"{dir}", t.dir.string()}}) {
    // Replaces the first occurrence of each key, which is enough as no text holds one twice:
    // "{dir}/nowhere" becomes the test's folder followed by "/nowhere".
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, std::string(key).size(), value);
  }
  auto lines = ZiVAppTest::Lines(app);
  EXPECT_TRUE(ZiVAppTest::Has(lines, text)) << text;
  // Checks both directions: a case with message_box false fails if a box was shown after all.
  EXPECT_EQ(ZiVAppTest::Has(lines, "message box (error): " + text), c.message_box) << text;
  // Also shows that OnDestroy can follow a start-up that stopped at any of these points.
  app.OnDestroy();
}

TEST_F(ZiVAppTest, EachStartUpFailureLogsItsTextShowsItsBoxWhereDueAndFailsInitialize) {
  const std::vector<StartUpFailure> cases = {
      {"game folder not given", [](ZiVAppTest&, TestApp&) { Set("game_data_root", ""); },
       "--game_data_root was not provided.", true},
      {"game folder missing", [](ZiVAppTest& t, TestApp&) { Set("game_data_root", (t.dir / "nowhere").string()); },
       "--game_data_root does not exist: {dir}/nowhere", true},
      {"game folder is a file",
       [](ZiVAppTest& t, TestApp&) {
         std::ofstream(t.dir / "plain") << "x";
         Set("game_data_root", (t.dir / "plain").string());
       },
       "--game_data_root is not a folder: {dir}/plain", true},
      {"entry image missing", [](ZiVAppTest&, TestApp&) {}, "Entrypoint XEX not found: {game}/default.xex", true},
      // Not "not found": the loader names what stands there.
      {"entry image is a folder", [](ZiVAppTest& t, TestApp&) { fs::create_directory(t.game / "default.xex"); },
       "Failed to load XEX (game:\\default.xex): C000007B", true},
      {"entry image not loadable", [](ZiVAppTest& t, TestApp&) { std::ofstream(t.game / "default.xex") << "MZ"; },
       "Failed to load XEX (game:\\default.xex): C000007B", true},
      {"entry image compressed",
       [](ZiVAppTest& t, TestApp&) {
         aerolith::testing::XexLayout layout;
         // The image is well formed apart from this compression type, and the loader has to answer
         // with a different status than the C000007B of the unreadable images.
         layout.compression_type = 2;
         auto bytes = aerolith::testing::WriteXex(layout);
         std::ofstream(t.game / "default.xex", std::ios::binary)
             .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
       },
       "Failed to load XEX (game:\\default.xex): C00000BB", true},
      {"GPU plug-in not loadable", [](ZiVAppTest&, TestApp&) { Set("gpu_plugin", "nonexistent"); },
       "Failed to load GPU plugin 'nonexistent'. See log for details.", true, &kImage, false},
      {"runtime set-up failure", [](ZiVAppTest& t, TestApp&) { t.WriteImage(); }, "Runtime setup failed: C000007B",
       false, &kBadImage},
      {"guest path in capitals keeps its prefix",
       [](ZiVAppTest& t, TestApp& app) {
         // The image does exist in the game folder, so the prefix in capitals is the only thing
         // that can make the entry point missing.
         t.WriteImage();
         app.entry_override = "GAME:\\default.xex";
       },
       "Entrypoint XEX not found: {game}/GAME:/default.xex", true},
  };
  for (const auto& c : cases) ExpectStartUpFailure(*this, c);
}

TEST_F(ZiVAppTest, AnUnreadableGameFolderLogsItsTextShowsItsBoxAndFailsInitialize) {
  if (geteuid() == 0) GTEST_SKIP() << "run as root: folder permissions do not bind the superuser";
  ExpectStartUpFailure(*this, {"game folder unreadable",
                               [](ZiVAppTest& t, TestApp&) {
                                 fs::create_directory(t.dir / "gesperrt");
                                 // Taking all permissions away lets the folder exist but not be
                                 // read; TearDown gives them back before it deletes the tree.
                                 fs::permissions(t.dir / "gesperrt", fs::perms::none);
                                 Set("game_data_root", (t.dir / "gesperrt").string());
                               },
                               "--game_data_root cannot be read: {dir}/gesperrt: Permission denied", true});
}

TEST_F(ZiVAppTest, FoldersComeFromTheSettingsWithDefaultsUnderTheUserFolderAndKeepTheirUtf8Names) {
  TestApp app(context, "zivapp", kImage);
  WriteImage();
  ASSERT_TRUE(app.OnInitialize());
  // XDG_DATA_HOME from SetUp followed by the application's name; the cache folder defaults to a
  // folder below it.
  const fs::path user = dir / "Benutzer-ä" / "zivapp";
  EXPECT_EQ(app.path_config().game_data_root, game);
  EXPECT_EQ(app.path_config().user_data_root, user);
  EXPECT_EQ(app.path_config().cache_root, user / "cache");
  EXPECT_TRUE(app.path_config().update_data_root.empty());
  EXPECT_EQ(app.path_config().config_file_path, ziv::filesystem::GetExecutableFolder() / "zivapp.toml");
  auto lines = Lines(app);
  const std::vector<std::string> expected = {"zivapp starting", "  Game directory: " + game.string(),
                                             "  User data:      " + user.string(),
                                             "  Cache root:     " + (user / "cache").string()};
  auto at = std::find(lines.begin(), lines.end(), expected[0]);
  // Ends the test when the first line is missing, since the next comparison steps on from this
  // iterator.
  ASSERT_NE(at, lines.end());
  // Takes four neighbouring lines, so another line logged between them would fail the test too.
  EXPECT_EQ(std::vector<std::string>(at, at + 4), expected);
  EXPECT_FALSE(Has(lines, "Loaded config: zivapp.toml"));
  app.OnDestroy();
}

TEST_F(ZiVAppTest, TheConfigurationFileIsNamedAfterTheApplicationAndCannotMoveTheFolders) {
  config_file = ziv::filesystem::GetExecutableFolder() / "zivapp-konfig.toml";
  // Gives two folders that must lose against the settings, and one log level that must take
  // effect.
  std::ofstream(config_file) << "game_data_root = \"/elsewhere\"\ncache_root = \"/elsewhere\"\n"
                                "[log_levels]\ncore = \"trace\"\n";
  TestApp app(context, "zivapp-konfig", kImage);
  WriteImage();
  ASSERT_TRUE(app.OnInitialize());
  auto lines = Lines(app);
  EXPECT_TRUE(Has(lines, "Loaded config: zivapp-konfig.toml"));
  EXPECT_EQ(app.path_config().game_data_root, game);
  EXPECT_EQ(app.runtime()->game_data_root(), game);
  EXPECT_EQ(app.path_config().cache_root, dir / "Benutzer-ä" / "zivapp-konfig" / "cache");
  // Shows that the file was really applied; without this the folder checks would also pass if it
  // had been read and ignored.
  EXPECT_EQ(ziv::GetLoggerRaw(ziv::log::core())->level(), spdlog::level::trace);
  app.OnDestroy();
}

TEST_F(ZiVAppTest, TheWindowIsTitledAndTheFourBindingsToggleTheirOverlays) {
  TestApp app(context, "zivapp", kImage);
  WriteImage();
  ASSERT_TRUE(app.OnInitialize());
  ASSERT_NE(app.window(), nullptr);
  EXPECT_EQ(std::string(SDL_GetWindowTitle(app.window()->sdl_window())),
            "zivapp [duzarivazu-v0.10.0.0-dev.unknown-Release]");
  EXPECT_EQ(app.window()->GetActualPhysicalWidth(), 1280u);
  std::vector<std::string> binds;
  for (const auto& b : ziv::ui::ListBinds()) binds.push_back(b.name + "=" + b.key_text + ":" + b.description);
  EXPECT_EQ(binds, (std::vector<std::string>{"bind_debug_overlay=F3:Toggle debug overlay",
                                             "bind_console=Backtick:Toggle console overlay",
                                             "bind_settings=F4:Toggle settings overlay",
                                             "bind_achievements=F7:Toggle achievements overlay"}));

  // Hands a key event straight to the window, past SDL's event queue, so its effect can be checked
  // right after the call. The event carries this window's own id.
  auto press = [&](SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = app.window()->sdl_window_id();
    e.key.keysym.sym = key;
    app.window()->HandleSdlEvent(e);
  };
  EXPECT_TRUE(app.IsGameInputActive());
  press(SDLK_F3);
  ASSERT_NE(app.debug_overlay(), nullptr);
  // No provider is set yet, so the statistics are zero; once one is given below, the overlay that
  // is already open shows its values.
  EXPECT_EQ(app.debug_overlay()->CurrentStats().frame_count, 0u);
  app.SetFrameStatsProvider([] { return ziv::ui::FrameStats{33.3, 30.0, 7}; });
  EXPECT_EQ(app.debug_overlay()->CurrentStats().frame_count, 7u);
  press(SDLK_F3);
  EXPECT_EQ(app.debug_overlay(), nullptr);
  press(SDLK_BACKQUOTE);
  press(SDLK_F4);
  press(SDLK_F7);
  EXPECT_NE(app.console(), nullptr);
  EXPECT_NE(app.settings_dialog(), nullptr);
  EXPECT_NE(app.achievements_overlay(), nullptr);
  // The console still closes while it is open itself and two other overlays are open beside it.
  press(SDLK_BACKQUOTE);
  EXPECT_EQ(app.console(), nullptr);
  app.OnDestroy();
  // The list of bindings is process-wide; if OnDestroy left entries in it, the next application's
  // list would no longer match.
  EXPECT_TRUE(ziv::ui::ListBinds().empty());
}

TEST_F(ZiVAppTest, TheFullscreenSettingSwitchesTheWindowOnlyForItsTrueWords) {
  TestApp app(context, "zivapp", kImage);
  WriteImage();
  ASSERT_TRUE(app.OnInitialize());
  struct Case {
    const char* text;
    bool fullscreen;
  };
  // Words that switch on alternate with words that do not, so each step has to change the window:
  // after "yes" it is fullscreen, and "Yes" must take it back. The comparison is case-sensitive,
  // and "on" is not among the true words.
  for (const Case& c : {Case{"yes", true}, Case{"Yes", false}, Case{"1", true}, Case{"on", false},
                        Case{"true", true}, Case{"TRUE", false}}) {
    Set("fullscreen", c.text);
    EXPECT_EQ(app.window()->IsFullscreen(), c.fullscreen) << c.text;
  }
  app.OnDestroy();
}

TEST_F(ZiVAppTest, WithoutAGraphicsSystemThereIsAWindowButNoDrawersOverlaysOrBindings) {
  TestApp app(context, "zivapp", kImage, /*with_graphics=*/false);
  WriteImage();
  ASSERT_TRUE(app.OnInitialize());
  EXPECT_NE(app.window(), nullptr);
  EXPECT_EQ(app.imgui_drawer(), nullptr);
  EXPECT_TRUE(ziv::ui::ListBinds().empty());
  // With no drawer there is nothing to create dialogs with, so the hook must be skipped and not
  // called with null.
  EXPECT_EQ(std::count(app.hooks.begin(), app.hooks.end(), "OnCreateDialogs"), 0);
  app.OnDestroy();
}

TEST_F(ZiVAppTest, TheTitleLaunchesFromTheLoopAndItsEndQuitsTheLoop) {
  TestApp app(context, "zivapp", kImage);
  // The title id comes back as hexadecimal digits in the shader storage line checked below.
  WriteImage(0x41540001);
  g_main_runs = 0;
  ASSERT_TRUE(app.OnInitialize());
  EXPECT_EQ(g_main_runs, 0);  // the launch step waits for the loop
  // Returns once the title has ended and asked the loop to quit; 0 stands for a normal end.
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  // Runs what was still queued for the UI thread when the loop ended, before the application is
  // taken down.
  context.ExecutePendingFunctionsFromUIThread(false);
  app.OnDestroy();
  EXPECT_EQ(g_main_runs, 1);
  EXPECT_EQ(app.hooks, (std::vector<std::string>{"OnConfigurePaths", "OnLoggingReady", "OnPreSetup",
                                                 "OnCreateDialogs", "OnSelectEntrypoint", "OnModuleLoaded",
                                                 "OnPostSetup", "OnPreLaunch", "OnBeforeTitleResume",
                                                 "OnTitleExited", "OnDestroyDialogs"}));
  auto lines = Lines(app);
  auto storage = std::find(lines.begin(), lines.end(), "Initializing shader storage for title 41540001...");
  auto complete = std::find(lines.begin(), lines.end(), "Execution complete");
  EXPECT_NE(storage, lines.end());
  EXPECT_LT(storage, complete);
  // The order check above would also hold if `complete` were the end iterator, so its presence is
  // checked separately.
  EXPECT_NE(complete, lines.end());
}

// The image loads, but its entry point has no translated function: the program says so and ends with 1.
TEST_F(ZiVAppTest, AnEntryPointWithoutATranslatedFunctionEndsTheLoopWithAFailure) {
  TestApp app(context, "zivapp", kImage);
  // 0x820F0200 lies inside the code range of kImage, but kTable has no entry for it.
  WriteImage(0, 0x820F0200);
  g_main_runs = 0;
  ASSERT_TRUE(app.OnInitialize());
  EXPECT_EQ(context.RunMainMessageLoop(), 1);
  context.ExecutePendingFunctionsFromUIThread(false);
  app.OnDestroy();
  EXPECT_EQ(g_main_runs, 0);
  auto lines = Lines(app);
  EXPECT_TRUE(Has(lines, "Failed to launch module"));
  EXPECT_FALSE(Has(lines, "message box (error): Failed to launch module"));
  EXPECT_FALSE(Has(lines, "Execution complete"));
  // A failed launch still takes the dialogs down, and does so once.
  EXPECT_EQ(std::count(app.hooks.begin(), app.hooks.end(), "OnDestroyDialogs"), 1);
}

TEST_F(ZiVAppTest, AnOverrideMayResolveThePathsLaterThroughTheResumeCallable) {
  TestApp app(context, "zivapp", kImage);
  app.defer_paths = true;
  WriteImage();
  ASSERT_TRUE(app.OnInitialize());
  // OnInitialize succeeds although the start-up is only half done: there is no runtime until the
  // paths arrive.
  EXPECT_EQ(app.runtime(), nullptr);
  ASSERT_TRUE(app.resume);
  // Queued and not called here, so the rest of the start-up runs from inside the loop.
  context.CallInUIThreadDeferred([&] { app.resume(app.path_config()); });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  EXPECT_NE(app.runtime(), nullptr);
  app.OnDestroy();
  EXPECT_EQ(std::count(app.hooks.begin(), app.hooks.end(), "OnTitleExited"), 1);
}

TEST_F(ZiVAppTest, ClosingTheWindowTerminatesTheTitleFlushesAndExitsAtOnce) {
  TestApp app(context, "zivapp", kImage);
  WriteImage();
  ASSERT_TRUE(app.OnInitialize());
  // The exit leaves RequestClose as an exception, so the lines below see the application as it
  // stood at that moment. OnDestroy is not called, as a process that has exited would not get to
  // it.
  try {
    app.window()->RequestClose();
    FAIL() << "no hard exit";
  } catch (const HardExitCalled& exit) {
    EXPECT_EQ(exit.code, 0);
  }
  EXPECT_TRUE(app.shutting_down());
  EXPECT_TRUE(app.runtime()->kernel_state()->title_terminated());
  auto lines = Lines(app);
  auto closing = std::find(lines.begin(), lines.end(), "Window closing, shutting down...");
  ASSERT_NE(closing, lines.end());
  EXPECT_EQ(*(closing + 1), "Title terminated; hard-exiting process.");
  // Reads the file and not the captured lines, which shows that the log had been flushed to disk
  // before the exit.
  std::ifstream log(ProgramLogFile());
  log.seekg(std::streamoff(log_start));
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("Title terminated; hard-exiting process."), std::string::npos);
}

TEST_F(ZiVAppTest, DestroyAfterAnEarlyFailureOnlyTellsTheDialogsAndDropsTheBindings) {
  Set("game_data_root", "");
  TestApp app(context, "zivapp", kImage, /*with_graphics=*/false);
  EXPECT_FALSE(app.OnInitialize());
  // Drops the names noted during the failed start-up, so that the comparison covers OnDestroy
  // alone.
  app.hooks.clear();
  app.OnDestroy();
  EXPECT_EQ(app.hooks, (std::vector<std::string>{"OnDestroyDialogs"}));
}

// The mapping only computes a path, so no files are needed. A known prefix is cut off and the
// backslashes become slashes: "d:\x\y.xex" below "/g" gives "/g/x/y.xex". An unknown prefix such
// as "GAME:" stays as a folder name.
TEST(EntryHostPath, GuestPrefixesMapBelowTheGameFolderCaseSensitively) {
  const fs::path root = "/g";
  EXPECT_EQ(ziv::ZiVApp::EntryHostPath(root, "game:\\default.xex"), fs::path("/g/default.xex"));
  EXPECT_EQ(ziv::ZiVApp::EntryHostPath(root, "d:\\x\\y.xex"), fs::path("/g/x/y.xex"));
  EXPECT_EQ(ziv::ZiVApp::EntryHostPath(root, "GAME:\\default.xex"), fs::path("/g/GAME:/default.xex"));
  EXPECT_EQ(ziv::ZiVApp::EntryHostPath(root, "d:"), fs::path("/g/"));
}

}  // namespace
