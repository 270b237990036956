#include "native_renderer/native_renderer.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <span>
#include <utility>

#include "base/fault_free_read.h"
#include "base/logging.h"
#include "base/memory.h"
#include "cvar/cvar.h"
#include "graphics/emulation_factories.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/capture/index_capture.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/d3d12/start_options.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/diagnostics/cpu_profile_report.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"
#include "native_renderer/diagnostics/handoff_audit.h"
#include "native_renderer/diagnostics/register_comparison.h"
#include "native_renderer/diagnostics/replay_trace.h"
#include "native_renderer/diagnostics/texture_audit.h"
#include "native_renderer/diagnostics/vulkan_worker_profile.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/replay/packet_targets.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/replay/recording_worker.h"
#include "native_renderer/replay/replay_worker_pool.h"
#include "native_renderer/shaders/shader_registry.h"
#include "runtime/graphics_system.h"
#include "runtime/runtime.h"
#include "title_benchmark.h"
#include "ui/presenter.h"
#include "ui/windowed_app_context.h"

namespace aerolith::native {

using graphics::guest::WorkBatch;
using graphics::guest::WorkCmd;

std::atomic<int32_t> ReplayPassNumber{0};

namespace {

std::atomic<uint32_t> g_guest_device{0};
// The command the replay thread is replaying on the Direct3D 12 path, for reads of what it captured.
thread_local const WorkCmd* t_replay_cmd = nullptr;
thread_local const WorkBatch* t_replay_batch = nullptr;
// The replay mirror's copy counter and its value before the walk of the command being replayed.
thread_local const Pm4Mirror* t_copy_mirror = nullptr;
thread_local uint64_t t_copy_snapshot = 0;

// Device block offsets the recording reads (big-endian guest words).
constexpr uint32_t kRingWritePointer = 40;
constexpr uint32_t kStream0Fetch = 1784;
constexpr uint32_t kStream0Stride = 12256;
constexpr uint32_t kVertexDeclaration = 11536;
constexpr uint32_t kIndexBufferObject = 12164;
constexpr uint32_t kPrimitiveSetupModeControl = 10440;  // shadow of register 0x2205
constexpr uint32_t kPrimitiveResetIndex = 10328;        // shadow of register 0x2103
constexpr uint32_t kVertexShaderObject = 12416;
constexpr uint32_t kPixelShaderObject = 12420;
constexpr uint32_t kSurfaceObjects = 12168;  // four colour targets, then the depth-stencil surface
constexpr uint32_t kSurfaceObjectBytes = 40;
constexpr uint32_t kFrontbufferBytes = 64;
// What every command copies of the device block: header, vertex fetch constants, the register shadows the
// decoder needs, the declaration pointer and the object pointers with the per-stream data.
constexpr BlockSpan kDeviceRanges[] = {{0, 8}, {1664, 128}, {10240, 464}, {11532, 8}, {12152, 288}};
// Copied only for a command decoded into a packet: the 32 texture fetch constants, the device constant block and
// the register shadow blocks (first register, count, offset in the device block), which the capture decoder reads.
constexpr uint32_t kPacketDeviceRanges[][2] = {{1024, 768}, {9984, 256}};
struct DeviceRegisterBlock {
  uint32_t first_register, count, offset;
};
constexpr DeviceRegisterBlock kDeviceRegisterBlocks[] = {{0x2000, 16, 10240}, {0x2100, 21, 10316}, {0x2180, 5, 10400},
                                                         {0x2200, 12, 10420}, {0x2280, 21, 10468}, {0x2300, 38, 10552},
                                                         {0x2380, 8, 10704}};
// What a command decoded into a packet copies, in the order the copies land in the bytes: the packet ranges, the
// register shadow blocks, then what every command copies. One list, so the device block is copied in one pass (spans
// back to back in the block still merge into one range).
constexpr auto kPacketCommandSpans = [] {
  std::array<BlockSpan, std::size(kPacketDeviceRanges) + std::size(kDeviceRegisterBlocks) + std::size(kDeviceRanges)>
      spans{};
  size_t i = 0;
  for (const auto& range : kPacketDeviceRanges) spans[i++] = {range[0], range[1]};
  for (const auto& registers : kDeviceRegisterBlocks) spans[i++] = {registers.offset, registers.count * 4};
  for (const BlockSpan& range : kDeviceRanges) spans[i++] = range;
  return spans;
}();
constexpr BlockSpanList kDeviceSpanList(kDeviceRanges);
constexpr BlockSpanList kPacketCommandSpanList(kPacketCommandSpans);

// A device address whose block would run past the end of guest memory is bad guest data: device + offset would
// wrap to low memory and capture unrelated bytes.
bool DeviceBlockFits(uint32_t device) { return uint64_t(device) + kDeviceBlockBytes <= 0x100000000ull; }

const char* PacketStageName(bool sink) { return sink ? "Sink" : "Decode"; }

}  // namespace

void NoteGuestDevice(uint32_t device) {
  // Every device call notes the device, nearly always the same one: the word is written only when it changes, so
  // the drawing threads do not take its cache line from each other at every call.
  if (device && g_guest_device.load(std::memory_order_relaxed) != device) {
    g_guest_device.store(device, std::memory_order_relaxed);
  }
}
uint32_t GuestDeviceAddress() { return g_guest_device.load(std::memory_order_relaxed); }

void LogUnsupportedOnce(const char* what, uint64_t value, const char* detail) {
  static std::mutex mutex;
  static auto* reported = new std::set<std::pair<std::string, uint64_t>>();  // reported until the process ends
  {
    std::lock_guard lock(mutex);
    if (!reported->emplace(what ? what : "", value).second) return;
  }
  ZIV_WARN(ziv::log::core(), "native: unsupported {} ({:X}){}{} - logged once; see docs/native-port-plan.md",
           what ? what : "", value, detail ? ": " : "", detail ? detail : "");
}

ReplayOptions ParseReplayOptions(const char* threads, const char* scheduling, bool packet_sink_set) {
  ReplayOptions options;
  const std::string_view t = threads ? threads : "";
  if (t.size() == 1 && t[0] >= '1' && t[0] <= '8') {
    // Decode threads serve only the packet decode; Direct3D 12 replays directly.
    if (packet_sink_set) {
      options.prepared = true;
      options.threads = uint32_t(t[0] - '0');
    }
  } else if (!t.empty()) {
    options.invalid_threads = true;
  }
  const std::string_view s = scheduling ? scheduling : "";
  if (s == "interleaved") {
    options.interleaved = true;
  } else if (!s.empty() && s != "contiguous") {
    options.invalid_scheduling = true;
  }
  return options;
}

bool PacketFailureIsFatal(const char* nonfatal_quarantine, const char* strict_decode) {
  if (nonfatal_quarantine != nullptr && nonfatal_quarantine[0] != '\0') return nonfatal_quarantine[0] == '0';
  return SwitchTextIsOn(strict_decode);
}

bool ReadReplayedGuestBe32(uint8_t* guest_base, uint32_t address, uint32_t& value) {
  uint32_t word = 0;
  if (const uint8_t* captured = graphics::guest::FindInCaptureView(address, 4)) {
    std::memcpy(&word, captured, 4);
    value = __builtin_bswap32(word);
    return true;
  }
  if (!guest_base || !ziv::ReadWithoutFault(&word, guest_base + address, 4)) return false;
  value = __builtin_bswap32(word);
  return true;
}

uint32_t ReplayedCommandDevice() { return t_replay_cmd ? t_replay_cmd->device : 0; }
const WorkCmd* ReplayedCommand() { return t_replay_cmd; }
const WorkBatch* ReplayedBatch() { return t_replay_batch; }

ReplayedCopyState ReplayedCommandCopies() {
  if (!t_copy_mirror) return {};
  return {t_copy_mirror->copy_draws - t_copy_snapshot, t_copy_mirror->copy_dest_info, t_copy_mirror->copy_dest_base};
}
bool ReplayedCommandWalkedCopy() { return ReplayedCommandCopies().copies != 0; }

ScopedReplayedCommand::ScopedReplayedCommand(const WorkBatch& batch, const WorkCmd& cmd) {
  t_replay_cmd = &cmd;
  t_replay_batch = &batch;
}
ScopedReplayedCommand::~ScopedReplayedCommand() {
  t_replay_cmd = nullptr;
  t_replay_batch = nullptr;
  t_copy_mirror = nullptr;
}

void ReplayPassTracker::Track(ReplayTarget& target, int32_t pass, std::recursive_mutex& render_mutex) {
  ReplayPassNumber.store(pass, std::memory_order_relaxed);
  if (pass == last_pass_) return;
  if (pass == -1) {
    if (target.FxaaEnabled() && target.DlssActiveMode() == 0 && target.FxaaMarked() && target.FrameBegun()) {
      std::lock_guard again(render_mutex);
      target.ApplyMarkedFxaa();
    }
    target.ClearFxaaMark();
  }
  last_pass_ = pass;
}

void NoteWatchedOp(PixelWatchState& watch, WorkOp op, uint32_t a0) {
  if (watch.watch_target < 0 || watch.failed) return;
  switch (op) {
    case WorkOp::kDrawVertices:
    case WorkOp::kDrawIndexedVertices:
    case WorkOp::kDrawInlineVertices:
    case WorkOp::kRingMirror:
      return;
    default:
      fmt::format_to(std::back_inserter(watch.op_log), " {}({:X})", WorkOpShortName(uint32_t(op)), a0);
  }
}

void InterimReplayTarget::ExecSwap(uint8_t*, uint32_t, uint64_t) {
  // The frame is shown and the guest paced by the presenter, as the frame end will do once it draws.
  ziv::Runtime* runtime = ziv::Runtime::current();
  if (!runtime || !runtime->graphics_system()) return;
  if (ziv::ui::Presenter* presenter = runtime->graphics_system()->GetPresenter()) {
    if (!runtime->app_context() || !runtime->app_context()->IsInUIThread()) presenter->RequestPaintAndWait(100);
  }
  // The title scene's marker is found by the draw preparation, which is not built: no frame reaches it.
  if (benchmark::IsActive()) benchmark::NotePresentedFrame(false);
}

// ---- Object and lifecycle ----

namespace {
// Made on first use and destroyed with the other statics at process exit, which stops it.
std::unique_ptr<Renderer>& Instance() {
  static std::unique_ptr<Renderer> instance(new Renderer());
  return instance;
}
}  // namespace

Renderer& Renderer::Get() { return *Instance(); }

void Renderer::ReplaceInstanceForTesting() {
  std::unique_ptr<Renderer>& instance = Instance();
  instance.reset();
  instance.reset(new Renderer());
}

Renderer::Renderer() = default;

Renderer::~Renderer() { Shutdown(); }

void Renderer::Shutdown() {
  if (stopping_.exchange(true)) return;
  // Not under the front-end mutex: a swap holds it while it waits for a worker that may be inside the sink, which
  // only the cancel releases.
  SinkCancel cancel;
  {
    std::lock_guard lock(sink_mutex_);
    cancel = sink_cancel_;
  }
  if (cancel) cancel();
  // The stop is set and both waits woken under the queue mutex: a worker or a swap that has just tested its
  // condition cannot miss it.
  hand_over_.Stop();
  {
    std::lock_guard lock(frontend_mutex_);
    if (current_batch_) current_batch_->Clear();
    current_cmd_ = nullptr;
  }
  if (worker_thread_.joinable()) worker_thread_.join();
  {
    // The device target lets the GPU finish with its frames while the runtime's device is still there.
    std::lock_guard render_lock(render_mutex_);
    target_ = std::make_unique<InterimReplayTarget>();
    target_chosen_ = true;
  }
  std::lock_guard lock(frontend_mutex_);
  page_watch_.Stop();
  write_watch_ok_ = false;
  std::lock_guard sink_lock(sink_mutex_);
  packet_sink_ = nullptr;
  sink_cancel_ = nullptr;
}

bool Renderer::SetPacketSink(PacketSink sink, SinkCancel cancel) {
  bool installed = false;
  {
    std::lock_guard lock(frontend_mutex_);
    if (sink && !stopping_.load() && !capture_started_ && !packet_sink_) {
      std::lock_guard sink_lock(sink_mutex_);
      packet_sink_ = std::move(sink);
      sink_cancel_ = std::move(cancel);
      installed = true;
    }
  }
  sink = nullptr;
  cancel = nullptr;
  return installed;
}

void Renderer::SetReplayTarget(std::unique_ptr<ReplayTarget> target) {
  std::lock_guard lock(render_mutex_);
  target_ = target ? std::move(target) : std::make_unique<InterimReplayTarget>();
  target_chosen_ = true;
}

bool Renderer::use_worker() const {
  std::lock_guard lock(frontend_mutex_);
  return use_worker_;
}
bool Renderer::sink_failed() const { return sink_failed_.load(); }
uint64_t Renderer::frontend_swap_count() const {
  std::lock_guard lock(frontend_mutex_);
  return frontend_swap_count_;
}
BufferTrackingCounters Renderer::buffer_tracking_counters() const {
  std::lock_guard lock(frontend_mutex_);
  return buffer_tracking_;
}
uint64_t Renderer::ring_mirror_skips() const {
  std::lock_guard lock(frontend_mutex_);
  return ring_mirror_skips_;
}

// ---- Recording protocol ----

void Renderer::ConfigureMirrors() {
  const RecordingBackend backend = packet_sink_ ? RecordingBackend::kVulkanPackets : RecordingBackend::kD3D12;
  frontend_mirror_->bounded_reads = ResolveInitialisationOptions(backend).pm4_bounded_reads;
  frontend_mirror_->profile_reads = !packet_sink_ && Pm4ReadProfileEnabled();
  replay_check_.mirror().bounded_reads = FLAGS_kx_native_pm4_bounded_reads;
}

void Renderer::BeginCmd(WorkOp op) {
  if (IsNativeProfilingEnabled()) command_start_ns_ = uint64_t(GetSteadyNs());
  if (!capture_started_ && !stopping_.load()) {
    StartPageWatch();
    ConfigureMirrors();
    capture_started_ = true;
    use_worker_ = UseRecordingWorker(packet_sink_ ? RecordingBackend::kVulkanPackets : RecordingBackend::kD3D12);
    batch_command_limit_ = BatchCommandLimit(bool(packet_sink_));
    if (use_worker_) {
      // The worker is told the backend here: it must not wait for the front-end mutex, which a swap holds while
      // it waits for the worker.
      worker_thread_ = std::thread([this, sink = bool(packet_sink_)] { WorkerMain(sink); });
      ZIV_INFO(ziv::log::core(), "native: recording worker enabled");
    }
  }
  if (!current_batch_) current_batch_ = batch_pool_->Acquire();
  DropAbandonedCommand();
  current_cmd_ = &current_batch_->commands.emplace_back();
  current_cmd_->op = op;
  current_cmd_->serial = ++command_serial_;
  current_cmd_->in_tiling = in_tiling_;
  if (packet_sink_ && !stopping_.load()) {
    current_cmd_->capture_pm4 = 1;
  } else if (FLAGS_kx_native_packet_check) {
    const uint64_t every = uint64_t(std::max<int32_t>(1, FLAGS_kx_native_packet_check_every));
    current_cmd_->capture_pm4 = frontend_swap_count_ % every == 0;
  }
  current_cmd_->pass = 0;  // nothing in the system changes the recording-side pass number
  current_cmd_->ring_from = current_cmd_->ring_to = ring_mirror_pos_;
  current_cmd_->first_range = uint32_t(current_batch_->command_ranges.size());
  current_cmd_->plan_first = uint32_t(current_batch_->stream_plans.size());
}

void Renderer::EndCmd(uint8_t* guest_base) {
  WorkBatch& batch = *current_batch_;
  if (stopping_.load()) {  // a stopping recorder neither hands over nor replays
    batch.commands.pop_back();
    current_cmd_ = nullptr;
    return;
  }
  const uint64_t copies_before = frontend_mirror_->copy_draws;
  if (current_cmd_->pm4_size != 0 && (current_cmd_->capture_pm4 || FLAGS_kx_native_packet_check)) CaptureCommandPm4();
  if (current_cmd_->capture_pm4 && current_cmd_->device != 0 && current_cmd_->op <= WorkOp::kDrawInlineVertices) {
    CaptureTextures(guest_base);
  }
  if (current_cmd_->capture_pm4 && current_cmd_->op == WorkOp::kResolve) {
    current_cmd_->resolve_copy_seen = frontend_mirror_->copy_draws != copies_before;
    current_cmd_->resolve_dest_info = frontend_mirror_->copy_dest_info;
  }
  current_cmd_->range_count = uint32_t(batch.command_ranges.size()) - current_cmd_->first_range;
  current_cmd_->plan_count = uint32_t(batch.stream_plans.size()) - current_cmd_->plan_first;
  if (current_cmd_->op == WorkOp::kBeginTiling) in_tiling_ = true;
  if (current_cmd_->op == WorkOp::kEndTiling) in_tiling_ = false;
  current_cmd_ = nullptr;  // closed: it stays where it is, the batch's last command
  if (IsNativeProfilingEnabled()) capture_ns_ += uint64_t(GetSteadyNs()) - command_start_ns_;
  if (!use_worker_) {
    std::lock_guard lock(render_mutex_);
    Execute(guest_base, batch, batch.commands.back(), nullptr, nullptr);
    batch.Clear();
    return;
  }
  if (BatchIsFull(batch.commands.size(), batch.bytes.size(), batch_command_limit_)) {
    QueueBatch();
  } else {
    NoteRecordingTails();
  }
}

void Renderer::NoteRecordingTails() {
  const WorkBatch* batch = current_batch_.get();
  if (!batch) return;
  next_command_at_ = batch->commands.data() + batch->commands.size();
  next_bytes_at_ = batch->bytes.data() + batch->bytes.size();
  next_range_at_ = batch->command_ranges.data() + batch->command_ranges.size();
}

void Renderer::PrefetchRecordingLines() const {
  // For writing (the recorder writes each of these lines: a shared copy would have to be asked for again to write
  // it); a prefetch never faults, so a stale end costs nothing.
  auto prefetch = [](const void* at, int lines) {
    if (at == nullptr) return;  // not noted yet
    for (int i = 0; i < lines; ++i) {
      const char* line = static_cast<const char*>(at) + 64 * i;
#if defined(__x86_64__)
      asm volatile("prefetchw %0" : : "m"(*line));
#else
      __builtin_prefetch(line, 1, 3);
#endif
    }
  };
  prefetch(&current_batch_, 1);
  __builtin_prefetch(&memory_, 0, 3);  // read only (see its declaration)
  const WorkBatch* batch = current_batch_.get();
  if (!batch) return;
  prefetch(batch, int(sizeof(WorkBatch) / 64) + 1);  // the lists' ends the recorder moves
  // A command is four lines; a draw's device-block bytes some fourteen; its ranges fit in one or two.
  prefetch(next_command_at_, int(sizeof(WorkCmd) / 64) + 1);
  prefetch(next_bytes_at_, 15);
  prefetch(next_range_at_, 2);
}

// A command still open here was abandoned by an exception out of its recorder: it is dropped, so it is never
// handed over or replayed half-built.
void Renderer::DropAbandonedCommand() {
  if (!current_cmd_) return;
  if (current_batch_ && !current_batch_->commands.empty() && &current_batch_->commands.back() == current_cmd_) {
    current_batch_->commands.pop_back();
  }
  current_cmd_ = nullptr;
}

void Renderer::QueueBatch() {
  DropAbandonedCommand();
  if (!current_batch_ || current_batch_->commands.empty()) return;
  batch_room_.GrowTo(current_batch_->sizes());
  // A batch refused because the hand-over stopped is dropped with its commands, as EndCmd drops them then.
  if (hand_over_.QueueWithoutWake(std::move(current_batch_))) worker_wake_pending_ = true;
  current_batch_ = batch_pool_->Acquire();
  // Room at once for as much as any batch held, whether the pool had to make this one or returns one that held less
  // (a batch handed over at a swap is often short): it then never grows step by step under the front-end lock.
  current_batch_->Reserve(batch_room_);
  NoteRecordingTails();
}

void Renderer::WaitForBatch(uint64_t n) {
  // The waiter may hold the front-end lock: the worker must hear of the batches it waits for now.
  if (std::exchange(worker_wake_pending_, false)) hand_over_.WakeWorker();
  hand_over_.WaitForBatch(n);
}

Renderer::FrontendLock::FrontendLock(Renderer& renderer) : renderer_(renderer) {
  renderer_.frontend_mutex_.lock();
  renderer_.PrefetchRecordingLines();
}

Renderer::FrontendLock::~FrontendLock() {
  const bool wake = std::exchange(renderer_.worker_wake_pending_, false);
  renderer_.frontend_mutex_.unlock();
  if (wake) renderer_.hand_over_.WakeWorker();
}

void Renderer::SetGuestBase(uint8_t* base) { SetGuestBase(base, ziv::memory::Memory::FromVirtualMembase(base)); }

void Renderer::SetGuestBase(uint8_t* base, const ziv::memory::Memory* memory, const GuestBlock& block) {
  // Relaxed: the worker reads it for batches handed over under the queue mutex, which orders it.
  if (guest_base_.load(std::memory_order_relaxed) != base) guest_base_.store(base, std::memory_order_relaxed);
  if (memory_ != memory) memory_ = memory;
  if (device_block_ != block) device_block_ = block;  // an empty one is reopened by the first read of this call
}

Renderer::GuestView Renderer::ViewGuest(uint8_t* base) {
  GuestView view;
  view.memory = ziv::memory::Memory::FromVirtualMembase(base);
  if (const uint32_t device = GuestDeviceAddress(); view.memory != nullptr && device != 0) {
    view.device_block = GuestBlock(*view.memory, device, kDeviceBlockBytes);
  }
  return view;
}

void Renderer::SetGuestBase(uint8_t* base, const GuestView& view) {
  // DeviceBlock still checks the address: a device noted since the view was taken gets its block opened then.
  const bool viewed = view.memory != nullptr && view.device_block.memory() == view.memory;
  SetGuestBase(base, view.memory, viewed ? view.device_block : GuestBlock());
}

bool Renderer::ReadBe32(uint32_t address, uint32_t& value) const {
  return memory_ != nullptr && ReadGuestBe32(*memory_, address, value);
}

void Renderer::Append(uint32_t address, uint32_t size) {
  if (!memory_ || size == 0) return;
  native::AppendCapturedBytes(*memory_, {current_batch_->bytes, current_batch_->command_ranges},
                              current_cmd_->first_range, address, size);
}

void Renderer::CaptureRingBytes(uint32_t device) {
  uint32_t pointer = 0;
  if (device == 0 || !DeviceBlockFits(device) || !DeviceBlock(device).Be32(kRingWritePointer, pointer)) return;
  RingMirror mirror{ring_mirror_pos_, ring_mirror_skips_};
  const RingMirror::Step step = mirror.Advance(pointer + 4);
  ring_mirror_pos_ = mirror.position;
  if (ring_mirror_skips_ != mirror.skips) ring_mirror_skips_ = mirror.skips;  // off the line every recorder writes
  current_cmd_->ring_to = ring_mirror_pos_;
  if (step.bytes == 0) return;
  std::vector<uint8_t>& bytes = current_batch_->bytes;
  if (current_cmd_->pm4_size == 0) current_cmd_->pm4_offset = uint32_t(bytes.size());
  // Only bytes that continue the command's own PM4 stream are appended (it must stay contiguous).
  if (bytes.size() != uint64_t(current_cmd_->pm4_offset) + current_cmd_->pm4_size) return;
  // The ring is nearly always plain guest memory: then the step is appended straight from it.
  if (const uint8_t* ring = PlainGuestBytes(*memory_, step.from, step.bytes);
      ring != nullptr && bytes.size() + step.bytes <= UINT32_MAX) {
    bytes.insert(bytes.end(), ring, ring + step.bytes);
    current_cmd_->pm4_size += step.bytes;
    return;
  }
  ring_ranges_.clear();  // ring bytes are the command's PM4, not a command range
  if (native::AppendCapturedBytes(*memory_, {bytes, ring_ranges_}, 0, step.from, step.bytes) ==
      CaptureResult::kCaptured) {
    current_cmd_->pm4_size += step.bytes;
  }
}

void Renderer::OpenDeviceBlock(uint32_t device) {
  device_block_ = memory_ ? GuestBlock(*memory_, device, kDeviceBlockBytes) : GuestBlock();
}

void Renderer::CaptureDeviceState(uint32_t device) {
  current_cmd_->device = device;
  if (!memory_ || !DeviceBlockFits(device)) return;
  // The device block is almost always plain guest memory: then its ranges and words are taken straight from it,
  // without checking each read again.
  const uint8_t* block = DeviceBlock(device).plain();
  auto read = [&](uint32_t offset, uint32_t& value) { return device_block_.Be32(offset, value); };
  const BlockSpanList& spans = current_cmd_->capture_pm4 ? kPacketCommandSpanList : kDeviceSpanList;
  if (block) {
    AppendPlainSpans({current_batch_->bytes, current_batch_->command_ranges}, current_cmd_->first_range, device, block,
                     spans);
  } else {
    for (const BlockSpan& span : spans.spans()) Append(device + span.offset, span.size);
  }
  if (current_cmd_->capture_pm4) {
    // The decoder takes the shaders from the command: the registry may learn or replace objects meanwhile.
    uint32_t vertex_object = 0, pixel_object = 0;
    read(kVertexShaderObject, vertex_object);
    read(kPixelShaderObject, pixel_object);
    FindInlineShaders(guest_base_.load(), vertex_object, pixel_object, shader_lookup_);
    current_cmd_->vertex_shader = shader_lookup_.vertex;
    current_cmd_->pixel_shader = shader_lookup_.pixel;
  }
  CaptureTarget batch_target{current_batch_->bytes, current_batch_->batch_ranges};
  for (uint32_t i = 0; i < 5; ++i) {
    uint32_t surface = 0;
    if (read(kSurfaceObjects + 4 * i, surface) && surface != 0) {
      AppendBatchObject(*memory_, batch_target, surface, kSurfaceObjectBytes);
    }
  }
  uint32_t declaration = 0, count = 0;
  if (read(kVertexDeclaration, declaration) && declaration != 0 && ReadBe32(declaration + 24, count)) {
    AppendBatchObject(*memory_, batch_target, declaration, VertexDeclarationBytes(count));
  }
}

bool Renderer::BeginDeviceCmd(uint8_t* base, const GuestView& view, WorkOp op, uint32_t& device) {
  SetGuestBase(base, view);
  device = GuestDeviceAddress();
  if (device == 0) return false;
  BeginCmd(op);
  CaptureRingBytes(device);
  CaptureDeviceState(device);
  return true;
}

// ---- Recorders ----

void Renderer::DrawVertices(uint8_t* base, uint32_t primitive_type, uint32_t start, uint32_t count) {
  if (!FLAGS_kx_native_draws) return;
  const GuestView view = ViewGuest(base);  // before the lock
  FrontendLock lock(*this);
  if (primitive_type == 8) {
    // A rectangle list: its vertices are copied, so the replay draws them inline.
    SetGuestBase(base, view);
    const uint32_t device = GuestDeviceAddress();
    uint32_t fetch = 0;
    uint8_t stride = 0;
    if (device == 0 || !DeviceBlockFits(device) || !DeviceBlock(device).Be32(kStream0Fetch, fetch) ||
        !DeviceBlock(device).Byte(kStream0Stride, stride)) {
      return;
    }
    const RectListSpan span = RectListVertices(fetch, stride, start, count);
    if ((fetch & 0xFFFFFFFCu) == 0 || stride == 0) return;
    uint32_t unused;
    BeginDeviceCmd(base, view, WorkOp::kDrawInlineVertices, unused);
    const uint32_t address = (fetch & 0xFFFFFFFCu) + start * stride * 4 + 0xA0000000u;
    // A span outside the physical window is bad guest data: the command goes without its vertices.
    if (span.valid) Append(span.guest_address, span.bytes);
    current_cmd_->args = {8, address, count, uint32_t(stride) * 4};
    EndCmd(base);
    return;
  }
  uint32_t device;
  if (!BeginDeviceCmd(base, view, WorkOp::kDrawVertices, device)) return;
  current_cmd_->args[0] = primitive_type;
  current_cmd_->args[1] = start;
  current_cmd_->args[2] = count;
  uint32_t declaration = 0;
  DeviceBlock(device).Be32(kVertexDeclaration, declaration);
  // A guest count running past 2^32 vertices ends the range at the last vertex number.
  const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(start) + count, kNoEndVertex - 1));
  current_cmd_->streams_ok = PlanStreams(base, device, declaration, {start, end, 1});
  EndCmd(base);
}

