// aerolith started on the test title: a clean run, each start-up failure, the configuration file next to the
// program, closing the window, a real window under Xvfb, and the title's frames ending on the Direct3D 12 device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "coop_world_reference.h"
#include "title_scene_reference.h"
#include "title_shaders.h"

namespace {

namespace fs = std::filesystem;

// The program is built with the same flags as this test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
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

// Leaves a UNIX socket file at path (the file stays when its descriptor is closed).
void BindSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  close(fd);
}

struct Outcome {
  int exit_code = -1;
  std::string err;
  std::vector<std::string> messages;
};

// Each line is among the run's messages, after the one before it.
void ExpectLinesInOrder(const Outcome& run, const std::vector<std::string>& lines) {
  auto at = run.messages.begin();
  for (const std::string& line : lines) {
    at = std::find(at, run.messages.end(), line);
    ASSERT_NE(at, run.messages.end()) << "missing or out of order: " << line << "\n" << run.err;
  }
}

// A private X server for runs in a real window, ended with the object. Xvfb names its display on the pipe once it
// accepts clients; the name is empty when it could not start.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    // A server that named its display but does not answer a client is replaced by a second one.
    for (int attempt = 0; attempt < 2 && name.empty(); ++attempt) {
      Start();
      if (!name.empty() && !Answers()) {
        Stop();
        name.clear();
      }
    }
  }
  ~PrivateDisplay() { Stop(); }
  std::string name;

 private:
  void Start() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: by default the server resets when its last client leaves, and a client connecting during that
      // reset is refused (the probe below leaving just before the program connects made its video fail under load).
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
            "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) name = ":" + number;
  }
  bool Answers() const {
    for (int i = 0; i < 50; ++i) {
      if (std::system(("DISPLAY=" + name + " xdotool getdisplaygeometry >/dev/null 2>&1").c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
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
  // Every run logs into the test's own folder, never into the user's log next to the program.
  pid_t Start(const fs::path& program, std::vector<std::string> args, std::function<void()> prepare = {}) {
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--log_file=", 0) == 0; })) {
      args.push_back("--log_file=" + (dir / "aerolith.log").string());
    }
    args.insert(args.begin(), program.string());
    std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "XDG_DATA_HOME=" + (dir / "daten").string(),
                                    "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), display_env.begin(), display_env.end());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Under a sanitizer preset the program keeps the suppressions the test was given.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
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
    return {"--game_data_root=" + game.string(), "--log_level=debug", "--log_file=" + (dir / "lauf-ü.log").string(),
            "--kx_native_shader_cache_dir=" + (dir / "shader_cache").string()};
  }
  static bool Has(const Outcome& run, const std::string& message) {
    return std::find(run.messages.begin(), run.messages.end(), message) != run.messages.end();
  }
  // How often the running program's standard error holds text so far.
  size_t CountInErr(const std::string& text) {
    const std::string err = ReadFile(dir / "err.txt");
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }
  // Waits (up to 30 s) until the running program's standard error holds text `times` times.
  bool WaitInErr(const std::string& text, size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CountInErr(text) < times && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return CountInErr(text) >= times;
  }
  // Gives the program's window the focus, so that keys sent to the display reach it; false when it never appears.
  // `on_display` is "DISPLAY=... ".
  static bool FocusProgramWindow(const std::string& on_display) {
    for (int i = 0; i < 300; ++i) {
      if (std::system((on_display + "xdotool search --name '^aerolith \\[' windowfocus --sync >/dev/null 2>&1")
                          .c_str()) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fs::path dir, game;
  std::vector<std::string> display_env = {"SDL_VIDEODRIVER=dummy"};
  std::vector<std::string> extra_env;  // more variables of the program's environment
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
  ASSERT_NO_FATAL_FAILURE(ExpectLinesInOrder(run, expected));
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
    std::string reason = {};  // the line before the text that says what is wrong, when there is one
  };
  // The entry point's value in the test title's header (the second optional header).
  auto set_entry_point = [](const fs::path& file, uint32_t entry) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x24);
    for (int shift = 24; shift >= 0; shift -= 8) f.put(static_cast<char>(entry >> shift));
  };
  std::vector<Case> cases = {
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
      {"entry image data cut short",
       [](AerolithRun& t) {
         fs::resize_file(t.game / "default.xex", fs::file_size(t.game / "default.xex") - 1);
         return t.BaseArgs();
       },
       "Failed to load XEX (game:\\default.xex): C000007B", true, {},
       "game:\\default.xex: the image data is cut short: the file holds FFFFF of the image's 100000 bytes"},
      {"entry image is a FIFO",
       [](AerolithRun& t) {
         fs::remove(t.game / "default.xex");
         mkfifo((t.game / "default.xex").c_str(), 0600);
         return t.BaseArgs();
       },
       "Failed to load XEX (game:\\default.xex): C000007B", true, [] { alarm(20); },
       "game:\\default.xex: not a regular file but a FIFO"},
      {"entry image is a folder",
       [](AerolithRun& t) {
         fs::remove(t.game / "default.xex");
         fs::create_directory(t.game / "default.xex");
         return t.BaseArgs();
       },
       "Failed to load XEX (game:\\default.xex): C000007B", true, {},
       "game:\\default.xex: not a regular file but a folder"},
      {"entry image there but not openable",
       [](AerolithRun& t) {
         // A socket under the image's name: it exists, and open() refuses it even for root.
         fs::remove(t.game / "default.xex");
         BindSocket(t.game / "default.xex");
         return t.BaseArgs();
       },
       "Failed to load XEX (game:\\default.xex): C0000001", true, {},
       std::string("game:\\default.xex: the file cannot be opened: ") + std::strerror(ENXIO)},
      {"entry point without a translated function",
       [set_entry_point](AerolithRun& t) {
         set_entry_point(t.game / "default.xex", 0x820F0004);
         return t.BaseArgs();
       },
       "Failed to launch module", false},
      {"runtime set-up failure", [](AerolithRun& t) { return t.BaseArgs(); }, "Runtime setup failed: C0000017",
       false,
       [] {
         // Too little address space for the guest's 4 GiB reservation.
         rlimit limit{3ull << 30, 3ull << 30};
         setrlimit(RLIMIT_AS, &limit);
       }},
  };
  // A sanitized program reserves terabytes of shadow memory before main: under such a cap it cannot start at all,
  // so the cap is tried only where the program is built without one.
  if (kSanitizedBuild) cases.pop_back();
  // The log next to the program belongs to its user.
  const fs::path user_log = fs::path(AEROLITH_PROGRAM).parent_path() / "logs" / "aerolith.log";
  std::error_code ec;
  const auto user_log_time = fs::last_write_time(user_log, ec);
  const bool user_log_existed = !ec;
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
    if (!c.reason.empty()) {
      auto reason = std::find(run.messages.begin(), run.messages.end(), c.reason);
      EXPECT_LT(reason, std::find(run.messages.begin(), run.messages.end(), text)) << c.reason << "\n" << run.err;
    }
    EXPECT_FALSE(Has(run, "Execution complete"));
  }
  EXPECT_EQ(fs::exists(user_log), user_log_existed);
  if (user_log_existed) {
    EXPECT_EQ(fs::last_write_time(user_log, ec), user_log_time);
  }
}

TEST_F(AerolithRun, ADisplayThatCannotBeOpenedFallsBackToHeadlessAndSaysSoOnce) {
  display_env = {"DISPLAY=:97531"};
  Outcome run = RunProgram(BaseArgs());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Has(run, "Execution complete")) << run.err;
  const auto headless = std::count_if(run.messages.begin(), run.messages.end(), [](const std::string& m) {
    return m.rfind("The display :97531 cannot be opened", 0) == 0 && m.find("; running headless") != std::string::npos;
  });
  EXPECT_EQ(headless, 1) << run.err;
}

TEST_F(AerolithRun, TheConfigurationFileIsTheApplicationsNameNextToTheProgram) {
  const fs::path folder = dir / "Programm ö";
  fs::create_directories(folder);
  const fs::path program = folder / "aerolith";
  fs::copy_file(AEROLITH_PROGRAM, program);
  fs::permissions(program, fs::perms::owner_all);
  // The shader source a program finds beside itself.
  fs::copy_file(fs::path(AEROLITH_PROGRAM).parent_path() / "aerolith_shaders.kxsl", folder / "aerolith_shaders.kxsl");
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
  // The title's thread may still be logging its start when the close comes (a slow run, a sanitizer), so only the
  // order is fixed: the title is terminated after the close, and nothing runs to completion.
  EXPECT_NE(std::find(closing + 1, run.messages.end(), "Title terminated; hard-exiting process."), run.messages.end())
      << run.err;
  EXPECT_FALSE(Has(run, "Execution complete"));
  const std::string log = ReadFile(dir / "lauf-ü.log");
  EXPECT_NE(log.find("Title terminated; hard-exiting process."), std::string::npos);
}

TEST_F(AerolithRun, AfterKillNineTheLogFileHoldsWhatWasLoggedASecondBefore) {
  fs::copy_file(fs::path(AEROLITH_TEST_LONG_GAME_DIR) / "default.xex", game / "default.xex",
                fs::copy_options::overwrite_existing);
  pid_t pid = Start(AEROLITH_PROGRAM, BaseArgs());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(dir / "err.txt").find("Initializing shader storage") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(1s);
  kill(pid, SIGKILL);
  Outcome run = Finish(pid);
  EXPECT_EQ(run.exit_code, 128 + SIGKILL) << run.err;
  ASSERT_TRUE(Has(run, "Initializing shader storage for title 4B580001...")) << run.err;
  const auto log = Messages(ReadFile(dir / "lauf-ü.log"));
  EXPECT_NE(std::find(log.begin(), log.end(), "Initializing shader storage for title 4B580001..."), log.end());
}

