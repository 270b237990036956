/*
 * Measures GPU time with timestamp queries in two independent ways. For frame timing,
 * BeginFrameTimestamp opens a slot, MarkGpuPass adds labelled queries and EndFrameTimestamps
 * resolves them into that slot's part of a mapped readback buffer. The values are read when the
 * same slot begins again, so the slot's earlier frame must have completed by then. The profile
 * runs ProfileBegin, ProfileMark, ProfileEnd and, after submission, ProfileReport, with its own
 * heap and a marker list whose positions match the query indices. Both share the queue's tick
 * frequency, which is read once and kept.
 */
#include "native_renderer/d3d12/gpu_timestamps.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/logging.h"
#include "native_renderer/d3d12/fence_wait.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/recording/batch_handover.h"

namespace aerolith::native {
namespace {

constexpr uint64_t kSlotBytes = GpuTimestamps::kQueriesPerSlot * sizeof(uint64_t);

Microsoft::WRL::ComPtr<ID3D12Resource> MakeReadback(ID3D12Device* device, uint64_t bytes) {
  CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_READBACK);
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(bytes);
  Microsoft::WRL::ComPtr<ID3D12Resource> buffer;
  // Direct3D 12 requires a readback-heap buffer to be created in, and stay in, the
  // copy-destination state.
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                             nullptr, IID_PPV_ARGS(&buffer)))) {
    return nullptr;
  }
  return buffer;
}

Microsoft::WRL::ComPtr<ID3D12QueryHeap> MakeTimestampHeap(ID3D12Device* device, uint32_t count) {
  D3D12_QUERY_HEAP_DESC desc = {D3D12_QUERY_HEAP_TYPE_TIMESTAMP, count, 0};
  Microsoft::WRL::ComPtr<ID3D12QueryHeap> heap;
  if (FAILED(device->CreateQueryHeap(&desc, IID_PPV_ARGS(&heap)))) return nullptr;
  return heap;
}

}  // namespace

// An empty clock function falls back to the steady clock; passing one lets a caller control the
// window and profile timing.
GpuTimestamps::GpuTimestamps(std::function<int64_t()> now_ns)
    : now_ns_(now_ns ? std::move(now_ns) : std::function<int64_t()>(&GetSteadyNs)) {}

GpuTimestamps::~GpuTimestamps() {
  if (readback_ && values_) readback_->Unmap(0, nullptr);
}

bool GpuTimestamps::ReadFrequency() {
  // Zero stands for not known yet, so a failed query is tried again on the next call. The
  // conversions below divide by this value and rely on the check.
  if (frequency_ == 0 && queue_) {
    UINT64 frequency = 0;
    if (SUCCEEDED(queue_->GetTimestampFrequency(&frequency))) frequency_ = frequency;
  }
  return frequency_ != 0;
}

void GpuTimestamps::ReadSlot(uint32_t slot) {
  const uint32_t n = count_[slot];
  // One timestamp has no duration. A frame opened without a replay pass and without any marked
  // label holds only its closing query and is skipped.
  if (values_ && frequency_ != 0 && n >= 2) {
    const uint64_t* t = values_ + size_t(slot) * kQueriesPerSlot;
    const uint64_t first = t[0];
    const uint64_t last = t[n - 1];
    if (first < last) {
      const double to_ms = 1000.0 / double(frequency_);
      auto to_ns = [this](uint64_t ticks) { return uint64_t(double(ticks) * 1e9 / double(frequency_)); };
      window_total_ms_ += double(last - first) * to_ms;
      FrameTimeline& timeline = FrameTimeline::Get();
      // A frame number of 0 keeps the slot out of the timeline, but its time still enters the
      // window average.
      const bool timed = timeline.enabled() && slot_frame_[slot] != 0;
      if (timed) timeline.Record(TimelineStage::kGpu, slot_frame_[slot], 0, 0, to_ns(last - first), 0);
      uint64_t gap = 0;
      uint64_t overlap = 0;
      if (has_last_end_) {
        // Consecutive frames can overlap on the GPU, and the shared time must not count twice.
        // With the last end at 1000 and a frame from 900 to 1500, the overlap is 100, so the real
        // time is 500 ticks and the idle time 0. A start at 1200 would give a gap of 200 instead.
        if (first < last_end_) {
          overlap = std::min(last_end_ - first, last - first);
        } else {
          gap = first - last_end_;
        }
      }
      last_end_ = last;
      has_last_end_ = true;
      if (timed) {
        timeline.Record(TimelineStage::kGpuReal, slot_frame_[slot], 0, 0, to_ns(last - first - overlap), 0);
        timeline.Record(TimelineStage::kGpuIdle, slot_frame_[slot], 0, 0, to_ns(gap), 0);
      }
      ++window_frames_;
      for (uint32_t i = 0; i + 1 < n; ++i) {
        // Each interval belongs to the label of the query that opens it. The mask folds labels
        // into the 32 sums, so 33 adds to entry 1, and a pair whose ticks run backwards is
        // skipped.
        if (t[i + 1] >= t[i]) pass_ms_[labels_[slot][i] & 31] += double(t[i + 1] - t[i]) * to_ms;
      }
    }
  }
  // Cleared even when the values were unusable, so one resolve is never read twice.
  resolved_[slot] = false;
}