void Renderer::DrawIndexedVertices(uint8_t* base, uint32_t primitive_type, uint32_t base_vertex, uint32_t start_index,
                                   uint32_t count) {
  if (FLAGS_kx_native_debug_spin_us > 0) {
    const int64_t until = GetSteadyNs() + int64_t(FLAGS_kx_native_debug_spin_us) * 1000;
    while (GetSteadyNs() < until) {
    }
  }
  if (!FLAGS_kx_native_draws) return;
  const GuestView view = ViewGuest(base);  // before the lock
  FrontendLock lock(*this);
  uint32_t device;
  if (!BeginDeviceCmd(base, view, WorkOp::kDrawIndexedVertices, device)) return;
  current_cmd_->args[0] = primitive_type;
  current_cmd_->args[1] = base_vertex;
  current_cmd_->args[2] = start_index;
  current_cmd_->args[3] = count;
  VertexRange range;
  range.computed = 1;
  CaptureIndexBuffer(device, primitive_type, base_vertex, start_index, count, range);
  uint32_t declaration = 0;
  DeviceBlock(device).Be32(kVertexDeclaration, declaration);
  current_cmd_->streams_ok = PlanStreams(base, device, declaration, range);
  EndCmd(base);
}

void Renderer::CaptureIndexBuffer(uint32_t device, uint32_t primitive_type, uint32_t base_vertex, uint32_t start_index,
                                  uint32_t count, VertexRange& range) {
  uint32_t object = 0, header = 0, address_word = 0, size_word = 0;
  const GuestBlock& block = DeviceBlock(device);
  if (!block.Be32(kIndexBufferObject, object) || object == 0 || !ReadBe32(object, header) ||
      !ReadBe32(object + 24, address_word) || !ReadBe32(object + 28, size_word)) {
    return;
  }
  LogIndexDmaOnce(header);
  const IndexBufferInfo info = DecodeIndexBuffer(header, address_word, size_word);
  uint32_t mode_control = 0, reset_index = 0;
  block.Be32(kPrimitiveSetupModeControl, mode_control);
  block.Be32(kPrimitiveResetIndex, reset_index);
  const uint32_t restart = PrimitiveRestartIndex(primitive_type, mode_control, reset_index, info.index_32bit);
  range = {0,
           kNoEndVertex,
           0,
           info.address,
           info.size,
           start_index,
           count,
           int32_t(base_vertex),
           uint8_t(info.index_32bit),
           info.endian_mode,
           restart};
  const uint32_t format = IndexFormatKey(info.index_32bit, info.endian_mode);
  const uint64_t n = info.index_32bit ? 4 : 2;
  // Guest counts: the drawn byte range is worked out in 64 bits and clamped, never wrapped.
  const uint64_t begin = uint64_t(start_index) * n, end = (uint64_t(start_index) + count) * n;
  const IndexCache::Lookup lookup =
      index_cache_.Find(info.address, info.size, restart, format, FLAGS_kx_native_debug_buffers_always_dirty);
  CaptureRequest request;
  request.address = info.address;
  request.size = info.size;
  request.format = format;
  request.begin = uint32_t(std::min<uint64_t>(begin, UINT32_MAX));
  request.end = uint32_t(std::min<uint64_t>(end, UINT32_MAX));
  request.restart = restart;
  if (lookup.hit) {
    request.record = lookup.entry->record;
    request.key = lookup.entry->key;
    capture_host_.CheckBufferContent(*request.record);  // a cached buffer may have been written since
  }
  bool capturable = false;
  const CaptureSwitches switches{FLAGS_kx_native_debug_buffers_always_dirty, SmallBufferHashEveryUse()};
  current_cmd_->index_capture = buffer_tracker_.CaptureBufferRange(capture_host_, request, capturable, switches);
  current_cmd_->index_32bit = info.index_32bit;
  current_cmd_->index_size = info.size;
  if (!capturable) return;  // index_ok stays 0: the replay decides
  index_cache_.Store(lookup, info.address, info.size, restart, format, current_cmd_->index_capture.key,
                     buffer_tracker_.Find(current_cmd_->index_capture.key));
  current_cmd_->index_ok = 1;
  if (primitive_type != kPrimitiveQuadList || info.size < end) return;
  // Quads become two triangles each, six host-order indices appended to the batch bytes (not as a range).
  std::vector<uint8_t>& bytes = current_batch_->bytes;
  current_cmd_->args[4] = uint32_t(bytes.size());
  // The whole buffer as live bytes when it lies in the physical view (mapped readable whole: write watching only
  // takes write access away); otherwise nothing, which the loader refuses.
  std::span<const uint8_t> live;
  if (memory_->initialized() &&
      uint64_t(info.address) + info.size <= uint64_t(ziv::memory::Memory::kPhysicalSize) +
                                                 ziv::memory::Memory::kShiftedWindowOffset) {
    live = {memory_->physical_membase() + info.address, info.size};
  }
  if (graphics::guest::LoadCapturedIndices(live, start_index, count,
                                           {uint8_t(info.index_32bit), info.endian_mode, 0xFFFFFFFFu}, 5,
                                           quad_indices_, quad_error_)) {
    const auto* raw = reinterpret_cast<const uint8_t*>(quad_indices_.data());
    bytes.insert(bytes.end(), raw, raw + quad_indices_.size() * 4);
    current_cmd_->args[5] = uint32_t(quad_indices_.size());
  } else {
    current_cmd_->index_ok = 0;
    ZIV_WARN(ziv::log::core(), "native: quad normalization failed: {}", quad_error_);
  }
}