// The co-op session in the run command: F2 in the window joins a second player beside P1 on controller port 1
// through the title's own script engine, a second camera follows it, and F2 again makes it leave.
TEST_F(AerolithRun, UnderXvfbF2JoinsASecondPlayerAndF2AgainLeaves) {
#if defined(__SANITIZE_THREAD__)
  // With the whole threaded suite running beside it, the instrumented program's window falls tens of seconds behind
  // the keys sent to it; the run is checked in the plain and the AddressSanitizer builds.
  GTEST_SKIP() << "key timing of a real window under ThreadSanitizer";
#endif
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  fs::copy_file(fs::path(AEROLITH_TEST_LONG_GAME_DIR) / "default.xex", game / "default.xex",
                fs::copy_options::overwrite_existing);
  auto args = BaseArgs();
  args.insert(args.end(), {"--kx_coop_input=true", "--kx_coop_autojoin=true", "--kx_coop_second_camera=true",
                           "--kx_coop_camera_transport=true"});
  const pid_t pid = Start(AEROLITH_PROGRAM, args);
  const std::string on_display = "DISPLAY=" + display.name + " ";
  const auto wait_for = [&](const std::string& text) { return WaitInErr(text); };
  // The key goes to the window once it has the focus.
  EXPECT_TRUE(FocusProgramWindow(on_display)) << ReadFile(dir / "err.txt");
  EXPECT_TRUE(wait_for("coop session ready: initially disabled; press F2 during gameplay to spawn P2 beside P1"));
  // On a loaded machine a key sent while the window is still settling can be lost: F2 is sent again until the
  // program has seen it (its request line), never twice for one request.
  const auto press_f2 = [&](int revision) {
    const std::string seen = "coop session request: revision=" + std::to_string(revision) + " ";
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (std::system((on_display + "xdotool key F2").c_str()) != 0) return false;
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (ReadFile(dir / "err.txt").find(seen) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
      }
    }
    return false;
  };
  const bool joined = press_f2(1) &&
                      wait_for("coop session spawn: status=0 context=82900300 result=P1=1 P2=2 spawn=10,0,-4 active=true");
  EXPECT_TRUE(joined) << ReadFile(dir / "err.txt");
  EXPECT_TRUE(joined && press_f2(2) && wait_for("coop session: status=0 result=disabled active=false"));
  kill(pid, SIGTERM);
  Outcome run = Finish(pid);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> expected = {"coop session request: revision=1 enabled=true",
                                             "coop Lua: actor=2 bound to guest port=1",
                                             "coop session spawn: status=0 context=82900300 result=P1=1 P2=2 "
                                             "spawn=10,0,-4 active=true",
                                             "coop session request: revision=2 enabled=false",
                                             "coop session: status=0 result=disabled active=false"};
  std::vector<std::string> session;
  for (const auto& message : run.messages) {
    if (message.starts_with("coop session request") || message.starts_with("coop Lua") ||
        message.starts_with("coop session spawn") || message.starts_with("coop session:")) {
      session.push_back(message);
    }
  }
  EXPECT_EQ(session, expected) << run.err;
  const auto starts = [&](const std::string& prefix) {
    return std::count_if(run.messages.begin(), run.messages.end(),
                         [&](const std::string& m) { return m.starts_with(prefix); });
  };
  EXPECT_EQ(starts("coop second camera constructed at camera initialization: "), 1) << run.err;
  EXPECT_EQ(starts("coop second camera created: "), 1) << run.err;
  EXPECT_EQ(starts("coop second camera aim ready: target=2 aim=13,1,-4 primary_aim=10,1,-4"), 1) << run.err;
  EXPECT_GE(starts("coop actor camera scope: actor=2 "), 1) << run.err;
  EXPECT_EQ(starts("coop camera transport: seq=1 camera_seq=1 target=2 generation=3221225473 active=true "), 1)
      << run.err;
  // The leave withdraws the transported view once.
  EXPECT_EQ(std::count_if(run.messages.begin(), run.messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("coop camera transport: ") &&
                                   m.find(" generation=0 active=false ") != std::string::npos;
                          }),
            1)
      << run.err;
}

// What the port and the title's generated code reach of each other is linked strongly: a missing one would fail
// the link rather than become a call through null.
// The co-op split screen in the run command's frames, read back from the Vulkan renderer on lavapipe through its
// frame dump: before the join the world is one picture from P1's camera with P1's radar; once F2 has joined P2 the
// frame is two halves, P1's world view on the left and P2's on the right, each showing its own player's marker where
// its own camera sees it (the CPU's rectangle, squeezed into the half at the half-width aspect) and its own player's
// radar in its HUD.
TEST_F(AerolithRun, UnderXvfbF2SplitsTheVulkanFrameIntoTwoHalvesWithTheirOwnCamerasAndHud) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "key timing of a real window under ThreadSanitizer";
#endif
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  const fs::path trigger = dir / "dump_now", dumps = dir / "dumps";
  extra_env = {"KX_VULKAN_DUMP_TRIGGER=" + trigger.string(), "KX_VULKAN_DUMP_DIR=" + dumps.string()};
  fs::copy_file(fs::path(AEROLITH_TEST_LONG_GAME_DIR) / "default.xex", game / "default.xex",
                fs::copy_options::overwrite_existing);
  auto args = BaseArgs();
  args.insert(args.end(), {"--kx_native_api=vulkan", "--kx_coop_input=true", "--kx_coop_autojoin=true",
                           "--kx_coop_second_camera=true", "--kx_coop_camera_transport=true",
                           "--kx_coop_split_preview=true", "--kx_coop_status_probe=true",
                           "--kx_coop_qel_probe=true", "--kx_coop_stamina_preview=true"});
  const pid_t pid = Start(AEROLITH_PROGRAM, args);
  const std::string on_display = "DISPLAY=" + display.name + " ";
  const auto wait_for = [&](const std::string& text, size_t times = 1) { return WaitInErr(text, times); };
  // The next frame's front buffer as the renderer resolved it: RGBA8, 1280x720.
  std::vector<uint8_t> frame;
  size_t dumped = 0;
  const auto dump = [&]() {
    frame.clear();
    std::error_code ignored;
    fs::remove_all(dumps, ignored);
    std::ofstream(trigger).put('\n');
    if (!wait_for("Dumped native Vulkan frame ", ++dumped)) return false;
    for (const auto& entry : fs::directory_iterator(dumps)) {
      const std::string name = entry.path().filename().string();
      if (name.find("_resolve_400000.raw") == std::string::npos) continue;
      const std::string bytes = ReadFile(entry.path());
      if (bytes.size() != 16 + 1280 * 720 * 4) return false;
      frame.assign(bytes.begin() + 16, bytes.end());
      return true;
    }
    return false;
  };
  const auto pixel = [&](int x, int y) {
    const uint8_t* p = frame.data() + (size_t(y) * 1280 + size_t(x)) * 4;
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  // The rectangle of one colour around (x, y), {x0, y0, x1, y1} with exclusive ends.
  const auto region = [&](int x, int y) {
    const uint32_t colour = pixel(x, y);
    int x0 = x, x1 = x, y0 = y, y1 = y;
    while (x0 > 0 && pixel(x0 - 1, y) == colour) --x0;
    while (x1 < 1280 && pixel(x1, y) == colour) ++x1;
    while (y0 > 0 && pixel(x, y0 - 1) == colour) --y0;
    while (y1 < 720 && pixel(x, y1) == colour) ++y1;
    return std::array<int32_t, 4>{x0, y0, x1, y1};
  };
  const auto near = [](const std::array<int32_t, 4>& got, const std::array<int32_t, 4>& want) {
    for (int i = 0; i < 4; ++i) {
      if (std::abs(got[i] - want[i]) > 1) return false;
    }
    return true;
  };
  const auto text = [](const std::array<int32_t, 4>& r) {
    return std::to_string(r[0]) + "," + std::to_string(r[1]) + " .. " + std::to_string(r[2]) + "," +
           std::to_string(r[3]);
  };
  namespace draw = test_title::world_draw;
  const uint32_t world = draw::kWorldColour & 0xFFFFFF, p1 = draw::MarkerColour(1) & 0xFFFFFF, p2 = draw::MarkerColour(2) & 0xFFFFFF;

  EXPECT_TRUE(FocusProgramWindow(on_display)) << ReadFile(dir / "err.txt");
  ASSERT_TRUE(wait_for("coop session ready: initially disabled; press F2 during gameplay to spawn P2 beside P1"))
      << ReadFile(dir / "err.txt");
  ASSERT_TRUE(wait_for("native Vulkan: Submitted native Vulkan frame=120,"));

  // One picture: P1's marker where P1's camera sees it, the world's colour beside it across the whole width.
  ASSERT_TRUE(dump()) << ReadFile(dir / "err.txt");
  EXPECT_EQ(pixel(640, 360), p1) << std::hex << pixel(640, 360);
  EXPECT_TRUE(near(region(640, 360), test_support::OwnMarkerRect(16.0f / 9.0f))) << text(region(640, 360));
  EXPECT_EQ(pixel(320, 360), world) << std::hex << pixel(320, 360);
  EXPECT_EQ(pixel(960, 360), world) << std::hex << pixel(960, 360);
  // Its HUD's radar shows P1.
  const std::array<int32_t, 4> radar = {draw::kRadarRect[0], draw::kRadarRect[1], draw::kRadarRect[2],
                                        draw::kRadarRect[3]};
  EXPECT_EQ(pixel(radar[0] + 1, radar[1] + 1), p1);
  EXPECT_TRUE(near(region(radar[0] + 1, radar[1] + 1), radar)) << text(region(radar[0] + 1, radar[1] + 1));
  // And its stamina meter P1's 6000 of 10000: the window, the fill to where the stamina puts it, the notch there.
  // `squeeze` puts a view's rectangle into a half (0: the whole frame, 1: the left half, 2: the right one).
  const auto squeeze = [](std::array<int32_t, 4> r, int half) {
    if (half != 0) r[0] = (half == 2 ? 640 : 0) + r[0] / 2, r[2] = (half == 2 ? 640 : 0) + r[2] / 2;
    return r;
  };
  const uint32_t meter_window = draw::kMeterWindowColour & 0xFFFFFF, meter_fill = draw::kMeterFillColour & 0xFFFFFF,
                 meter_notch = draw::kMeterNotchColour & 0xFFFFFF;
  const auto expect_meter = [&](int32_t scaled, int half) {
    SCOPED_TRACE("stamina " + std::to_string(scaled) + " in half " + std::to_string(half));
    const test_support::StaminaMeterRects want = test_support::StaminaMeterFor(scaled);
    const std::array<int32_t, 4> fill = squeeze(want.fill, half), notch = squeeze(want.notch, half),
                                 window = squeeze(want.window, half);
    const int row = (fill[1] + fill[3]) / 2;
    EXPECT_EQ(pixel(fill[0] + 1, row), meter_fill) << std::hex << pixel(fill[0] + 1, row);
    EXPECT_TRUE(near(region(fill[0] + 1, row), fill)) << text(region(fill[0] + 1, row)) << " for " << text(fill);
    EXPECT_EQ(pixel(window[2] - 2, row), meter_window) << std::hex << pixel(window[2] - 2, row);
    EXPECT_NEAR(region(window[2] - 2, row)[2], window[2], 1);
    const int notch_x = (notch[0] + notch[2]) / 2, notch_row = (notch[1] + notch[3]) / 2;
    EXPECT_EQ(pixel(notch_x, notch_row), meter_notch) << std::hex << pixel(notch_x, notch_row);
    EXPECT_NEAR(notch_x, fill[2], 2) << "the notch marks the fill's end";
  };
  expect_meter(6000, 0);

  bool joined = false;
  for (int attempt = 0; attempt < 10 && !joined; ++attempt) {
    ASSERT_EQ(std::system((on_display + "xdotool key F2").c_str()), 0);
    joined = wait_for("coop session request: revision=1 ") &&
             wait_for("coop session spawn: status=0 context=82900300 result=P1=1 P2=2 spawn=10,0,-4 active=true");
  }
  ASSERT_TRUE(joined) << ReadFile(dir / "err.txt");
  ASSERT_TRUE(wait_for("coop split world: frame=3 "));

  // Two halves. A camera's own player covers its place in its half unless the other player stands in front of it,
  // wholly or in part, which lasts a few degrees of the cameras' circling: a later frame then shows it whole.
  std::array<int32_t, 4> left = test_support::OwnMarkerRect(8.0f / 9.0f), right = left;
  left[0] /= 2, left[2] /= 2;
  right[0] = 640 + right[0] / 2, right[2] = 640 + right[2] / 2;
  // The second camera also settles behind P2 over the first frames after the join, so only the last picture counts.
  bool seen = false;
  for (int attempt = 0; attempt < 10 && !seen; ++attempt) {
    ASSERT_TRUE(dump()) << ReadFile(dir / "err.txt");
    seen = pixel(320, 360) == p1 && pixel(960, 360) == p2 && near(region(320, 360), left) &&
           near(region(960, 360), right);
    if (!seen) std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(seen) << "each player's marker whole at its half's centre: left " << std::hex << pixel(320, 360)
                    << " right " << pixel(960, 360) << " (world " << world << "), " << std::dec
                    << text(region(320, 360)) << " and " << text(region(960, 360)) << " for " << text(left) << " and "
                    << text(right);
  EXPECT_TRUE(near(region(320, 360), left)) << text(region(320, 360)) << " for " << text(left);
  EXPECT_TRUE(near(region(960, 360), right)) << text(region(960, 360)) << " for " << text(right);
  // Nothing of a view reaches the other half: each half's marker ends inside it.
  EXPECT_LE(region(320, 360)[2], 640);
  EXPECT_GE(region(960, 360)[0], 640);
  // Each half's HUD has its own player's radar.
  const std::array<int32_t, 4> left_radar = {radar[0] / 2, radar[1], radar[2] / 2, radar[3]},
                               right_radar = {640 + radar[0] / 2, radar[1], 640 + radar[2] / 2, radar[3]};
  EXPECT_EQ(pixel(left_radar[0] + 1, radar[1] + 1), p1);
  EXPECT_TRUE(near(region(left_radar[0] + 1, radar[1] + 1), left_radar));
  EXPECT_EQ(pixel(right_radar[0] + 1, radar[1] + 1), p2);
  EXPECT_TRUE(near(region(right_radar[0] + 1, radar[1] + 1), right_radar));
  // And its own player's stamina meter: P1's 6000 on the left, P2's 9000 on the right.
  expect_meter(6000, 1);
  expect_meter(9000, 2);

  kill(pid, SIGTERM);
  Outcome run = Finish(pid);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(Has(run, "coop split failed: effect phase restoration")) << run.err;
}

TEST(AerolithProgram, EveryKeptTranslationGuestFunctionAndHookIsAStrongDefinition) {
  const std::string command = std::string("nm -C \"") + AEROLITH_PROGRAM + "\"";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, char> types;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    if (text.size() < 20 || text[17] == ' ' || text[18] != ' ') continue;
    std::string name = text.substr(19);
    name = name.substr(0, name.find('('));
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    types[name] = text[17];
    const bool ours = name.rfind("sub_", 0) == 0 || name.rfind("Kx", 0) == 0;
    EXPECT_FALSE(ours && (text[17] == 'w' || text[17] == 'W' || text[17] == 'v' || text[17] == 'V')) << text;
  }
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* name :
       {"sub_82611A20_original", "sub_822A8BC0_original", "sub_822B72F0", "sub_82470628", "sub_82470700",
        "sub_82468008_original", "sub_824685C8_original", "sub_826586A0_original", "sub_826592F0_original",
        "sub_82112050_original", "sub_82166178_original", "sub_82720590_original", "KxNativeGraphicsQelCall", "KxScaleEngineRenderSize", "KxKickStarvedXmaStream",
        "KxCoopRouteCameraInput", "KxCoopRouteOwnerCameraInput", "KxCoopRouteActorCameraInput"}) {
    auto it = types.find(name);
    ASSERT_NE(it, types.end()) << name;
    EXPECT_TRUE(it->second == 'T' || it->second == 't') << name << " is '" << it->second << "'";
  }
}

