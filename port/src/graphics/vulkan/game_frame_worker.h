// The front door of the Vulkan game renderer: collects one game frame's render packets up to its swap, hands the
// closed frame to its own frame thread (or records it on the caller's thread while none runs), and records and
// submits it through the game renderer with two frame slots.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "graphics/vulkan/game_renderer.h"

namespace aerolith::graphics::vulkan {

// Wraps a shader provider so that a final answer (ready or failed) for a capture is kept and served again while
// the capture's content key and byte length stay the same; pending answers are never kept.
ShaderProvider MemoizeFinal(ShaderProvider provider);

// The GPU rows of one frame from its start and end ticks (masked to the valid bits) and the previous frame's end:
// its duration, the idle gap before it, and how much of it overlapped the previous frame.
struct GpuFrameTicks {
  uint64_t duration = 0, gap = 0, overlap = 0;
};
GpuFrameTicks MeasureGpuFrame(uint64_t start, uint64_t end, uint64_t mask, bool hasPreviousEnd, uint64_t previousEnd);

// A frame may hold at most this many packets before its swap.
inline constexpr size_t kFramePacketLimit = 0x40000;

// The profile line covers this many frames.
inline constexpr uint64_t kProfileFrames = 120;

class GameFrameWorker {
 public:
  using FrameCallback = std::function<void(std::shared_ptr<TextureResource>, const SwapPacket&)>;

  GameFrameWorker(Context& context, std::mutex& queueMutex, ShaderProvider shaders, TextureDecoder decoder);
  GameFrameWorker(const GameFrameWorker&) = delete;
  GameFrameWorker& operator=(const GameFrameWorker&) = delete;
  ~GameFrameWorker();

  bool Initialize(const std::filesystem::path& pipelineCache, Error& error, bool globalResources);
  // Producer thread only.
  bool Submit(RenderPacket&& packet, std::shared_ptr<TextureResource>& front, Error& error);
  void StartWorker(FrameCallback onFrame);
  void StopWorker();
  // Any thread; final.
  void Cancel();

  std::function<void()> heartbeat;
  std::function<VkExtent2D()> output_extent;

  GameRenderer& renderer() { return renderer_; }
  uint64_t frameSerial() const { return frameSerial_; }
  size_t outputTextureCount() const { return outputTextures_.size(); }
  bool failed() const { return failed_.load(); }

 private:
  struct Slot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer upload = VK_NULL_HANDLE;
    VkCommandBuffer frame = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    uint64_t serial = 0;
    bool inFlight = false;
  };

  bool WaitForSlot(uint32_t slot, Error& error);
  void ReadGpuTimestamps(uint32_t slot);
  bool WaitForFrameShaders(const std::vector<RenderPacket>& packets, Error& error);
  bool RecordFrame(std::vector<RenderPacket>& packets, const SwapPacket& swap,
                   std::shared_ptr<TextureResource>& front, Error& error);
  bool RecordFrameSteps(std::vector<RenderPacket>& packets, const SwapPacket& swap,
                        std::shared_ptr<TextureResource>& front, Error& error);
  std::shared_ptr<TextureResource> CopyOutput(VkCommandBuffer cmd, const std::shared_ptr<TextureResource>& source,
                                              Error& error);
  void WorkerMain();
  void AccountProfile(uint64_t packets, uint64_t tStart, uint64_t tShaders, uint64_t tFence, uint64_t tLock,
                      uint64_t tLocked, uint64_t tEnd);

  // The frame worker's side of the profile line: per-frame times in microseconds, and where the cumulative
  // counters of the stores stood at the last line (the line shows what happened since).
  struct ProfileTotals {
    uint64_t frames = 0, packets = 0;
    uint64_t interval = 0, shaders = 0, fence = 0, record = 0, queue = 0, tail = 0;
    TextureUploadStatistics textures;
    DescriptorStoreStatistics descriptors;
    GlobalDrawStatistics global;
    std::array<uint64_t, 6> globalNs{};
  };

  Context& context_;
  std::mutex& queueMutex_;
  ShaderProvider shaders_;
  GameRenderer renderer_;
  std::vector<RenderPacket> pendingPackets_;
  std::array<Slot, 2> slots_{};
  VkQueryPool queryPool_ = VK_NULL_HANDLE;
  std::array<uint64_t, 2> queryFrame_{};
  uint64_t timestampMask_ = 0;
  double timestampPeriod_ = 1.0;
  uint64_t previousGpuEnd_ = 0;
  bool hasPreviousGpuEnd_ = false;
  std::vector<std::shared_ptr<TextureResource>> outputTextures_;
  uint64_t frameSerial_ = 0;
  std::atomic<bool> failed_{false};
  std::thread workerThread_;
  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  FrameCallback onFrame_;
  bool frameReady_ = false;
  bool stopRequested_ = false;
  std::vector<RenderPacket> workerPackets_;
  std::optional<SwapPacket> handoffSwap_;
  Error lastError_;
  std::atomic<bool> cancelled_{false};
  uint64_t lastCheckpointNs_ = 0;
  bool profileEnabled_ = false;
  ProfileTotals profile_;
  uint64_t previousEndNs_ = 0;
};

}  // namespace aerolith::graphics::vulkan
