/*
 * Decides, for one draw, what each vertex stream must copy into the open command.
 * Renderer::PlanStreams first marks the command as instanced or not, then fills a context with
 * switches and debug settings and hands it to PlanVertexStreams. That function walks the
 * declaration's stream mask, resolves each stream's buffer and looks it up in the per-stream
 * cache. A hit whose content check leaves it clean takes the fast path; otherwise a range is
 * chosen, the tracker captures it and the cache entry is stored. Either way a plan is appended to
 * the batch's list.
 */
#include "native_renderer/capture/stream_plan_capture.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/guest_capture.h"
#include "native_renderer/capture/stream_planning.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/shaders/shader_registry.h"

namespace aerolith::native {

namespace {

// Both caps count calls over the whole process, not per frame, so the debug logs go quiet once
// they are used up.
constexpr uint32_t kDebugBufferLogLines = 40;
constexpr uint32_t kDebugShaderLogLines = 90;
constexpr uint32_t kVertexShaderObject = 12416;  // device block offsets of the bound shader objects
constexpr uint32_t kPixelShaderObject = 12420;

// Logs up to 12 dwords as floats, read from the fetch address rather than the buffer's start. A
// buffer of 20 bytes stops the loop after 5 dwords, and an unreadable dword ends it early. The
// dirty field prints -1 when there is no tracked record.
void LogDebugBuffer(const ziv::memory::Memory& memory, const StreamSource& source, const BufferCapture& capture,
                    const TrackedBuffer* record) {
  static std::atomic<uint32_t> events{0};
  if (events.fetch_add(1, std::memory_order_relaxed) >= kDebugBufferLogLines) return;
  std::string words;
  for (uint32_t i = 0; i < 12 && 4 * i < source.size; ++i) {
    uint32_t word = 0;
    if (!ReadGuestBe32(memory, source.fetch + 4 * i + ziv::memory::Memory::kPhysicalWindowBase, word)) break;
    words += fmt::format(" {:.4f}", std::bit_cast<float>(word));
  }
  ZIV_INFO(ziv::log::core(), "native dbg vb {:08X}+{} size {} stride {} plan action {} dirty {}:{}", source.address,
           source.offset, source.size, source.stride, uint32_t(capture.mode), record ? int(record->dirty) : -1, words);
}

// Whether the draw's vertex shader, or failing that its pixel shader, is a vertex container registered under `key`.
bool DrawUsesDebugShader(const ziv::memory::Memory& memory, uint32_t device, uint64_t key) {
  // An unreadable or null slot is skipped, not treated as a failure, so the pixel slot still gets
  // its turn.
  for (const uint32_t slot : {kVertexShaderObject, kPixelShaderObject}) {
    uint32_t object = 0;
    if (!ReadGuestBe32(memory, device + slot, object) || object == 0) continue;
    const std::optional<ShaderRegistryEntry> entry = FindRegisteredShader(object);
    if (entry && entry->vertex == 1 && entry->key == key) return true;
  }
  return false;
}

// Logs the first and last vertices of the drawn range. A null range, as instanced draws pass,
// leaves first and end at 0, so only vertex 0 is printed.
void LogDebugShaderStream(const StreamPlanContext& context, const StreamSource& source, const StreamPlan& plan,
                          VertexRange* range) {
  static std::atomic<uint32_t> lines{0};
  if (lines.fetch_add(1, std::memory_order_relaxed) >= kDebugShaderLogLines) return;
  uint32_t first = 0, end = 0;
  if (range != nullptr) {
    // The range is the one shared by all streams of the draw, so working it out here fills it in
    // for the streams that follow.
    if (!range->computed) context.host.ComputeRange(*range);
    first = range->first;
    end = range->end;
  }
  std::string first_floats, last_floats;
  if (source.fetch_size >= source.stride) {
    FormatVertexFloats(context.memory, source.fetch, source.stride, first, first_floats);
  }
  // Testing first < end also keeps end - 1 from wrapping when end is 0, and the 64-bit product
  // cannot overflow. With stride 16 and fetch size 64, end 4 passes (48 < 64) and end 5 does not
  // (64 < 64).
  if (first < end && uint64_t(end - 1) * source.stride < source.fetch_size) {
    FormatVertexFloats(context.memory, source.fetch, source.stride, end - 1, last_floats);
  }
  ZIV_INFO(ziv::log::core(),
           "native dbg vs s{} addr {:08X} size {} stride {} buf {:08X}+{}/{} range [{},{}) action {} | v[first]{} | "
           "v[last-1]{}",
           plan.stream, source.fetch, source.fetch_size, source.stride, source.address, source.offset, source.size,
           first, end, uint32_t(plan.capture.mode), first_floats, last_floats);
}

}  // namespace

void FormatVertexFloats(const ziv::memory::Memory& memory, uint32_t fetch, uint32_t stride, uint32_t vertex,
                        std::string& text) {
  // Whole dwords only: stride 12 prints 3 floats, while stride 32 holds 8 but prints 6.
  for (uint32_t i = 0; i < stride / 4 && i <= 5; ++i) {
    uint32_t word = 0;
    const uint32_t address = fetch + vertex * stride + 4 * i + ziv::memory::Memory::kPhysicalWindowBase;
    if (!ReadGuestBe32(memory, address, word)) break;
    text += fmt::format(" {:.3f}", std::bit_cast<float>(word));
  }
}

// The counters belong to the calling thread, which is why the planner bumps them with plain
// increments.
StreamPlanCounters& ThisThreadStreamPlanCounters() { return ThreadFrontendStats().stream_plan; }

// The order of the tests matters: an entry without a record has nothing worth comparing, and dirty
// is the answer only once address, size, declaration, stride and phase all agree.
StreamPlanCounters::Reason SlowPathReason(const StreamCacheEntry& chosen, const StreamCacheEntry& wanted) {
  if (chosen.record == nullptr) return StreamPlanCounters::kUntracked;
  if (chosen.address != wanted.address) return StreamPlanCounters::kAddress;
  if (chosen.size != wanted.size) return StreamPlanCounters::kSize;
  if (chosen.declaration != wanted.declaration) return StreamPlanCounters::kDecl;
  if (chosen.stride != wanted.stride) return StreamPlanCounters::kStride;
  if (chosen.phase != wanted.phase) return StreamPlanCounters::kPhase;
  return StreamPlanCounters::kDirty;
}

// Streams are handled one at a time and a failure returns at once, so a caller that gets false
// must expect plans from earlier streams in the list.
bool PlanVertexStreams(StreamPlanContext& context, uint32_t device, uint32_t declaration, VertexRange range) {
  if (declaration == 0) return false;
  uint32_t mask = 0;
  {
    ScopedFrontendStage stage(TimelineStage::kFsPrep);
    if (!UsedStreamMask(context.memory, declaration, mask)) return false;
  }
  const bool debug_shader =
      context.debug_vs_key.has_value() && DrawUsesDebugShader(context.memory, device, *context.debug_vs_key);
  // One range for all streams: worked out at most once, by the first stream that needs it.
  VertexRange* draw_range = context.instanced ? nullptr : &range;
  StreamPlanCounters& counters = ThisThreadStreamPlanCounters();
  // Opened only when the caller supplies no reader; otherwise it stays an empty block. It lives at
  // function scope because device_block may refer to it throughout the loop.
  const GuestBlock own_block =
      context.device_block ? GuestBlock() : GuestBlock(context.memory, device, kDeviceBlockBytes);
  const GuestBlock& device_block = context.device_block ? *context.device_block : own_block;
  // Clearing the lowest set bit each turn visits streams in ascending order: mask 1011 in binary
  // gives streams 0, 1 and 3.
  for (; mask != 0; mask &= mask - 1) {
    const uint32_t s = uint32_t(std::countr_zero(mask));
    StreamSource source;
    if (!ResolveStreamSource(device_block, s, source)) return false;
    StreamPlan plan{s, source.offset, source.fetch_size, source.stride, {}, source.endian};
    // The format word names the stream and its byte order, which the upload converts from.
    const uint32_t format = s * 256 | (source.endian & 3) << 2;
    const StreamCacheEntry wanted{source.address, source.size,  declaration, source.stride,
                                  format,         source.phase, 0,           nullptr};
    auto& cache = context.cache[s];
    const auto lookup = cache.Find(
        source.address,
        [&](const StreamCacheEntry& e) {
          return e.address == wanted.address && e.size == wanted.size && e.declaration == wanted.declaration &&
                 e.stride == wanted.stride && e.phase == wanted.phase;
        },
        context.switches.always_dirty);
    if (context.count) {
      ++counters.evaluated;
      counters.secondary_hits += lookup.secondary;
    }
    CaptureRequest request;
    request.address = source.address;
    request.size = source.size;
    request.declaration = declaration;
    request.stride = source.stride;
    request.format = format;
    request.phase = source.phase;
    request.offset = source.offset;
    bool fast = false;
    if (lookup.hit) {
      // Must run before dirty is read, since that flag alone then decides whether a hit may skip
      // the capture.
      context.host.CheckBufferContent(*lookup.entry->record);
      fast = !lookup.entry->record->dirty;
    }
    if (fast) {
      // Nothing is copied, but the plan still carries the cached key, so the stream has an entry
      // in the list like any other.
      plan.capture = UncapturedBuffer(request, lookup.entry->key);
      if (context.count) ++counters.fast;
    } else {
      ScopedFrontendStage stage(TimelineStage::kFsPlan);
      if (context.count) {
        ++counters.slow;
        ++counters.reasons[SlowPathReason(*lookup.entry, wanted)];
      }
      // The draw range is null for instanced draws, since their reads are not bounded by it.
      const StreamRangeChoice choice =
          ChooseStreamRange(context.lazy, draw_range, source.stride, source.offset, source.size, context.host);
      request.begin = choice.begin;
      request.end = choice.end;
      request.range_query = choice.range_query;
      // A hit that turned out dirty passes on its record and key; a miss leaves both at the
      // request's defaults.
      if (lookup.hit) {
        request.record = lookup.entry->record;
        request.key = lookup.entry->key;
      }
      bool capturable = false;
      {
        ScopedFrontendStage buffer_stage(TimelineStage::kFsBuffer);
        plan.capture = context.tracker.CaptureBufferRange(context.host, request, capturable, context.switches);
      }
      if (!capturable) return false;
      // Stored only after a successful capture, because the key comes from its result and the
      // record is looked up by that key. A later draw with the same fields can then hit.
      StreamCacheEntry entry = wanted;
      entry.key = plan.capture.key;
      entry.record = context.tracker.Find(plan.capture.key);
      cache.Store(lookup, entry);
    }
    if (context.debug_vb_address != 0 && context.debug_vb_address == source.fetch) {
      LogDebugBuffer(context.memory, source, plan.capture, lookup.entry->record);
    }
    context.plans.push_back(plan);
    if (debug_shader) LogDebugShaderStream(context, source, plan, draw_range);
  }
  return true;
}

// Checks the vertex slot first and falls through to the pixel slot when that one is unreadable,
// null, unregistered or declares no instance data.
bool Renderer::UsesInstanceData(uint8_t*, uint32_t device) {
  // A vertex container that declares instance data reads past the draw's vertex range. Through the pixel shader
  // slot only a vertex container whose flag is exactly 1 counts.
  uint32_t vertex_object = 0, pixel_object = 0;
  const GuestBlock& block = DeviceBlock(device);
  if (block.Be32(kVertexShaderObject, vertex_object) && vertex_object != 0) {
    const std::optional<ShaderRegistryEntry> entry = FindRegisteredShader(vertex_object);
    if (entry && entry->vertex == 1 && entry->instance_data != 0) return true;
  }
  if (block.Be32(kPixelShaderObject, pixel_object) && pixel_object != 0) {
    const std::optional<ShaderRegistryEntry> entry = FindRegisteredShader(pixel_object);
    if (entry && entry->vertex == 1 && entry->instance_data == 1) return true;
  }
  return false;
}

bool Renderer::PlanStreams(uint8_t* guest_base, uint32_t device, uint32_t declaration, VertexRange range) {
  ScopedFrontendStage stage(TimelineStage::kFeStreams);
  // Returns before the command's instanced flag is touched, and guards the dereference of memory_
  // below.
  if (declaration == 0 || memory_ == nullptr) return false;
  {
    ScopedFrontendStage prep(TimelineStage::kFsPrep);
    // Has to precede the context setup, which copies this flag to decide whether the draw range
    // applies.
    current_cmd_->instanced = UsesInstanceData(guest_base, device);
  }
  StreamPlanContext context{*memory_, buffer_tracker_, capture_host_, *stream_plan_cache_,
                            current_batch_->stream_plans};
  context.switches = {FLAGS_kx_native_debug_buffers_always_dirty, SmallBufferHashEveryUse()};
  context.lazy = LazyResolveEnabled();
  context.instanced = current_cmd_->instanced != 0;
  context.count = FrontendDetailOn();
  context.debug_vb_address = uint32_t(FLAGS_kx_native_debug_vb_addr);
  // Lends the planner the renderer's own reader, so it does not open a second one for the same
  // device block.
  context.device_block = &DeviceBlock(device);
  if (const std::string& debug_vs = FLAGS_kx_native_debug_vs_storage_(); !debug_vs.empty()) {
    // Read as hexadecimal: the text 1F selects key 31. An empty setting leaves the key unset,
    // which turns the shader check off.
    context.debug_vs_key = std::strtoull(debug_vs.c_str(), nullptr, 16);
  }
  return PlanVertexStreams(context, device, declaration, range);
}

}  // namespace aerolith::native
