/*
 * Uploads captured guest vertex data into host buffers and binds them as the vertex streams of a
 * replayed draw. For each stream plan, BindVertexStreams has ApplyBuffer find, update or make the
 * host buffer, then sets the input-assembler view if it changed. A draw that fetches its own
 * vertices also gets a raw shader view from EnsureRawView and entries in the fetch table. Copies
 * and barriers go on the same command list ahead of the bind, so each buffer is back in its read
 * state when the draw follows. Buffers persist across draws by key, since later captures may carry
 * a changed range or nothing.
 */
#include "native_renderer/d3d12/vertex_streams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/start_options.h"
#include "native_renderer/diagnostics/cpu_profile_report.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/recording/work_command.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kUploadAlignment = 16;
constexpr uint32_t kMissingStreamLogs = 20;
// The probe reads 12 bytes as three floats, so it accepts a position of this type only.
constexpr uint32_t kFloat3Type = 0x002A23B9;

// Grows to the largest upload of the thread and keeps old bytes, so a user must fill the whole
// length it copies out. The probe also reads the converted position back from here.
std::vector<uint8_t>& ThisThreadStaging() {
  thread_local std::vector<uint8_t> staging;
  return staging;
}

// Zero needs its own test: 0 & (0 - 1) is 0 and would pass as a power of two. For 64, 64 & 63 is
// 0.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Two milliseconds; a profiled allocation that takes this long or longer is logged.
constexpr int64_t kAllocationSpikeNs = 2'000'000;

// The streams profile of the calling thread takes what one call counted.
void AddToStreamsProfile(const VertexStreams::Counters& before, const VertexStreams::Counters& after) {
  CpuProfileCounters::Streams& p = ThreadCpuProfile().streams;
  p.calls += after.calls - before.calls;
  p.streams += after.streams - before.streams;
  p.ia_binds += after.binds - before.binds;
  p.missing += after.missing - before.missing;
  p.failed_calls += after.failed_draws - before.failed_draws;
  p.dynamic_streams += after.fetch_streams - before.fetch_streams;
  p.srv_created += after.views_made - before.views_made;
  p.srv_reused += after.views_reused - before.views_reused;
  p.srv_failed += after.view_failures - before.view_failures;
  p.declaration_reads += after.declaration_reads - before.declaration_reads;
  p.attributes += after.attributes - before.attributes;
  p.metadata_writes += after.table_writes - before.table_writes;
  p.action0 += after.actions[0] - before.actions[0];
  p.action1 += after.actions[1] - before.actions[1];
  p.action2 += after.actions[2] - before.actions[2];
  // Slot 3 gathers capture modes 3 and above, as BindVertexStreams clamps the mode to it.
  p.action_other += after.actions[3] - before.actions[3];
  p.lookup_hits += after.lookup_hits - before.lookup_hits;
  p.map_lookups += after.map_lookups - before.map_lookups;
  p.srv_retained_hits += after.retained_hits - before.retained_hits;
  p.srv_same_fence_hits += after.same_fence_hits - before.same_fence_hits;
  p.evicted += after.evicted - before.evicted;
  p.invalidated += after.invalidated - before.invalidated;
  p.allocation_calls += after.allocations - before.allocations;
  p.allocation_ns += after.allocation_ns - before.allocation_ns;
  // A maximum cannot be taken as a difference, so the counters' running maximum is merged in.
  p.allocation_max_ns = std::max(p.allocation_max_ns, after.allocation_max_ns);
}

// Adds the time since `begin` to `total` when the profile is on.
struct PhaseTimer {
  // Must stay declared before `begin`, whose initialiser reads it: members are initialised in
  // declaration order.
  bool on;
  int64_t begin = on ? GetSteadyNs() : 0;
  void AddTo(uint64_t& total) {
    if (!on) return;
    const int64_t now = GetSteadyNs();
    total += uint64_t(now - begin);
    // Restarting here makes successive calls time adjoining phases, each running from the end of
    // the one before.
    begin = now;
  }
};

}  // namespace