void Renderer::DrawVerticesUP(uint8_t* base, uint32_t primitive_type, uint32_t data_address, uint32_t vertex_count,
                              uint32_t stride) {
  if (!FLAGS_kx_native_draws) return;
  const GuestView view = ViewGuest(base);  // before the lock
  FrontendLock lock(*this);
  uint32_t device;
  if (!BeginDeviceCmd(base, view, WorkOp::kDrawInlineVertices, device)) return;
  uint32_t bytes = 0;
  // count * stride comes from the guest: a span that wraps, passes the cap or leaves guest memory is not copied.
  if (UserVertexBytes(data_address, vertex_count, stride, bytes)) Append(data_address, bytes);
  current_cmd_->args = {primitive_type, data_address, vertex_count, stride};
  EndCmd(base);
}

void Renderer::Resolve(uint8_t* base, uint32_t flags, uint32_t rect, uint32_t texture, uint32_t point, uint32_t colour,
                       float depth, uint32_t stencil, uint32_t level, uint32_t slice) {
  if (!FLAGS_kx_native_resolves) return;
  const GuestView view = ViewGuest(base);  // before the lock
  FrontendLock lock(*this);
  uint32_t device;
  if (!BeginDeviceCmd(base, view, WorkOp::kResolve, device)) return;
  if (rect) Append(rect, 16);
  if (point) Append(point, 8);
  if (texture) Append(texture, 64);
  if (colour) Append(colour, 16);
  current_cmd_->args = {flags, rect, texture, point, colour, stencil, level, slice};
  current_cmd_->farg = depth;
  EndCmd(base);
}

