// The native renderer: the one process-wide object between a hooked guest device call and a replayed frame. Guest
// threads record each call into a WorkCmd of the current batch under the front-end mutex; batches go to one
// recording worker (or are replayed at once on the guest thread), which replays them in order under the render
// mutex: into the device side (ReplayTarget) on Direct3D 12, or as packets into the Vulkan packet sink.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "native_renderer/capture/buffer_capture.h"
#include "native_renderer/capture/buffer_tracking.h"
#include "native_renderer/capture/index_capture.h"
#include "native_renderer/capture/page_watch.h"
#include "native_renderer/capture/pm4_dependency_capture.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/capture/texture_tracking.h"
#include "native_renderer/diagnostics/frontend_frame_stats.h"
#include "native_renderer/recording/batch_handover.h"
#include "native_renderer/recording/spin_then_block_mutex.h"
#include "native_renderer/recording/work_command.h"
#include "native_renderer/replay/coop_split.h"
#include "native_renderer/replay/packet_check.h"
#include "native_renderer/replay/render_packet.h"
#include "native_renderer/replay/replay_target.h"
#include "native_renderer/shaders/shader_registry.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

struct ReplayResult;

// The guest device last seen by a replacement; 0 leaves it unchanged.
void NoteGuestDevice(uint32_t device);
uint32_t GuestDeviceAddress();

// Reports an unsupported case once per (what, value) pair; `detail` may be null.
void LogUnsupportedOnce(const char* what, uint64_t value, const char* detail = nullptr);

// The pass number of the command being replayed on the D3D12 path.
extern std::atomic<int32_t> ReplayPassNumber;

// How the worker replays, from KX_NATIVE_REPLAY_THREADS and KX_NATIVE_REPLAY_SCHEDULING (null = unset).
struct ReplayOptions {
  bool prepared = false;
  uint32_t threads = 1;
  bool interleaved = false;
  bool invalid_threads = false;
  bool invalid_scheduling = false;
};
ReplayOptions ParseReplayOptions(const char* threads, const char* scheduling, bool packet_sink_set);

// The guest's gamma ramp as the presented frame is mapped through it: the native graphics system's copy, or
// without one (A/B mode) the emulation's; all zero when the copy fails. True when it applies: kx_native_gamma_ramp
// is on, the copy succeeded and an entry is non-zero.
bool CopyPresentationGammaRamp(std::array<uint32_t, 256>& ramp);

// Whether a packet failure ends the program: KX_NATIVE_NONFATAL_SINK_QUARANTINE (set and not empty) decides by its
// first character, else KX_NATIVE_STRICT_PACKET_DECODE (set, not empty and not starting with "0") makes it fatal.
bool PacketFailureIsFatal(const char* nonfatal_quarantine, const char* strict_decode);

class Renderer {
 public:
  using PacketSink = std::function<bool(graphics::RenderPacket&&, std::string& error)>;
  using SinkCancel = std::function<void()>;

  // The process's instance, made on first use and stopped at process exit.
  static Renderer& Get();
  // Tests only: stops and destroys the instance and makes a fresh one (a Shutdown is final). No recorder may be
  // running.
  static void ReplaceInstanceForTesting();

  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Orderly stop; safe to call more than once, never on the recording worker.
  void Shutdown();
  // Installs the Vulkan packet sink; refused once recording began, while stopping, or when one is installed. Both
  // arguments are empty afterwards whatever the result.
  bool SetPacketSink(PacketSink sink, SinkCancel cancel);
  // Installs the device side of the Direct3D 12 replay. Without one, the first replayed command picks the
  // Direct3D 12 device target when the program presents through Direct3D 12, else the interim target.
  void SetReplayTarget(std::unique_ptr<ReplayTarget> target);