// The Khronos validation layer's settings for a run in `dir`: every message (synchronisation validation on) into
// `report`. The run names the folder in VK_LAYER_SETTINGS_PATH.
void WriteValidationSettings(const fs::path& dir, const fs::path& report) {
  std::ofstream settings(dir / "vk_layer_settings.txt");
  settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
           << "khronos_validation.log_filename = " << report.string() << "\n"
           << "khronos_validation.report_flags = warn,perf,error\n"
           << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
}

// A picture of the screen: pixels as 0xBBGGRR, row by row.
struct Screen {
  size_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(size_t x, size_t y) const { return pixels[y * width + x]; }
};

// Runs scripts/screenshot with the program's extra arguments and reads the PNG back through netpbm.
// The picture is taken once the program's log holds `after`, when given.
// `environment` is put before the script's command line (NAME=value words).
void TakeScreenshot(const fs::path& dir, const std::vector<std::string>& arguments, Screen& screen,
                    const std::string& after = {}, int wait_seconds = 30, const std::string& environment = {}) {
  ASSERT_EQ(access("/usr/bin/Xvfb", X_OK), 0) << "Xvfb is missing (scripts/install-deps installs xvfb)";
  const fs::path png = dir / "window.png";
  std::string command = environment + " AEROLITH_PROGRAM=\"" + AEROLITH_PROGRAM + "\" AEROLITH_GAME_DIR=\"" +
                        AEROLITH_TEST_LONG_GAME_DIR + "\" AEROLITH_SCREENSHOT_AFTER=\"" + after +
                        "\" AEROLITH_SCREENSHOT_WAIT=" + std::to_string(wait_seconds) + " \"" +
                        AEROLITH_SCREENSHOT_SCRIPT + "\" \"" + png.string() + "\"";
  for (const std::string& argument : arguments) command += " \"" + argument + "\"";
  command += " > \"" + (dir / "shot.txt").string() + "\" 2>&1";
  int status = std::system(command.c_str());
  ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir / "shot.txt");
  ASSERT_TRUE(fs::exists(png));
  const fs::path ppm = dir / "window.ppm";
  ASSERT_EQ(std::system(("pngtopnm \"" + png.string() + "\" > \"" + ppm.string() + "\"").c_str()), 0);
  std::istringstream image(ReadFile(ppm));
  std::string magic;
  size_t maxval = 0;
  image >> magic >> screen.width >> screen.height >> maxval;
  image.get();
  ASSERT_EQ(magic, "P6");
  ASSERT_EQ(maxval, 255u);
  std::vector<char> texels(screen.width * screen.height * 3);
  ASSERT_TRUE(image.read(texels.data(), std::streamsize(texels.size())));
  for (size_t i = 0; i < texels.size(); i += 3) {
    screen.pixels.push_back(uint32_t(uint8_t(texels[i])) | uint32_t(uint8_t(texels[i + 1])) << 8 |
                            uint32_t(uint8_t(texels[i + 2])) << 16);
  }
}

TEST_F(AerolithRun, UnderXvfbTheRealWindowOpensAndDraws) {
  Screen screen;
  ASSERT_NO_FATAL_FAILURE(TakeScreenshot(dir, {}, screen));
  // The window holds the guest frame with the debug overlay drawn over it: more than one colour on the screen.
  const std::set<uint32_t> colours(screen.pixels.begin(), screen.pixels.end());
  EXPECT_GT(colours.size(), 1u);
}

// The test title's emulation scene in a real window: the front buffer its swaps present fills the window with the
// scene's clear colour, under the overlay, with the triangle, drawn and resolved into it, in the middle.
TEST_F(AerolithRun, TheEmulationScenesFrontBufferFillsTheWindow) {
  Screen screen;
  // Once 30 frames of the scene are through.
  ASSERT_NO_FATAL_FAILURE(TakeScreenshot(dir, {"--kx_renderer=xenos"}, screen,
                                         "test title: emulation scene: 30 frames passed their fence"));
  // Through the gamma ramp's 10 bits and back to 8, a level may be lost.
  auto near = [](uint32_t got, uint32_t want) {
    for (int shift = 0; shift < 24; shift += 8) {
      if (std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > 2) return false;
    }
    return true;
  };
  const uint32_t clear = 0x208020, triangle = 0xE040E0;  // 0xBBGGRR
  std::map<uint32_t, size_t> counts;
  for (uint32_t pixel : screen.pixels) ++counts[pixel];
  const auto most =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_TRUE(near(most->first, clear)) << std::hex << most->first;
  EXPECT_GT(most->second, screen.pixels.size() / 2);
  const uint32_t middle = screen.At(screen.width / 2, screen.height / 2);
  EXPECT_TRUE(near(middle, triangle)) << std::hex << middle;
}