void Renderer::BeginTiling(uint8_t* base, uint32_t count, uint32_t rects, uint32_t colour, float depth,
                           uint32_t final_argument) {
  FrontendLock lock(*this);
  SetGuestBase(base);
  BeginCmd(WorkOp::kBeginTiling);
  if (const uint32_t device = GuestDeviceAddress()) {
    CaptureRingBytes(device);
    CaptureDeviceState(device);
  }
  if (rects && count) Append(rects, CappedRectangleBytes(count));
  if (colour) Append(colour, 16);
  current_cmd_->args[0] = count;
  current_cmd_->args[1] = rects;
  current_cmd_->args[2] = colour;
  current_cmd_->args[3] = final_argument;
  current_cmd_->farg = depth;
  EndCmd(base);
}

void Renderer::EndTiling() {
  FrontendLock lock(*this);
  uint8_t* base = guest_base_.load(std::memory_order_relaxed);
  if (!base) return;
  BeginCmd(WorkOp::kEndTiling);
  EndCmd(base);
}

void Renderer::OnPassEnd(uint32_t pass) {
  if (FLAGS_kx_native_dump_after_pass < 0) return;
  FrontendLock lock(*this);
  uint8_t* base = guest_base_.load(std::memory_order_relaxed);
  if (!base) return;
  BeginCmd(WorkOp::kOnPassEnd);
  current_cmd_->args[0] = pass;
  EndCmd(base);
}

