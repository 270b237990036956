// The graphics preferences: the preferences file's name (against sha256sum), its reader and merge, the strict
// TOML file, where the start-up requests come from, and saves that are never torn and never wait for a lock.
#include "graphics/graphics_preferences.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"
#include "log_lines.h"
#include "cvar/cvar.h"
#include "graphics/graphics_options.h"

namespace {

namespace fs = std::filesystem;
using aerolith::graphics::GraphicsRequests;
using aerolith::graphics::kDefaultGraphicsRequests;
using aerolith::graphics::RowsFound;

fs::path TempFolder(const std::string& name) { return test_support::TempFolder("aerolith_prefs", name); }

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
}

std::string ReadText(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

TEST(GraphicsPreferencesTest, FileNameIsTheSha256OfTheLowerCasedFolderAsSha256sumGivesIt) {
  const fs::path folder = TempFolder("name");
  const std::string spelled = "/Opt/Games/Aerolith Édition";
  const std::string name = aerolith::graphics::PreferencesFileName(spelled);
  EXPECT_EQ(name, aerolith::graphics::PreferencesFileName("/opt/games/AEROLITH ÉDITION/"));
  ASSERT_EQ(name.size(), 16u);
  EXPECT_EQ(name.substr(12), ".ini");
  // The folder as the digest sees it: lower-cased and ended by one separator.
  WriteText(folder / "hashed", "/opt/games/aerolith édition/");
  const auto result = test_support::RunChild({"/usr/bin/sha256sum", (folder / "hashed").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string expected = result.out.substr(0, 12);
  for (char& c : expected) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(name.substr(0, 12), expected);
}

TEST(GraphicsPreferencesTest, ReaderTakesTheRowsTokensAndSkipsEverythingElse) {
  struct Case {
    const char* text;
    size_t row;
    bool found;
    int32_t value;
  };
  const Case cases[] = {
      {"rt_shadows=true\n", 0, true, 1},
      {"  msaa = 4 \r\n", 9, true, 1},
      {"render_scale=150", 10, true, 4},
      {"msaa=2\n", 9, false, 0},
      {"antialiasing=On\n", 8, false, 0},
      {"antialiasing=FXAA\n", 8, true, 1},
      {"#rt_shadows=1\n", 0, false, 0},
      {";rt_shadows=1\n", 0, false, 0},
      {"resolution=1920x1080\nresolution=bogus\n", 6, true, 3},  // the last readable line wins
      {"resolution=1920x1080\nresolution=960x540\n", 6, true, 0},
      {"shadow_softness=0\n", 1, false, 0},  // no token of the row
      {"RT_SHADOWS=1\n", 0, false, 0},
      {"graphics_api=vulkan\n", 5, true, 1},
      {"dlss=4\n", 4, true, 4},
      {"fps_limit=120\n", 7, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GraphicsRequests requests{};
    RowsFound found;
    aerolith::graphics::ParsePreferences(c.text, requests, found);
    EXPECT_EQ(found[c.row], c.found);
    if (c.found) {
      EXPECT_EQ(requests[c.row], c.value);
    }
  }
}

TEST(GraphicsPreferencesTest, MergeRewritesOnlyTheRowsToWriteAndKeepsEveryOtherLineByteForByte) {
  GraphicsRequests saved = kDefaultGraphicsRequests;
  GraphicsRequests rt_on = saved;
  rt_on[0] = 1;
  using aerolith::graphics::MergePreferences;
  // A CRLF line and a last line without a newline.
  EXPECT_EQ(MergePreferences("rt_shadows=0\r\nmy_key = 5 ", saved, rt_on, false), "rt_shadows=1\nmy_key = 5 \n");
  // A repeated key of a written row is dropped; comments stay.
  EXPECT_EQ(MergePreferences("# mine\nrt_shadows=0\nrt_shadows=1\n\n", saved, rt_on, false),
            "# mine\nrt_shadows=1\n\n");
  // Nothing changed and nothing missing: the text only gains its final newline.
  EXPECT_EQ(MergePreferences("dlss=0", saved, saved, false), "dlss=0\n");
  // Missing rows are appended in row order; held ones stay as they are.
  EXPECT_EQ(MergePreferences("msaa=1\n", saved, rt_on, true),
            "msaa=1\nrt_shadows=1\nshadow_softness=1\ncharacter_shadows=0\nrt_reflections=0\ndlss=0\n"
            "graphics_api=d3d12\nresolution=1280x720\nfps_limit=0\nantialiasing=Off\nrender_scale=100\n");
}

TEST(GraphicsPreferencesTest, TomlFileIsAcceptedOrRejectedAsAWhole) {
  const std::string ten_rows =
      "version=2\nrt_shadows=1\nshadow_softness=2\ncharacter_shadows=0\nrt_reflections=1\ndlss=3\n"
      "graphics_api=1\nresolution=4\nfps_limit=2\nantialiasing=1\nmsaa=2\n";
  const std::string five_rows = "version=1\nrt_shadows=1\nshadow_softness=2\ncharacter_shadows=1\nrt_reflections=0\ndlss=1\n";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    uint32_t line = 0, column = 0;
  };
  const Case cases[] = {
      {"version 2 with ten rows", ten_rows, false},
      {"version 2 with all rows", ten_rows + "render_scale=7\n", true},
      {"version 1 with the first five", five_rows, true},
      {"version 1 with a sixth row", five_rows + "msaa=1\n", false},
      {"version 3", "version=3\n" + five_rows.substr(10), false, 1, 9},
      {"a second version line", five_rows + "version=1\n", false, 7, 9},
      {"a plus sign", "version=1\nrt_shadows=+1\nshadow_softness=2\ncharacter_shadows=1\nrt_reflections=0\ndlss=1\n",
       false, 2, 12},
      {"a letter after the digits", five_rows + "x=12a\n", false, 7},
      {"an unknown key with an integer", five_rows + "# comment\nlauncher_width = 800 # trailing\n", true},
      {"an unknown key with a string", five_rows + "theme=\"dark\"\n", false, 7, 7},
      {"softness 0", "version=1\nrt_shadows=1\nshadow_softness=0\ncharacter_shadows=1\nrt_reflections=0\ndlss=1\n",
       false, 3, 17},
      {"a hexadecimal value", five_rows + "x=0x10\n", false, 7, 3},
      {"no version", five_rows.substr(10), false},
      {"empty", "", false},
      {"larger than 16384 bytes", five_rows + std::string(16400, '#'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphicsRequests requests{};
    aerolith::graphics::TomlProblem problem;
    EXPECT_EQ(aerolith::graphics::ParseGraphicsToml(c.text, "g.toml", requests, problem), c.accepted)
        << problem.what;
    if (c.line) {
      EXPECT_EQ(problem.line, c.line) << problem.what;
    }
    if (c.column) {
      EXPECT_EQ(problem.column, c.column) << problem.what;
    }
    if (!c.accepted) {
      EXPECT_FALSE(problem.what.empty());
    }
  }
  GraphicsRequests requests{};
  aerolith::graphics::TomlProblem problem;
  ASSERT_TRUE(aerolith::graphics::ParseGraphicsToml(five_rows, "g.toml", requests, problem));
  // Version 1: the rows from graphics_api on are the model's defaults.
  EXPECT_EQ(requests, (GraphicsRequests{1, 2, 1, 0, 1, 0, 1, 0, 0, 0, 2}));
}

// Runs `body` in a child process of its own (the start-up runs once per process) and returns what it printed.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string text = body();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) out.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child failed]";
  return out;
}

std::string Values(const GraphicsRequests& r) {
  std::string text;
  for (int32_t v : r) text += std::to_string(v) + " ";
  return text;
}

// One start-up: the command line, the preferences file's text and the TOML file's text; the child answers with the
// model's requests, the named settings and the preferences file after a forced save.
std::string StartUp(const std::string& name, std::vector<std::string> arguments, const std::string& prefs,
                    const std::string& toml, const std::vector<std::string>& settings) {
  const fs::path folder = TempFolder(name);
  const fs::path prefs_path = folder / "launcher.ini";
  const fs::path toml_path = folder / "aerolith.toml.graphics.toml";
  if (!prefs.empty()) WriteText(prefs_path, prefs);
  if (!toml.empty()) WriteText(toml_path, toml);
  return InChild([&] {
    setenv("KX_LAUNCHER_SETTINGS", prefs_path.c_str(), 1);
    arguments.insert(arguments.begin(), "aerolith");
    std::vector<const char*> argv;
    for (const auto& a : arguments) argv.push_back(a.c_str());
    ziv::cvar::CommandLine line;
    std::string error;
    if (!ziv::cvar::ApplyCommandLine(int(argv.size()), argv.data(), line, error)) return "command line: " + error;
    ziv::graphics::test::LogLines log;
    aerolith::graphics::InitializeGraphicsSettings(toml_path);
    std::string warnings;
    for (const auto& text : log.Texts()) {
      if (text.find("graphics settings file not used") != std::string::npos) warnings += text;
    }
    std::string out = Values(aerolith::graphics::SharedGraphicsOptions()->Snapshot().requested) + "|";
    for (const auto& s : settings) out += " " + s + "=" + ziv::cvar::GetFlagByName(s);
    aerolith::graphics::SynchronizeGraphicsSettings(true);
    return out + "|" + ReadText(prefs_path) + "|" + warnings;
  });
}

TEST(GraphicsPreferencesTest, StartUpRequestsComeFromTheUsersSettingsThenThePreferencesThenTheTomlFile) {
  // The command line's rt_shadows wins over the file, which keeps its 0 for that row.
  EXPECT_EQ(StartUp("cli", {"--kx_rt_shadows=true"}, "rt_shadows=0\nfps_limit=60\n", "", {"kx_rt_shadows", "kx_native_fps_limit"}),
            "1 1 0 0 0 0 1 2 0 0 2 | kx_rt_shadows=true kx_native_fps_limit=60|rt_shadows=0\nfps_limit=60\n"
            "shadow_softness=1\ncharacter_shadows=0\nrt_reflections=0\ndlss=0\ngraphics_api=d3d12\nresolution=1280x720\n"
            "antialiasing=Off\nmsaa=1\nrender_scale=100\n|");
  // With the Vulkan API at start, the file's msaa wins over the command line, and the setting is left as it is.
  const std::string vulkan = StartUp("vulkan", {"--kx_native_api=vulkan", "--kx_native_msaa_samples=4"},
                                     "msaa=8\nrender_scale=150\n", "", {"kx_native_msaa_samples", "kx_native_render_scale"});
  EXPECT_EQ(vulkan.substr(0, vulkan.find("|", vulkan.find("|") + 1)),
            "0 1 0 0 0 1 1 0 0 2 4 | kx_native_msaa_samples=4 kx_native_render_scale=1.000000");
  // The TOML file fills only the first five rows the preferences file lacks.
  const std::string toml =
      "version=2\nrt_shadows=1\nshadow_softness=2\ncharacter_shadows=1\nrt_reflections=1\ndlss=2\n"
      "graphics_api=1\nresolution=4\nfps_limit=2\nantialiasing=1\nmsaa=2\nrender_scale=7\n";
  const std::string filled = StartUp("toml", {}, "rt_shadows=0\n", toml, {"kx_dlss", "kx_native_api"});
  EXPECT_EQ(filled.substr(0, filled.find("|", filled.find("|") + 1)),
            "0 2 1 1 2 0 1 0 0 0 2 | kx_dlss=balanced kx_native_api=d3d12");
}

TEST(GraphicsPreferencesTest, ADamagedTomlFileIsReportedWithFileLineAndColumnAndTheDefaultsRun) {
  const std::string damaged = StartUp("damaged", {}, "", "version=1\nrt_shadows = [1\n", {});
  EXPECT_EQ(damaged.substr(0, damaged.find('|')), Values(kDefaultGraphicsRequests));
  const std::string warning = damaged.substr(damaged.rfind('|') + 1);
  EXPECT_NE(warning.find("aerolith.toml.graphics.toml:2:"), std::string::npos) << warning;
  EXPECT_NE(warning.find("graphics settings file not used"), std::string::npos) << warning;
}

TEST(GraphicsPreferencesTest, ASaveWhileAnotherHolderHasTheLockFailsAtOnce) {
  const fs::path folder = TempFolder("lock");
  const fs::path path = folder / "p.ini";
  WriteText(path, "dlss=0\n");
  const int other = open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  GraphicsRequests out = kDefaultGraphicsRequests;
  out[4] = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(aerolith::graphics::SavePreferencesFile(path, kDefaultGraphicsRequests, out, false),
            aerolith::graphics::SaveResult::kLocked);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(ReadText(path), "dlss=0\n");
  close(other);
  EXPECT_EQ(aerolith::graphics::SavePreferencesFile(path, kDefaultGraphicsRequests, out, false),
            aerolith::graphics::SaveResult::kSaved);
  EXPECT_EQ(ReadText(path), "dlss=1\n");
}

// A child saves two versions of a large file in turn and is killed at a random moment, again and again: the file
// is always one whole version.
TEST(GraphicsPreferencesTest, AKillDuringASaveLeavesTheOldOrTheNewFileNeverATornOne) {
  const fs::path folder = TempFolder("kill");
  const fs::path path = folder / "p.ini";
  std::string comment;
  for (int i = 0; comment.size() < 512 * 1024; ++i) comment += "# line " + std::to_string(i) + " kept as it is\n";
  const std::string off = "rt_shadows=0\n" + comment;
  const std::string on = "rt_shadows=1\n" + comment;
  WriteText(path, off);
  GraphicsRequests a = kDefaultGraphicsRequests, b = kDefaultGraphicsRequests;
  b[0] = 1;
  // The kills land within the first few saves of each child, however long a save takes on this build.
  const auto timed = std::chrono::steady_clock::now();
  ASSERT_EQ(aerolith::graphics::SavePreferencesFile(path, a, b, false), aerolith::graphics::SaveResult::kSaved);
  ASSERT_EQ(aerolith::graphics::SavePreferencesFile(path, b, a, false), aerolith::graphics::SaveResult::kSaved);
  ASSERT_EQ(ReadText(path), off);
  const auto save = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed) / 2;
  std::mt19937 random(1234);
  int saw_on = 0, saw_off = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (uint64_t i = 0;; ++i) {
        const bool to_on = ReadText(path).rfind("rt_shadows=0", 0) == 0;
        aerolith::graphics::SavePreferencesFile(path, to_on ? a : b, to_on ? b : a, false);
      }
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (4 * save.count() + 1000)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string now = ReadText(path);
    ASSERT_TRUE(now == on || now == off) << "round " << round << ": " << now.size() << " bytes";
    (now == on ? saw_on : saw_off)++;
  }
  // Both versions were seen, so the kills did land between and during saves.
  EXPECT_GT(saw_on, 0);
  EXPECT_GT(saw_off, 0);
}

}  // namespace