// Divides by the window's frame count, so it must be called only with at least one frame
// collected, as BeginFrameTimestamp checks.
void GpuTimestamps::ReportWindow(int64_t now, const LabelText& label_text) {
  ZIV_INFO(ziv::log::core(), "native: GPU time {:.3f} ms/frame ({} frames)", window_total_ms_ / double(window_frames_),
           window_frames_);
  if (FLAGS_kx_native_gpu_pass_timing) {
    std::string passes;
    for (uint32_t i = 0; i < pass_ms_.size(); ++i) {
      const double average = pass_ms_[i] / double(window_frames_);
      // Passes that would round to almost nothing are left out: 1.2 ms over 300 frames averages
      // 0.004 and is skipped, while 3 ms averages 0.010 and is listed.
      if (average < 0.005) continue;
      const std::string name = i != 0 && label_text ? label_text(i) : std::string();
      passes += fmt::format(" p{}{}:{:.3f}", i, name, average);
    }
    ZIV_INFO(ziv::log::core(), "native: GPU ms/frame per pass:{}", passes);
  }
  pass_ms_.fill(0);
  window_total_ms_ = 0;
  window_frames_ = 0;
  window_start_ns_ = now;
}

void GpuTimestamps::BeginFrameTimestamp(ID3D12GraphicsCommandList* list, uint32_t slot, int32_t replay_pass,
                                        bool native_profiling, const LabelText& label_text) {
  if (!(FLAGS_kx_native_gpu_timestamps || FLAGS_kx_native_gpu_pass_timing || native_profiling)) {
    // Closing the range makes the mark and end calls of this frame do nothing; the heap and
    // mapping are kept for when timing is switched on again.
    open_ = false;
    return;
  }
  slot_ = slot % kSlots;
  if (!heap_) {
    if (!device_ || !ReadFrequency()) return;
    heap_ = MakeTimestampHeap(device_.Get(), kSlots * kQueriesPerSlot);
    readback_ = heap_ ? MakeReadback(device_.Get(), kSlots * kSlotBytes) : nullptr;
    void* mapped = nullptr;
    const D3D12_RANGE whole{0, SIZE_T(kSlots * kSlotBytes)};
    if (!readback_ || FAILED(readback_->Map(0, &whole, &mapped)) || !mapped) {
      // Heap and readback are dropped together, so a non-null heap always implies a mapped
      // readback, and the next frame retries the setup.
      heap_.Reset();
      readback_.Reset();
      return;
    }
    values_ = static_cast<const uint64_t*>(mapped);
    window_start_ns_ = now_ns_();
  }
  // The old values must be read before the count is reset and new queries overwrite the slot's
  // labels.
  if (resolved_[slot_]) ReadSlot(slot_);
  const int64_t now = now_ns_();
  if (window_frames_ > 0 && now - window_start_ns_ > kWindowNs) ReportWindow(now, label_text);

  count_[slot_] = 0;
  current_label_ = -1;
  open_ = true;
  // Without a replay pass no query is written yet, so measurement starts at the first marked label
  // or, failing that, at the closing query.
  if (replay_pass != -1) {
    current_label_ = replay_pass;
    labels_[slot_][0] = uint8_t(replay_pass);
    list->EndQuery(heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, slot_ * kQueriesPerSlot);
    count_[slot_] = 1;
  }
}