void Renderer::Clear(uint8_t* base, uint32_t count, uint32_t rects, uint32_t flags, const float colour[4], float depth,
                     uint32_t stencil) {
  const GuestView view = ViewGuest(base);  // before the lock
  FrontendLock lock(*this);
  uint32_t device;
  if (!BeginDeviceCmd(base, view, WorkOp::kClear, device)) return;
  const uint32_t n = rects ? std::min<uint32_t>(count, 64) : 0;
  if (rects && count) Append(rects, n * 16);
  current_cmd_->args[0] = n;
  current_cmd_->args[1] = rects;
  current_cmd_->args[2] = flags;
  std::memcpy(&current_cmd_->args[3], colour, 16);
  current_cmd_->args[7] = stencil;
  current_cmd_->farg = depth;
  EndCmd(base);
}

void Renderer::RecordRingMirror(uint8_t* base, uint32_t device) {
  FrontendLock lock(*this);
  SetGuestBase(base);
  BeginCmd(WorkOp::kRingMirror);
  CaptureRingBytes(device);
  EndCmd(base);
}

void Renderer::ResetRingMirror(uint8_t* base, uint32_t device) {
  FrontendLock lock(*this);
  const ziv::memory::Memory* memory = ziv::memory::Memory::FromVirtualMembase(base);
  uint32_t pointer = 0;
  if (device != 0 && memory && DeviceBlockFits(device) && ReadGuestBe32(*memory, device + kRingWritePointer, pointer)) {
    ring_mirror_pos_ = pointer + 4;
  }
}

