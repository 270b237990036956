// Planning a draw's vertex streams: for every stream its declaration uses, where the stream's data lies and what of
// it the open command must copy (the whole buffer when new, the drawn range when changed, nothing when the replay
// already has it). A 2-way cache per stream remembers the tracked buffer of each (address, size, declaration,
// stride, stream, phase), so an unchanged buffer costs one lookup and one content check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native_renderer/capture/buffer_capture.h"
#include "native_renderer/capture/guest_capture.h"
#include "native_renderer/diagnostics/frontend_frame_stats.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

// Counts of the planner on this thread (only while the frame timeline's detail is on): the front end's periodic
// stream-plan report prints and resets them.
StreamPlanCounters& ThisThreadStreamPlanCounters();

// Why a slow stream missed its chosen entry: the first field that differs, or dirty when all agree.
StreamPlanCounters::Reason SlowPathReason(const StreamCacheEntry& chosen, const StreamCacheEntry& wanted);

struct StreamPlanContext {
  const ziv::memory::Memory& memory;
  BufferTracker& tracker;
  BufferCaptureHost& host;
  StreamPlanCache& cache;
  std::vector<StreamPlan>& plans;  // the batch's list; plans are appended
  CaptureSwitches switches;
  bool lazy = true;               // KX_NATIVE_LAZY_RESOLVE
  bool instanced = false;         // whole buffers: the draw's range does not bound what it reads
  bool count = false;             // fill this thread's counters
  uint32_t debug_vb_address = 0;  // kx_native_debug_vb_addr
  std::optional<uint64_t> debug_vs_key;  // kx_native_debug_vs: log the streams of draws with this shader
  const GuestBlock* device_block = nullptr;  // the device block's reader when the caller has one open
};

// Appends " {:.3f}" for each of the first dwords (at most 6, within the stride) of vertex `vertex` of the stream
// fetched at `fetch`; stops at an unreadable dword. Debug logs only.
void FormatVertexFloats(const ziv::memory::Memory& memory, uint32_t fetch, uint32_t stride, uint32_t vertex,
                        std::string& text);

// Plans every stream the declaration uses, lowest first, appending one plan per stream. False (later streams not
// planned, plans already appended kept) when the declaration is 0 or unreadable, a used stream has an empty fetch
// constant or a zero stride, or its buffer cannot be captured.
bool PlanVertexStreams(StreamPlanContext& context, uint32_t device, uint32_t declaration, VertexRange range);

}  // namespace aerolith::native