// The test title's native frames through the Vulkan game renderer in a real window, under the Khronos validation
// layer with synchronisation validation on: every frame is recorded (its clear of the bound colour surface and
// its resolve into the front buffer), submitted and presented, the run ends cleanly, and the layer says nothing.
TEST_F(AerolithRun, TheNativeVulkanRendererPresentsEveryFrameUnderTheValidationLayer) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  const fs::path report = dir / "validation.txt";
  WriteValidationSettings(dir, report);
  extra_env = {"VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation", "VK_LAYER_SETTINGS_PATH=" + dir.string()};
  auto args = BaseArgs();
  args.push_back("--kx_native_api=vulkan");
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> in_order = {"native graphics: Vulkan presentation ready (no GPU plugin)",
                                             "native Vulkan: Submitted native Vulkan frame=1, draws=",
                                             "Execution complete"};
  auto at = run.messages.begin();
  for (const std::string& prefix : in_order) {
    at = std::find_if(at, run.messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    ASSERT_NE(at, run.messages.end()) << "missing or out of order: " << prefix << "\n" << run.err;
  }
  for (const std::string& m : run.messages) {
    EXPECT_EQ(m.find("native API packet failed"), std::string::npos) << m;
    EXPECT_EQ(m.find("native Vulkan: Game frame"), std::string::npos) << m;
  }
  EXPECT_EQ(fs::exists(report) ? ReadFile(report) : std::string(), "");
}

// The Vulkan frames' shaders: the vertex shader comes from the title's Vulkan shader library, the title scene's
// pixel shader (left out of it) from the runtime shader script, which finds it in its own disk cache on the second
// run at the latest. Either run's frames wait for it and are all submitted.
TEST_F(AerolithRun, TheVulkanFramesShadersComeFromTheLibraryAndTheRuntimeScriptsDiskCache) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  auto args = BaseArgs();
  args.push_back("--kx_native_api=vulkan");
  std::string key;
  for (int run = 0; run < 2; ++run) {
    Outcome outcome = RunProgram(args);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(std::any_of(outcome.messages.begin(), outcome.messages.end(), [](const std::string& m) {
      return m.rfind("native Vulkan: 1 precompiled shaders from ", 0) == 0 && m.find("aerolith_vulkan.kxvk") != std::string::npos;
    })) << outcome.err;
    const std::string job = "native cache audit: vulkan_shader_job key=";
    auto line = std::find_if(outcome.messages.begin(), outcome.messages.end(),
                             [&](const std::string& m) { return m.rfind(job, 0) == 0; });
    ASSERT_NE(line, outcome.messages.end()) << outcome.err;
    const std::string rest = line->substr(job.size());
    const std::string thisKey = rest.substr(0, rest.find(' '));
    if (run == 0) {
      key = thisKey;
      EXPECT_TRUE(rest == key + " disk_hit=0 compiler_invocations=1" || rest == key + " disk_hit=1 compiler_invocations=0")
          << rest;
    } else {
      EXPECT_EQ(rest, key + " disk_hit=1 compiler_invocations=0");
    }
    EXPECT_TRUE(Has(outcome, "native cache audit: vulkan_shader_miss key=" + key)) << outcome.err;
    EXPECT_TRUE(std::any_of(outcome.messages.begin(), outcome.messages.end(), [](const std::string& m) {
      return m.rfind("native Vulkan: Submitted native Vulkan frame=1, draws=", 0) == 0;
    })) << outcome.err;
    for (const std::string& m : outcome.messages) EXPECT_EQ(m.find("native Vulkan: Game"), std::string::npos) << m;
  }
}

// The Vulkan host's pipeline cache follows kx_native_pipeline_cache: on, the driver cache's description seed sits
// beside the configured cache file and its pipelines are prewarmed; off, there is no seed and no prewarm.
TEST_F(AerolithRun, TheVulkanHostsPipelineCacheLineFollowsTheSetting) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  for (const bool on : {true, false}) {
    auto args = BaseArgs();
    args.push_back("--kx_native_api=vulkan");
    args.push_back(on ? "--kx_native_pipeline_cache=true" : "--kx_native_pipeline_cache=false");
    Outcome run = RunProgram(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string prefix = "native Vulkan: pipeline cache=";
    std::vector<std::string> lines;
    for (const std::string& m : run.messages) {
      if (m.rfind(prefix, 0) == 0) lines.push_back(m);
    }
    ASSERT_EQ(lines.size(), 1u) << run.err;
    if (on) {
      EXPECT_TRUE(lines[0].rfind(prefix + "1 descriptions=", 0) == 0) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("/driver.cache.descriptions prewarm=1")) << lines[0];
      EXPECT_TRUE(std::any_of(run.messages.begin(), run.messages.end(), [](const std::string& m) {
        return m.rfind("native Vulkan: Vulkan description prewarm: ", 0) == 0;
      })) << run.err;
    } else {
      EXPECT_EQ(lines[0], prefix + "0 descriptions=disabled prewarm=0");
      for (const std::string& m : run.messages) EXPECT_EQ(m.find("description prewarm"), std::string::npos) << m;
    }
  }
}

// Without a window there is nothing to present into: the host's set-up fails, says why, and every packet the
// renderer hands the Vulkan sink is refused with that error; the title still runs to its end.
TEST_F(AerolithRun, WithoutAWindowTheVulkanSinkRefusesPacketsWithTheHostsError) {
  auto args = BaseArgs();
  args.push_back("--kx_native_api=vulkan");
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Has(run, "native Vulkan: Surface: Presentation surface required (VkResult -1000000000)")) << run.err;
  EXPECT_TRUE(std::any_of(run.messages.begin(), run.messages.end(), [](const std::string& m) {
    return m.rfind("native API packet failed: stage=Sink ", 0) == 0 &&
           m.find(" error=Surface: Presentation surface required") != std::string::npos;
  })) << run.err;
  EXPECT_TRUE(Has(run, "Execution complete"));
}

// Runs python3 with the script and its arguments; returns what it printed (stderr too) and its exit status.
std::pair<std::string, int> RunPython(const std::string& script, const std::vector<std::string>& arguments) {
  std::string command = "/usr/bin/python3 -c \"" + script + "\"";
  for (const std::string& argument : arguments) command += " \"" + argument + "\"";
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {"popen failed", -1};
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The title's textures through the Vulkan run's decode: with the dump folder set, the run writes each distinct
// texture once as <key>.png, which pngcheck accepts and stb reads at the size its index.csv line gives (python3's
// csv module reads the index); a PNG named by the plain 8-bit texture's key in the mods folder is then taken by the
// next run in its place (the replay test on the title's frames reads the replaced upload back).
TEST_F(AerolithRun, TheDumpSettingWritesTheTitlesTexturesAndAModsFolderPngReplacesOne) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  const fs::path dumps = dir / "dumps", mods = dir / "mods";
  auto args = BaseArgs();
  args.push_back("--kx_native_api=vulkan");
  args.push_back("--kx_texture_dump_dir=" + dumps.string());
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto [rows, status] = RunPython(
      "import csv, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
      "assert rows[0] == ['key', 'width', 'height', 'format'], rows[0]\n"
      "keys = [r[0] for r in rows[1:]]\n"
      "assert len(keys) == len(set(keys)), keys\n"
      "for r in rows[1:]: print(' '.join(r))\n",
      {(dumps / "index.csv").string()});
  ASSERT_EQ(status, 0) << rows;
  std::istringstream lines(rows);
  std::string key, plain;
  int width = 0, height = 0, format = 0, textures = 0;
  while (lines >> key >> width >> height >> format) {
    SCOPED_TRACE(key);
    ++textures;
    const fs::path png = dumps / (key + ".png");
    EXPECT_EQ(std::system(("/usr/bin/pngcheck -q \"" + png.string() + "\" > /dev/null").c_str()), 0);
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load(png.c_str(), &w, &h, &channels, 4);
    ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    if (format == 3 && w == 64) {
      // The mod of the plain texture: the dumped pixels with their colours inverted.
      plain = key;
      for (int i = 0; i < w * h * 4; ++i) {
        if (i % 4 != 3) pixels[i] = uint8_t(255 - pixels[i]);
      }
      fs::create_directories(mods);
      EXPECT_NE(stbi_write_png((mods / (key + ".png")).c_str(), w, h, 4, pixels, w * 4), 0);
    }
    stbi_image_free(pixels);
  }
  EXPECT_EQ(textures, 4);  // the scene's three textures and the cape's
  ASSERT_FALSE(plain.empty()) << rows;

  args = BaseArgs();
  args.push_back("--kx_native_api=vulkan");
  args.push_back("--kx_texture_replace=true");
  args.push_back("--kx_texture_replace_dir=" + mods.string());
  run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> replaced;
  for (const std::string& m : run.messages) {
    if (m.rfind("texture mods: replaced ", 0) == 0) replaced.push_back(m);
  }
  EXPECT_EQ(replaced, std::vector<std::string>{"texture mods: replaced " + plain + " (png)"}) << run.err;
}