bool Renderer::RecordCoopSplitMarker(uint8_t* base, uint32_t step, uint64_t frame, uint32_t generation) {
  FrontendLock lock(*this);
  if (stopping_.load()) return false;
  SetGuestBase(base);
  BeginCmd(WorkOp::kCoopSplitMarker);
  // The Vulkan packets carry the marker like any other command; the Direct3D 12 replay needs no capture of it.
  if (!packet_sink_) current_cmd_->capture_pm4 = 0;
  current_cmd_->args[0] = step;
  current_cmd_->args[1] = generation;
  current_cmd_->wide_arg = frame;
  EndCmd(base);
  return true;
}

namespace {
// Whether the DLSS preference reads "off", kept by the setting's change callback: the split asks every frame, and a
// read by name searches the registry and copies the text. The first value is taken after the callback is in place
// and stored only when no change has come since, so a set racing with the first use is never lost.
bool DlssSettingOff() {
  static std::mutex mutex;
  static bool changed = false;
  static std::atomic<bool> off{false};
  static const bool ready = [] {
    ziv::cvar::RegisterChangeCallback("kx_dlss", [](std::string_view, std::string_view value) {
      std::lock_guard lock(mutex);
      off.store(value == "off", std::memory_order_relaxed);
      changed = true;
    });
    const bool now = ziv::cvar::Query<std::string>("kx_dlss") == "off";
    std::lock_guard lock(mutex);
    if (!changed) off.store(now, std::memory_order_relaxed);
    return true;
  }();
  (void)ready;
  return off.load(std::memory_order_relaxed);
}
}  // namespace

bool Renderer::IsDlssOff() {
  static const std::string kOff = "off", kOther;
  FrontendLock lock(*this);
  // The Vulkan game renderer draws the split halves itself, so its packet sink does not rule the split out.
  return IsDlssOffFor(false, stopping_.load(), FLAGS_kx_native_ab_mode, DlssSettingOff() ? kOff : kOther);
}

