/*
 * Copies each formatted log line into a fixed ring of 2048 entries, overwriting the oldest once it
 * is full. Writers and readers share the ring under capture_mutex_, and readers get copies.
 */
#include "base/log_capture_sink.h"

namespace ziv {

void LogCaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string name(msg.logger_name.data(), msg.logger_name.size());
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string text(formatted.data(), formatted.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();

  std::lock_guard lock(capture_mutex_);
  Entry& slot = entries_[next_index_];
  slot.level = static_cast<int32_t>(msg.level);
  slot.logger_name = std::move(name);
  slot.text = std::move(text);
  next_index_ = (next_index_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
  ++total_;
}

LogCaptureSink::Snapshot LogCaptureSink::TakeSnapshot() const {
  std::lock_guard lock(capture_mutex_);
  Snapshot snapshot{next_index_, count_, total_, {}};
  snapshot.entries.reserve(count_);
  for (uint64_t i = 0; i < count_; ++i) {
    // Walks from the oldest entry; adding kCapacity first keeps the unsigned difference from
    // wrapping. With next_index_ and count_ both 3 it starts at slot 0; with a full ring and
    // next_index_ 5, at slot 5.
    snapshot.entries.push_back(entries_[(next_index_ + kCapacity - count_ + i) % kCapacity]);
  }
  return snapshot;
}

LogCaptureSink::Entry LogCaptureSink::EntryAt(size_t slot) const {
  std::lock_guard lock(capture_mutex_);
  return entries_[slot % kCapacity];
}

}  // namespace ziv