// Places buffers one after another in the newest heap and starts another heap when the next does
// not fit; the tail left behind is not used again. E_NOTIMPL means the request does not suit the
// pool, or that it is already disabled. A failed Direct3D call disables the pool and is kept in
// failure_, and ApplyBuffer tells the two apart through disabled(). In either case the caller has
// to make the buffer another way.
HRESULT BufferHeapPool::CreatePlaced(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc,
                                     D3D12_RESOURCE_STATES state, Microsoft::WRL::ComPtr<ID3D12Resource>& out) {
  if (disabled_ || desc.Dimension != D3D12_RESOURCE_DIMENSION_BUFFER) return E_NOTIMPL;
  D3D12_RESOURCE_ALLOCATION_INFO info;
  device->GetResourceAllocationInfo(&info, 0, 1, &desc);
  // The rounding below masks with Alignment - 1, which only works for a power of two. A buffer
  // larger than a heap could not fit even an empty one.
  if (info.SizeInBytes > kBufferHeapBytes || info.SizeInBytes == 0 || !IsPowerOfTwo(info.Alignment)) {
    return E_NOTIMPL;
  }
  if (!heaps_.empty()) {
    Heap& last = heaps_.back();
    // Rounds the used size up to the alignment: with 70000 bytes used and an alignment of 65536,
    // the next buffer starts at 131072.
    const uint64_t offset = (last.used + info.Alignment - 1) & ~(info.Alignment - 1);
    if (last.used <= kBufferHeapBytes && offset + info.SizeInBytes <= kBufferHeapBytes) {
      out.Reset();
      const HRESULT result =
          device->CreatePlacedResource(last.heap.Get(), offset, &desc, state, nullptr, IID_PPV_ARGS(&out));
      if (FAILED(result)) {
        disabled_ = true;
        failure_ = result;
      } else {
        last.used = offset + info.SizeInBytes;
        ++placed_;
      }
      // A failed placement is returned as it is, without trying a new heap.
      return result;
    }
  }
  D3D12_HEAP_DESC heap_desc = {};
  heap_desc.SizeInBytes = kBufferHeapBytes;
  heap_desc.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap_desc.Properties.CreationNodeMask = 1;
  heap_desc.Properties.VisibleNodeMask = 1;
  heap_desc.Alignment = 0x10000;
  // Devices of resource heap tier 1 need a heap to hold one category of resource, and the
  // dimension test at the top keeps everything but buffers out.
  heap_desc.Flags = D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS;
  Heap heap;
  HRESULT result = device->CreateHeap(&heap_desc, IID_PPV_ARGS(&heap.heap));
  if (SUCCEEDED(result)) {
    out.Reset();
    result = device->CreatePlacedResource(heap.heap.Get(), 0, &desc, state, nullptr, IID_PPV_ARGS(&out));
  }
  if (FAILED(result)) {
    disabled_ = true;
    failure_ = result;
    return result;
  }
  // The heap joins the list only after its first buffer was placed, so a failure above releases it
  // on return and heaps_ holds no empty heap.
  heap.used = info.SizeInBytes;
  heaps_.push_back(std::move(heap));
  ++placed_;
  return result;
}

// Stores running totals, not differences. The reserved megabytes count whole heaps, including
// space no buffer uses.
void VertexStreams::NoteBufferFigures(bool requested, CpuProfileReportState& state) const {
  state.resident_buffer_views = view_cache_.on() ? view_cache_.size() : 0;
  CpuProfileReportState::HeapPool& pool = state.heap_pool;
  pool.requested = requested;
  pool.active = requested && !pool_.disabled();
  pool.heaps = pool_.heaps();
  pool.reserved_mb = pool_.heaps() * kBufferHeapBytes / (1024 * 1024);
  pool.placed = pool_.placed();
  pool.oversized_fallbacks = counters_.pool_fallback_oversized;
  pool.failure_fallbacks = counters_.pool_fallback_failed;
  pool.failure = uint32_t(pool_.failure());
}