void Renderer::NoteRingConstants(bool pixel, uint32_t first, uint32_t count, uint32_t ring_address) {
  std::lock_guard lock(render_mutex_);
  target_->NoteRingConstants(pixel, first, count, ring_address);
}
void Renderer::NoteShaderLiterals(uint8_t* base, uint32_t r3, uint32_t r4, uint32_t r5) {
  std::lock_guard lock(render_mutex_);
  target_->NoteShaderLiterals(base, r3, r4, r5);
}
void Renderer::MarkBufferPagesDirty(uint32_t address, uint32_t size) {
  {
    FrontendLock lock(*this);
    buffer_tracker_.MarkBufferPagesDirty(address, size);
  }
  std::lock_guard lock(render_mutex_);
  target_->MarkBufferPagesDirty(address, size);
}

void Renderer::OnGpuSwap(uint64_t swap, const uint32_t* registers, uint32_t count) {
  if (!FLAGS_kx_native_ab_mode || FLAGS_kx_native_dump_swap <= 0 || swap != uint64_t(FLAGS_kx_native_dump_swap)) {
    return;
  }
  const ziv::memory::Memory* memory = nullptr;
  std::vector<std::array<uint32_t, 6>> results;
  {
    std::lock_guard lock(render_mutex_);
    target_->OnGpuSwap(swap, registers, count);
    target_->CopyResolveResults(memory, results);
  }
  // Decoding and files outside the render lock: the replay goes on meanwhile.
  const std::string dir = FLAGS_kx_native_dump_dir_storage_();
  const uint32_t dumps = memory && !dir.empty() ? DumpResolveResults(*memory, results, std::filesystem::u8path(dir)) : 0;
  ZIV_INFO(ziv::log::core(), "native: dumped {} Xenos resolve results at GPU swap {}", dumps, swap);
}

// ---- Swap ----

bool CopyPresentationGammaRamp(std::array<uint32_t, 256>& ramp) {
  ramp.fill(0);
  bool copied = false;
  if (D3D12NativeGraphicsSystem* system = GetNativeGraphicsSystem()) {
    copied = system->CopyGammaRamp(ramp.data());
  } else {
    copied = CopyGuestGammaRamp(ramp.data());
  }
  if (!copied) ramp.fill(0);
  bool any = false;
  for (uint32_t entry : ramp) any |= entry != 0;
  return copied && FLAGS_kx_native_gamma_ramp && any;
}

void Renderer::OnSwap(uint8_t* base, uint32_t frontbuffer, uint64_t swap) {
  FrameTimeline& timeline = FrameTimeline::Get();
  const uint64_t t0 = timeline.enabled() ? uint64_t(GetSteadyNs()) : 0;
  FrontendLock lock(*this);
  const uint64_t swaps = ++frontend_swap_count_;
  SetGuestBase(base);
  BeginCmd(WorkOp::kSwap);
  CaptureRingBytes(GuestDeviceAddress());
  if (frontbuffer != 0) Append(frontbuffer, kFrontbufferBytes);
  current_cmd_->args[0] = frontbuffer;
  current_cmd_->wide_arg = swap;
  {
    std::lock_guard published(swap_buffer_tracking_mutex_);
    swap_buffer_tracking_ = buffer_tracking_;
  }
  if (packet_sink_ && !stopping_.load()) {
    auto ramp = std::make_shared<std::array<uint32_t, 256>>();
    current_cmd_->swap_registers_valid = CopyPresentationGammaRamp(*ramp);
    current_cmd_->swap_registers = std::move(ramp);
  }
  EndCmd(base);
  if (timeline.enabled() && swap != 0) {
    const uint64_t begin = previous_swap_end_ns_ != 0 ? previous_swap_end_ns_ : t0;
    timeline.Record(TimelineStage::kGame, swap, begin, t0, t0 > begin ? t0 - begin : 0, 0);
  }
  frontend_stats_.AfterSwapRecorded(ThreadFrontendStats(), timeline, FrontendDetailOn(), swap, swaps,
                                    bool(packet_sink_));
  if (swaps % 120 == 0) {
    FlushTextureAudit(packet_sink_ ? "vulkan" : "d3d12_capture", swaps);
    FlushResourceUnlockAudit(swaps);
  }
  if (use_worker_) QueueBatch();
  const uint64_t queued = hand_over_.queued_batches();
  const uint64_t target = FLAGS_kx_native_worker_lag ? batches_at_previous_swap_ : queued;
  const uint64_t wait_begin = uint64_t(GetSteadyNs());
  WaitForBatch(target);
  const uint64_t wait_end = uint64_t(GetSteadyNs());
  if (IsNativeProfilingEnabled()) worker_wait_ns_ += wait_end - wait_begin;
  if (timeline.enabled() && swap != 0) {
    timeline.Record(TimelineStage::kFrontWait, swap, wait_begin, wait_end, wait_end - wait_begin, 0);
  }
  batches_at_previous_swap_ = queued;
  if (IsNativeProfilingEnabled() && swaps % 120 == 0) {
    ZIV_INFO(ziv::log::core(), "native CPU frontend (ms/frame over 120): api={} capture={:.2f} worker_wait={:.2f}",
             packet_sink_ ? "vulkan" : "d3d12", double(capture_ns_) / 120000000.0,
             double(worker_wait_ns_) / 120000000.0);
    capture_ns_ = 0;
    worker_wait_ns_ = 0;
  }
  if (timeline.enabled()) {
    if (swap > 16 && swap % 60 == 0) timeline.Flush(swap - 16);
    previous_swap_end_ns_ = uint64_t(GetSteadyNs());
  }
}

// ---- Replay ----

void Renderer::Execute(uint8_t* guest_base, const WorkBatch& batch, const WorkCmd& cmd, graphics::DrawPacketOwner owner,
                       std::shared_ptr<const WorkBatch> shared_batch, ReplayResult* result) {
  if (packet_sink_) {
    ExecuteVulkan(guest_base, batch, cmd, std::move(owner), shared_batch, result);
  } else {
    ExecuteD3D12(guest_base, batch, cmd);
  }
}

