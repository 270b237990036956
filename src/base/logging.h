// The runtime's logger: one spdlog logger per named category, all sharing the same sinks. Every line carries its
// source location and function.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ziv {

using LogCategoryId = uint32_t;

// Registers a category (or returns the id of one already registered under that name). Units call it once.
LogCategoryId RegisterLogCategory(std::string_view name);
// The logger of a category, or null when there is none: callers then log nothing.
spdlog::logger* GetLoggerRaw(LogCategoryId id);
// Name of a registered category ("" for an unknown id).
std::string LogCategoryName(LogCategoryId id);

// Starts logging to the error stream before the configuration is read. From then on every sink is flushed a few
// times a second, on each warning, and when SIGSEGV, SIGABRT, SIGBUS, SIGFPE or SIGILL ends the process (the
// signal then takes its previous course). Safe to call more than once.
void InitLoggingEarly();
// Adds a sink to every category's logger, present and future. Both are safe while other threads log.
void AddSink(std::shared_ptr<spdlog::sinks::sink> sink);
void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Sets the level of every category's logger.
void SetLogLevel(spdlog::level::level_enum level);
void SetLogLevel(LogCategoryId id, spdlog::level::level_enum level);
void FlushLogging();

// The line pattern of every sink the runtime makes: time, category, level, text, then where it was logged.
inline constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v (%s:%# %!)";

namespace log {
// The built-in categories.
LogCategoryId core();
LogCategoryId cpu();
LogCategoryId apu();
}  // namespace log

namespace detail {

template <size_t N>
struct FunctionName {
  char text[N] = {};
};

inline constexpr bool EndsWithOperator(const char* text, size_t end) {
  constexpr char kWord[] = "operator";
  if (end < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (text[end - 8 + i] != kWord[i]) return false;
  }
  return true;
}

// The qualified name of a function from the compiler's full signature, for log locations: "void ns::A::f(int) const"
// gives "ns::A::f"; a lambda is named after the function that holds it. Evaluated at compile time.
template <size_t N>
constexpr FunctionName<N> QualifiedFunctionName(const char (&signature)[N]) {
  size_t start = 0, end = N - 1;
  int depth = 0;
  for (size_t i = 0; i + 1 < N; ++i) {
    const char c = signature[i];
    const bool operator_symbol = EndsWithOperator(signature, i) ||
                                 (i >= 1 && EndsWithOperator(signature, i - 1) &&
                                  (signature[i - 1] == '<' || signature[i - 1] == '>'));
    if ((c == '<' || c == '>') && operator_symbol) continue;  // operator<, operator<<, operator>= ...
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    } else if (c == '(' && depth == 0) {
      if (EndsWithOperator(signature, i) && signature[i + 1] == ')') {
        ++i;  // "operator()" is part of the name
        continue;
      }
      end = i;
      break;
    }
  }
  FunctionName<N> name;
  for (size_t i = start; i < end; ++i) name.text[i - start] = signature[i];
  return name;
}

}  // namespace detail

}  // namespace ziv

#define ZIV_LOG(category_id, level, ...)                                                                          \
  do {                                                                                                            \
    if (auto* ziv_logger_ = ::ziv::GetLoggerRaw(category_id)) {                                                   \
      static constexpr auto ziv_function_ = ::ziv::detail::QualifiedFunctionName(__PRETTY_FUNCTION__);            \
      ziv_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, ziv_function_.text}, level, __VA_ARGS__);         \
    }                                                                                                             \
  } while (0)

#define ZIV_TRACE(category_id, ...) ZIV_LOG(category_id, ::spdlog::level::trace, __VA_ARGS__)
#define ZIV_DEBUG(category_id, ...) ZIV_LOG(category_id, ::spdlog::level::debug, __VA_ARGS__)
#define ZIV_INFO(category_id, ...) ZIV_LOG(category_id, ::spdlog::level::info, __VA_ARGS__)
#define ZIV_WARN(category_id, ...) ZIV_LOG(category_id, ::spdlog::level::warn, __VA_ARGS__)
#define ZIV_ERROR(category_id, ...) ZIV_LOG(category_id, ::spdlog::level::err, __VA_ARGS__)
#define ZIV_CRITICAL(category_id, ...) ZIV_LOG(category_id, ::spdlog::level::critical, __VA_ARGS__)