// The title's textured strip on screen in the run on Vulkan: its pixel shader, translated at run time, samples the
// title's plain 8-bit texture, so the window shows that texture's dumped texels where the strip lies (the rest of
// the scene as the CPU draws it); with a PNG of another picture under that texture's key in the mods folder, the
// next run's window shows the PNG's texels there instead, and no longer the texture's own. Both runs are under the
// Khronos validation layer, which says nothing.
TEST_F(AerolithRun, AModsFolderPngReplacesTheTitlesTextureInTheWindow) {
  const fs::path dumps = dir / "dumps", mods = dir / "mods", report = dir / "validation.txt";
  WriteValidationSettings(dir, report);
  const std::string submitted = "native Vulkan: Submitted native Vulkan frame=1,";
  const std::string validation =
      "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation VK_LAYER_SETTINGS_PATH=\"" + dir.string() + "\"";
  Screen own, modded;
  ASSERT_NO_FATAL_FAILURE(TakeScreenshot(dir, {"--kx_native_api=vulkan", "--kx_texture_dump_dir=" + dumps.string()},
                                         own, submitted, 30, validation));
  ASSERT_TRUE(fs::exists(report)) << "the validation layer did not run";
  EXPECT_EQ(ReadFile(report), "");
  // The plain texture's key: its index line says 64x64 in format 3 (8-bit RGBA).
  std::ifstream index(dumps / "index.csv");
  std::string line, key;
  while (std::getline(index, line)) {
    if (line.ends_with(",64,64,3")) key = line.substr(0, 16);
  }
  ASSERT_EQ(key.size(), 16u) << ReadFile(dumps / "index.csv");
  int w = 0, h = 0, channels = 0;
  stbi_uc* dumped = stbi_load((dumps / (key + ".png")).c_str(), &w, &h, &channels, 4);
  ASSERT_NE(dumped, nullptr) << stbi_failure_reason();
  const std::vector<uint8_t> texels(dumped, dumped + size_t(w) * h * 4);
  stbi_image_free(dumped);
  const test_support::SceneTexture texture{uint32_t(w), uint32_t(h), texels.data()};
  // The mod: bands of colour that the title's texture does not hold.
  std::vector<uint8_t> mod;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) mod.insert(mod.end(), {uint8_t(x * 4), uint8_t(255 - y * 4), uint8_t((x / 4) % 2 ? 0xE0 : 0x10), 255});
  }
  fs::create_directories(mods);
  ASSERT_NE(stbi_write_png((mods / (key + ".png")).c_str(), w, h, 4, mod.data(), w * 4), 0);
  const test_support::SceneTexture replacement{uint32_t(w), uint32_t(h), mod.data()};
  ASSERT_NO_FATAL_FAILURE(TakeScreenshot(dir,
                                         {"--kx_native_api=vulkan", "--kx_texture_replace=true",
                                          "--kx_texture_replace_dir=" + mods.string()},
                                         modded, submitted, 30, validation));
  EXPECT_EQ(ReadFile(report), "");

  const test_support::PixelBox overlay{0, 0, 200, 100};
  auto rgba = [](const Screen& screen) {
    std::vector<uint8_t> bytes;
    for (uint32_t pixel : screen.pixels) bytes.insert(bytes.end(), {uint8_t(pixel), uint8_t(pixel >> 8), uint8_t(pixel >> 16), 255});
    return bytes;
  };
  for (const Screen* screen : {&own, &modded}) {
    ASSERT_EQ(screen->width, test_support::kSceneWidth);
    ASSERT_EQ(screen->height, test_support::kSceneHeight);
  }
  const std::vector<uint8_t> first = rgba(own), second = rgba(modded);
  EXPECT_EQ(test_support::CompareWithTitleScene(first.data(), own.width * 4, true, overlay, &texture), "");
  EXPECT_EQ(test_support::CompareWithTitleScene(second.data(), modded.width * 4, true, overlay, &replacement), "");
  EXPECT_NE(test_support::CompareWithTitleScene(second.data(), modded.width * 4, true, overlay, &texture), "");
}

// The window after the native run through Vulkan shows the test title's scene, drawn from the vertex streams its
// draws captured over its clear colour, resolved into its front buffer and composed into the window as the CPU
// draws it, with the debug overlay (F3) drawn over it by the UI overlay renderer, all under the Khronos validation
// layer with synchronisation validation on, which says nothing.
TEST_F(AerolithRun, TheNativeVulkanFramesShowTheSceneWithTheDebugOverlayOverIt) {
  const fs::path report = dir / "validation.txt";
  WriteValidationSettings(dir, report);
  Screen screen;
  ASSERT_NO_FATAL_FAILURE(TakeScreenshot(dir, {"--kx_native_api=vulkan"}, screen,
                                         "native Vulkan: Submitted native Vulkan frame=1,", 30,
                                         "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation VK_LAYER_SETTINGS_PATH=\"" +
                                             dir.string() + "\""));
  const uint32_t clear = 0x604020;  // 0xBBGGRR of the title's clear colour (0.125, 0.25, 0.375)
  size_t cleared = 0;
  for (uint32_t pixel : screen.pixels) cleared += pixel == clear;
  EXPECT_GT(cleared, screen.pixels.size() / 2);
  EXPECT_EQ(screen.At(screen.width / 2, screen.height / 2), clear) << std::hex
                                                                    << screen.At(screen.width / 2, screen.height / 2);
  // The overlay's window sits at (10, 10): its translucent dark background over the frame, and its light text.
  const uint32_t background = screen.At(12, 12);
  EXPECT_NE(background, clear) << std::hex << background;
  for (int shift = 0; shift < 24; shift += 8) {
    EXPECT_LT((background >> shift) & 0xFF, (clear >> shift) & 0xFF) << std::hex << background;
  }
  size_t light = 0;
  for (size_t y = 10; y < 70; ++y) {
    for (size_t x = 10; x < 150; ++x) light += (screen.At(x, y) & 0xFF) > 0xC0;
  }
  EXPECT_GT(light, 50u);
  EXPECT_EQ(screen.At(300, 300), clear);
  // Everywhere but under the overlay's window, the scene as the CPU draws it.
  ASSERT_EQ(screen.width, test_support::kSceneWidth);
  ASSERT_EQ(screen.height, test_support::kSceneHeight);
  std::vector<uint8_t> rgba;
  for (uint32_t pixel : screen.pixels) {
    rgba.insert(rgba.end(), {uint8_t(pixel), uint8_t(pixel >> 8), uint8_t(pixel >> 16), 255});
  }
  EXPECT_EQ(test_support::CompareWithTitleScene(rgba.data(), screen.width * 4, true, {0, 0, 200, 100}), "");
  ASSERT_TRUE(fs::exists(report)) << "the validation layer did not run";
  EXPECT_EQ(ReadFile(report), "");
}

