// aerolith started on the test title: a clean run, each start-up failure, the configuration file next to the
// program, closing the window, and a real window under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The message of each log line ("[time] [category] [level] message (file:line function)").
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    size_t level_end = line.find("] ", line.find("] [", line.find("] [") + 1) + 1);
    if (line.empty() || line[0] != '[' || level_end == std::string::npos) continue;
    std::string message = line.substr(level_end + 2);
    size_t where = message.rfind(" (");
    messages.push_back(where == std::string::npos ? message : message.substr(0, where));
  }
  return messages;
}

struct Outcome {
  int exit_code = -1;
  std::string err;
  std::vector<std::string> messages;
};

class AerolithRun : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/aerolith_run_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    game = dir / "Spiel ünd Daten";
    fs::create_directories(game);
    fs::copy_file(fs::path(AEROLITH_TEST_GAME_DIR) / "default.xex", game / "default.xex");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts the program and returns its pid; stderr goes to err.txt. prepare runs in the child before exec.
  pid_t Start(const fs::path& program, std::vector<std::string> args, std::function<void()> prepare = {}) {
    args.insert(args.begin(), program.string());
    std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                    "XDG_DATA_HOME=" + (dir / "daten").string(), "HOME=" + dir.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = (dir / "err.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      if (prepare) prepare();
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }
  Outcome Finish(pid_t pid) {
    Outcome run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = ReadFile(dir / "err.txt");
    run.messages = Messages(run.err);
    return run;
  }
  Outcome RunProgram(std::vector<std::string> args, std::function<void()> prepare = {}) {
    return Finish(Start(AEROLITH_PROGRAM, std::move(args), std::move(prepare)));
  }
  std::vector<std::string> BaseArgs() {
    return {"--game_data_root=" + game.string(), "--log_level=debug", "--log_file=" + (dir / "lauf-ü.log").string()};
  }
  static bool Has(const Outcome& run, const std::string& message) {
    return std::find(run.messages.begin(), run.messages.end(), message) != run.messages.end();
  }

  fs::path dir, game;
};

TEST_F(AerolithRun, TheTestTitleRunsToACleanExitWithItsStartUpAndLaunchLinesInOrder) {
  // A positional argument changes nothing: this application declares no positional options.
  auto args = BaseArgs();
  args.push_back("positional");
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const fs::path user = dir / "daten" / "aerolith";
  const std::vector<std::string> expected = {
      "aerolith starting",
      "  Game directory: " + game.string(),
      "  User data:      " + user.string(),
      "  Cache root:     " + (user / "cache").string(),
      "Initializing shader storage for title 4B580001...",
      "Execution complete",
  };
  auto at = run.messages.begin();
  for (const auto& line : expected) {
    at = std::find(at, run.messages.end(), line);
    ASSERT_NE(at, run.messages.end()) << "missing or out of order: " << line << "\n" << run.err;
  }
  EXPECT_FALSE(Has(run, "Loaded config: aerolith.toml"));
  // The log file, named by a non-ASCII argument, has the same lines.
  EXPECT_NE(ReadFile(dir / "lauf-ü.log").find("Execution complete"), std::string::npos);
}