  // Recorders of the device calls (guest threads).
  void DrawVertices(uint8_t* base, uint32_t primitive_type, uint32_t start, uint32_t count);
  void DrawIndexedVertices(uint8_t* base, uint32_t primitive_type, uint32_t base_vertex, uint32_t start_index,
                           uint32_t count);
  void DrawVerticesUP(uint8_t* base, uint32_t primitive_type, uint32_t data_address, uint32_t vertex_count,
                      uint32_t stride);
  void Resolve(uint8_t* base, uint32_t flags, uint32_t rect, uint32_t texture, uint32_t point, uint32_t colour,
               float depth, uint32_t stencil, uint32_t level, uint32_t slice);
  void BeginTiling(uint8_t* base, uint32_t count, uint32_t rects, uint32_t colour, float depth,
                   uint32_t final_argument);
  void EndTiling();
  void OnPassEnd(uint32_t pass);
  void Clear(uint8_t* base, uint32_t count, uint32_t rects, uint32_t flags, const float colour[4], float depth,
             uint32_t stencil);
  void RecordRingMirror(uint8_t* base, uint32_t device);
  void ResetRingMirror(uint8_t* base, uint32_t device);
  bool RecordCoopSplitMarker(uint8_t* base, uint32_t step, uint64_t frame, uint32_t generation);
  bool IsDlssOff();
  // The game's present: records the Swap, hands the frame's batch to the worker and waits for it.
  void OnSwap(uint8_t* base, uint32_t frontbuffer, uint64_t swap);
  // The emulation's register file after a guest swap (A/B mode), for the comparison with the register mirror.
  void OnGpuSwap(uint64_t swap, const uint32_t* registers, uint32_t count);

  // Notes for the draw path and the buffer tracking, made on the recording thread.
  void NoteRingConstants(bool pixel, uint32_t first, uint32_t count, uint32_t ring_address);
  void NoteShaderLiterals(uint8_t* base, uint32_t r3, uint32_t r4, uint32_t r5);
  void MarkBufferPagesDirty(uint32_t address, uint32_t size);

  bool stopping() const { return stopping_.load(); }
  bool use_worker() const;
  bool sink_failed() const;
  uint64_t queued_batches() const { return hand_over_.queued_batches(); }
  uint64_t completed_batches() const { return hand_over_.completed_batches(); }
  uint64_t frontend_swap_count() const;
  // The content checks of tracked buffers so far.
  BufferTrackingCounters buffer_tracking_counters() const;
  uint64_t ring_mirror_skips() const;
  // The record-time register mirror; read only while no guest thread records.
  const Pm4Mirror& recording_mirror() const { return *frontend_mirror_; }
  // The page write watch: registered at the first command when kx_native_texture_watch is on.
  bool write_watch_ok() const { return write_watch_ok_.load(); }
  uint64_t guest_write_notifications() const { return page_watch_.notifications(); }
  // Fetch keys the texture capture keeps (for the front end's capture report).
  size_t texture_capture_entries() const;
  // Replay-side state: call only while no command is replayed (after a swap's wait or the worker's stop).
  const CoopSplit& coop_split() const { return coop_split_; }
  const CommandReplayCheck& replay_check() const { return replay_check_; }

 private:
  using WorkBatch = graphics::guest::WorkBatch;
  using WorkCmd = graphics::guest::WorkCmd;

  void BeginCmd(WorkOp op);
  void EndCmd(uint8_t* guest_base);
  void QueueBatch();
  void DropAbandonedCommand();
  // Delivers a pending worker wake-up first.
  void WaitForBatch(uint64_t n);
  // The front-end lock of a recorder: a batch handed over under it wakes the worker only once the lock is released.
  class FrontendLock {
   public:
    explicit FrontendLock(Renderer& renderer);
    ~FrontendLock();
    FrontendLock(const FrontendLock&) = delete;
    FrontendLock& operator=(const FrontendLock&) = delete;

   private:
    Renderer& renderer_;
  };
  void WorkerMain(bool packet_sink_set);
  // `result` is the command's decode by the prepared replay (null: decoded here).
  void Execute(uint8_t* guest_base, const WorkBatch& batch, const WorkCmd& cmd, graphics::DrawPacketOwner owner,
               std::shared_ptr<const WorkBatch> shared_batch, ReplayResult* result = nullptr);
  void ExecuteD3D12(uint8_t* guest_base, const WorkBatch& batch, const WorkCmd& cmd);
  // Calls the replay of `cmd` on `target` that belongs to its op.
  void DispatchD3D12(ReplayTarget& target, uint8_t* guest_base, const WorkBatch& batch, const WorkCmd& cmd);
  void ExecuteVulkan(uint8_t* guest_base, const WorkBatch& batch, const WorkCmd& cmd, graphics::DrawPacketOwner owner,
                     const std::shared_ptr<const WorkBatch>& shared_batch, ReplayResult* result);
  void HandlePacketFailure(const WorkCmd& cmd, const char* stage, const std::string& error);

