// The settings sources as the aerolith program meets them: its command line, --help and its configuration file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fcntl.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cvar/cvar.h"

// Runs the built aerolith program as a child process and judges it by its exit code and by what it
// writes to standard output and standard error. Each test gets its own temporary folder, which
// receives the captured output and, for the configuration tests, a placed program with an
// aerolith.toml beside it. Start does the work for all tests: it builds the arguments and
// environment, spawns the child, waits for it and reads both files back into an Outcome. The help
// test also walks the registry linked into the test itself, and looks for each entry in the
// printed listing.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Stays -1 if the program could not be spawned, which no expected exit code equals.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ProgramSettings : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/aerolith_settings_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of the program in its own folder, so that a configuration file can sit next to it.
  fs::path PlacedProgram() {
    const fs::path program = dir_ / "aerolith";
    std::error_code ec;
    // A hard link avoids copying the binary but cannot cross file systems. When /tmp is on another
    // one, the error code is set and the copy is made instead.
    fs::create_hard_link(kProgram, program, ec);
    if (ec) fs::copy_file(kProgram, program);
    return program;
  }

  // The vectors are taken by value because the spawn call needs writable char pointers. They point
  // into these strings, which live until the function returns.
  Outcome Start(const fs::path& program, std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), program.string());
    std::vector<char*> env;
    // Only pointers are collected and the test's own environment is not changed, so extra
    // variables reach this one child and not a later one.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : extra_env) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / "out.txt").string(), err = (dir_ / "err.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 go to files, not pipes: the parent reads nothing until the child has
    // ended, and a full pipe would block both. Truncation lets one test call Start twice.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      // A child ended by a signal is reported as a shell does it: signal 11 gives 139.
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  const fs::path kProgram = fs::path(AEROLITH_BINARY_DIR) / "port" / "aerolith";
  fs::path dir_;
};

TEST_F(ProgramSettings, UnknownSettingIsOneMessageAndExitCodeOne) {
  const Outcome run = Start(kProgram, {"--nonexistent=1"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "aerolith: unknown setting --nonexistent (--help lists the settings)\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(ProgramSettings, RefusedValueNamesTheSettingAndItsSource) {
  // The first setting is valid and given without a value; the message must concern only the
  // second.
  Outcome run = Start(kProgram, {"--kx_skip_intro", "--kx_native_debug_spin_us=abc"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "aerolith: invalid value \"abc\" for --kx_native_debug_spin_us: is not an int32 (decimal digits, optional "
            "leading -)\n");
  // No arguments this time, so the message has to name the variable as well as the setting it
  // stands for.
  run = Start(kProgram, {}, {"ZIV_KX_RT_SHADOW_RAYS=many"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "aerolith: invalid value \"many\" in environment variable ZIV_KX_RT_SHADOW_RAYS for kx_rt_shadow_rays: is "
            "not an int32 (decimal digits, optional leading -)\n");
}

TEST_F(ProgramSettings, HelpListsEveryRegisteredSettingAndExitsZero) {
  const Outcome run = Start(kProgram, {"--help"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Usage: aerolith ", 0), 0u) << run.out;
  // This test links the same units as the program, so its registry is the program's.
  for (const auto& entry : ziv::cvar::GetRegistry()) {
    // The listing puts string defaults in quotes, so an empty one shows as "", while numbers and
    // booleans stand bare.
    const std::string default_text =
        entry.type == ziv::cvar::kTypeString ? "\"" + entry.default_text + "\"" : entry.default_text;
    // The "=<" ends the name. Without it, kx_native_msaa could be found at the line of
    // kx_native_msaa_samples.
    const std::string line = "  --" + entry.name + "=<";
    const size_t at = run.out.find(line);
    // Has to stop the test here, since substr below throws when its start is npos.
    ASSERT_NE(at, std::string::npos) << entry.name;
    // The setting's line and its description, which may run over several lines.
    const size_t end = std::min(run.out.size(), run.out.find('\n', at) + 7 + entry.description.size());
    // The 7 in the end position is the newline plus six spaces of indentation before the
    // description, so a description of one line is taken in exactly to its end.
    const std::string listed = run.out.substr(at, end - at);
    EXPECT_NE(listed.find("default " + default_text), std::string::npos) << listed;
    // A description of several lines is checked by its first line, the one this listing takes in.
    const std::string first_line = entry.description.substr(0, entry.description.find('\n'));
    EXPECT_NE(listed.find("\n      " + first_line), std::string::npos) << listed;
    EXPECT_NE(run.out.find("\n" + entry.category + ":\n"), std::string::npos) << entry.category;
  }
}

TEST_F(ProgramSettings, ConfigurationSyntaxErrorNamesFileAndLine) {
  const fs::path program = PlacedProgram();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // program starts.
  std::ofstream(dir_ / "aerolith.toml") << "# settings\n\n[broken\n";
  const Outcome run = Start(program, {});
  EXPECT_EQ(run.exit_code, 1);
  const std::string expected_start = "aerolith: " + (dir_ / "aerolith.toml").string() + ":3:";
  EXPECT_EQ(run.err.rfind(expected_start, 0), 0u) << run.err;
  EXPECT_NE(run.err.find("syntax error"), std::string::npos) << run.err;
  // One newline in all means that the error is a single line with nothing printed after it.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(ProgramSettings, ConfigurationValueOfTheWrongTypeNamesFileLineAndSetting) {
  const fs::path program = PlacedProgram();
  std::ofstream(dir_ / "aerolith.toml") << "kx_skip_intro = true\nkx_render_scale = 2.5\n";
  const Outcome run = Start(program, {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "aerolith: " + (dir_ / "aerolith.toml").string() +
                         ":2:19: kx_render_scale is of type int32: give an integer or a string\n");
}

}  // namespace