void GpuTimestamps::MarkGpuPass(ID3D12GraphicsCommandList* list, int32_t label) {
  uint32_t& count = count_[slot_];
  // The limit reserves the slot's last query for the frame end: a mark may still take index 510,
  // leaving 511 for EndFrameTimestamps.
  if (!heap_ || !open_ || label == current_label_ || count > kQueriesPerSlot - 2) return;
  current_label_ = label;
  labels_[slot_][count] = uint8_t(label);
  list->EndQuery(heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, slot_ * kQueriesPerSlot + count);
  ++count;
}

void GpuTimestamps::EndFrameTimestamps(ID3D12GraphicsCommandList* list, uint64_t swap_number) {
  if (!heap_ || !open_) return;
  open_ = false;
  uint32_t& count = count_[slot_];
  // This label only fills the entry; no interval starts at the closing query, so it is never added
  // to a pass.
  labels_[slot_][count] = 0;
  list->EndQuery(heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, slot_ * kQueriesPerSlot + count);
  ++count;
  // The destination offset must match where ReadSlot looks: 512 queries of 8 bytes put slot 2 at
  // byte 8192.
  list->ResolveQueryData(heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, slot_ * kQueriesPerSlot, count, readback_.Get(),
                         slot_ * kSlotBytes);
  slot_frame_[slot_] = swap_number;
  resolved_[slot_] = true;
}

void GpuTimestamps::ProfileBegin(ID3D12GraphicsCommandList* list, bool frame_open, uint64_t frame_number) {
  const double at_s = FLAGS_kx_native_profile_frame_at_s;
  if (at_s <= 0 || profile_done_ || profile_active_ || !frame_open) return;
  const int64_t first_swap = FirstSwapTimeNs.load();
  // Before the first swap the elapsed time counts as 0, which is below any positive setting, so
  // the profile cannot start. A setting of 30 starts it at the first open frame at least 30,000 ms
  // after that swap.
  const double since_ms = first_swap == 0 ? 0.0 : double(now_ns_() - first_swap) / 1e6;
  if (since_ms < at_s * 1000.0) return;
  if (!ReadFrequency()) {
    // A setup failure marks the profile as done, so it is not attempted again on every frame.
    profile_done_ = true;
    return;
  }
  if (!profile_heap_) {
    profile_heap_ = device_ ? MakeTimestampHeap(device_.Get(), kProfileQueries) : nullptr;
    profile_readback_ = profile_heap_ ? MakeReadback(device_.Get(), kProfileQueries * sizeof(uint64_t)) : nullptr;
    if (!profile_readback_) {
      profile_heap_.Reset();
      profile_done_ = true;
      return;
    }
  }
  markers_.clear();
  profile_active_ = true;
  profile_frame_ = frame_number;
  list->EndQuery(profile_heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0);
  // The begin marker takes entry 0 to match query 0. From here on, the marker count is also the
  // index of the next free query.
  markers_.push_back({kProfileFrameBegin, 0, 0, 0, {}});
  ZIV_INFO(ziv::log::core(), "native profile: timing frame {}", frame_number);
}

void GpuTimestamps::ProfileMark(ID3D12GraphicsCommandList* list, uint8_t kind, bool drawn, uint64_t vertex_shader,
                                uint64_t pixel_shader, const std::string& label) {
  const size_t m = markers_.size();
  // One query stays free for ProfileEnd. Once the markers reach 16,383, further commands go
  // unmarked and their time falls after the last recorded command.
  if (!profile_active_ || m > kProfileQueries - 2) return;
  list->EndQuery(profile_heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, UINT(m));
  if (kind <= 2) {
    markers_.push_back({kind, uint8_t(drawn ? 1 : 0), vertex_shader, pixel_shader, label});
  } else {
    markers_.push_back({kind, 0, 0, 0, {}});
  }
}

void GpuTimestamps::ProfileEnd(ID3D12GraphicsCommandList* list) {
  if (!profile_active_) return;
  const UINT m = UINT(markers_.size());
  list->EndQuery(profile_heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, m);
  // Resolves m + 1 queries because the closing one at index m is included; its marker is added
  // just below.
  list->ResolveQueryData(profile_heap_.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0, m + 1, profile_readback_.Get(), 0);
  markers_.push_back({kProfileFrameEnd, 0, 0, 0, {}});
}