  // Captures into the open command (front-end mutex held). Guest reads go through the memory behind the guest
  // base; without one (no initialised memory at that base) nothing is read.
  // The guest memory base of the recorder's call, and the memory behind it (front-end mutex held).
  void SetGuestBase(uint8_t* base);
  // The same with the memory behind `base` found by the caller (a recorder finds it before it takes the lock), and
  // the device block when the caller has it open.
  void SetGuestBase(uint8_t* base, const ziv::memory::Memory* memory, const GuestBlock& block = GuestBlock());
  // What a recorder finds out before it takes the lock, since it needs no recorder state: the memory behind the guest
  // base and the reader of the noted device's block (finding its host bytes walks the guest page table).
  struct GuestView {
    const ziv::memory::Memory* memory = nullptr;
    GuestBlock device_block;
  };
  static GuestView ViewGuest(uint8_t* base);
  // SetGuestBase with the view's memory, keeping its device block for the reads of this call.
  void SetGuestBase(uint8_t* base, const GuestView& view);
  void CaptureRingBytes(uint32_t device);
  void CaptureDeviceState(uint32_t device);
  void Append(uint32_t address, uint32_t size);
  bool ReadBe32(uint32_t address, uint32_t& value) const;
  // The reader of `device`'s block: the open command's (set by CaptureDeviceState), else one opened now.
  const GuestBlock& DeviceBlock(uint32_t device) {
    if (device_block_.memory() != memory_ || device_block_.address() != device || memory_ == nullptr) {
      OpenDeviceBlock(device);
    }
    return device_block_;
  }
  void OpenDeviceBlock(uint32_t device);
  // Opens a device-bound command: false (nothing opened) while no device was seen.
  bool BeginDeviceCmd(uint8_t* base, const GuestView& view, WorkOp op, uint32_t& device);
  // The index buffer of the open DrawIndexedVertices command; fills the draw's range from it.
  void CaptureIndexBuffer(uint32_t device, uint32_t primitive_type, uint32_t base_vertex, uint32_t start_index,
                          uint32_t count, VertexRange& range);
  // The vertex streams of the open draw command into the batch's stream plans (stream_plan_capture.cpp).
  bool PlanStreams(uint8_t* guest_base, uint32_t device, uint32_t declaration, VertexRange range);
  bool UsesInstanceData(uint8_t* guest_base, uint32_t device);
  // First use: the page write watch when kx_native_texture_watch is on (page_watch.cpp).
  void StartPageWatch();
  // The register mirrors' live-read options, set once before anything walks them: the record-time mirror takes the
  // initialisation bundle's bounded reads and the live-read profiling switch, the replay-time mirror the
  // bounded-read setting as set.
  void ConfigureMirrors();
  // The textures of the open draw command (texture_capture.cpp).
  void CaptureTextures(uint8_t* guest_base);
  // The open command's PM4 bytes walked on the front-end mirror, with the memory they refer to copied into its
  // batch when the command is captured for a packet decode (pm4_dependency_capture.cpp).
  void CaptureCommandPm4();

  // What the buffer capture needs of the Renderer (front-end mutex held): the page write watch (page_watch.cpp), an
  // interim content check and the index-range computation of the draw path.
  class CaptureHost final : public BufferCaptureHost {
   public:
    explicit CaptureHost(Renderer& renderer) : renderer_(renderer) {}
    void AppendCapturedBytes(uint32_t guest_address, uint32_t size) override { renderer_.Append(guest_address, size); }
    void CheckBufferContent(TrackedBuffer& record) override;
    bool WriteWatchOk() const override;
    void ArmWriteWatch(TrackedBuffer& record) override;
    void HashSmallBuffer(TrackedBuffer& record) override;
    void ComputeRange(VertexRange& range) override;

   private:
    Renderer& renderer_;
  };

  bool use_worker_ = false;
  bool capture_started_ = false;
  // Taken when the capture starts: the sink is installed only before it, and a stopping recorder hands nothing over.
  uint32_t batch_command_limit_ = 0;
  PacketSink packet_sink_;
  SinkCancel sink_cancel_;
  std::mutex sink_mutex_;  // the cancel function as Shutdown reads it (taken after frontend_mutex_ when both are)
  std::atomic<bool> sink_failed_{false};
  std::atomic<bool> stopping_{false};
  // Serialises the recorders; taken at every device call by every drawing thread, so it spins briefly before it
  // sleeps.
  mutable SpinThenBlockMutex frontend_mutex_;