void Renderer::ExecuteD3D12(uint8_t* guest_base, const WorkBatch& batch, const WorkCmd& cmd) {
  const auto& a = cmd.args;
  if (!target_chosen_) {
    target_chosen_ = true;
    // The swap replay copies the replay-side mirror for the A/B comparison (the target lives inside the Renderer).
    auto copy_mirror = [this](RegisterSnapshot& snapshot) {
      const Pm4Mirror& mirror = replay_check_.mirror();
      snapshot.values.assign(mirror.registers.begin(), mirror.registers.end());
      snapshot.written.assign(mirror.registers.size(), 0);
      for (uint32_t i = 0; i < Pm4Mirror::kWrittenCount; ++i) {
        snapshot.written[Pm4Mirror::kWrittenFirst + i] = mirror.written[i];
      }
    };
    if (auto device_target = CreateDeviceReplayTarget(copy_mirror, &replay_check_.mirror())) {
      target_ = std::move(device_target);
    }
  }
  const ScopedReplayedCommand replayed(batch, cmd);
  // The draw path reads the command's guest words as they were when it was recorded.
  const graphics::guest::ScopedCaptureView view(batch, cmd);
  ReplayTarget& target = *target_;
  pass_tracker_.Track(target, int32_t(cmd.pass), render_mutex_);
  NoteWatchedOp(target.pixel_watch(), cmd.op, a[0]);
  // The resolve replay tells a copy of its own PM4 from the mirror's earlier ones by this snapshot.
  t_copy_mirror = &replay_check_.mirror();
  t_copy_snapshot = t_copy_mirror->copy_draws;
  replay_check_.WalkPm4(guest_base, batch, cmd);
  replay_check_.CheckPacket(batch, cmd);
  if (cmd.op == WorkOp::kResolve && target.FrameTraceState() == 1) {
    ZIV_INFO(ziv::log::core(), "trace resolve arguments level={} slice={} flags={:08X}", a[6], a[7], a[0]);
  }
  const uint64_t issued_before = target.IssuedDraws();
  DispatchD3D12(target, guest_base, batch, cmd);
  if (target.ProfileRecording()) target.ProfileMark(uint8_t(cmd.op), target.IssuedDraws() != issued_before);
}

void Renderer::DispatchD3D12(ReplayTarget& target, uint8_t* guest_base, const WorkBatch& batch, const WorkCmd& cmd) {
  const auto& a = cmd.args;
  switch (cmd.op) {
    case WorkOp::kDrawVertices:
      return target.ExecDrawVertices(guest_base, batch, cmd);
    case WorkOp::kDrawIndexedVertices:
      return target.ExecDrawIndexedVertices(guest_base, batch, cmd);
    case WorkOp::kDrawInlineVertices:
      return target.ExecDrawInlineVertices(guest_base, a[0], a[1], a[2], a[3]);
    case WorkOp::kResolve:
      return target.ExecResolve(guest_base, a[0], a[1], a[2], a[3], a[4], cmd.farg, a[5], a[6], a[7]);
    case WorkOp::kBeginTiling:
      return target.ExecBeginTiling(guest_base, a[0], a[1], a[2], cmd.farg, a[3]);
    case WorkOp::kEndTiling:
      return target.ExecEndTiling();
    case WorkOp::kSwap:
      // A swap that arrives while a split view is drawn waits for the second view (or the split's end).
      if (coop_split_.HoldSwap(a[0])) return;
      {
        std::lock_guard published(swap_buffer_tracking_mutex_);
        target.NoteBufferTracking(swap_buffer_tracking_);
      }
      target.ExecSwap(guest_base, a[0], cmd.wide_arg);
      if (coop_split_.state() == 4) coop_split_.FrameEnded(target);
      return;
    case WorkOp::kOnPassEnd:
      return target.ExecOnPassEnd(a[0]);
    case WorkOp::kRingMirror:
      return;
    case WorkOp::kClear: {
      float colour[4];
      std::memcpy(colour, &a[3], 16);
      return target.ExecClear(guest_base, a[0], a[1], a[2], colour, cmd.farg, a[7]);
    }
    case WorkOp::kCoopSplitMarker:
      return coop_split_.Execute(target, a[0], cmd.wide_arg, a[1]);
  }
}

void Renderer::ExecuteVulkan(uint8_t*, const WorkBatch& batch, const WorkCmd& cmd,
                             graphics::DrawPacketOwner owner, const std::shared_ptr<const WorkBatch>& shared_batch,
                             ReplayResult* result) {
  if (stopping_.load() || sink_failed_.load()) return;
  const bool profiling = VulkanProfileOn();
  graphics::RenderPacket packet;
  std::string error;
  bool decoded;
  if (result) {
    packet = std::move(result->packet);
    error = std::move(result->error);
    decoded = result->ok;
  } else {
    ReplayTraceRecord* record = PublishedReplayTraceRecord();
    const int64_t decode_begin = record || profiling ? GetSteadyNs() : 0;
    decoded = graphics::DecodeReplayCommand(batch, cmd, replay_check_.mirror(), packet, error, shared_batch,
                                            std::move(owner), nullptr);
    const uint64_t decode_ns = record || profiling ? uint64_t(GetSteadyNs() - decode_begin) : 0;
    if (record) record->direct_decode_ns += decode_ns;
    if (profiling) VulkanWorkerTotals().NoteDirectDecode(decode_ns);
  }
  if (decoded) graphics::DescribePacketTargets(packet);
  if (profiling && decoded) VulkanWorkerTotals().NoteDecodedPacket(packet);
  if (!decoded) {
    const bool fatal = PacketFailureIsFatal(std::getenv("KX_NATIVE_NONFATAL_SINK_QUARANTINE"),
                                            std::getenv("KX_NATIVE_STRICT_PACKET_DECODE"));
    if (!fatal && cmd.op != WorkOp::kSwap) {
      ZIV_WARN(ziv::log::core(),
               "native API packet decode recoverable failure (skipping command): stage={} op={} pass={} serial={} "
               "error={}",
               PacketStageName(false), uint32_t(cmd.op), cmd.pass, cmd.serial, error);
      return;
    }
    return HandlePacketFailure(cmd, PacketStageName(false), error);
  }
  const bool swap = packet.index() == graphics::kSwapPacketIndex;
  const bool timed = swap && FrameTimeline::Get().enabled();
  const int64_t sink_begin = timed || profiling ? GetSteadyNs() : 0;
  const bool accepted = packet_sink_(std::move(packet), error);
  const uint64_t sink_ns = timed || profiling ? uint64_t(GetSteadyNs() - sink_begin) : 0;
  if (timed) WorkerSinkBlockedNs() += sink_ns;
  if (profiling) VulkanWorkerTotals().NoteSinkCall(sink_ns, swap);
  if (!accepted) HandlePacketFailure(cmd, PacketStageName(true), error);
}

void Renderer::HandlePacketFailure(const WorkCmd& cmd, const char* stage, const std::string& error) {
  ZIV_ERROR(ziv::log::core(), "native API packet failed: stage={} op={} pass={} serial={} error={}", stage,
            uint32_t(cmd.op), cmd.pass, cmd.serial, error);
  if (sink_cancel_) sink_cancel_();
  sink_failed_.store(true);
  const bool fatal = PacketFailureIsFatal(std::getenv("KX_NATIVE_NONFATAL_SINK_QUARANTINE"),
                                          std::getenv("KX_NATIVE_STRICT_PACKET_DECODE"));
  if (fatal && !stopping_.load()) {
    std::fprintf(stderr, "FATAL ERROR: %s\n", ("Native renderer failed: " + error).c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace aerolith::native