// Returns 0 for a miss, so 0 cannot serve as a real descriptor index. A hit becomes the most
// recently used entry; splice keeps list iterators valid, so the map needs no update.
uint32_t BufferViewCache::Find(uint64_t serial) {
  auto it = entries_.find(serial);
  if (it == entries_.end()) return 0;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

// Returns the one descriptor that left the cache, which the caller must free, or 0. With a
// capacity of 2 holding A and then B, inserting C returns A's descriptor, unless A was looked up
// after B went in: then B's.
uint32_t BufferViewCache::Insert(uint64_t serial, uint32_t descriptor) {
  // A serial already held is replaced (its old descriptor returned); the cache then did not grow, so nothing else
  // leaves.
  const uint32_t replaced = Remove(serial);
  order_.emplace_front(serial, descriptor);
  entries_[serial] = order_.begin();
  if (order_.size() <= capacity_) return replaced;
  const uint32_t evicted = order_.back().second;
  // The map entry goes first because its key is read from the list node that pop_back destroys.
  entries_.erase(order_.back().first);
  order_.pop_back();
  return evicted;
}

// Ownership of the returned descriptor passes to the caller; 0 means the serial was not held.
uint32_t BufferViewCache::Remove(uint64_t serial) {
  auto it = entries_.find(serial);
  if (it == entries_.end()) return 0;
  const uint32_t descriptor = it->second->second;
  order_.erase(it->second);
  entries_.erase(it);
  return descriptor;
}

const HostBuffer* VertexStreams::Find(uint64_t key) const {
  auto it = host_buffers_.find(key);
  return it == host_buffers_.end() ? nullptr : &it->second;
}

// Direct3D 12 rejects a transition between equal states, hence the early return. `state` follows
// the order of recording, so it is right only if the lists run in the order they were recorded.
void VertexStreams::Move(HostBuffer& buffer, D3D12_RESOURCE_STATES state, ID3D12GraphicsCommandList* list) {
  if (buffer.state == state) return;
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = buffer.resource.Get();
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = buffer.state;
  barrier.Transition.StateAfter = state;
  list->ResourceBarrier(1, &barrier);
  buffer.state = state;
}

// Tries the view already used under this fence value, then the cache, then a new descriptor. False
// means no descriptor was to be had, and view_descriptor is then 0.
bool VertexStreams::EnsureRawView(HostBuffer& buffer, const StreamServices& services) {
  const uint64_t fence = services.fence;
  // This path does not refresh the cache order, so a view may be evicted, and its index given
  // back, while the buffer goes on using it under the same fence value. That relies on
  // free_descriptor holding the index until the frame's work has completed.
  if (buffer.view_descriptor != 0 && buffer.view_fence == fence) {
    if (view_cache_.on()) ++counters_.same_fence_hits;
    ++counters_.views_reused;
    return true;
  }
  if (view_cache_.on()) {
    // The cache goes by serial, which is new for each resource, so a buffer made again under the
    // same key cannot pick up the old resource's view. A miss stores 0 and falls through to a new
    // descriptor.
    buffer.view_descriptor = view_cache_.Find(buffer.serial);
    if (buffer.view_descriptor != 0) {
      ++counters_.views_reused;
      if (buffer.view_fence != fence) ++counters_.retained_hits;
      buffer.view_fence = fence;
      return true;
    }
  }
  // Without an allocator the result is the same as with a full heap: index 0, no view.
  const uint32_t index = services.allocate_descriptor ? services.allocate_descriptor() : 0;
  if (index == 0) {
    buffer.view_descriptor = 0;
    ++counters_.view_failures;
    return false;
  }
  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = DXGI_FORMAT_R32_TYPELESS;
  view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Buffer.FirstElement = 0;
  // Counts 4-byte words over the size rounded up to 16, the same rounding as the resource's width.
  // A buffer of 100 bytes is 112 wide and has 28 elements.
  view.Buffer.NumElements = ((buffer.format.size + 15) & ~15u) / 4;
  view.Buffer.StructureByteStride = 0;
  view.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
  services.device->CreateShaderResourceView(
      buffer.resource.Get(), &view,
      D3D12_CPU_DESCRIPTOR_HANDLE{services.view_heap.ptr + size_t(index) * services.view_increment});
  ++counters_.views_made;
  if (view_cache_.on()) {
    // With the cache on, the new index stays taken until it is evicted or its resource is
    // replaced; only the index pushed out is freed here.
    if (const uint32_t evicted = view_cache_.Insert(buffer.serial, index); evicted != 0) {
      if (services.free_descriptor) services.free_descriptor(evicted);
      ++counters_.evicted;
    }
  } else if (services.free_descriptor) {
    // Kept for this frame only: the index comes back once the frame's work has completed.
    services.free_descriptor(index);
  }
  buffer.view_descriptor = index;
  buffer.view_fence = fence;
  return true;
}

// A kWhole capture always uploads. Any other mode uses the buffer held under the key, rewriting
// the changed bytes for a non-empty kRange, and falls through to a whole upload when none is held.
// Null means the size is 0 or too large, or that upload space or the resource could not be had.
HostBuffer* VertexStreams::ApplyBuffer(const uint8_t* guest_base, const BufferCapture& update,
                                       const StreamServices& services, int64_t probe_offset, GeometryProbe* probe) {
  HostBuffer* found = nullptr;
  // A one-entry shortcut in front of the map. Different keys can share a slot, so the stored key
  // is compared before the pointer is used.
  LookupSlot& slot = lookup_[Slot(update.key)];
  if (update.mode != CaptureMode::kWhole) {
    if (slot.buffer && slot.key == update.key) {
      found = slot.buffer;
      ++counters_.lookup_hits;
    } else {
      ++counters_.map_lookups;
      if (auto it = host_buffers_.find(update.key); it != host_buffers_.end()) {
        found = &it->second;
        slot = {update.key, found};
      }
    }
  }
  std::vector<uint8_t>& staging = ThisThreadStaging();
  if (found) {
    if (update.mode != CaptureMode::kRange || update.begin >= update.end) return found;
    const uint32_t length = update.end - update.begin;
    UploadAllocation upload;
    if (!services.allocate(length, kUploadAlignment, upload)) return nullptr;
    if (staging.size() < length) staging.resize(length);
    // Converts with the layout stored by the last whole upload, not with the fields of this
    // update. The bytes go to the start of staging and return to offset `begin` in the host
    // buffer.
    CopyGuestBufferRange(guest_base, found->format, update.begin, update.end, staging.data());
    std::memcpy(upload.cpu, staging.data(), length);
    Move(*found, D3D12_RESOURCE_STATE_COPY_DEST, services.list);
    services.list->CopyBufferRegion(found->resource.Get(), update.begin, upload.resource, upload.offset, length);
    Move(*found, kBufferReadState, services.list);
    found->upload_sequence = upload_sequence_++;
    ++counters_.window_updates;
    counters_.window_bytes += length;
    return found;
  }

  // A whole upload.
  const uint32_t size = update.size;
  // This refusal and the next come before the map is touched, so a buffer already held under the
  // key keeps its contents and layout.
  if (size == 0 || size > kMaxHostBuffer) return nullptr;
  UploadAllocation upload;
  if (!services.allocate(size, kUploadAlignment, upload)) return nullptr;
  ++counters_.uploads;
  counters_.upload_bytes += size;
  HostBuffer& buffer = host_buffers_[update.key];
  // Must be worked out before `format` is overwritten, as it compares the new size with the old
  // one.
  const bool keep = buffer.resource && buffer.format.size == size;
  buffer.format = {update.address, size, update.declaration, update.stride, update.format, update.phase,
                   update.restart};

  if (staging.size() < size) staging.resize(size);
  if (BufferKind(update.format) != 0) {
    CopyGuestBufferRange(guest_base, buffer.format, 0, size, staging.data());
  } else {
    // Raw bytes, then only whole vertices from the first vertex on converted: what lies before it, or after the
    // last whole vertex, is not vertex data of this stream.
    const uint32_t guest = uint32_t(ziv::memory::Memory::kPhysicalWindowBase + update.address);
    std::memcpy(staging.data(), graphics::guest::ResolveCapturedAddress(guest_base, guest, size), size);
    const uint32_t first = update.phase;
    // A stride of 0 would divide by zero and a phase beyond the size would wrap the subtraction;
    // in both cases the bytes stay raw. With size 110, phase 4 and stride 32, 106 % 32 is 10, so
    // `end` is 100 and the three vertices in bytes 4 to 99 are converted.
    if (update.stride != 0 && first <= size) {
      const uint32_t end = size - (size - first) % update.stride;
      if (first < end) CopyGuestBufferRange(guest_base, buffer.format, first, end, staging.data() + first);
    }
  }
  std::memcpy(upload.cpu, staging.data(), size);

  // At an equal size the resource is reused, so its GPU address, serial and views stay good and
  // only the contents change.
  if (keep) {
    Move(buffer, D3D12_RESOURCE_STATE_COPY_DEST, services.list);
  } else {
    if (buffer.resource && view_cache_.on()) {
      // The old resource's view dies with it.
      if (const uint32_t view = view_cache_.Remove(buffer.serial); view != 0) {
        if (services.free_descriptor) services.free_descriptor(view);
        ++counters_.invalidated;
      }
    }
    // Commands already recorded may still read the old resource, so it is handed over for a later
    // release. The Reset leaves the pointer empty for the creation below in either case.
    if (buffer.resource && services.defer_release) services.defer_release(std::move(buffer.resource));
    buffer.resource.Reset();
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = (uint64_t(size) + 15) & 0xFFFFFFF0ull;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc = {1, 0};
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    const bool profiled = StreamsProfileEnabled();
    const int64_t allocation_begin = profiled ? GetSteadyNs() : 0;
    // Starts as a failure so that the committed path below also runs when the pool is switched
    // off.
    HRESULT result = E_NOTIMPL;
    if (services.heap_pool) {
      // Remembered so that the warning is logged only by the call that disables the pool, not by
      // the later ones that find it disabled.
      const bool healthy = !pool_.disabled();
      result = pool_.CreatePlaced(services.device, desc, D3D12_RESOURCE_STATE_COPY_DEST, buffer.resource);
      if (FAILED(result)) {
        // With the pool still enabled, the refusal was about this request alone; otherwise the
        // call counts as a failure, also when an earlier one disabled the pool.
        ++(pool_.disabled() ? counters_.pool_fallback_failed : counters_.pool_fallback_oversized);
        if (healthy && pool_.disabled()) {
          ZIV_WARN(ziv::log::core(),
                   "native buffer heap pool disabled after allocation failure {:08X}; using committed buffers",
                   uint32_t(pool_.failure()));
        }
      }
    }
    if (FAILED(result)) {
      const D3D12_HEAP_PROPERTIES heap = {D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                          D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
      result = services.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                        D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                        IID_PPV_ARGS(&buffer.resource));
    }
    // The time covers the pool attempt and, where it was needed, the committed fallback.
    if (profiled) {
      const int64_t spent = GetSteadyNs() - allocation_begin;
      ++counters_.allocations;
      counters_.allocation_ns += uint64_t(spent);
      counters_.allocation_max_ns = std::max(counters_.allocation_max_ns, uint64_t(spent));
      if (spent >= kAllocationSpikeNs) {
        ZIV_INFO(ziv::log::core(), "native buffer allocation spike: bytes={} ms={:.3f}", size, double(spent) / 1e6);
      }
    }
    if (FAILED(result)) {
      // The slot may point at the entry about to be erased, so it is cleared first.
      if (slot.key == update.key) slot = {};
      host_buffers_.erase(update.key);
      return nullptr;
    }
    buffer.gpu_address = buffer.resource->GetGPUVirtualAddress();
    // Zeroing the descriptor and taking a new serial stop EnsureRawView from reusing a view of the
    // previous resource. `state` must equal the state the resource was created in, since Move
    // takes it as the barrier's before state.
    buffer.view_descriptor = 0;
    buffer.view_fence = 0;
    buffer.serial = buffer_serial_++;
    buffer.state = D3D12_RESOURCE_STATE_COPY_DEST;
  }
  services.list->CopyBufferRegion(buffer.resource.Get(), 0, upload.resource, upload.offset, size);
  Move(buffer, kBufferReadState, services.list);
  buffer.upload_sequence = upload_sequence_++;
  // Set after whole uploads too, so the next partial or unchanged capture of this key skips the
  // map.
  slot = {update.key, &buffer};
  // Reached by whole uploads only; a reused or range-updated buffer leaves the probe as it was.
  // Status 3 means the position lies outside the buffer, 4 that a coordinate is not finite, 5 that
  // all three are.
  if (probe && probe_offset >= 0) {
    if (uint64_t(probe_offset) + 12 > size) {
      *probe = {3, probe->start_vertex, 0.0f, 0.0f, 0.0f};
    } else {
      float xyz[3];
      std::memcpy(xyz, staging.data() + probe_offset, sizeof(xyz));
      const bool finite = std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]);
      *probe = {uint8_t(finite ? 5 : 4), probe->start_vertex, xyz[0], xyz[1], xyz[2]};
    }
  }
  return &buffer;
}

