/*
 * Tracks guest writes to physical memory by stamping pages with a rising generation number, and
 * connects that watch to the renderer's buffer records. The runtime's callback leads through
 * OnGuestPhysicalWrite to NoteWrite; RangeWrittenSince later compares page stamps with a
 * remembered generation. The Renderer part starts the watch, arms the pages of captured buffers,
 * and gathers the state that the content check needs. Arming does nothing until StartPageWatch has
 * obtained a registration.
 */
#include "native_renderer/capture/page_watch.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdlib>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/buffer_tracking.h"
#include "native_renderer/capture/texture_tracking.h"
#include "native_renderer/d3d12/start_options.h"
#include "native_renderer/d3d12/buffer_conversion.h"
#include "native_renderer/native_renderer.h"
#include "native_renderer/native_renderer_settings.h"

namespace aerolith::native {

bool PageWriteWatch::Start(ziv::memory::Memory* memory) {
  Stop();
  // The table must exist before the callback is registered, since NoteWrite stamps nothing without
  // one. The generation counter is not reset here, so numbers keep rising across restarts.
  pages_.reset(new std::atomic<uint32_t>[kPages]);
  for (uint32_t i = 0; i < kPages; ++i) pages_[i].exchange(0);
  if (memory == nullptr) return false;
  handle_ = memory->RegisterPhysicalMemoryInvalidationCallback(&OnGuestPhysicalWrite, this);
  // The memory and its base are kept only together with a handle; Stop relies on this when it
  // returns early on a null handle.
  if (handle_ != nullptr) {
    memory_ = memory;
    membase_ = memory->virtual_membase();
  }
  return handle_ != nullptr;
}

void PageWriteWatch::Stop() {
  if (handle_ == nullptr) return;
  // A memory destroyed first took its callbacks with it.
  if (ziv::memory::Memory::FromVirtualMembase(membase_) == memory_) {
    // The lookup by base address comes first because memory_ may point to a destroyed object,
    // which must not be dereferenced. The page table is left in place, so old stamps can still be
    // read after Stop.
    memory_->UnregisterPhysicalMemoryInvalidationCallback(handle_);
  }
  handle_ = nullptr;
  memory_ = nullptr;
  membase_ = nullptr;
}

uint32_t PageWriteWatch::page_generation(uint32_t page) const {
  return pages_ && page < kPages ? pages_[page].load(std::memory_order_relaxed) : 0;
}

void PageWriteWatch::NoteWrite(uint32_t physical, uint32_t length) {
  // fetch_add returns the old value, so adding 1 gives the number that belongs to this call. The
  // counters advance even when the write is outside the table and no page is stamped.
  const uint32_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  notifications_.fetch_add(1, std::memory_order_relaxed);
  if (!pages_ || physical >= ziv::memory::Memory::kPhysicalSize) return;
  // The last byte decides the last page: a write of 2 bytes at 0x1FFF stamps pages 1 and 2. A
  // length of 0 counts as 1, which also keeps the subtraction from going below the start.
  const uint64_t last = (uint64_t(physical) + std::max<uint32_t>(length, 1) - 1) >> kPageShift;
  const uint32_t end = uint32_t(std::min<uint64_t>(last, kPages - 1));
  for (uint32_t page = physical >> kPageShift; page <= end; ++page) {
    // Relaxed: a check that reads a stale page is caught by a later check; only the race itself must not be.
    pages_[page].store(generation, std::memory_order_relaxed);
  }
}

bool PageWriteWatch::RangeWrittenSince(uint32_t address, uint32_t size, uint32_t generation) const {
  if (!pages_ || size == 0) return false;
  const uint32_t physical = address & 0x1FFFFFFFu;
  // The end is computed in 64 bits and cut to the last page, so a range running past physical
  // memory is checked up to the end of the table.
  const uint32_t end = uint32_t(std::min<uint64_t>((uint64_t(physical) + size - 1) >> kPageShift, kPages - 1));
  for (uint32_t page = physical >> kPageShift; page <= end; ++page) {
    // Wrap-safe: a page stamped after `generation` is ahead of it.
    if (int32_t(pages_[page].load(std::memory_order_relaxed) - generation) > 0) return true;
  }
  return false;
}

std::pair<uint32_t, uint32_t> OnGuestPhysicalWrite(void* context, uint32_t physical_start, uint32_t length, bool) {
  static_cast<PageWriteWatch*>(context)->NoteWrite(physical_start, length);
  return {physical_start, length};
}

// ---- The Renderer's use of it ----

void Renderer::StartPageWatch() {
  // This is decided before the flag is tested, so buffer tracking doesn't depend on the page watch
  // being enabled.
  buffer_tracking_on_ =
      BufferTrackingEnabled(packet_sink_ ? RecordingBackend::kVulkanPackets : RecordingBackend::kD3D12,
                            [](const char* name) -> const char* { return std::getenv(name); });
  if (!FLAGS_kx_native_texture_watch) return;
  // The runtime's memory object is not changed by registering; only the recorders' view of it is const.
  write_watch_ok_ = page_watch_.Start(const_cast<ziv::memory::Memory*>(memory_));
  ZIV_INFO(ziv::log::core(), "native: guest physical memory write watch {} (api={})",
           write_watch_ok_ ? "enabled" : "unavailable", packet_sink_ ? "vulkan" : "d3d12");
}

bool Renderer::CaptureHost::WriteWatchOk() const { return renderer_.write_watch_ok_; }

void Renderer::CaptureHost::ArmWriteWatch(TrackedBuffer& record) {
  if (!renderer_.write_watch_ok_ || renderer_.memory_ == nullptr) return;
  PageWriteWatch& watch = renderer_.page_watch_;
  // Taken before the pages are armed, so a write reported while arming is under way is newer than
  // watch_generation. seen_generation is read after arming and therefore already includes such a
  // write.
  record.watch_generation = watch.generation();
  const_cast<ziv::memory::Memory*>(renderer_.memory_)
      ->EnablePhysicalMemoryAccessCallbacks(record.address & 0x1FFFFFFFu, record.size, true, false);
  record.seen_generation = watch.generation();
  record.watched = 1;
}

void Renderer::CaptureHost::ComputeRange(VertexRange& range) {
  if (renderer_.memory_) ComputeIndexRange(renderer_.memory_->physical_membase(), range);
}

void Renderer::CaptureHost::HashSmallBuffer(TrackedBuffer& record) {
  const uint64_t frame = renderer_.frontend_swap_count_;
  // One hash per record and frame is enough here: a second call in the same frame keeps the stored
  // value, even if the bytes have changed meanwhile.
  if (renderer_.memory_ == nullptr || (record.hash_valid && record.hash_frame == frame)) return;
  // Captured buffers lie inside physical memory (the capture refuses others), which is always readable.
  record.content_hash = XXH3_64bits_withSeed(renderer_.memory_->TranslatePhysical(record.address), record.size, 0);
  record.hash_frame = frame;
  record.hash_valid = 1;
}

void Renderer::CaptureHost::CheckBufferContent(TrackedBuffer& record) {
  BufferTrackingContext context;
  // The runtime's memory object is not changed by arming its pages; only the recorders' view of it is const.
  context.memory = const_cast<ziv::memory::Memory*>(renderer_.memory_);
  // A null watch tells the check that no write notifications can be relied on.
  context.watch = renderer_.write_watch_ok_ ? &renderer_.page_watch_ : nullptr;
  context.frame = renderer_.frontend_swap_count_;
  context.every_use_switch = SmallBufferHashEveryUse();
  context.churn_switch = BufferWatchChurn();
  context.counters = &renderer_.buffer_tracking_;
  context.queue_count = renderer_.hand_over_.queued_batches();
  context.buffer_tracking = renderer_.buffer_tracking_on_;
  MemoryTrackingClient& client = renderer_.buffer_tracking_client_;
  // The tracking client is opened on first need rather than at start. After a failed attempt,
  // later checks in the same frame go on with the client closed, and the next frame tries again.
  if (context.buffer_tracking && context.memory && !client.is_open() &&
      renderer_.buffer_session_attempt_ != context.frame) {
    renderer_.buffer_session_attempt_ = context.frame;  // at most one attempt a frame
    client.Open(context.memory);
  }
  context.client = &client;
  // The qualified name is needed: inside this member function the plain name would find the member
  // itself.
  aerolith::native::CheckBufferContent(context, record);
}

}  // namespace aerolith::native
