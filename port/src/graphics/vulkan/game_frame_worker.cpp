/*
 * Gathers render packets until a swap packet closes the frame, then records the frame into Vulkan
 * command buffers and submits it. With the worker thread running, Submit hands the packets over
 * and the finished image arrives through the callback; without it, Submit records on the calling
 * thread and returns the image itself. stateMutex_ guards the handoff between the threads, and
 * queueMutex_ guards queue submission and retirement. Recording alternates between two slots, so a
 * frame waits on the fence of the frame two before it. Initialize must succeed before the first
 * swap, and a failed frame sets failed_, after which Submit refuses further packets.
 */
#include "graphics/vulkan/game_frame_worker.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"
#include "native_renderer/shaders/shader_registry.h"

namespace aerolith::graphics::vulkan {
namespace {

// Wraps to 2^64 - 17. CopyOutput uses it as a passing key in the resource store and erases it
// again at once, so no entry stays under it.
constexpr uint64_t kOutputTextureId = uint64_t(-17);
// 64 MiB. It is compared with the staging bytes after a submission, so it triggers a wait rather
// than capping what a frame may upload.
constexpr uint64_t kUploadWaitBytes = 67108864;
constexpr uint64_t kCheckpointIntervalNs = 5000000000ull;

Error FrameError(int32_t code, const char* message) {
  Error error;
  SetError(error, "Game frame", code, message);
  return error;
}

uint64_t Now() { return uint64_t(native::GetSteadyNs()); }

// A time total over the profile's frames as milliseconds per frame with one decimal; `unit` is the total's
// units per millisecond.
std::string PerFrameMs(uint64_t total, uint64_t unit) {
  // Both parts truncate. With unit 1000, a total of 1830000 us gives 1830 ms / 120 = 15 for the
  // whole part and 18300 / 120 = 152, so 2, for the decimal: "15.2". The unit must be at least 10,
  // or the second division is by zero.
  return std::to_string(total / unit / kProfileFrames) + "." +
         std::to_string(total / (unit / 10) / kProfileFrames % 10);
}

// Whether this frame is dumped: the frame number KX_VULKAN_DUMP_FRAME names, or one frame per creation of the
// file KX_VULKAN_DUMP_TRIGGER names (the dump removes it).
bool DumpThisFrame(uint64_t serial) {
  // The environment is read once, on the first call. Zero means no frame is named, which cannot
  // clash with a real frame because serials start at 1; text that is not a number also parses to
  // 0.
  static const uint64_t frame = [] {
    const char* text = std::getenv("KX_VULKAN_DUMP_FRAME");
    return text ? std::strtoull(text, nullptr, 10) : 0;
  }();
  if (frame != 0 && frame == serial) return true;
  static const char* trigger = std::getenv("KX_VULKAN_DUMP_TRIGGER");
  if (!trigger || !*trigger) return false;
  std::error_code error;
  // remove returns true only when it deleted something, so one creation of the file gives one
  // dump. A missing file or a failed removal yields false, and the error_code overload keeps
  // filesystem errors from being thrown.
  return std::filesystem::remove(trigger, error);
}

std::filesystem::path DumpFolder() {
  static const char* folder = std::getenv("KX_VULKAN_DUMP_DIR");
  return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path("vk_dump");
}

}  // namespace

// Subtracts modulo the counter's range, so a counter that wraps between two ticks still gives the
// right distance. With mask 255, a previous end of 250, start 4 and end 20 give duration 16 and
// gap (4 - 250) & 255 = 10. previousEnd must already be masked.
GpuFrameTicks MeasureGpuFrame(uint64_t start, uint64_t end, uint64_t mask, bool hasPreviousEnd, uint64_t previousEnd) {
  GpuFrameTicks ticks;
  start &= mask;
  end &= mask;
  ticks.duration = (end - start) & mask;
  if (hasPreviousEnd) {
    ticks.gap = (start - previousEnd) & mask;
    // A "gap" above half the range is the frame starting before the previous one ended.
    if (ticks.gap > mask / 2) {
      // With mask 255, a previous end of 100, start 90 and end 130 first give a gap of 246, which
      // is above 127. It becomes gap 0 and overlap 10. The overlap is capped at the duration, so
      // duration minus overlap cannot underflow.
      ticks.gap = 0;
      ticks.overlap = std::min(ticks.duration, (previousEnd - start) & mask);
    }
  }
  return ticks;
}

// Copies of the returned provider share one cache through the shared_ptr, so an answer found
// through one copy serves the others. The map has no lock: calls must not overlap, whichever copy
// they go through.
ShaderProvider MemoizeFinal(ShaderProvider provider) {
  struct Entry {
    uint64_t key = 0;
    size_t length = 0;
    ShaderStoreResult result;
  };
  auto cache = std::make_shared<std::unordered_map<const guest::ShaderCapture*, Entry>>(8);
  cache->max_load_factor(1.0f);
  return [provider = std::move(provider), cache](const guest::ShaderCapture& capture) {
    // The lookup goes by address, and an address can come to hold a different capture later. The
    // key and length comparison catches that, and the new answer then overwrites the old entry.
    auto it = cache->find(&capture);
    if (it != cache->end() && it->second.key == capture.key && it->second.length == capture.container.size()) {
      return it->second.result;
    }
    ShaderStoreResult result = provider(capture);
    // Status 0 is the pending answer. Returning before the store makes the next call ask the
    // provider again, which the polling in WaitForFrameShaders depends on.
    if (result.status == 0) return result;
    (*cache)[&capture] = Entry{capture.key, capture.container.size(), result};
    return result;
  };
}

// shaders_ is declared before renderer_, so the renderer is built with the memoized provider and
// shares its cache. An empty provider stays empty instead of being wrapped, because a wrapper
// would look callable to the test in WaitForFrameShaders.
GameFrameWorker::GameFrameWorker(Context& context, std::mutex& queueMutex, ShaderProvider shaders,
                                 TextureDecoder decoder)
    : context_(context),
      queueMutex_(queueMutex),
      shaders_(shaders ? MemoizeFinal(std::move(shaders)) : ShaderProvider{}),
      renderer_(context, shaders_, std::move(decoder), AliasOptions{1}) {
  profileEnabled_ = native::SwitchTextIsOn(std::getenv("KX_VULKAN_PROFILE"));
  renderer_.profile = profileEnabled_;
}

GameFrameWorker::~GameFrameWorker() {
  // The worker is joined before queueMutex_ is taken. A frame still waiting is recorded during the
  // stop and needs that mutex to retire and submit, so holding it here would deadlock.
  StopWorker();
  std::lock_guard lock(queueMutex_);
  outputTextures_.clear();
  const auto& d = context_.dispatch;
  if (!context_.device) return;
  // Once the device is idle, everything up to the newest serial can be retired, and the pools and
  // fences below are no longer in use by the GPU.
  if (slots_[0].inFlight || slots_[1].inFlight) {
    d.vkDeviceWaitIdle(context_.device);
    renderer_.Retire(frameSerial_);
  }
  if (queryPool_) {
    // The older pending frame first, so that the gap rows follow the frames' order.
    const bool oneFirst = queryFrame_[0] && queryFrame_[1] && queryFrame_[1] < queryFrame_[0];
    ReadGpuTimestamps(oneFirst ? 1 : 0);
    ReadGpuTimestamps(oneFirst ? 0 : 1);
    d.vkDestroyQueryPool(context_.device, queryPool_, nullptr);
    queryPool_ = VK_NULL_HANDLE;
  }
  native::FrameTimeline& timeline = native::FrameTimeline::Get();
  // Flushed after the last timestamps were read, so that the GPU rows of the final two frames are
  // part of the output.
  if (timeline.enabled()) timeline.Flush(timeline.newest_frame());
  for (Slot& slot : slots_) {
    if (slot.fence) d.vkDestroyFence(context_.device, slot.fence, nullptr);
    if (slot.pool) d.vkDestroyCommandPool(context_.device, slot.pool, nullptr);
    slot = Slot{};
  }
}

// Creates, for each slot, a command pool with two primary buffers and a fence, then the timestamp
// queries if the timeline is on. A failure returns with some slots still empty; the destructor
// tests each handle before it destroys it. Missing timestamps are logged and do not fail the call.
bool GameFrameWorker::Initialize(const std::filesystem::path& pipelineCache, Error& error, bool globalResources) {
  if (!renderer_.Initialize(pipelineCache, error, globalResources)) return false;
  const auto& d = context_.dispatch;
  for (Slot& slot : slots_) {
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.queueFamilyIndex = context_.graphicsFamily;
    if (!CheckVk(d.vkCreateCommandPool(context_.device, &pool, nullptr, &slot.pool), "Game command pool", error)) {
      return false;
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = slot.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 2;
    VkCommandBuffer buffers[2] = {};
    if (!CheckVk(d.vkAllocateCommandBuffers(context_.device, &alloc, buffers), "Game command buffer", error)) {
      return false;
    }
    // The upload buffer is submitted ahead of the frame buffer, so uploads found necessary in the
    // middle of recording can still run before the draws that read them.
    slot.upload = buffers[0];
    slot.frame = buffers[1];
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signaled, so that a wait before the first submission would return at once.
    // RecordFrameSteps resets it just before each submit.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (!CheckVk(d.vkCreateFence(context_.device, &fence, nullptr, &slot.fence), "Game fence", error)) return false;
  }
  if (native::FrameTimeline::Get().enabled()) {
    uint32_t count = 0;
    d.vkGetPhysicalDeviceQueueFamilyProperties(context_.physicalDevice, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    d.vkGetPhysicalDeviceQueueFamilyProperties(context_.physicalDevice, &count, families.data());
    // Zero valid bits mean that the queue family cannot write timestamps; an out-of-range family
    // index is treated the same way.
    const uint32_t bits = context_.graphicsFamily < count ? families[context_.graphicsFamily].timestampValidBits : 0;
    VkQueryPoolCreateInfo pool{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    pool.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Two queries for each slot: slot i writes its start to 2i and its end to 2i + 1.
    pool.queryCount = 4;
    if (bits > 0 && d.vkCreateQueryPool(context_.device, &pool, nullptr, &queryPool_) == VK_SUCCESS) {
      // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 36 valid bits
      // the mask is 0xFFFFFFFFF.
      timestampMask_ = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
      timestampPeriod_ = context_.properties.limits.timestampPeriod;
    } else {
      queryPool_ = VK_NULL_HANDLE;
      context_.Log("KX_FRAME_TIMELINE: GPU timestamps unavailable, gpu rows will be missing");
    }
  }
  error.Reset();
  return true;
}

// Must run after the slot's fence has completed and before its queries are reset, since the read
// does not wait for results. Slots have to be read in frame order, because each reading becomes
// the previous end for the next gap. A queryFrame_ of 0 marks nothing to read, so a swap with
// frame number 0 is not measured.
void GameFrameWorker::ReadGpuTimestamps(uint32_t slot) {
  if (!queryPool_ || queryFrame_[slot] == 0) return;
  uint64_t ticks[2] = {};
  const VkResult result = context_.dispatch.vkGetQueryPoolResults(context_.device, queryPool_, 2 * slot, 2,
                                                                  sizeof(ticks), ticks, 8, VK_QUERY_RESULT_64_BIT);
  const uint64_t frame = queryFrame_[slot];
  // Cleared before the result is checked: a failed read drops that frame's rows and is not tried
  // again.
  queryFrame_[slot] = 0;
  if (result != VK_SUCCESS) return;
  const GpuFrameTicks measured =
      MeasureGpuFrame(ticks[0], ticks[1], timestampMask_, hasPreviousGpuEnd_, previousGpuEnd_);
  previousGpuEnd_ = ticks[1] & timestampMask_;
  hasPreviousGpuEnd_ = true;
  native::FrameTimeline& timeline = native::FrameTimeline::Get();
  auto ns = [&](uint64_t value) { return uint64_t(double(value) * timestampPeriod_); };
  timeline.Record(native::TimelineStage::kGpu, frame, 0, 0, ns(measured.duration), 0);
  // The overlap is taken off here so that time shared with the previous frame is not counted in
  // both frames.
  timeline.Record(native::TimelineStage::kGpuReal, frame, 0, 0, ns(measured.duration - measured.overlap), 0);
  timeline.Record(native::TimelineStage::kGpuIdle, frame, 0, 0, ns(measured.gap), 0);
}

// Packets other than a swap are just queued. A swap either hands the whole frame to the worker,
// leaving front empty, or records it right here and fills front. An error from a frame the worker
// recorded therefore surfaces on a later call.
bool GameFrameWorker::Submit(RenderPacket&& packet, std::shared_ptr<TextureResource>& front, Error& error) {
  front.reset();
  error.Reset();
  if (failed_.load() || cancelled_.load()) {
    error = FrameError(-3, "Renderer stopped");
    return false;
  }
  if (packet.index() != kSwapPacketIndex) {
    if (pendingPackets_.size() < kFramePacketLimit) {
      pendingPackets_.push_back(std::move(packet));
      return true;
    }
    // The limit is 262144 packets; one more before a swap stops the renderer for good, since
    // failed_ is not cleared anywhere here.
    failed_.exchange(true);
    error = FrameError(-1, "Frame packet limit exceeded");
    return false;
  }
  SwapPacket& swap = std::get<kSwapPacketIndex>(packet);
  {
    std::unique_lock lock(stateMutex_);
    if (workerThread_.joinable()) {
      // The handoff holds one frame. frameReady_ stays set until the worker has finished
      // recording, so the producer blocks here while the previous frame is still being recorded,
      // which bounds how far it can run ahead.
      stateCv_.wait(lock, [this] { return !frameReady_ || cancelled_.load() || stopRequested_; });
      // Tested before cancellation, so that the worker's own error is reported when both have
      // happened.
      if (failed_.load()) {
        error = !lastError_.message.empty() ? lastError_ : FrameError(-3, "Renderer stopped");
        return false;
      }
      if (cancelled_.load() || stopRequested_) {
        error = FrameError(-3, "Rendering cancelled");
        return false;
      }
      // The worker emptied its vector before it cleared frameReady_, so the swap moves the frame
      // across without copying packets and gives the producer back an empty vector whose storage
      // can be reused.
      pendingPackets_.swap(workerPackets_);
      pendingPackets_.clear();
      handoffSwap_.emplace(std::move(swap));
      frameReady_ = true;
      lock.unlock();
      stateCv_.notify_all();
      return true;
    }
  }
  // Reached when no worker is running. The lock's scope has closed by now, so stateMutex_ is not
  // held while the frame records.
  const bool ok = RecordFrame(pendingPackets_, swap, front, error);
  pendingPackets_.clear();
  return ok;
}

// A call while a worker exists changes nothing, and its callback is dropped. After StopWorker a
// new worker can be started.
void GameFrameWorker::StartWorker(FrameCallback onFrame) {
  std::lock_guard lock(stateMutex_);
  if (workerThread_.joinable()) return;
  onFrame_ = std::move(onFrame);
  // Cleared before the thread starts; a flag left over from an earlier stop would make the new
  // thread exit at once.
  stopRequested_ = false;
  workerThread_ = std::thread([this] { WorkerMain(); });
}

// The join happens without stateMutex_, because the worker needs that mutex to finish its frame
// and leave the loop. Must not be called from the frame callback, which runs on the worker: the
// thread would be joining itself.
void GameFrameWorker::StopWorker() {
  {
    std::lock_guard lock(stateMutex_);
    if (!workerThread_.joinable()) return;
    stopRequested_ = true;
  }
  stateCv_.notify_all();
  workerThread_.join();
  std::lock_guard lock(stateMutex_);
  onFrame_ = nullptr;
}

void GameFrameWorker::Cancel() {
  // The flag is set first, then the mutex is taken and released before the notify. A waiter that
  // tested its condition just before the flag changed is asleep by then and gets the wake-up;
  // without the lock it could miss it. The worker thread itself ends through StopWorker, not
  // through this flag.
  cancelled_.exchange(true);
  { std::lock_guard lock(stateMutex_); }
  stateCv_.notify_all();
}

void GameFrameWorker::WorkerMain() {
  for (;;) {
    FrameCallback onFrame;
    {
      std::unique_lock lock(stateMutex_);
      stateCv_.wait(lock, [this] { return frameReady_ || stopRequested_; });
      // A stop ends the thread only once no frame waits: a waiting frame is recorded first.
      if (!frameReady_) return;
      // Copied under the lock so that the call below can run without holding it.
      onFrame = onFrame_;
    }
    std::shared_ptr<TextureResource> texture;
    Error frameError;
    // Runs without stateMutex_: while frameReady_ is set, Submit does not touch workerPackets_ or
    // handoffSwap_, so they belong to this thread.
    const bool ok = RecordFrame(workerPackets_, *handoffSwap_, texture, frameError);
    // The callback runs on the worker thread and before the swap is reset. A slow callback keeps
    // frameReady_ set and so delays the producer's next swap.
    if (ok && texture && onFrame) onFrame(texture, *handoffSwap_);
    std::lock_guard lock(stateMutex_);
    if (!ok) {
      // The producer learns of it only at its next swap: the log says it now.
      context_.Log("Game frame " + std::to_string(handoffSwap_->frame) + " failed: " + frameError.operation + ": " +
                   frameError.message);
      lastError_ = frameError;
      failed_.exchange(true);
    }
    // Both are emptied before frameReady_ is cleared, so the producer finds clean storage for its
    // next frame. After a failure the loop goes on waiting, so the thread still has to be stopped
    // and joined.
    workerPackets_.clear();
    handoffSwap_.reset();
    frameReady_ = false;
    stateCv_.notify_all();
  }
}

// Returns once the slot's last submission has completed and its resources are retired. It locks
// queueMutex_ itself, so the caller must not hold it.
bool GameFrameWorker::WaitForSlot(uint32_t index, Error& error) {
  Slot& slot = slots_[index];
  if (!slot.inFlight) return true;
  const auto& d = context_.dispatch;
  for (;;) {
    // Waits in slices of 25 ms, so a cancellation is noticed within about that time. A fence that
    // has completed counts as success even after a cancel; a cancelled wait leaves inFlight set,
    // and the destructor then waits for the device.
    const VkResult result = d.vkWaitForFences(context_.device, 1, &slot.fence, VK_TRUE, 25000000);
    if (result == VK_TIMEOUT) {
      if (cancelled_.load()) {
        error = FrameError(-3, "Rendering cancelled");
        return false;
      }
      continue;
    }
    if (!CheckVk(result, "Game frame completion", error)) return false;
    break;
  }
  std::lock_guard lock(queueMutex_);
  renderer_.Retire(slot.serial);
  slot.inFlight = false;
  return true;
}

// Collects the distinct shaders of the frame's draws and polls the provider until all are ready.
// Runs before any command buffer is begun, so a failure or cancellation here leaves no
// half-recorded slot.
bool GameFrameWorker::WaitForFrameShaders(const std::vector<RenderPacket>& packets, Error& error) {
  std::vector<const guest::ShaderCapture*> captures;
  auto add = [&captures](const guest::ShaderCapture* capture) {
    // Compared by pointer, so a shader used by many draws is asked for once per round.
    if (std::find(captures.begin(), captures.end(), capture) == captures.end()) captures.push_back(capture);
  };
  for (const RenderPacket& packet : packets) {
    if (packet.index() != 0) continue;
    const DrawPacketOwner& draw = std::get<0>(packet);
    // Empty draws are passed over, so their missing shaders do not fail the frame.
    if (!draw || draw->count == 0) continue;
    if (!draw->vertexShader) {
      SetError(error, "Game shader", -3, "Draw has no captured vertex shader");
      return false;
    }
    add(draw->vertexShader.get());
    if (draw->pixelShader) add(draw->pixelShader.get());
  }
  if (!captures.empty() && shaders_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    // Starts as already due: the first round that is not ready logs at once, and later messages
    // come at least 5 s apart.
    auto progressDue = std::chrono::steady_clock::now();
    for (;;) {
      bool ready = true;
      for (const guest::ShaderCapture* capture : captures) {
        const ShaderStoreResult result = shaders_(*capture);
        if (result.status == 2) {
          SetError(error, "Game shader", -3, result.message);
          return false;
        }
        // A pending shader does not end the round. The remaining captures are still asked, so the
        // provider hears of all of them early instead of one after another.
        ready &= result.status == 1;
      }
      if (ready) return true;
      if (heartbeat) heartbeat();
      const auto now = std::chrono::steady_clock::now();
      if (now >= progressDue) {
        context_.Log("Preparing native Vulkan frame: waiting for " + std::to_string(captures.size()) +
                     " owned shader containers");
        progressDue = now + std::chrono::seconds(5);
      }
      // Checked after the round, so shaders that are ready let the frame pass even when the
      // deadline has gone by. The deadline is ten minutes from the start of the wait.
      if (cancelled_.load() || now >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SetError(error, "Game shader", 2, cancelled_.load() ? "Rendering cancelled" : "Frame shader compilation timed out");
    return false;
  }
  // Reached when the frame has no shaders to wait for or there is no provider; a cancel still has
  // to stop the frame here.
  if (cancelled_.load()) {
    SetError(error, "Game shader", 2, "Rendering cancelled");
    return false;
  }
  return true;
}

bool GameFrameWorker::RecordFrame(std::vector<RenderPacket>& packets, const SwapPacket& swap,
                                  std::shared_ptr<TextureResource>& front, Error& error) {
  // The steps may return from any point. This wrapper turns each such failure into failed_ and
  // releases the packets in both outcomes.
  const bool ok = RecordFrameSteps(packets, swap, front, error);
  if (!ok) failed_.exchange(true);
  packets.clear();
  return ok;
}

bool GameFrameWorker::RecordFrameSteps(std::vector<RenderPacket>& packets, const SwapPacket& swap,
                                       std::shared_ptr<TextureResource>& front, Error& error) {
  const uint64_t tStart = Now();
  if (!WaitForFrameShaders(packets, error)) return false;
  const uint64_t tShaders = Now();
  // Must match the serial assigned below: serial 1 uses slot 1, serial 2 slot 0, serial 3 slot 1
  // again.
  const uint32_t index = uint32_t((frameSerial_ + 1) % 2);
  if (!WaitForSlot(index, error)) return false;
  // The fence wait has just made the slot's old results readable, and the reset recorded further
  // down would discard them.
  ReadGpuTimestamps(index);
  const uint64_t tFence = Now();
  Slot& slot = slots_[index];
  const auto& d = context_.dispatch;
  if (!CheckVk(d.vkResetCommandPool(context_.device, slot.pool, 0), "Reset game pool", error)) return false;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!CheckVk(d.vkBeginCommandBuffer(slot.upload, &begin), "Begin game uploads", error) ||
      !CheckVk(d.vkBeginCommandBuffer(slot.frame, &begin), "Begin game frame", error)) {
    return false;
  }
  const uint64_t serial = ++frameSerial_;
  if (!renderer_.BeginFrame(slot.frame, serial, error, slot.upload)) return false;
  if (queryPool_) {
    // The reset and the start timestamp go into the upload buffer because it executes first; the
    // measured GPU time therefore includes the uploads.
    d.vkCmdResetQueryPool(slot.upload, queryPool_, 2 * index, 2);
    d.vkCmdWriteTimestamp(slot.upload, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queryPool_, 2 * index);
  }
  const bool dump = DumpThisFrame(serial);
  // Armed before the first packet is recorded, and the matching copies are recorded after the last
  // one.
  if (dump) renderer_.ArmDump();
  for (size_t j = 0; j < packets.size(); ++j) {
    if (!renderer_.RecordPacket(packets[j], slot.frame, error)) {
      error.message += " (frame packet " + std::to_string(j) + ", kind=" + std::to_string(packets[j].index()) + ")";
      return false;
    }
  }
  if (dump && !renderer_.RecordDumpCopies(slot.frame, error)) return false;
  renderer_.EndFrame();
  std::shared_ptr<TextureResource> frontBuffer = renderer_.FindFrontBuffer(swap, error);
  if (!frontBuffer) return false;
  // The caller gets a copy, so later frames can render into the front buffer again while this
  // image is still being shown.
  std::shared_ptr<TextureResource> output = CopyOutput(slot.frame, frontBuffer, error);
  if (!output) return false;
  if (queryPool_) d.vkCmdWriteTimestamp(slot.frame, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queryPool_, 2 * index + 1);
  // The fence is reset as the last step before submission. A fence that is reset but not submitted
  // would not signal again.
  if (!CheckVk(d.vkEndCommandBuffer(slot.upload), "End game uploads", error) ||
      !CheckVk(d.vkEndCommandBuffer(slot.frame), "End game frame", error) ||
      !CheckVk(d.vkResetFences(context_.device, 1, &slot.fence), "Reset game fence", error)) {
    return false;
  }
  const uint64_t tLock = Now();
  uint64_t tLocked = 0;
  {
    // Vulkan requires queue access to be externally synchronized. The time between tLock and
    // tLocked is what this frame spent waiting for the mutex.
    std::lock_guard lock(queueMutex_);
    tLocked = Now();
    VkCommandBuffer buffers[2] = {slot.upload, slot.frame};
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 2;
    submit.pCommandBuffers = buffers;
    if (!CheckVk(d.vkQueueSubmit(context_.graphicsQueue, 1, &submit, slot.fence), "Submit game frame", error)) {
      return false;
    }
  }
  // Marked in flight only after the submit succeeded, so WaitForSlot does not wait on a fence that
  // nothing will signal.
  slot.serial = serial;
  slot.inFlight = true;
  GetPipelineCreationCounters().submittedFrames.fetch_add(1);
  // Labelled with the swap's frame number rather than the serial, to match the other timeline
  // rows.
  if (queryPool_) queryFrame_[index] = swap.frame;
  // Frames in flight hold their staging memory: a frame that took a lot waits for its own completion.
  if (renderer_.resources().stagingBytes() > kUploadWaitBytes && !WaitForSlot(index, error)) return false;
  if (dump) {
    // The readbacks hold what the frame wrote only once it has completed.
    if (!WaitForSlot(index, error)) return false;
    const std::filesystem::path folder = DumpFolder();
    Error dumpError;
    // A dump that cannot be written is logged and does not fail the frame, which has already been
    // submitted.
    if (!renderer_.WriteDump(folder, dumpError)) context_.Log(dumpError.operation + ": " + dumpError.message);
    context_.Log("Dumped native Vulkan frame " + std::to_string(serial) + " to " + folder.string());
  }
  // The driver cache reaches its file on the first frame and then at most every 5 s, outside the queue lock.
  const uint64_t tCheckpoint = Now();
  if (serial == 1 || tCheckpoint - lastCheckpointNs_ >= kCheckpointIntervalNs) {
    Error checkpoint;
    if (!renderer_.pipelines().WriteCheckpoint(checkpoint)) {
      context_.Log(checkpoint.operation + ": " + checkpoint.message);
    }
    // Updated after a failed write too, so a failing file is tried again after 5 s and not on
    // every frame.
    lastCheckpointNs_ = tCheckpoint;
  }
  const uint64_t tEnd = Now();
  native::FrameTimeline& timeline = native::FrameTimeline::Get();
  if (timeline.enabled() && swap.frame != 0) {
    // Blocked time is the shader and fence waits plus the wait for the queue lock. A span of 12 ms
    // with 5 ms blocked is recorded as 7 ms of work.
    const uint64_t blocked = (tFence - tStart) + (tLocked - tLock);
    const uint64_t span = tEnd > tStart ? tEnd - tStart : 0;
    timeline.Record(native::TimelineStage::kRecord, swap.frame, tStart, tEnd, span > blocked ? span - blocked : 0,
                    blocked);
  }
  if (profileEnabled_) AccountProfile(packets.size(), tStart, tShaders, tFence, tLock, tLocked, tEnd);
  // Logs the first frame, every 120th, and each frame that took 101 ms or longer.
  if (serial == 1 || serial % 120 == 0 || tEnd - tStart > 100999999) {
    const uint64_t ms = 1000000;
    const ResourceStatistics& live = GetResourceStatistics();
    context_.Log("Submitted native Vulkan frame=" + std::to_string(serial) +
                 ", draws=" + std::to_string(renderer_.draws) + ", pending=" + std::to_string(renderer_.pendingDraws) +
                 ", failed=" + std::to_string(renderer_.failedDraws) +
                 ", shaders_ms=" + std::to_string((tShaders - tStart) / ms) +
                 ", fence_ms=" + std::to_string((tFence - tShaders) / ms) +
                 ", queue_ms=" + std::to_string((tLocked - tLock) / ms) +
                 ", record_submit_ms=" + std::to_string((tLock - tFence) / ms + (tEnd - tLocked) / ms) +
                 ", packets=" + std::to_string(packets.size()) +
                 ", live_buffers=" + std::to_string(live.liveBuffers.load()) +
                 ", live_mb=" + std::to_string((live.liveBufferBytes.load() + live.liveTextureBytes.load()) >> 20));
  }
  front = std::move(output);
  return true;
}

// Adds one frame's times to the running totals and, on the 120th frame, writes the profile line
// and starts a new window. The timestamps must be in ascending order, since they are subtracted
// unsigned.
void GameFrameWorker::AccountProfile(uint64_t packets, uint64_t tStart, uint64_t tShaders, uint64_t tFence,
                                     uint64_t tLock, uint64_t tLocked, uint64_t tEnd) {
  constexpr uint64_t us = 1000;
  ProfileTotals& p = profile_;
  ++p.frames;
  p.packets += packets;
  // The time from the end of the previous recording to the start of this one. The first frame has
  // no predecessor and adds nothing.
  if (previousEndNs_ != 0) p.interval += (tStart - previousEndNs_) / us;
  previousEndNs_ = tEnd;
  p.shaders += (tShaders - tStart) / us;
  p.fence += (tFence - tShaders) / us;
  p.record += (tLock - tFence) / us;
  p.queue += (tLocked - tLock) / us;
  p.tail += (tEnd - tLocked) / us;
  if (p.frames < kProfileFrames) return;

  const ReplayProfile& r = renderer_.profiled;
  const auto count = [](uint64_t total) { return std::to_string(total / kProfileFrames); };
  const auto plain = [](uint64_t value) { return std::to_string(value); };
  const TextureUploadStatistics& textures = renderer_.resources().textureStatistics();
  const DescriptorStoreStatistics& descriptors = renderer_.descriptors().statistics();
  GlobalDrawStatistics global;
  std::array<uint64_t, 6> globalNs{};
  // Without global bindings the statistics stay zero, and the line prints zeros for them.
  if (const GlobalDrawBindings* bindings = renderer_.globalBindings()) {
    global = bindings->statistics();
    globalNs = bindings->stageTimers();
  }
  const GamePipelineCounters& pipelines = renderer_.pipelines().counters();
  const ResourceStatistics& live = GetResourceStatistics();
  std::string line = "Vulkan profile (ms/frame over 120): interval=" + PerFrameMs(p.interval, 1000);
  line += " shaders=" + PerFrameMs(p.shaders, 1000) + " fence=" + PerFrameMs(p.fence, 1000) +
          " record=" + PerFrameMs(p.record, 1000) + " queue=" + PerFrameMs(p.queue, 1000) +
          " tail=" + PerFrameMs(p.tail, 1000);
  static constexpr const char* kBucketLabels[kReplayBucketCount] = {
      " | uploads=", " targets=", " textures=", " bindings=", " descriptors=", " pipeline=", " commands=", " resolves=",
      " clears="};
  // These times are in nanoseconds, hence the unit of 1000000; the frame times above are in
  // microseconds and use 1000.
  for (uint32_t b = 0; b < kReplayBucketCount; ++b) line += kBucketLabels[b] + PerFrameMs(r.ns[b], 1000000);
  line += " | draws=" + count(r.draws) + " packets=" + count(p.packets) + " buffer_uploads=" + count(r.bufferUpdates) +
          " buffer_kb=" + count(r.bufferUpdateBytes / 1024) + " texture_uploads=" + count(r.texturesDecoded) +
          " texture_kb=" + count(r.decodedBytes / 1024) + " texture_storage_reuses=" + count(r.storageReuses) +
          " texture_storage_reuses_total=" + plain(renderer_.storageReuseHits) +
          " vs_constant_reuses=" + count(r.vertexConstantHits) + " ps_constant_reuses=" + count(r.pixelConstantHits);
  // These are totals for the whole window, not divided by the frame count as the values printed
  // through count are.
  line += " | texture_updates_window uploads=" + plain(textures.uploads - p.textures.uploads) +
          " bytes=" + plain(textures.uploadedBytes - p.textures.uploadedBytes) +
          " mips_uploaded=" + plain(textures.copyRegions - p.textures.copyRegions) +
          " mips_skipped=" + plain(textures.unchangedRegions - p.textures.unchangedRegions) +
          " resource_reuses=" + plain(textures.inPlaceUpdates - p.textures.inPlaceUpdates);
  // The store's counters keep growing, so the value at the last line is subtracted: 5000 hits then
  // and 6200 now give 1200 / 120 = 10 per frame.
  line += " | descriptor_cache hits=" + count(descriptors.hits - p.descriptors.hits) +
          " misses=" + count(descriptors.built - p.descriptors.built) +
          " evicted=" + count(descriptors.evicted - p.descriptors.evicted) + " entries=" + plain(descriptors.entries);
  line += " | global_bindings pages=" + count(global.blocks - p.global.blocks) +
          " acquires=" + count(global.bindingRequests - p.global.bindingRequests) +
          " allocations=" + count(global.slicesMapped - p.global.slicesMapped);
  static constexpr const char* kGlobalLabels[6] = {" layout_ms=",    " streams_ms=",  " page_ms=",
                                                   " constants_ms=", " textures_ms=", " finish_ms="};
  for (uint32_t t = 0; t < 6; ++t) line += kGlobalLabels[t] + PerFrameMs(globalNs[t] - p.globalNs[t], 1000000);
  line += " texture_prepares=" + count(global.fetchMisses - p.global.fetchMisses) +
          " texture_reuses=" + count(global.fetchHits - p.global.fetchHits);
  // Pipeline counters are printed as they stand, without subtracting an earlier value.
  line += " | pipelines created=" + plain(pipelines.created) + " plans=" + plain(pipelines.plans) +
          " memo_hits=" + plain(pipelines.memoHits);
  line += " | live buffers=" + plain(live.liveBuffers.load()) + " (" + plain(live.liveBufferBytes.load() >> 20) +
          " MB) images=" + plain(live.liveTextures.load()) + " (" + plain(live.liveTextureBytes.load() >> 20) + " MB)";
  context_.Log(line);

  // The next line starts from here.
  renderer_.profiled = {};
  const uint64_t previousEnd = previousEndNs_;
  p = ProfileTotals{};
  // These copies are the baselines for the next line; left at zero, it would report everything
  // since the stores were created.
  p.textures = textures;
  p.descriptors = descriptors;
  p.global = global;
  p.globalNs = globalNs;
  previousEndNs_ = previousEnd;
}

// Copies the front buffer into an output texture, scaled to output_extent when one is wanted and
// the format can be blitted, otherwise at the source's size. It records into cmd and nothing has
// executed on return, so both images are held until the submission completes.
std::shared_ptr<TextureResource> GameFrameWorker::CopyOutput(VkCommandBuffer cmd,
                                                             const std::shared_ptr<TextureResource>& source,
                                                             Error& error) {
  const auto& d = context_.dispatch;
  VkExtent3D extent{source->width, source->height, source->depth};
  bool scaled = false;
  VkFilter filter = VK_FILTER_NEAREST;
  if (output_extent) {
    const VkExtent2D wanted = output_extent();
    // A zero width or height means no size is requested, and an equal size needs no blit; both
    // take the plain copy.
    if (wanted.width != 0 && wanted.height != 0 &&
        (wanted.width != source->width || wanted.height != source->height)) {
      VkFormatProperties properties{};
      d.vkGetPhysicalDeviceFormatProperties(context_.physicalDevice, source->format, &properties);
      const VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
      auto blitImage = reinterpret_cast<PFN_vkCmdBlitImage>(d.vkGetDeviceProcAddr(context_.device, "vkCmdBlitImage"));
      // Both features are needed because the output has the source's format, so that one format is
      // read and written by the blit.
      if ((properties.optimalTilingFeatures & blit) == blit && blitImage) {
        scaled = true;
        extent = {wanted.width, wanted.height, 1};
        if (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) {
          filter = VK_FILTER_LINEAR;
        }
      }
    }
  }
  std::shared_ptr<TextureResource> output;
  for (const auto& entry : outputTextures_) {
    // Only a texture nobody else holds (the presenter shows the others) may be written again.
    if (entry.use_count() == 1 && entry->format == source->format && entry->width == extent.width &&
        entry->height == extent.height && entry->depth == extent.depth) {
      output = entry;
      break;
    }
  }
  if (!output) {
    ResourceStore& resources = renderer_.resources();
    // Erased beforehand so that the store cannot hand back an earlier output under this id, and
    // afterwards so that it keeps no entry for the new one. The use_count test above relies on the
    // store holding no reference.
    resources.EraseTexture(kOutputTextureId);
    output = resources.AcquireResolveTexture(kOutputTextureId, source->format, extent, 1, 1, false,
                                             renderer_.tracker(), error);
    resources.EraseTexture(kOutputTextureId);
    if (!output) return nullptr;
    // Each free texture was just found to have the wrong format or size, so it is dropped, for
    // example after the window was resized.
    std::erase_if(outputTextures_, [](const auto& entry) { return entry.use_count() == 1; });
    // The list holds at most four. A further output is still returned but not remembered, and is
    // released when its last holder lets go.
    if (outputTextures_.size() <= 3) outputTextures_.push_back(output);
  }
  // A reused copy is written by this submission too: it lives at least until the submission completes.
  ResourceStore& resources = renderer_.resources();
  resources.keepAlive().Hold(resources.recordingSerial(), output);
  // The source is held as well: the recorded copy reads it on the GPU after the caller's own
  // reference may have gone.
  resources.keepAlive().Hold(resources.recordingSerial(), source);
  ImageTracker& tracker = renderer_.tracker();
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (!tracker.Transition(cmd, source->image, range, TransferSourceState(), error) ||
      !tracker.Transition(cmd, output->image, range, TransferDestinationState(), error)) {
    return nullptr;
  }
  const VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  if (scaled) {
    VkImageBlit blit{};
    blit.srcSubresource = layers;
    // Only the far corners are set, the near ones stay at zero. A 1280x720 source and a wanted
    // 1920x1080 stretch the full image by 1.5 in each direction.
    blit.srcOffsets[1] = {int32_t(source->width), int32_t(source->height), 1};
    blit.dstSubresource = layers;
    blit.dstOffsets[1] = {int32_t(extent.width), int32_t(extent.height), 1};
    auto blitImage = reinterpret_cast<PFN_vkCmdBlitImage>(d.vkGetDeviceProcAddr(context_.device, "vkCmdBlitImage"));
    blitImage(cmd, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, output->image,
              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, filter);
  } else {
    VkImageCopy copy{};
    copy.srcSubresource = layers;
    copy.dstSubresource = layers;
    // Here the output has the source's exact format and extent, so the copied region fits without
    // scaling.
    copy.extent = {source->width, source->height, source->depth};
    d.vkCmdCopyImage(cmd, source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, output->image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  }
  // Both images leave in the shader-read state: the output so that it can be sampled, and the
  // source so that later frames find it readable.
  if (!tracker.Transition(cmd, source->image, range, ShaderReadState(false), error) ||
      !tracker.Transition(cmd, output->image, range, ShaderReadState(false), error)) {
    return nullptr;
  }
  error.Reset();
  return output;
}

}  // namespace aerolith::graphics::vulkan
