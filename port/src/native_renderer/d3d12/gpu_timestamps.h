// GPU timing of the Direct3D 12 renderer, both from timestamp queries:
//  - frame timestamps: every frame's GPU time, averaged over 5-second windows, optionally per render pass, and
//    the GPU stages of the frame timeline;
//  - the one-frame profile: one frame, picked by the time since the first guest swap, with a timestamp after
//    every replayed command, reported per operation, render target and shader pair. Once per process.
// Replay thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "d3d12/prelude.h"

namespace aerolith::native {

struct ProfileMarker {
  uint8_t kind = 0;  // the command's WorkOp (0..10), kProfileFrameBegin or kProfileFrameEnd
  uint8_t drawn = 0;
  uint64_t vertex_shader = 0;
  uint64_t pixel_shader = 0;
  std::string label;
};
inline constexpr uint8_t kProfileFrameBegin = 255;
inline constexpr uint8_t kProfileFrameEnd = 254;

class GpuTimestamps {
 public:
  static constexpr uint32_t kSlots = 3;
  static constexpr uint32_t kQueriesPerSlot = 512;
  static constexpr uint32_t kProfileQueries = 16384;
  static constexpr int64_t kWindowNs = 5'000'000'000;

  // Text of a render-target label number (empty when there is none).
  using LabelText = std::function<std::string(uint32_t label)>;

  explicit GpuTimestamps(std::function<int64_t()> now_ns = nullptr);
  ~GpuTimestamps();
  GpuTimestamps(const GpuTimestamps&) = delete;
  GpuTimestamps& operator=(const GpuTimestamps&) = delete;

  void Bind(ID3D12Device* device, ID3D12CommandQueue* queue) {
    device_ = device;
    queue_ = queue;
  }

  // Frame start of `slot` (its previous frame has completed): reads that frame's values into the window, writes
  // the window's lines every 5 s, and opens the slot's range (with a first query carrying replay_pass unless it
  // is -1). Runs when the timestamp or pass-timing setting is on, or native profiling is.
  void BeginFrameTimestamp(ID3D12GraphicsCommandList* list, uint32_t slot, int32_t replay_pass, bool native_profiling,
                           const LabelText& label_text = nullptr);
  // A render-target label bound: one query when it differs from the last, at most 510 per frame.
  void MarkGpuPass(ID3D12GraphicsCommandList* list, int32_t label);
  // Right before the list is closed: the last query and the resolve of the slot's queries.
  void EndFrameTimestamps(ID3D12GraphicsCommandList* list, uint64_t swap_number);

  // The one-frame profile. frame_open: a frame is being recorded.
  void ProfileBegin(ID3D12GraphicsCommandList* list, bool frame_open, uint64_t frame_number);
  // After each replayed command. Kinds above 2 (not draws) keep no shaders, label or drawn flag.
  void ProfileMark(ID3D12GraphicsCommandList* list, uint8_t kind, bool drawn, uint64_t vertex_shader,
                   uint64_t pixel_shader, const std::string& label);
  void ProfileEnd(ID3D12GraphicsCommandList* list);
  // After the frame fence was signalled: waits (at most 5 s) for `fence_value` and writes the profile lines.
  void ProfileReport(ID3D12Fence* fence, uint64_t fence_value, HANDLE event);

  bool profile_active() const { return profile_active_; }
  bool profile_done() const { return profile_done_; }
  const std::vector<ProfileMarker>& profile_markers() const { return markers_; }
  uint32_t slot_count(uint32_t slot) const { return count_[slot % kSlots]; }
  uint64_t window_frames() const { return window_frames_; }

 private:
  bool ReadFrequency();
  void ReadSlot(uint32_t slot);
  void ReportWindow(int64_t now, const LabelText& label_text);

  std::function<int64_t()> now_ns_;
  Microsoft::WRL::ComPtr<ID3D12Device> device_;
  Microsoft::WRL::ComPtr<ID3D12CommandQueue> queue_;
  uint64_t frequency_ = 0;

  Microsoft::WRL::ComPtr<ID3D12QueryHeap> heap_;
  Microsoft::WRL::ComPtr<ID3D12Resource> readback_;
  const uint64_t* values_ = nullptr;  // the readback, mapped for good
  uint32_t slot_ = 0;
  std::array<uint32_t, kSlots> count_{};
  std::array<std::array<uint8_t, kQueriesPerSlot>, kSlots> labels_{};
  int32_t current_label_ = -1;
  bool open_ = false;
  std::array<bool, kSlots> resolved_{};
  std::array<uint64_t, kSlots> slot_frame_{};
  uint64_t last_end_ = 0;
  bool has_last_end_ = false;
  double window_total_ms_ = 0;
  std::array<double, 32> pass_ms_{};
  uint64_t window_frames_ = 0;
  int64_t window_start_ns_ = 0;

  Microsoft::WRL::ComPtr<ID3D12QueryHeap> profile_heap_;
  Microsoft::WRL::ComPtr<ID3D12Resource> profile_readback_;
  std::vector<ProfileMarker> markers_;
  bool profile_active_ = false;
  bool profile_done_ = false;
  uint64_t profile_frame_ = 0;
};

}  // namespace aerolith::native