TEST_F(AerolithRun, EachStartUpFailureIsLoggedShownWhereDueAndExitsWithCodeOne) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(AerolithRun&)> arrange;
    std::string text;
    bool message_box;
    std::function<void()> prepare = {};
  };
  const std::vector<Case> cases = {
      {"game folder not given", [](AerolithRun&) { return std::vector<std::string>{}; },
       "--game_data_root was not provided.", true},
      {"game folder missing",
       [](AerolithRun& t) { return std::vector<std::string>{"--game_data_root=" + (t.dir / "fehlt").string()}; },
       "--game_data_root does not exist: {dir}/fehlt", true},
      {"entry image missing",
       [](AerolithRun& t) {
         fs::remove(t.game / "default.xex");
         return t.BaseArgs();
       },
       "Entrypoint XEX not found: {game}/default.xex", true},
      {"entry image not loadable",
       [](AerolithRun& t) {
         std::ofstream(t.game / "default.xex", std::ios::trunc) << "MZ this is not an image";
         return t.BaseArgs();
       },
       "Failed to load XEX (game:\\default.xex): C000007B", true},
      {"entry image compressed",
       [](AerolithRun& t) {
         // Compression type 2 at the file format information's type field.
         std::fstream f(t.game / "default.xex", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0x50 + 7);
         f.put(2);
         return t.BaseArgs();
       },
       "Failed to load XEX (game:\\default.xex): C00000BB", true},
      {"runtime set-up failure", [](AerolithRun& t) { return t.BaseArgs(); }, "Runtime setup failed: C0000017",
       false,
       [] {
         // Too little address space for the guest's 4 GiB reservation.
         rlimit limit{3ull << 30, 3ull << 30};
         setrlimit(RLIMIT_AS, &limit);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    fs::create_directories(game);
    fs::copy_file(fs::path(AEROLITH_TEST_GAME_DIR) / "default.xex", game / "default.xex");
    Outcome run = RunProgram(c.arrange(*this), c.prepare);
    std::string text = c.text;
    for (auto [key, value] : {std::pair{"{game}", game.string()}, std::pair{"{dir}", dir.string()}}) {
      if (auto at = text.find(key); at != std::string::npos) text.replace(at, std::string(key).size(), value);
    }
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(Has(run, text)) << text << "\n" << run.err;
    EXPECT_EQ(Has(run, "message box (error): " + text), c.message_box) << run.err;
    EXPECT_FALSE(Has(run, "Execution complete"));
  }
}

TEST_F(AerolithRun, TheConfigurationFileIsTheApplicationsNameNextToTheProgram) {
  const fs::path folder = dir / "Programm ö";
  fs::create_directories(folder);
  const fs::path program = folder / "aerolith";
  fs::copy_file(AEROLITH_PROGRAM, program);
  fs::permissions(program, fs::perms::owner_all);
  std::ofstream(folder / "aerolith.toml") << "log_level = \"debug\"\ngame_data_root = \"/not/used\"\n";
  Outcome run = Finish(Start(program, {"--game_data_root=" + game.string(), "--log_file=" + (dir / "run.log").string()}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Has(run, "Loaded config: aerolith.toml")) << run.err;
  EXPECT_TRUE(Has(run, "  Game directory: " + game.string())) << run.err;
}

TEST_F(AerolithRun, ClosingTheWindowEndsTheProcessAtOnceWithItsLinesFlushed) {
  fs::copy_file(fs::path(AEROLITH_TEST_LONG_GAME_DIR) / "default.xex", game / "default.xex",
                fs::copy_options::overwrite_existing);
  pid_t pid = Start(AEROLITH_PROGRAM, BaseArgs());
  // Wait until the title runs, then ask the program to end as the session would (SDL turns it into a close).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(dir / "err.txt").find("Initializing shader storage") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  kill(pid, SIGTERM);
  Outcome run = Finish(pid);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto closing = std::find(run.messages.begin(), run.messages.end(), "Window closing, shutting down...");
  ASSERT_NE(closing, run.messages.end()) << run.err;
  ASSERT_NE(closing + 1, run.messages.end());
  EXPECT_EQ(*(closing + 1), "Title terminated; hard-exiting process.");
  EXPECT_FALSE(Has(run, "Execution complete"));
  const std::string log = ReadFile(dir / "lauf-ü.log");
  EXPECT_NE(log.find("Title terminated; hard-exiting process."), std::string::npos);
}

TEST_F(AerolithRun, UnderXvfbTheRealWindowOpensAndDraws) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  const fs::path png = dir / "window.png";
  std::string command = std::string("\"") + AEROLITH_SCREENSHOT_SCRIPT + "\" \"" + png.string() + "\" > \"" +
                        (dir / "shot.txt").string() + "\" 2>&1";
  int status = std::system(command.c_str());
  ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir / "shot.txt");
  ASSERT_TRUE(fs::exists(png));
  EXPECT_GT(fs::file_size(png), 1000u);
}

