#include "base/logging.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace ziv {
namespace {

constexpr size_t kMaxCategories = 256;

struct LogState {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;  // keeps the raw pointers below alive
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  std::shared_ptr<spdlog::sinks::sink> early_sink;
  spdlog::level::level_enum level = spdlog::level::info;
  std::array<std::atomic<spdlog::logger*>, kMaxCategories> raw{};
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: loggers are used until the process ends
  return *state;
}

}  // namespace

LogCategoryId RegisterLogCategory(std::string_view name) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  for (size_t i = 0; i < s.names.size(); ++i) {
    if (s.names[i] == name) return static_cast<LogCategoryId>(i);
  }
  if (s.names.size() >= kMaxCategories) return static_cast<LogCategoryId>(kMaxCategories);
  auto logger = std::make_shared<spdlog::logger>(std::string(name), s.sinks.begin(), s.sinks.end());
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
  for (auto& logger : s.loggers) logger->sinks().push_back(sink);
}

void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  std::erase(s.sinks, sink);
  for (auto& logger : s.loggers) std::erase(logger->sinks(), sink);
}

void InitLoggingEarly() {
  auto& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (s.early_sink) return;
    s.early_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.early_sink->set_pattern(kLogPattern);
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
  std::lock_guard lock(s.mutex);
  for (auto& logger : s.loggers) logger->flush();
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
