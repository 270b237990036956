/*
 * Checks the logging layer from the call macros down to the sinks, and what a log file still holds
 * after a crash. Categories and attached sinks are shared by the whole process, so each test that
 * adds a sink removes it again before it reads the final counts. The crash test can't run in this
 * process: it spawns a helper program for each signal, waits for it, then inspects its wait status
 * and log file.
 */
#include "base/logging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <atomic>
#include <thread>
#include <vector>

#include "base/log_capture_sink.h"

namespace {

TEST(Logging, CategoriesAreRegisteredOnceAndLinesCarryTheirLocation) {
  auto a = ziv::RegisterLogCategory("test_category");
  EXPECT_EQ(ziv::RegisterLogCategory("test_category"), a);
  EXPECT_NE(ziv::log::core(), ziv::log::cpu());
  EXPECT_EQ(ziv::LogCategoryName(ziv::log::core()), "core");

  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern(ziv::kLogPattern);
  ziv::AddSink(sink);
  // The macro call must stay on the very next line, since the expected location is computed as
  // this line plus one.
  const int line = __LINE__ + 1;
  ZIV_INFO(a, "value {}", 42);
  ziv::RemoveSink(sink);

  auto snapshot = sink->TakeSnapshot();
  ASSERT_EQ(snapshot.entries.size(), 1u);
  const auto& text = snapshot.entries[0].text;
  EXPECT_NE(text.find("[test_category] [info] value 42"), std::string::npos) << text;
  EXPECT_NE(text.find("logging_test.cpp:" + std::to_string(line)), std::string::npos) << text;
  // TEST turns its body into the method TestBody of a class whose name ends in _Test, so this
  // matches only if the class name is logged along with the function.
  EXPECT_NE(text.find("_Test::TestBody)"), std::string::npos) << text;
}

// Log locations name functions with their class and namespace, as "AerolithApp::OnPreSetup".
TEST(Logging, FunctionNamesAreQualifiedAndStripped) {
  struct Case {
    const char* signature;
    const char* name;
  };
  // Being constexpr, these calls are evaluated while compiling: a signature that sends the parser
  // outside its buffer breaks the build instead of failing at run time.
  static constexpr auto k1 = ziv::detail::QualifiedFunctionName("void ns::A::f(int) const");
  static constexpr auto k2 = ziv::detail::QualifiedFunctionName("ns::A::f(int) const::<lambda()>");
  static constexpr auto k3 = ziv::detail::QualifiedFunctionName("static T ns::A::g(T) [with T = double]");
  static constexpr auto k4 = ziv::detail::QualifiedFunctionName("virtual void {anonymous}::B::TestBody()");
  static constexpr auto k5 = ziv::detail::QualifiedFunctionName("bool {anonymous}::B::operator()(int)");
  // In the next two signatures the angle brackets belong to the operator's name and must not be
  // counted as opening a template argument list.
  static constexpr auto k6 = ziv::detail::QualifiedFunctionName("bool B::operator<(int)");
  static constexpr auto k7 = ziv::detail::QualifiedFunctionName("B& B::operator<<(int)");
  static constexpr auto k8 = ziv::detail::QualifiedFunctionName("void sub_82111EC8(PPCContext&, uint8_t*)");
  // Spaces and commas inside template arguments must not split the name. The return type ends at
  // the space before "ns::C", not at the one in "int, int", and the class keeps its own arguments
  // in the result.
  static constexpr auto k9 = ziv::detail::QualifiedFunctionName(
      "std::vector<std::pair<int, int> > ns::C<std::pair<int, int> >::h(std::vector<int>)");
  const Case cases[] = {
      {k1.text, "ns::A::f"},
      {k2.text, "ns::A::f"},
      {k3.text, "ns::A::g"},
      {k4.text, "{anonymous}::B::TestBody"},
      {k5.text, "{anonymous}::B::operator()"},
      {k6.text, "B::operator<"},
      {k7.text, "B::operator<<"},
      {k8.text, "sub_82111EC8"},
      {k9.text, "ns::C<std::pair<int, int> >::h"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.signature, c.name);
}

TEST(Logging, UnknownCategoryLogsNothing) {
  EXPECT_EQ(ziv::GetLoggerRaw(100000), nullptr);
  ZIV_ERROR(100000, "dropped {}", 1);  // must not crash
}

// Sinks come and go while other threads log: every line reaches the sinks attached at the time, none crashes.
TEST(Logging, SinksAreAddedAndRemovedSafelyWhileOtherThreadsLog) {
  const auto category = ziv::RegisterLogCategory("test_sink_churn");
  auto steady = std::make_shared<ziv::LogCaptureSink>();
  steady->set_pattern("%v");
  ziv::AddSink(steady);
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        ZIV_INFO(category, "churn");
        logged.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::shared_ptr<ziv::LogCaptureSink>> churn;
  for (int i = 0; i < 16; ++i) churn.push_back(std::make_shared<ziv::LogCaptureSink>());
  // Churn until the loggers have surely run among the changes, however the threads were scheduled.
  for (int round = 0; round < 80 || logged.load() < 1000; ++round) {
    for (auto& sink : churn) ziv::AddSink(sink);
    for (auto& sink : churn) ziv::RemoveSink(sink);
  }
  stop.store(true);
  for (auto& thread : loggers) thread.join();
  ziv::RemoveSink(steady);
  // The logging threads are joined and the sinks detached by now, so this total can grow only if a
  // logger still holds a removed sink.
  const uint64_t after_removal = churn.front()->TakeSnapshot().total;
  ZIV_INFO(category, "after removal");
  EXPECT_EQ(churn.front()->TakeSnapshot().total, after_removal);
  EXPECT_GT(logged.load(), 0);
  // The steady sink was attached before the first thread started and removed after the last was
  // joined, so it must hold one entry per counted line. The "after removal" line is in neither
  // number.
  EXPECT_EQ(steady->TakeSnapshot().total, uint64_t(logged.load()));
}

// A process that a fatal signal ends leaves its last lines in its log file and still dies by that signal.
TEST(Logging, AFatalSignalFlushesTheLogsAndThenEndsTheProcessByThatSignal) {
  char pattern[] = "/tmp/fatal_signal_logs_XXXXXX";
  // mkdtemp replaces the X's in the array itself, so the array must be writable and the path may
  // be read only after this call.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  struct Case {
    const char* how;
    int signal_number;
  };
  const Case cases[] = {{"segv", SIGSEGV}, {"bus", SIGBUS}, {"ill", SIGILL}, {"fpe", SIGFPE}, {"abrt", SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string log = (dir / (std::string(c.how) + ".log")).string();
    // The argument and environment arrays take mutable char pointers, so the texts live in named
    // strings that must outlast the spawn call. The helper expects the log path first and the
    // signal name second.
    std::string program = FATAL_SIGNAL_CHILD, how = c.how, log_argument = log;
    char* argv[] = {program.data(), log_argument.data(), how.data(), nullptr};
    // The sanitizers' own handlers would turn the signals into reports and exit codes.
    std::string sanitizers = "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                             "handle_abort=0:disable_coredump=1";
    std::string thread_sanitizer = "TSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                                   "handle_abort=0";
    std::string path = "PATH=/usr/bin:/bin";
    // This list replaces the inherited environment entirely, so sanitizer options set for the test
    // run itself don't reach the helper.
    char* envp[] = {sanitizers.data(), thread_sanitizer.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A normal exit means the signal never ended the helper, and the code printed tells why: 2 for
    // wrong arguments, 3 when logging failed to start, 4 when execution went on past the signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    // The file is read only after waitpid has returned, so the helper can't still be writing to
    // it.
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("the last line before " + std::string(c.how)), std::string::npos) << text.str();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