// Returns false when the draw was recorded with its streams not ok, or when a stream got no buffer
// or no raw view. The remaining streams are handled all the same.
bool VertexStreams::BindVertexStreams(const uint8_t* guest_base, const graphics::guest::WorkBatch& batch,
                                      const graphics::guest::WorkCmd& cmd, const StreamServices& services) {
  const bool timed = IsNativeProfilingEnabled();
  const int64_t call_begin = timed ? GetSteadyNs() : 0;
  const bool profiled = StreamsProfileEnabled();
  const Counters before = profiled ? counters_ : Counters{};
  CpuProfileCounters::Streams unused;
  // With the profile off, the timers write to a local that is thrown away, so the calls below need
  // no test of their own.
  CpuProfileCounters::Streams& times = profiled ? ThreadCpuProfile().streams : unused;
  PhaseTimer phase{profiled};
  ++counters_.calls;
  bool ok = cmd.streams_ok != 0;
  // Kept across calls, so the warnings stop after kMissingStreamLogs of them.
  static uint32_t missing_logged = 0;
  // Cuts a range that runs past the batch: first 8 and count 4 with 10 plans gives 10, so two
  // streams are handled.
  const uint32_t end = std::min<uint32_t>(cmd.plan_first + cmd.plan_count, uint32_t(batch.stream_plans.size()));
  // The probe samples the first vertex's POSITION0 of a non-indexed draw whose position is FLOAT3.
  probe_ = {};
  const uint32_t start_vertex = cmd.args[1];
  int64_t probe_stream = -1;
  uint32_t probe_element = 0;
  if (probe_enabled_ && cmd.op == WorkOp::kDrawVertices && cmd.plan_first < end) {
    for (const auto& e :
         DecodeVertexDeclaration(guest_base, batch.stream_plans[cmd.plan_first].capture.declaration).elements) {
      // Only the first element with usage 0 and index 0 is considered. If it has another type,
      // probe_stream stays -1 and no stream is probed.
      if (e.usage != 0 || e.usage_index != 0) continue;
      if (e.type == kFloat3Type) probe_stream = e.stream, probe_element = e.offset;
      break;
    }
  }
  phase.AddTo(times.setup_ns);
  // A draw whose shader fetches its own vertices finds each element through the fetch table.
  const bool fetch = cmd.instanced != 0;
  std::span<const graphics::guest::DeclElement> elements;
  if (fetch) {
    // The table outlives the draw, so entries are cleared first; otherwise an element this draw
    // lacks would still lead to an earlier draw's buffer.
    for (VertexFetchEntry& entry : fetch_table_) entry.descriptor = entry.offset = entry.stride = 0;
    if (cmd.plan_first < end) {
      const auto& declared =
          DecodeVertexDeclaration(guest_base, batch.stream_plans[cmd.plan_first].capture.declaration).elements;
      // The declaration of the first plan serves all streams, cut to 64 elements. `elements`
      // points into this copy, so fetch_elements_ must not change until the loop ends.
      fetch_elements_.assign(declared.begin(), declared.begin() + std::min<size_t>(declared.size(), 64));
      elements = fetch_elements_;
      ++counters_.declaration_reads;
      counters_.attributes += elements.size();
    }
    phase.AddTo(times.declaration_ns);
  }
  for (uint32_t i = cmd.plan_first; i < end; ++i) {
    const StreamPlan& plan = batch.stream_plans[i];
    ++counters_.streams;
    ++counters_.actions[std::min<uint32_t>(uint32_t(plan.capture.mode), 3)];
    int64_t probe_offset = -1;
    // The order of the tests matters: the stride is checked before the division, and fetch_size
    // before the subtraction that could wrap. With fetch_size 120, stride 20 and the position at
    // offset 0, (120 - 12) / 20 is 5, so start vertices 0 to 5 qualify; vertex 5 ends at byte 112.
    if (probe_stream == int64_t(plan.stream) && plan.stride != 0 &&
        plan.capture.size >= uint64_t(plan.offset) + plan.fetch_size && plan.stride >= probe_element + 12 &&
        plan.fetch_size >= probe_element + 12 &&
        (plan.fetch_size - probe_element - 12) / plan.stride >= start_vertex) {
      // Computed in 64 bits, as stride times start vertex can exceed 32.
      probe_offset = int64_t(plan.offset) + probe_element + int64_t(plan.stride) * start_vertex;
    }
    HostBuffer* buffer =
        ApplyBuffer(guest_base, plan.capture, services, probe_offset, probe_offset >= 0 ? &probe_ : nullptr);
    // ApplyBuffer carries over the start vertex it finds in the probe, so the real one is filled
    // in once a status shows that it sampled.
    if (probe_offset >= 0 && probe_.status != 0) probe_.start_vertex = start_vertex;
    phase.AddTo(times.apply_ns);
    // The loop goes on after a failure because later captures may refer to the other buffers by
    // key without carrying their whole data.
    if (!buffer) {
      ++counters_.missing;
      ok = false;
      if (missing_logged < kMissingStreamLogs) {
        ++missing_logged;
        ZIV_WARN(ziv::log::core(),
                 "native: vertex stream {} of draw {} has no host buffer (addr {:08X} size {} stride {} action {} "
                 "offset {})",
                 plan.stream, cmd.serial, plan.capture.address, plan.capture.size, plan.capture.stride,
                 uint32_t(plan.capture.mode), plan.offset);
      }
      continue;
    }
    const D3D12_VERTEX_BUFFER_VIEW view = {buffer->gpu_address + plan.offset, plan.fetch_size, plan.stride};
    // A bind is skipped when the list already has the same view. The mask has 16 bits, so streams
    // above 15 are not remembered and are bound each time. Input-assembler state belongs to a
    // command list, so the remembered views hold only for the list they were set on.
    const bool cached = plan.stream <= 15 && (bound_mask_ & (1u << plan.stream)) &&
                        views_[plan.stream].BufferLocation == view.BufferLocation &&
                        views_[plan.stream].SizeInBytes == view.SizeInBytes &&
                        views_[plan.stream].StrideInBytes == view.StrideInBytes;
    if (!cached) {
      services.list->IASetVertexBuffers(plan.stream, 1, &view);
      ++counters_.binds;
      if (plan.stream <= 15) {
        views_[plan.stream] = view;
        bound_mask_ |= uint16_t(1u << plan.stream);
      }
    }
    phase.AddTo(times.ia_ns);
    if (!fetch) continue;
    ++counters_.fetch_streams;
    const bool viewed = EnsureRawView(*buffer, services);
    phase.AddTo(times.srv_ns);
    // The stream's table entries stay cleared, and the draw is reported as failed.
    if (!viewed) {
      ok = false;
      continue;
    }
    for (const graphics::guest::DeclElement& e : elements) {
      // The limits keep the table index in range: usage 5 with index 2 gives entry 82, and usage
      // 13 with index 15 gives 223, the highest one written.
      if (e.stream != plan.stream || e.usage >= 14 || e.usage_index >= 16) continue;
      // The raw view starts at byte 0 of the host buffer, not at the stream, so the plan's offset
      // is added to the element's. With a plan offset of 64 and an element offset of 12, the
      // shader starts at byte 76.
      fetch_table_[e.usage * 16 + e.usage_index] = {buffer->view_descriptor, e.offset + plan.offset,
                                                    buffer->view_descriptor != 0 ? plan.stride : 0, e.type};
      ++counters_.table_writes;
    }
    phase.AddTo(times.metadata_ns);
  }
  if (!ok) {
    ++counters_.failed_draws;
    LogUnsupportedOnce("vertex stream", 0);
  }
  // Comes after failed_draws is raised, so that a failure of this call is part of the difference.
  if (profiled) AddToStreamsProfile(before, counters_);
  if (timed) ThreadCpuProfile().streams_ns += uint64_t(GetSteadyNs() - call_begin);
  return ok;
}

}  // namespace aerolith::native
