#include "base/logging.h"

#include <signal.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ziv {
namespace {

constexpr size_t kMaxCategories = 256;
// Lines reach their files at least this often, so that a killed process leaves what it logged.
constexpr auto kFlushInterval = std::chrono::milliseconds(250);
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Every logger writes to this one sink, which hands each line to the attached sinks. Its lock is held while a
// line is written, so attaching and detaching sinks is safe while other threads log.
class FanOutSink final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  // For the fatal-signal path: flushes unless the lock is taken (perhaps by the thread that crashed while it
  // wrote), where waiting would never end.
  void TryFlush() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) flush_();
  }
};

struct LogState {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;  // keeps the raw pointers below alive
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  std::shared_ptr<FanOutSink> fan_out = std::make_shared<FanOutSink>();
  std::shared_ptr<spdlog::sinks::sink> early_sink;
  spdlog::level::level_enum level = spdlog::level::info;
  std::array<std::atomic<spdlog::logger*>, kMaxCategories> raw{};
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: loggers are used until the process ends
  return *state;
}

struct sigaction g_previous_actions[NSIG];

// Flushes what was logged, then lets the signal do what it did before: a fault returns to the faulting
// instruction, which faults again under the previous action; a sent signal is sent again.
void FlushOnFatalSignal(int signal_number, siginfo_t* info, void*) {
  State().fan_out->TryFlush();
  sigaction(signal_number, &g_previous_actions[signal_number], nullptr);
  if (!info || info->si_code <= 0) raise(signal_number);
}

void InstallFatalSignalFlush() {
  for (int signal_number : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = &FlushOnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, &g_previous_actions[signal_number]);
  }
}

void StartPeriodicFlush() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kFlushInterval);
      State().fan_out->flush();
    }
  }).detach();
}

}  // namespace

LogCategoryId RegisterLogCategory(std::string_view name) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  for (size_t i = 0; i < s.names.size(); ++i) {
    if (s.names[i] == name) return static_cast<LogCategoryId>(i);
  }
  if (s.names.size() >= kMaxCategories) return static_cast<LogCategoryId>(kMaxCategories);
  auto logger = std::make_shared<spdlog::logger>(std::string(name), s.fan_out);
  logger->set_level(s.level);
  logger->flush_on(spdlog::level::warn);
  auto id = static_cast<LogCategoryId>(s.names.size());
  s.names.emplace_back(name);
  s.loggers.push_back(logger);
  s.raw[id].store(logger.get(), std::memory_order_release);
  return id;
}

spdlog::logger* GetLoggerRaw(LogCategoryId id) {
  if (id >= kMaxCategories) return nullptr;
  return State().raw[id].load(std::memory_order_acquire);
}

std::string LogCategoryName(LogCategoryId id) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return id < s.names.size() ? s.names[id] : std::string();
}

void AddSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  for (auto& existing : s.sinks) {
    if (existing == sink) return;
  }
  s.sinks.push_back(sink);
  s.fan_out->add_sink(std::move(sink));
}

void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  std::erase(s.sinks, sink);
  s.fan_out->remove_sink(sink);
}

void InitLoggingEarly() {
  auto& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (s.early_sink) return;
    s.early_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.early_sink->set_pattern(kLogPattern);
    InstallFatalSignalFlush();
    StartPeriodicFlush();
  }
  AddSink(State().early_sink);
  log::core();
  log::cpu();
  log::apu();
}

void SetLogLevel(spdlog::level::level_enum level) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.level = level;
  for (auto& logger : s.loggers) logger->set_level(level);
}

void SetLogLevel(LogCategoryId id, spdlog::level::level_enum level) {
  if (auto* logger = GetLoggerRaw(id)) logger->set_level(level);
}

void FlushLogging() {
  auto& s = State();
  s.fan_out->flush();
}

namespace log {
LogCategoryId core() {
  static const LogCategoryId id = RegisterLogCategory("core");
  return id;
}
LogCategoryId cpu() {
  static const LogCategoryId id = RegisterLogCategory("cpu");
  return id;
}
LogCategoryId apu() {
  static const LogCategoryId id = RegisterLogCategory("apu");
  return id;
}
}  // namespace log

}  // namespace ziv
