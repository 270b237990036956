// Keeps the most recent log lines of every category in memory for the console overlay.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ziv {

class LogCaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr size_t kCapacity = 2048;

  struct Entry {
    int32_t level = spdlog::level::info;
    std::string logger_name;
    std::string text;
  };

  LogCaptureSink() = default;
  ~LogCaptureSink() override = default;

  // Readers copy under the capture mutex, so they never see a half-written entry.
  struct Snapshot {
    uint64_t next_index = 0;
    uint64_t count = 0;
    uint64_t total = 0;
    std::vector<Entry> entries;  // oldest first
  };
  Snapshot TakeSnapshot() const;
  Entry EntryAt(size_t slot) const;  // raw ring slot

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::array<Entry, kCapacity> entries_{};
  uint64_t next_index_ = 0;
  uint64_t count_ = 0;
  uint64_t total_ = 0;
  mutable std::mutex capture_mutex_;
};

}  // namespace ziv
