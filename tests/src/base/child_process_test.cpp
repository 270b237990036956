#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace ziv::process {
namespace {

using namespace std::chrono_literals;

ProcessResult RunTool(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s,
                  const std::atomic<bool>* cancel = nullptr) {
  ProcessRequest request;
  request.argv = std::move(argv);
  request.timeout = timeout;
  request.cancel = cancel;
  return RunProcess(request);
}

// A process is gone once it has no entry or is a zombie waiting for a parent that is not us.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return true;
  const size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z';
}

bool EventuallyGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, EndsAndStatusesAreReported) {
  struct Case {
    std::vector<std::string> argv;
    ProcessEnd end;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      // Arguments reach the program verbatim: no shell sees the spaces, quotes or dollars.
      {{"/usr/bin/printf", "%s|", "a b", "\"", "$HOME", "`id`;"}, ProcessEnd::kExited, 0, 0, "a b|\"|$HOME|`id`;|", ""},
      {{"/bin/sh", "-c", "echo to-err >&2; exit 3"}, ProcessEnd::kExited, 3, 0, "", "to-err\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, ProcessEnd::kSignalled, -1, SIGTERM, "", ""},
      // Standard input is /dev/null: cat ends at once instead of waiting on our terminal.
      {{"/bin/cat"}, ProcessEnd::kExited, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const ProcessResult r = RunTool(c.argv);
    EXPECT_EQ(r.end, c.end) << ProcessEndName(r.end) << " " << r.error;
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.Succeeded(), c.end == ProcessEnd::kExited && c.exit_code == 0);
  }
}

TEST(ChildProcess, RefusesWhatCannotStart) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{}, {"printf", "x"}, {"./relative"}, {"/nonexistent/tool", "x"}}) {
    const ProcessResult r = RunTool(argv);
    EXPECT_EQ(r.end, ProcessEnd::kNotStarted);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(r.Succeeded());
  }
  EXPECT_NE(RunTool({"/nonexistent/tool"}).error.find("/nonexistent/tool"), std::string::npos);
}

TEST(ChildProcess, RunsInTheWorkingFolderWithNoneOfOurDescriptors) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "child process folder $x";
  std::filesystem::create_directories(folder);
  // A descriptor opened without O_CLOEXEC, as a library might.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int high = dup2(leaked, 57);
  ASSERT_EQ(high, 57);

  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", "pwd; ls /proc/$$/fd"};
  request.working_directory = folder.string();
  const ProcessResult r = RunProcess(request);
  close(leaked);
  close(high);
  ASSERT_TRUE(r.Succeeded()) << r.err;
  const std::string first_line = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(std::filesystem::path(first_line), std::filesystem::canonical(folder));
  std::string fds = r.out.substr(r.out.find('\n') + 1);
  EXPECT_EQ(fds.find("57"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
  std::filesystem::remove_all(folder);
}

TEST(ChildProcess, KeepsLargeOutputWithoutBlockingAndCapsIt) {
  const ProcessResult full = RunTool({"/usr/bin/head", "-c", "3000000", "/dev/zero"});
  ASSERT_TRUE(full.Succeeded());
  EXPECT_EQ(full.out.size(), 3000000u);
  EXPECT_FALSE(full.output_truncated);

  ProcessRequest request;
  request.argv = {"/usr/bin/head", "-c", "1000000", "/dev/zero"};
  request.output_limit = 1000;
  const ProcessResult capped = RunProcess(request);
  EXPECT_TRUE(capped.Succeeded());
  EXPECT_EQ(capped.out.size(), 1000u);
  EXPECT_TRUE(capped.output_truncated);
}

TEST(ChildProcess, TimeOutKillsTheToolWithItsChildren) {
  // The shell prints its child's pid and waits; both must die at the time-out.
  const ProcessResult r = RunTool({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, 300ms);
  EXPECT_EQ(r.end, ProcessEnd::kTimedOut);
  EXPECT_LT(r.elapsed, 5s);
  const pid_t grandchild = pid_t(std::stol(r.out));
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(ChildProcess, CancelKillsTheTool) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancel.store(true, std::memory_order_release);
  });
  const ProcessResult r = RunTool({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, 0ms, &cancel);
  canceller.join();
  EXPECT_EQ(r.end, ProcessEnd::kCancelled);
  EXPECT_LT(r.elapsed, 5s);
  EXPECT_TRUE(EventuallyGone(pid_t(std::stol(r.out))));
}

TEST(ChildProcess, AChildLeftBehindNeitherHoldsUsNorOutlivesTheTool) {
  // The tool exits at once; the sleep it leaves keeps the output pipe open and would hold a naive reader for 30 s.
  const ProcessResult r = RunTool({"/bin/sh", "-c", "sleep 30 & echo $!"}, 0ms);
  EXPECT_TRUE(r.Succeeded()) << ProcessEndName(r.end);
  EXPECT_LT(r.elapsed, 5s);
  EXPECT_TRUE(EventuallyGone(pid_t(std::stol(r.out))));

  // A tool that closes its streams early is still waited for, under its time-out.
  const ProcessResult quiet = RunTool({"/bin/sh", "-c", "exec >&- 2>&-; sleep 0.2; exit 4"}, 5s);
  EXPECT_EQ(quiet.end, ProcessEnd::kExited);
  EXPECT_EQ(quiet.exit_code, 4);
  const ProcessResult quiet_hang = RunTool({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, 300ms);
  EXPECT_EQ(quiet_hang.end, ProcessEnd::kTimedOut);
}

}  // namespace
}  // namespace ziv::process
