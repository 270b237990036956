/*
 * Keeps stage timings in a fixed ring of slots and turns them into CSV rows. Record places a
 * timing in the slot chosen by its stage and by the frame modulo kTimelineFrames; Flush later
 * walks the frames after the last flushed one, picks out the slots that still hold those frames
 * and writes them to the path. Record takes no mutex, while Flush holds one because last_flushed_
 * and header_written_ decide what is written and how. An empty path disables the timeline: no
 * slots are allocated and both calls return at once.
 */
#include "native_renderer/diagnostics/frame_timeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/clock.h"
#include "filesystem/atomic_file.h"

namespace aerolith::native {

namespace {

constexpr std::array<std::string_view, kTimelineStageCount> kStageNames = {
    "game",       "capture",    "front_wait", "worker",     "record",     "gpu",        "frontend", "fe_begin",
    "fe_ring",    "fe_device",  "fe_index",   "fe_streams", "fe_end",     "fe_flush",   "fd_shaders", "fs_prep",
    "fs_plan",    "fe_push",    "fe_pm4",     "fe_textures", "fs_resolve", "fs_buffer", "fb_refresh", "fb_hash",
    "fp_primary", "fp_read",    "fp_copy",    "gpu_real",   "gpu_idle",
};

constexpr char kHeader[] = "frame,stage,begin_ns,end_ns,busy_ns,blocked_ns\n";

bool SetAndNotZero(const char* value) { return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0; }

// Appends the whole text to the file; false when it cannot.
bool AppendToFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal can interrupt write before it takes a byte, so EINTR retries. A short write only
    // advances done, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // close can still report a write error, so its result counts as well as the number of bytes.
  const bool closed = ::close(fd) == 0;
  return done == text.size() && closed;
}

}  // namespace

std::string_view TimelineStageName(TimelineStage stage) {
  const auto index = static_cast<uint32_t>(stage);
  return index < kTimelineStageCount ? kStageNames[index] : std::string_view("?");
}

int64_t GetSteadyNs() { return static_cast<int64_t>(ziv::chrono::Clock::QueryHostNanoseconds()); }

std::string FrameTimelinePath() {
  const char* value = std::getenv("KX_FRAME_TIMELINE");
  return SetAndNotZero(value) ? std::string(value) : std::string();
}

bool IsFrameTimelineDetailEnabled() {
  return FrameTimeline::Get().enabled() && SetAndNotZero(std::getenv("KX_FRAME_TIMELINE_DETAIL"));
}

FrameTimeline::FrameTimeline(std::string path) : path_(std::move(path)), enabled_(!path_.empty()) {
  // The slots start zeroed, so frame 0 means an empty slot; WriteRows starts at frame 1 for that
  // reason.
  if (enabled_) slots_ = std::make_unique<TimelineSlot[]>(size_t(kTimelineStageCount) * kTimelineFrames);
}

FrameTimeline& FrameTimeline::Get() {
  static FrameTimeline timeline(FrameTimelinePath());
  return timeline;
}

void FrameTimeline::Record(TimelineStage stage, uint64_t frame, uint64_t begin_ns, uint64_t end_ns, uint64_t busy_ns,
                           uint64_t blocked_ns) {
  const auto index = static_cast<uint32_t>(stage);
  if (!enabled_ || index >= kTimelineStageCount) return;
  // Stage 2 of frame 5000 lands in slot 2 * 4096 + 904 = 9096 and replaces what frame 904 left
  // there.
  slots_[size_t(index) * kTimelineFrames + frame % kTimelineFrames] = {frame, begin_ns, end_ns, busy_ns, blocked_ns};
  uint64_t newest = newest_frame_.load(std::memory_order_relaxed);
  // A failed exchange reloads newest, so the loop ends once another writer has stored an equal or
  // higher frame, and the value only rises.
  while (frame > newest &&
         !newest_frame_.compare_exchange_weak(newest, frame, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void FrameTimeline::WriteRows(std::string& out, uint64_t first, uint64_t last) const {
  for (uint64_t frame = std::max<uint64_t>(first, 1); frame <= last; ++frame) {
    for (uint32_t stage = 0; stage < kTimelineStageCount; ++stage) {
      const TimelineSlot& slot = slots_[size_t(stage) * kTimelineFrames + frame % kTimelineFrames];
      // The slot may hold another frame with the same remainder, or nothing if the stage was not
      // recorded; either way the row is left out.
      if (slot.frame != frame) continue;
      fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{}\n", frame, kStageNames[stage], slot.begin_ns,
                     slot.end_ns, slot.busy_ns, slot.blocked_ns);
    }
  }
}

void FrameTimeline::Flush(uint64_t up_to_frame) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  if (last_flushed_ >= up_to_frame) return;
  std::string text;
  if (!header_written_) text = kHeader;
  WriteRows(text, last_flushed_ + 1, up_to_frame);
  bool written = false;
  if (!header_written_) {
    // The run's first flush replaces a previous run's file whole.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    written = ziv::filesystem::WriteFileAtomic(path_, std::span<const uint8_t>(bytes, text.size())) ==
              ziv::filesystem::AtomicWriteResult::kOk;
  } else {
    written = AppendToFile(path_, text);
  }
  if (!written) return;  // the rows stay in their slots for the next flush
  header_written_ = true;
  last_flushed_ = up_to_frame;
}

}  // namespace aerolith::native