  // What every recorder writes, together on one line: it moves to the next holder's core at each hand-off of the
  // lock, and the lines named here are asked for at once when the lock is taken (PrefetchRecordingLines).
  alignas(64) std::unique_ptr<WorkBatch> current_batch_;
  // The open command, built in place as the last command of the current batch (null when none is open): it is
  // written once, on the lines the batch keeps, instead of being built in a member and moved there.
  WorkCmd* current_cmd_ = nullptr;
  uint64_t command_serial_ = 0;
  // Where the current batch's next command, bytes and command ranges go, as the last command left them: only
  // prefetched, never read through (a list may have moved since).
  const void* next_command_at_ = nullptr;
  const void* next_bytes_at_ = nullptr;
  const void* next_range_at_ = nullptr;
  uint32_t ring_mirror_pos_ = 0;
  bool in_tiling_ = false;
  bool worker_wake_pending_ = false;  // a batch was handed over; the worker is woken when the front-end lock goes
  // Called by FrontendLock once it holds the lock: the lines the recorder is about to write come in together instead
  // of one after the other as each read needs the last (lock, this line, the batch, the lists' ends).
  void PrefetchRecordingLines() const;
  // Notes where the current batch's lists end (for the next PrefetchRecordingLines).
  void NoteRecordingTails();
  // Also read by the worker at every command it replays: alone on its cache line (the next member starts another)
  // and stored only when it changes, so those reads do not pull the recorders' own members away from them.
  alignas(64) std::atomic<uint8_t*> guest_base_{nullptr};
  // Read by every recorder and stored only when they change (a game draws on one memory and one device), so that
  // this line stays in every recording core's cache.
  alignas(64) const ziv::memory::Memory* memory_ = nullptr;  // the memory behind guest_base_
  GuestBlock device_block_;                      // the open command's device block, opened once for all its reads
  uint64_t ring_mirror_skips_ = 0;
  CaptureHost capture_host_{*this};
  BufferTracker buffer_tracker_;
  IndexCache index_cache_;
  std::unique_ptr<StreamPlanCache> stream_plan_cache_ = std::make_unique<StreamPlanCache>();
  PageWriteWatch page_watch_;
  BufferTrackingCounters buffer_tracking_;  // the content checks of tracked buffers (front-end lock)
  // Their copy at the last recorded swap, which the swap's replay hands to the target (a leaf lock: the replay
  // side reads it without the front-end lock).
  std::mutex swap_buffer_tracking_mutex_;
  BufferTrackingCounters swap_buffer_tracking_;
  // Buffer tracking (read at the first recorded command) and its session of the memory-tracking service.
  bool buffer_tracking_on_ = false;
  MemoryTrackingClient buffer_tracking_client_;
  uint64_t buffer_session_attempt_ = UINT64_MAX;
  std::unique_ptr<TextureCaptureCache> texture_captures_;
  // The register file as the recorded PM4 leaves it: every command's PM4 is walked on it (captured or not), and the
  // texture capture reads the fetch constants the packets wrote from it.
  std::unique_ptr<Pm4Mirror> frontend_mirror_ = std::make_unique<Pm4Mirror>();
  std::atomic<bool> write_watch_ok_{false};
  std::vector<uint32_t> quad_indices_;  // scratch of the quad-list conversion
  std::string quad_error_;
  std::vector<CapturedRange> ring_ranges_;  // scratch of CaptureRingBytes, kept to avoid an allocation per command
  InlineShaderLookup shader_lookup_;        // the shaders of the last command decoded into a packet (front-end lock)
  uint64_t frontend_swap_count_ = 0;
  uint64_t previous_swap_end_ns_ = 0;
  uint64_t batches_at_previous_swap_ = 0;
  FrontendFrameStats frontend_stats_;
  uint64_t capture_ns_ = 0;      // profiling: command recording time since the last report
  uint64_t worker_wait_ns_ = 0;  // profiling: swap waits for the worker since the last report
  uint64_t command_start_ns_ = 0;
  WorkBatch::Sizes batch_room_;  // the longest each list of a handed-over batch has been

  std::thread worker_thread_;
  BatchHandOver<WorkBatch> hand_over_;
  std::shared_ptr<graphics::guest::CaptureBatchPool> batch_pool_ = graphics::guest::CaptureBatchPool::Create();

  // Replay side, under render_mutex_.
  std::unique_ptr<ReplayTarget> target_ = std::make_unique<InterimReplayTarget>();
  bool target_chosen_ = false;
  ReplayPassTracker pass_tracker_;
  CoopSplit coop_split_;
  CommandReplayCheck replay_check_;  // the replay-side register mirror and the packet check
  std::recursive_mutex render_mutex_;
};

}  // namespace aerolith::native