// The real window of the native run through Vulkan is resized twice from outside (as a window manager would):
// each size gets a swapchain of its own generation and presentation goes on, under the validation layer; the
// per-present CSV the environment asks for holds the presents and parses with python3's csv module, and the
// presentation rate line is logged.
TEST_F(AerolithRun, UnderXvfbTheVulkanSwapchainFollowsTheResizedWindow) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  const fs::path report = dir / "validation.txt", csv = dir / "presents.csv";
  WriteValidationSettings(dir, report);
  extra_env = {"VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation", "VK_LAYER_SETTINGS_PATH=" + dir.string(),
               "KX_PRESENTATION_CSV=" + csv.string()};
  fs::copy_file(fs::path(AEROLITH_TEST_LONG_GAME_DIR) / "default.xex", game / "default.xex",
                fs::copy_options::overwrite_existing);
  auto args = BaseArgs();
  args.push_back("--kx_native_api=vulkan");
  const pid_t pid = Start(AEROLITH_PROGRAM, args);
  const std::string on_display = "DISPLAY=" + display.name + " ";
  const auto wait_for = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ReadFile(dir / "err.txt").find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return ReadFile(dir / "err.txt").find(text) != std::string::npos;
  };
  EXPECT_TRUE(wait_for("native Vulkan: swapchain generation=1 extent=")) << ReadFile(dir / "err.txt");
  EXPECT_TRUE(wait_for("native Vulkan: Submitted native Vulkan frame=1,"));
  for (const auto& [size, generation] : {std::pair{"640 360", 2}, std::pair{"1024 576", 3}}) {
    EXPECT_EQ(std::system((on_display + "xdotool search --name '^aerolith \\[' windowsize " + size).c_str()), 0);
    std::string extent = size;
    extent[extent.find(' ')] = 'x';
    EXPECT_TRUE(wait_for("native Vulkan: swapchain generation=" + std::to_string(generation) + " extent=" + extent +
                         " "))
        << ReadFile(dir / "err.txt");
  }
  const size_t presents_before = ReadFile(csv).size();
  EXPECT_TRUE(wait_for("native Vulkan presentation: real_fps="));
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(ReadFile(csv).size(), presents_before);  // still presenting at the last size
  kill(pid, SIGTERM);
  Outcome run = Finish(pid);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(fs::exists(report) ? ReadFile(report) : std::string("the validation layer did not run"), "");
  const char* check =
      "import csv, sys\n"
      "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
      "assert rows and all(r['backend'] == 'vulkan' and r['clock_domain'] == 'steady_cpu_api_return' for r in rows)\n"
      "assert [int(r['call']) for r in rows] == list(range(1, len(rows) + 1))\n"
      "real = [r for r in rows if r['kind'] == 'real' and r['accepted'] == '1']\n"
      "serials = [int(r['source_serial']) for r in real]\n"
      "assert serials == sorted(serials) and len(set(serials)) > 1, serials[:20]\n"
      "print('ok')\n";
  const std::string command = "/usr/bin/python3 -c \"" + std::string(check) + "\" \"" + csv.string() + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  EXPECT_EQ(pclose(pipe), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

// The emulation renderers in a real window: the Direct3D 12 device, the command processor's shader storage and the
// guest's interrupt callback are set up, no set-up step fails, the GPU passes the fence of every frame of the
// title's scene, and the title runs to a clean exit.
TEST_F(AerolithRun, TheEmulationRenderersSetUpTheirGraphicsSystemInARealWindowAndExitCleanly) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  // The shader storage lives in the run's user data: the first run translates the scene's two shaders and stores
  // them, the second reads them back.
  uint32_t stored_shaders = 0;
  const std::vector<std::string> failure_prefixes = {"Unable to create graphics provider",
                                                     "Unable to create presenter",
                                                     "Unable to initialize command processor",
                                                     "SetupPresentation called after headless",
                                                     "Failed to initialize the",
                                                     "Failed to create the",
                                                     "kx_renderer="};
  for (const char* renderer : {"xenos", "trace"}) {
    SCOPED_TRACE(renderer);
    auto args = BaseArgs();
    args.push_back(std::string("--kx_renderer=") + renderer);
    Outcome run = RunProgram(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> set_up_prefixes = {
        "D3D12: device on ", "Translated " + std::to_string(stored_shaders) + " shaders from the storage in ",
        "SetInterruptCallback(820F1800, 00001234)", "test title: emulation scene: 30 frames passed their fence",
        "Execution complete"};
    stored_shaders = 2;
    auto at = run.messages.begin();
    for (const std::string& prefix : set_up_prefixes) {
      at = std::find_if(at, run.messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
      ASSERT_NE(at, run.messages.end()) << "missing or out of order: " << prefix << "\n" << run.err;
    }
    for (const std::string& m : run.messages) {
      for (const std::string& prefix : failure_prefixes) {
        EXPECT_NE(m.rfind(prefix, 0), 0u) << m;
      }
    }
  }
}

// The trace renderer's GPU trace of the scene's first two frames, read by python3's csv module, holds its command
// stream as the title wrote it: per frame the clearing resolve, the triangle with both shaders bound and the plain
// resolve, each an auto-indexed draw of three vertices on the 320-pixel target, then the swap. Resolves are draws in
// copy mode: each resolve's draw is preceded by its copy, and every draw and copy is accepted.
TEST_F(AerolithRun, TheTraceRenderersGpuTraceHoldsTheScenesStreamAsTheTitleWroteIt) {
  const fs::path trace = dir / "gpu_trace.csv";
  auto args = BaseArgs();
  args.push_back("--kx_renderer=trace");
  args.push_back("--kx_gpu_trace_path=" + trace.string());
  args.push_back("--kx_gpu_trace_frames=2");
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string script =
      "import csv, sys\n"
      "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
      "resolve = [('copy', {'accepted': '1'})]\n"
      "accepted = '1'\n"
      "frame = resolve + [('draw', {'primitive': '8', 'rb_mode': '6', 'rb_copy': '256'})] + \\\n"
      "    [('draw', {'primitive': '4', 'rb_mode': '4', 'rb_color_mask': '15'})] + resolve + \\\n"
      "    [('draw', {'primitive': '8', 'rb_mode': '6', 'rb_copy': '0'}), ('swap', {'accepted': '1'})]\n"
      "want = [(f, kind, fields) for f in ('0', '1') for kind, fields in frame]\n"
      "assert len(rows) == len(want), (len(rows), rows)\n"
      "for row, (f, kind, fields) in zip(rows, want):\n"
      "    assert row['frame'] == f and row['kind'] == kind, row\n"
      "    for key, value in fields.items():\n"
      "        assert row[key] == value, (key, row)\n"
      "    if kind == 'draw':\n"
      "        assert row['accepted'] == accepted and row['index_count'] == '3', row\n"
      "        assert row['rb_surface'] == '320', row\n"
      "        if row['rb_mode'] == '4':\n"
      "            assert int(row['vs_hash'], 16) != 0 and int(row['ps_hash'], 16) != 0, row\n";
  Outcome check =
      Finish(Start("/usr/bin/python3", {"-c", script, trace.string()}));
  EXPECT_EQ(check.exit_code, 0) << check.err << ReadFile(trace);
}

// The title's 30 frames each end and are presented on the Direct3D 12 device: a trace armed for swap 30 begins
// after the 29th frame end and closes at the 30th.
TEST_F(AerolithRun, EachFrameOfTheTitleEndsOnTheDirect3D12Device) {
  auto args = BaseArgs();
  args.push_back("--kx_native_trace_swap=30");
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto initialized = std::find_if(run.messages.begin(), run.messages.end(), [](const std::string& m) {
    return m.rfind("native: renderer initialized, shaders from ", 0) == 0;
  });
  auto begin = std::find(initialized, run.messages.end(), "trace begin frame 29 after_guest_swap=29");
  auto end = std::find(begin, run.messages.end(), "trace end of frame (0 draws since last event)");
  EXPECT_NE(initialized, run.messages.end()) << run.err;
  EXPECT_NE(begin, run.messages.end()) << run.err;
  EXPECT_NE(end, run.messages.end()) << run.err;
}

// With the packet check on for every frame, each command the title records is replayed on the Direct3D 12 device and
// also decoded as its render packet from what it captured: every frame's commands decode, none fails.
TEST_F(AerolithRun, EveryCommandTheTitleReplaysOnTheDeviceAlsoDecodesAsItsRenderPacket) {
  auto args = BaseArgs();
  args.push_back("--kx_native_packet_check=true");
  args.push_back("--kx_native_packet_check_every=1");
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> checks;  // each total once (the console and the log file both show it)
  for (const std::string& m : run.messages) {
    if (m.rfind("native packet check: ", 0) == 0 && (checks.empty() || checks.back() != m)) checks.push_back(m);
  }
  // One total per swap (60); the last one covers the run: 14 commands in each of the 30 drawn frames (clear,
  // tiling pass, seven draws, its end, the resolve, two ring mirrors, the swap), then 30 swaps alone. Each draw
  // binds the scene's four textures, all captured.
  ASSERT_EQ(checks.size(), size_t(60)) << run.err;
  EXPECT_EQ(checks.back(),
            "native packet check: 450 decoded, 0 capture errors, 840 texture refs, 0 texture capture failures "
            "(including resolve-only formats), 0 shader captures missing");
}

// The benchmark on the test title's own game folder, as the README runs it (its 30 frames are far shorter than a
// warm-up and a measurement): the title scene stays while the run measures, and the scene's pixel shader object
// holds the container that the pre-shader library next to the program gives the title-scene marker's key.
// The run ends with its verdict as exit code; python3 reads the report back: the JSON's members in their order,
// the CSV's one column of frame times covering the measurement, and the statistics recomputed from the CSV equal
// the report's.
TEST_F(AerolithRun, TheBenchmarkOnTheTitleSceneEndsValidAndItsReportFollowsFromItsFrameTimes) {
  auto args = BaseArgs();
  for (const char* a : {"--kx_benchmark=true", "--kx_benchmark_exit=true", "--kx_benchmark_warmup_s=1",
                        "--kx_benchmark_measure_s=2"}) {
    args.push_back(a);
  }
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const fs::path library = fs::path(AEROLITH_PROGRAM).parent_path() / "aerolith_shaders.kxsl";
  const std::vector<std::string> in_order = {
      "pre-shaders: 4 shaders from " + library.string(),
      "shader 82017000 = B397B05F4CE5D5BB.ps (draw-time, exact match; exact 1 body 0 microcode 0 legacy 2; 1 "
      "registered via this source)",
      "benchmark: phase 1 at ",
      "benchmark: phase 2 at ",
      "benchmark: valid ",
  };
  auto at = run.messages.begin();
  for (const std::string& line : in_order) {
    at = std::find_if(at, run.messages.end(), [&](const std::string& m) { return m.rfind(line, 0) == 0; });
    ASSERT_NE(at, run.messages.end()) << line << "\n" << run.err;
  }
  const std::string json = at->substr(at->rfind(" | ") + 3);
  const std::string csv = json.substr(0, json.size() - 5) + ".csv";
  ASSERT_TRUE(fs::exists(json)) << *at;

  const std::string script =
      "import csv, json, math, re, sys\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "doc = json.loads(text)\n"
      "keys = ['timestamp', 'valid', 'reason', 'avg_fps', 'min_fps', 'low1_fps', 'low01_fps', 'p50_ms', 'p95_ms',\n"
      "        'p99_ms', 'max_ms', 'seconds', 'frames', 'settings']\n"
      "assert list(doc) == keys, list(doc)\n"
      "assert doc['valid'] is True and doc['reason'] == '', doc\n"
      "pattern = (r'API d3d12 \\| GPU .+ \\| janela 1280x720 \\| escala \\S+ \\| sombra \\S+ \\| MSAA \\S+ \\| VSync \\S+'\n"
      "           r' \\| limite FPS \\S+ \\| build [A-Z][a-z]{2} [ \\d]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d')\n"
      "assert re.fullmatch(pattern, doc['settings']), doc['settings']  # every setting has its text\n"
      "rows = list(csv.reader(open(sys.argv[2], newline='')))\n"
      "assert rows[0] == ['frame_ms'], rows[0]\n"
      "ms = [float(r[0]) for r in rows[1:]]\n"
      "assert all(len(r) == 1 for r in rows[1:])\n"
      "n = len(ms)\n"
      "assert n == doc['frames'] and n > 0, (n, doc['frames'])\n"
      "assert doc['seconds'] >= 2.0, doc['seconds']\n"
      "r = sorted(ms); total = sum(r)\n"
      "k1 = max(1, math.ceil(0.01 * n)); k01 = max(1, math.ceil(0.001 * n))\n"
      "rank = lambda q: r[max(math.ceil(q * n) - 1, 0)]\n"
      "want = {'seconds': total / 1000, 'avg_fps': n / (total / 1000), 'min_fps': 1000 / r[-1], 'max_ms': r[-1],\n"
      "        'low1_fps': 1000 / (sum(r[-k1:]) / k1), 'low01_fps': 1000 / (sum(r[-k01:]) / k01),\n"
      "        'p50_ms': rank(0.5), 'p95_ms': rank(0.95), 'p99_ms': rank(0.99)}\n"
      "for key, value in want.items():\n"
      "    assert math.isclose(doc[key], value, rel_tol=1e-4), (key, doc[key], value)\n";
  Outcome check = Finish(Start("/usr/bin/python3", {"-c", script, json, csv}));
  EXPECT_EQ(check.exit_code, 0) << check.err << ReadFile(json);
  fs::remove(json);
  fs::remove(csv);
}

// The title's two created shaders are not in the pre-shader library: the first run translates each through
// shadesmith and glslangValidator (from shader_tools/ beside the program) into the disk cache, where spirv-val
// accepts them; the next run finds them there and starts no tool.
TEST_F(AerolithRun, TheTitlesShadersAreTranslatedOnTheFirstRunAndServedFromDiskOnTheNext) {
  std::vector<std::string> names;  // "<key>.vs", "<key>.ps"
  Outcome run = RunProgram(BaseArgs());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const auto& [object, role] : {std::pair{"82016000", "CreateShaderA"}, std::pair{"82035000", "CreateShaderB"}}) {
    const std::string prefix = std::string("shader ") + object + " = ";
    auto line = std::find_if(run.messages.begin(), run.messages.end(), [&](const std::string& m) {
      return m.rfind(prefix, 0) == 0 && m.find(role) != std::string::npos;
    });
    ASSERT_NE(line, run.messages.end()) << prefix << "\n" << run.err;
    names.push_back(line->substr(prefix.size(), 19));
  }
  for (const std::string& n : names) {
    EXPECT_TRUE(Has(run, "native cache audit: shader_compile hash=" + n.substr(0, 16) + " stage=" + n.substr(17) +
                             " variant=0"))
        << n << "\n" << run.err;
  }
  // A run may end before its background translations do; a later run then finishes only what is missing.
  auto cached = [&](const std::string& n) {
    for (const auto& e : fs::recursive_directory_iterator(dir / "shader_cache")) {
      if (e.path().filename() == n + ".dxil") return e.path();
    }
    return fs::path();
  };
  for (int i = 0; i < 3 && (cached(names[0]).empty() || cached(names[1]).empty()); ++i) RunProgram(BaseArgs());
  for (const std::string& n : names) {
    const fs::path file = cached(n);
    ASSERT_FALSE(file.empty()) << n;
    EXPECT_EQ(std::system(("spirv-val --target-env vulkan1.1 \"" + file.string() + "\"").c_str()), 0) << file;
  }
  run = RunProgram(BaseArgs());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(std::count_if(run.messages.begin(), run.messages.end(),
                          [](const std::string& m) { return m.rfind("native cache audit: shader_compile", 0) == 0; }),
            0)
      << run.err;
}

// Without a usable pre-shader library the title scene's pixel shader object is still registered at its first draw,
// under the container's own XXH3-64 as xxhsum computes it: with the library switched off nothing about it is
// logged; a damaged library file is rejected with its reason.
TEST_F(AerolithRun, WithoutAUsableLibraryTheDrawTimeRegistrationKeysTheContainerByItsXxh3) {
  const fs::path container = dir / "szene.ps.bin";
  const std::vector<uint8_t> bytes = test_title::shaders::TitleScenePixelContainer();
  std::ofstream(container, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string command = "xxhsum -H3 \"" + container.string() + "\" > \"" + (dir / "xxh3.txt").string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string sum = ReadFile(dir / "xxh3.txt");  // "XXH3 (<file>) = <16 hex digits>"
  std::string key = sum.substr(sum.rfind("= ") + 2, 16);
  std::transform(key.begin(), key.end(), key.begin(), ::toupper);

  const fs::path damaged = dir / "kaputt.kxsl";
  std::ofstream(damaged, std::ios::binary) << std::string(40, 'x');
  struct Case {
    std::string setting;
    std::vector<std::string> lines;  // in this order
  };
  const Case cases[] = {
      {"--kx_native_preshaders=false", {}},
      {"--kx_native_preshaders_path=" + damaged.string(),
       {"pre-shaders: " + damaged.string() +
            " rejected: not a shader library (magic) (rebuild it with tools/shaders/make_preshaders.py)",
        "pre-shaders: library not found (" + damaged.string() + "); using the legacy container hashes"}},
  };
  for (const Case& c : cases) {
    auto args = BaseArgs();
    args.push_back(c.setting);
    Outcome run = RunProgram(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto at = run.messages.begin();
    for (const std::string& line : c.lines) {
      at = std::find(at, run.messages.end(), line);
      ASSERT_NE(at, run.messages.end()) << line << "\n" << run.err;
    }
    if (c.lines.empty()) {
      EXPECT_EQ(std::count_if(run.messages.begin(), run.messages.end(),
                              [](const std::string& m) { return m.rfind("pre-shaders:", 0) == 0; }),
                0)
          << run.err;
    }
    EXPECT_TRUE(Has(run, "shader 82017000 = " + key +
                             ".ps (draw-time, none match; exact 0 body 0 microcode 0 legacy 3; 1 registered via this "
                             "source)"))
        << c.setting << "\n"
        << run.err;
  }
}

// The test title plays its tone the way the game plays sound (a render-driver client registered through the
// kernel import, frames submitted from its callback): the dump holds what reached the output, and sox reads it
// without complaint as 32-bit float at 48,000 Hz holding the title's 440 Hz tone at a quarter of full scale.
TEST_F(AerolithRun, TheTitlesSoundReachesTheOutputAndItsDump) {
  const fs::path wav = dir / "klang.wav";
  auto args = BaseArgs();
  args.push_back("--kx_audio_output_dump=" + wav.string());
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(fs::exists(wav)) << run.err;

  auto sox = [&](const std::string& arguments, const char* out_name) {
    const fs::path out = dir / out_name;
    const std::string command = arguments + " > \"" + out.string() + "\" 2>&1";
    const int status = std::system(command.c_str());
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out)};
  };
  const std::string quoted = "\"" + wav.string() + "\"";
  auto [info_status, info] = sox("soxi " + quoted, "soxi.txt");
  ASSERT_EQ(info_status, 0) << info;
  EXPECT_EQ(info.find("WARN"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Encoding: 32-bit Floating Point PCM"), std::string::npos) << info;
  auto [samples_status, samples] = sox("soxi -s " + quoted, "samples.txt");
  ASSERT_EQ(samples_status, 0) << samples;
  const unsigned long count = std::stoul(samples);
  EXPECT_GT(count, 0u) << "frames reached the output while the title ran";
  EXPECT_EQ(count % 256, 0u) << "whole frames of 256 samples";

  // sox's statistics of the whole dump: a sine of amplitude 0.25 has an RMS of 0.25 / sqrt(2).
  auto [stat_status, stat] = sox("sox " + quoted + " -n stat", "stat.txt");
  ASSERT_EQ(stat_status, 0) << stat;
  auto figure = [&](const std::string& name) {
    const size_t at = stat.find(name + ":");
    return at == std::string::npos ? -1.0 : std::stod(stat.substr(at + name.size() + 1));
  };
  EXPECT_NEAR(figure("Maximum amplitude"), 0.25, 0.001) << stat;
  EXPECT_NEAR(figure("RMS     amplitude"), 0.25 / std::sqrt(2.0), 0.002) << stat;
}

// The title's two schedulers at a native target of 60: the render scheduler's period follows it, and the fixed-step
// simulation scheduler's too when the experimental setting asks for it; the scheduler log's thread starts with them
// (its first line comes after 20 s, longer than the title runs).
// The Direct3D 12 frame end's statistics every two seconds carry the front end's buffer-tracking counters. With
// buffer tracking on, the scene's two buffers, found unchanged often enough, are each watched once, and their proofs
// then stand in for the hash on their later uses; with it off nothing is watched. Both lines settle at these values
// once the scene's drawn frames are recorded.
TEST_F(AerolithRun, TheFrameStatisticsCarryTheBufferTrackingCountersOfTheRun) {
  fs::copy_file(fs::path(AEROLITH_TEST_LONG_GAME_DIR) / "default.xex", game / "default.xex",
                fs::copy_options::overwrite_existing);
  const struct Case {
    const char* tracking;
    const char* dirty;
    const char* watch;
  } cases[] = {
      {"1",
       "native: buffers made dirty by the write watch 0 / by the per-frame hash 0; tracking proofs reused 48 watches 2 "
       "drops 0",
       "native: buffer watch re-arms 0 unchanged 0 suspended 0 resumed 0"},
      {"0",
       "native: buffers made dirty by the write watch 0 / by the per-frame hash 0; tracking proofs reused 0 watches 0 "
       "drops 0",
       "native: buffer watch re-arms 0 unchanged 0 suspended 0 resumed 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracking);
    extra_env = {"KX_D3D12_TEXTURE_WRITE_TRACKING=on", std::string("KX_NATIVE_BUFFER_TRACKING=") + c.tracking};
    pid_t pid = Start(AEROLITH_PROGRAM, BaseArgs());
    // The statistics come every two seconds from the first swap on; the counters settle with the drawn frames.
    const bool settled = WaitInErr(c.dirty, 2);
    kill(pid, SIGTERM);
    Outcome run = Finish(pid);
    ASSERT_TRUE(settled) << run.err;
    // Each report has its lines in their order: the buffer counters between the constant mask and the fence wait.
    std::vector<std::string> report;
    for (const std::string& m : run.messages) {
      if (m.rfind("native: constant mask ", 0) == 0 || m.rfind("native: buffer", 0) == 0 ||
          m.rfind("native: gpu fence wait ", 0) == 0) {
        report.push_back(m.rfind("native: constant mask ", 0) == 0 ? "mask" : m.rfind("native: gpu", 0) == 0 ? "fence" : m);
      }
    }
    // The last whole report (the run may end inside one).
    std::vector<std::string> last;
    for (size_t i = 0; i + 3 < report.size(); ++i) {
      if (report[i] == "mask" && report[i + 3] == "fence") last.assign(report.begin() + i, report.begin() + i + 4);
    }
    EXPECT_EQ(last, (std::vector<std::string>{"mask", c.dirty, c.watch, "fence"})) << run.err;
  }
}

TEST_F(AerolithRun, TheTitlesSchedulersTakeTheNativeTarget) {
  auto args = BaseArgs();
  args.insert(args.end(), {"--kx_native_fps_limit=60", "--kx_native_guest_sim_scheduler=true", "--kx_native_guest_scheduler_log=true"});
  Outcome run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Has(run, "native guest render scheduler: object=82019200 mode=1 target=60 original_period_ns=33333334 "
                       "period_ns=16666667 delta_source=game_elapsed_time")) << run.err;
  EXPECT_TRUE(Has(run, "native guest sim scheduler (experimental): object=820192C0 mode=0 target=60 "
                       "original_period_ns=33333334 period_ns=16666667 timestep=period")) << run.err;
  EXPECT_TRUE(Has(run, "Execution complete"));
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
      "kx_renderer=native: native graphics system, no Xenos emulation (pre-shaders " +
          (fs::path(AEROLITH_PROGRAM).parent_path() / "aerolith_shaders.kxsl").string() + ", 4 shaders)",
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

// The title's scene calls the game's hot functions each frame through their replacements and reports a digest of
// what they computed. The game's own code (every rewrite switch 0), the rewrites (the default) and the two compared
// (switch 2) must give the same digest, and the compared run must find no difference.
TEST_F(AerolithRun, TheTitlesSceneGivesOneDigestWhetherTheGamesCodeOrTheRewritesRun) {
  const char* const switches[] = {"LIGHT_TEST",        "FRUSTUM_CULL",  "INSTANCE_LOD",    "OBJECT_LOD",
                                  "DRAW_SEGMENTS",     "RECORD_BITS",   "CONSTANT_UPLOAD", "CONSTANT_UPLOAD_B",
                                  "CONSTANT_UPLOAD_C", "CONSTANT_COPY", "LAYER_WALK"};
  const std::string digest_line = "test title: scene digest ";
  std::map<std::string, std::string> digests;
  for (const char* mode : {"0", "", "2"}) {
    SCOPED_TRACE(*mode ? mode : "default");
    extra_env.clear();
    if (*mode) {
      for (const char* name : switches) extra_env.push_back(std::string("KX_NATIVE_") + name + "=" + mode);
    }
    Outcome run = RunProgram(BaseArgs());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(Has(run, "Execution complete")) << run.err;
    std::vector<std::string> reports;
    for (const std::string& m : run.messages) {
      if (m.rfind(digest_line, 0) == 0) reports.push_back(m.substr(digest_line.size()));
      EXPECT_EQ(m.find("MISMATCH"), std::string::npos) << m;
    }
    ASSERT_EQ(reports.size(), 1u) << run.err;
    EXPECT_NE(reports[0].find(" after 30 frames"), std::string::npos) << reports[0];
    digests[*mode ? mode : "default"] = reports[0];
  }
  EXPECT_EQ(digests["default"], digests["0"]);
  EXPECT_EQ(digests["2"], digests["0"]);
}

// The title's co-op world (script engine, cameras, view packet, cloth, idle) lives beside its scene: with every
// co-op setting on the scene gives the digest it gives without co-op.
TEST_F(AerolithRun, TheTitlesSceneGivesOneDigestWithCoopOnOrOff) {
  const std::string digest_line = "test title: scene digest ";
  std::vector<std::string> digests;
  for (bool coop : {false, true}) {
    SCOPED_TRACE(coop);
    auto args = BaseArgs();
    if (coop) {
      for (const char* name : {"input", "autojoin", "camera_probe", "second_camera", "camera_transport",
                               "camera_preview", "split_preview", "idle", "status_probe", "qel_probe",
                               "stamina_preview"}) {
        args.push_back(std::string("--kx_coop_") + name + "=true");
      }
    }
    Outcome run = RunProgram(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const std::string& m : run.messages) {
      if (m.rfind(digest_line, 0) == 0) digests.push_back(m.substr(digest_line.size()));
    }
    EXPECT_EQ(run.err.find("indirect call to unknown guest address"), std::string::npos) << run.err;
    if (coop) {
      EXPECT_TRUE(Has(run, "coop second camera constructed at camera initialization: owner=3FFED000 "
                           "primary=82920000"))
          << run.err;
    }
  }
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests[0], digests[1]);
}

// RT Shadows and RT Reflections asked for in the preferences: on this Direct3D 12 device (no DXR) the title's frames
// log the not-available line once, and every surface, resolve and output dumped at swap 20 is the one dumped with RT
// off, byte for byte.
TEST_F(AerolithRun, WithRayTracingAskedForTheTitlesFramesSayItIsUnavailableOnceAndShowAsWithout) {
  std::map<bool, std::map<std::string, std::string>> dumped;
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "RT on" : "RT off");
    const fs::path preferences = dir / (on ? "rt_on.ini" : "rt_off.ini");
    std::ofstream(preferences) << "rt_shadows=" << int(on) << "\nrt_reflections=" << int(on) << "\n";
    extra_env = {"KX_LAUNCHER_SETTINGS=" + preferences.string()};
    const fs::path dumps = dir / (on ? "dumps_on" : "dumps_off");
    fs::create_directories(dumps);
    auto args = BaseArgs();
    args.push_back("--kx_native_dump_swap=20");
    args.push_back("--kx_native_dump_dir=" + dumps.string());
    Outcome run = RunProgram(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto said = std::count(run.messages.begin(), run.messages.end(),
                                 std::string("native: rt shadows: no DXR device/command list"));
    EXPECT_EQ(said, on ? 1 : 0);
    for (const auto& entry : fs::directory_iterator(dumps)) {
      dumped[on][entry.path().filename().string()] = ReadFile(entry.path());
    }
    EXPECT_EQ(dumped[on]["output_1280x720.raw"].size(), 1280u * 720u * 4u);
  }
  extra_env.clear();
  ASSERT_EQ(dumped[true].size(), dumped[false].size());
  for (const auto& [name, bytes] : dumped[false]) EXPECT_TRUE(dumped[true][name] == bytes) << name;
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

namespace {

// The title pauses at its third frame and, like the patched graphics screen, opens it, asks for labels, choices (DLSS
// is offered until its start has been tried) and values, requests a change, closes it and resumes; a request while it
// runs is refused. The screen is there only with the title's UI archive, whose patched copy is built once and found by
// its digest on the next run.
TEST_F(AerolithRun, TheTitlesGraphicsScreenIsAnsweredWhilePausedAndThePreferencesAreSaved) {
  fs::create_directories(game / "DATA");
  fs::copy_file(fs::path(AEROLITH_TEST_GAME_DIR) / "DATA" / "ui.AST", game / "DATA" / "ui.AST");
  Outcome run = RunProgram(BaseArgs());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> expected = {
      "native QEL graphics request: row=7 value=2 accepted=false guest_paused=false overlay=false",
      "native graphics guest pause: paused=true session=1 valid=true context=82040000 state=4",
      "native QEL graphics screen: open=true overlay=false",
      "test title: options call (0x4B58,5,3) -> \"Graphics API [RESTART]\"",
      "test title: options call (0x4B58,4,4) -> \"Off|Quality|Balanced|Performance|DLAA\"",
      "native QEL graphics request: row=5 value=0 accepted=true guest_paused=true overlay=false",
      "test title: options call (0x4B58,11,0) -> -1",
      "native QEL graphics screen: open=false overlay=false",
      "test title: released 2 UI members",
      "native graphics guest pause: paused=false session=1 valid=true context=82040000 state=1",
  };
  ASSERT_NO_FATAL_FAILURE(ExpectLinesInOrder(run, expected));
  const fs::path built = dir / "daten" / "Aerolith" / "native_qel" / "e3c58c9dbe9dec9a1dda7dd281e4b899" / "ui.AST";
  EXPECT_TRUE(Has(run, "native QEL menu: installed original Pause/Toggle assets, ui_override=" + built.string() +
                           " source_unchanged=true overlay=false costumes=false"))
      << run.err;
  // The preferences file holds every row after the first save.
  std::vector<fs::path> preferences;
  for (const auto& entry : fs::directory_iterator(dir / "daten" / "Aerolith" / "launcher")) {
    if (entry.path().extension() == ".ini") preferences.push_back(entry.path());
  }
  ASSERT_EQ(preferences.size(), 1u);
  EXPECT_EQ(ReadFile(preferences[0]),
            "rt_shadows=0\nshadow_softness=1\ncharacter_shadows=0\nrt_reflections=0\ndlss=0\ngraphics_api=d3d12\n"
            "resolution=1280x720\nfps_limit=0\nantialiasing=Off\nmsaa=1\nrender_scale=100\n");
  const auto built_time = fs::last_write_time(built);
  run = RunProgram(BaseArgs());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(fs::last_write_time(built), built_time);
  EXPECT_TRUE(Has(run, "native graphics guest pause: paused=true session=1 valid=true context=82040000 state=4"));
}

// With the costume archives beside the title's UI archive the costume natives are registered, and the title's
// costume menu reads custom slot 1's name from its costume.toml, selects the slot (saved in selected-slot.txt) and
// turns its cape off (.cape-state); the member release after it goes through the guard, which leaves out the member
// outside guest code. The next run starts with slot 1 selected, so the PNG in the slot's folder named by the title's
// plain texture's key (from the first run's dump) replaces that texture from its first decode.
TEST_F(AerolithRun, TheTitlesCostumeMenuSelectsCustomSlotOneWhoseTextureTheNextRunWears) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start (scripts/install-deps installs xvfb)";
  display_env = {"DISPLAY=" + display.name, "SDL_VIDEODRIVER=x11"};
  fs::create_directories(game / "DATA");
  for (const char* name : {"ui.AST", "ui_costumes.AST", "text_costumes.AST"}) {
    fs::copy_file(fs::path(AEROLITH_TEST_GAME_DIR) / "DATA" / name, game / "DATA" / name);
  }
  const fs::path mods = dir / "mods", slot = mods / "Suits" / "Slot4", dumps = dir / "dumps";
  fs::create_directories(slot);
  std::ofstream(slot / "costume.toml") << "name = \"Test Suit\"\n";
  auto args = BaseArgs();
  args.insert(args.end(), {"--kx_native_api=vulkan", "--kx_texture_replace=true",
                           "--kx_texture_replace_dir=" + mods.string()});
  auto first = args;
  first.push_back("--kx_texture_dump_dir=" + dumps.string());
  Outcome run = RunProgram(first);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> in_order = {
      "native QEL graphics screen: open=false overlay=false",
      "costumes: selected custom slot 1",
      "test title: costume slot 1 \"Test Suit\" selected 0 -> 1, cape 1 -> 0",
      "native costume menu: skipped invalid Qel member release at 8204051C",
      "test title: released 1 UI members",
  };
  ASSERT_NO_FATAL_FAILURE(ExpectLinesInOrder(run, in_order));
  EXPECT_TRUE(std::any_of(run.messages.begin(), run.messages.end(), [](const std::string& m) {
    return m.rfind("native QEL menu: installed original Pause/Toggle assets, ui_override=", 0) == 0 &&
           m.ends_with("ui_costumes.AST source_unchanged=true overlay=false costumes=true");
  })) << run.err;
  EXPECT_EQ(ReadFile(mods / "Suits" / "selected-slot.txt"), "1\n");
  EXPECT_EQ(ReadFile(slot / ".cape-state"), "0\n");

  // The title's plain 64x64 texture, by its dump's index line.
  std::ifstream index(dumps / "index.csv");
  std::string line, key;
  while (std::getline(index, line)) {
    if (line.ends_with(",64,64,3")) key = line.substr(0, line.find(','));
  }
  ASSERT_EQ(key.size(), 16u) << ReadFile(dumps / "index.csv");
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load((dumps / (key + ".png")).c_str(), &w, &h, &channels, 4);
  ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
  for (int i = 0; i < w * h * 4; i += 4) pixels[i] = uint8_t(255 - pixels[i]);
  EXPECT_NE(stbi_write_png((slot / (key + ".png")).c_str(), w, h, 4, pixels, w * 4), 0);
  stbi_image_free(pixels);

  run = RunProgram(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Has(run, "costumes: slot 4 replaced " + key + " (png)")) << run.err;
  EXPECT_TRUE(Has(run, "test title: costume slot 1 \"Test Suit\" selected 1 -> 1, cape 0 -> 0")) << run.err;
  for (const std::string& m : run.messages) EXPECT_NE(m.rfind("texture mods: replaced ", 0), 0u) << m;
}

// Without the title's UI archive the game's own archive is left alone and the screen is not answered.
TEST_F(AerolithRun, WithoutTheKnownUiArchiveTheScreenIsNotAnswered) {
  Outcome run = RunProgram(BaseArgs());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Has(run, "native QEL menu: unknown UI archive; original preserved")) << run.err;
  EXPECT_TRUE(Has(run, "test title: options call (0x4B58,-1,0) -> none")) << run.err;
  EXPECT_FALSE(fs::exists(dir / "daten" / "Aerolith" / "native_qel"));
}

}  // namespace