void GpuTimestamps::ProfileReport(ID3D12Fence* fence, uint64_t fence_value, HANDLE event) {
  if (!profile_active_) return;
  // Both flags change before anything can return early, so the profile ends here even if the
  // readback cannot be mapped.
  profile_active_ = false;
  profile_done_ = true;
  if (fence) WaitForFenceEvent(fence, fence_value, event, 5000);  // a late GPU only makes the values stale

  const size_t n = markers_.size();
  void* mapped = nullptr;
  const D3D12_RANGE read{0, SIZE_T(n * sizeof(uint64_t))};
  // Two entries are only the begin and end markers, with no command between them to report.
  if (n <= 2 || FAILED(profile_readback_->Map(0, &read, &mapped)) || !mapped) return;
  const uint64_t* t = static_cast<const uint64_t*>(mapped);
  ZIV_INFO(ziv::log::core(), "native profile: {} timestamps, frequency {} raw t[0..3] {} {} {} {} last {}", n,
           frequency_, t[0], t[1], t[2], n > 3 ? t[3] : 0, t[n - 1]);

  struct Sum {
    double ms = 0;
    uint32_t count = 0;
    uint32_t drawn = 0;
  };
  std::map<std::string, Sum> ops;
  std::map<std::string, Sum> targets;
  std::map<std::pair<uint64_t, uint64_t>, Sum> shaders;
  const double to_ms = 1000.0 / double(frequency_);
  double total = 0;
  // Timestamp i was written after command i, so its cost is the difference from timestamp i - 1.
  // Ticks of 100, 150 and 180 charge 50 to command 1 and 30 to command 2; the closing entry is no
  // command and is excluded.
  for (size_t i = 1; i + 1 < n; ++i) {
    const double delta = t[i] < t[i - 1] ? 0.0 : double(t[i] - t[i - 1]) * to_ms;
    total += delta;
    const ProfileMarker& marker = markers_[i];
    // Draw kinds are summed three ways, by shader pair, target and operation, whereas other
    // commands enter only the operation sums.
    if (marker.kind <= 2) {
      Sum& pair = shaders[{marker.vertex_shader, marker.pixel_shader}];
      pair.ms += delta;
      ++pair.count;
      pair.drawn += marker.drawn;
      Sum& target = targets[marker.label.empty() ? std::string("-") : marker.label];
      target.ms += delta;
      ++target.count;
    }
    Sum& op = ops[WorkOpShortName(marker.kind)];
    op.ms += delta;
    ++op.count;
  }
  const double frame_ms = t[n - 1] < t[0] ? 0.0 : double(t[n - 1] - t[0]) * to_ms;
  ZIV_INFO(ziv::log::core(),
           "native profile: frame {} GPU {:.2f} ms over {} commands (sum of command deltas {:.2f} ms)", profile_frame_,
           frame_ms, n - 2, total);
  // The floor avoids a division by zero when every delta is 0. Shares are relative to the sum of
  // command deltas, not to the whole frame time.
  const double share = 100.0 / std::max(total, 1e-9);
  for (const auto& [name, sum] : ops) {
    ZIV_INFO(ziv::log::core(), "native profile: op {:12} {:4} cmds {:7.3f} ms ({:4.1f}%)", name, sum.count, sum.ms,
             sum.ms * share);
  }
  for (const auto& [label, sum] : targets) {
    ZIV_INFO(ziv::log::core(), "native profile: rt {:24} {:4} draws {:7.3f} ms ({:4.1f}%)", label, sum.count, sum.ms,
             sum.ms * share);
  }
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, Sum>> pairs(shaders.begin(), shaders.end());
  // Sorts the most expensive shader pairs first, since only the first 30 are written; equal times
  // keep the map's key order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  for (size_t i = 0; i < pairs.size() && i < 30; ++i) {
    const auto& [key, sum] = pairs[i];
    ZIV_INFO(ziv::log::core(),
             "native profile: vs {:016X} ps {:016X} {:4} draws ({:4} drawn) {:7.3f} ms ({:4.1f}%) avg {:6.1f} us",
             key.first, key.second, sum.count, sum.drawn, sum.ms, sum.ms * share,
             sum.ms * 1000.0 / std::max<uint32_t>(sum.count, 1));
  }
  // The empty range tells Direct3D that the CPU wrote nothing to the readback buffer.
  const D3D12_RANGE nothing_written{0, 0};
  profile_readback_->Unmap(0, &nothing_written);
}

}  // namespace aerolith::native