// The native front end on the test title's guest device: selection, presentation and guest GPU set-up, the ring
// kicks and the hook capture, whose file python3 reads back equal to the golden one. How often the game polls
// a fence before the GPU passes it depends on timing, so that one count is compared as at least one per frame.
TEST_F(AerolithRun, TheNativeFrontEndRunsTheTitlesDeviceAndItsCaptureMatchesTheGolden) {
  const fs::path capture = dir / "native_capture.json";
  auto args = BaseArgs();
  args.push_back("--kx_native_capture=true");
  args.push_back("--kx_native_capture_out=" + capture.string());
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> in_order = {
      "kx_renderer=native: native graphics system, no Xenos emulation (runtime shader translation (shader_tools/, "
      "cache in shader_cache/))",
      "native D3D12 shader profile: raster",
      "native graphics: D3D12 presentation ready (no GPU plugin)",
      "native graphics: guest GPU (sync-only PM4 consumer) started",
      "native graphics: interrupt callback 820F1800 (00001234)",
      "native graphics: ring buffer 00100000 (16384 dwords)",
      "native graphics: read pointer write-back 00200010",
      "native guest render scheduler: object=82019200 mode=1 target=0 original_period_ns=33333334 period_ns=1000000 "
      "delta_source=game_elapsed_time",
      "kx_native_capture: recording hook calls to '" + capture.string() + "'",
      "native XDK draw ring: write=A00FFFFC hard_limit=A010F000 soft_limit=A010E000 mapped=true",
      "Execution complete",
  };
  auto at = run.messages.begin();
  for (const std::string& line : in_order) {
    at = std::find(at, run.messages.end(), line);
    ASSERT_NE(at, run.messages.end()) << line << "\n" << run.err;
  }
  size_t kicks = 0;
  for (const std::string& m : run.messages) {
    kicks += m.rfind("native graphics: ring kick wptr ", 0) == 0;
    EXPECT_EQ(m.find("bad PM4 packet"), std::string::npos) << m;
    EXPECT_EQ(m.find("stalled"), std::string::npos) << m;
  }
  EXPECT_EQ(kicks, 3u);
  EXPECT_TRUE(Has(run, "native graphics: Linnet pacing target=0 vsync=false unlocked=true vblank_hz=1000 "
                       "display_hz=60 cadence=unlocked ratio=0.00 scanline_counter=advancing; guest timebase and "
                       "simulation deltas unchanged"));

  const fs::path golden = fs::path(AEROLITH_SOURCE_DIR) / "tests/integration/golden/native_capture.json";
  const std::string script =
      "import json, sys\n"
      "got = json.load(open(sys.argv[1])); want = json.load(open(sys.argv[2]))\n"
      "for doc in (got, want):\n"
      "    for role in doc['roles']:\n"
      "        if role['role'] == 'PollGpuProgress':\n"
      "            assert role.pop('calls') >= 30, role\n"
      "            role.pop('calls_per_swap')\n"
      "sys.exit(0 if got == want else 1)\n";
  Outcome check = Finish(Start("/usr/bin/python3", {"-c", script, capture.string(), golden.string()}));
  EXPECT_EQ(check.exit_code, 0) << check.err << ReadFile(capture);
}

TEST_F(AerolithRun, NativeApiRefusalsEndTheProgramWithTheirTexts) {
  auto args = BaseArgs();
  args.push_back("--kx_native_api=vulkan");
  args.push_back("--kx_lsfg=true");
  Outcome run = RunProgram(args);
  EXPECT_EQ(run.exit_code, 128 + SIGABRT);
  EXPECT_NE(run.err.find("FATAL ERROR: Native Vulkan frame generation unavailable: rebuild with KX_LSFG=ON\n"),
            std::string::npos)
      << run.err;
  args = BaseArgs();
  args.push_back("--kx_native_api=D3D12");
  run = RunProgram(args);
  EXPECT_EQ(run.exit_code, 128 + SIGABRT);
  EXPECT_NE(run.err.find("FATAL ERROR: Invalid kx_native_api: expected d3d12 or vulkan\n"), std::string::npos);
}

}  // namespace
