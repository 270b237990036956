// Submissions, frames, fences and device removal; guest occlusion queries.
#include <algorithm>
#include <cstring>

#include "d3d12/event.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/command_processor_flags.h"
#include "graphics/d3d12/primitive_processor.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/gpu_log.h"
#include "memory/ring_buffer.h"
#include "ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_upload_buffer_pool.h"

namespace ziv::graphics::d3d12 {

using Microsoft::WRL::ComPtr;

namespace {
// How long an awaited submission may seem stuck before its fence is signalled again.
constexpr DWORD kFenceRecheckMilliseconds = 1000;
}  // namespace

const char* DeviceRemovalCodeName(HRESULT code) {
  switch (uint32_t(code)) {
    case 0x887A0001u:
      return "INVALID_CALL";
    case 0x887A0005u:
      return "DEVICE_REMOVED (driver internal error or hot-unplug)";
    case 0x887A0006u:
      return "DEVICE_HUNG (TDR - GPU command took too long)";
    case 0x887A0007u:
      return "DEVICE_RESET (bad GPU command)";
    case 0x887A0020u:
      return "DRIVER_INTERNAL_ERROR";
    default:
      return "Unknown";
  }
}

// The plain reason is logged first, so it is there even when the device offers no DRED interface;
// breadcrumbs and page fault follow only if their queries succeed.
void D3D12CommandProcessor::LogDeviceRemovalDiagnostics(ID3D12Device* device, HRESULT code) const {
  ZIV_ERROR(GpuLog(), "D3D12 device removed: HRESULT 0x{:08X} - {}", uint32_t(code), DeviceRemovalCodeName(code));
  ComPtr<ID3D12DeviceRemovedExtendedData> dred;
  if (!device || FAILED(device->QueryInterface(IID_PPV_ARGS(&dred))) || !dred) return;
  D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT breadcrumbs = {};
  if (SUCCEEDED(dred->GetAutoBreadcrumbsOutput(&breadcrumbs))) {
    for (const D3D12_AUTO_BREADCRUMB_NODE* node = breadcrumbs.pHeadAutoBreadcrumbNode; node; node = node->pNext) {
      if (!node->pCommandHistory || !node->BreadcrumbCount || !node->pLastBreadcrumbValue) continue;
      const uint32_t completed = *node->pLastBreadcrumbValue;
      ZIV_ERROR(GpuLog(), "DRED breadcrumb: completed {} of {} ops", completed, node->BreadcrumbCount);
      if (!completed) continue;
      // The breadcrumb value is a count, so the last index is one less, clamped to the history's
      // length. With 10 of 12 done the loop lists 6 to 9; with 2 done, 0 to 1. Zero was skipped
      // above, as the subtraction would wrap.
      const uint32_t last = std::min(completed, node->BreadcrumbCount) - 1;
      for (uint32_t i = last >= 3 ? last - 3 : 0; i <= last; ++i) {
        ZIV_ERROR(GpuLog(), "  [{}] op type {}{}", i, uint32_t(node->pCommandHistory[i]),
                  i == last ? " <-- FAULT" : "");
      }
    }
  }
  D3D12_DRED_PAGE_FAULT_OUTPUT page_fault = {};
  if (SUCCEEDED(dred->GetPageFaultAllocationOutput(&page_fault)) && page_fault.PageFaultVA) {
    ZIV_ERROR(GpuLog(), "DRED page fault at VA 0x{:016X}", uint64_t(page_fault.PageFaultVA));
  }
}

// A reset command list inherits no state, so the cached values are forgotten or marked dirty to
// make the next draw record them again. BeginSubmission calls this right after resetting the
// deferred list.
void D3D12CommandProcessor::ResetSubmissionState() {
  current_external_pipeline_ = nullptr;
  current_guest_pipeline_ = nullptr;
  current_graphics_root_signature_ = nullptr;
  root_bindings_stale_ = true;
  view_heap_current_ = nullptr;
  sampler_heap_current_ = nullptr;
  viewport_dirty_ = true;
  scissor_dirty_ = true;
  blend_factor_dirty_ = true;
  stencil_reference_dirty_ = true;
  primitive_topology_ = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  host_viewport_cache_valid_ = false;
}

// Must succeed before GPU work is recorded, and may be called repeatedly: an open submission and
// frame are left as they are. It opens the submission first, then the frame if guest work needs
// one; EndSubmission closes both.
bool D3D12CommandProcessor::BeginSubmission(bool is_guest_command) {
  if (device_removed_ || !submission_fence_) return false;
  ID3D12Device* device = provider_->GetDevice();
  const HRESULT removed_reason = device->GetDeviceRemovedReason();
  if (FAILED(removed_reason)) {
    // Latched, so later calls fail at once and the diagnostics are not logged again from here.
    device_removed_ = true;
    LogDeviceRemovalDiagnostics(device, removed_reason);
    if (graphics_system_) {
      graphics_system_->OnHostGpuLossFromAnyThread(uint32_t(removed_reason) != 0x887A0005u);
    }
    return false;
  }

  // Guest work (draws, resolves, swaps, guest queries) belongs to a frame: the first of it after a swap opens one.
  const bool is_opening_frame = is_guest_command && !frame_open_;
  if (is_opening_frame && !submission_open_) {
    // The frame three frames back must be done before this one may use its per-frame resources.
    if (!CheckSubmissionFence(closed_frame_submissions_[frame_current_ % kQueueFrames])) return false;
    // Counts finished frames up to the last closed one: with frame 10 current it stops at 9.
    while (frame_completed_ + 1 < frame_current_ &&
           closed_frame_submissions_[(frame_completed_ + 1) % kQueueFrames] <= submission_completed_) {
      ++frame_completed_;
    }
  } else {
    CheckSubmissionFence(0);
  }

  if (!submission_open_) {
    submission_open_ = true;
    // The list is emptied before the caches are told and before a query resumes, since commands
    // recorded earlier would be lost.
    deferred_command_list_.Reset();
    ResetSubmissionState();
    if (primitive_processor_) primitive_processor_->BeginSubmission();
    if (render_target_cache_) render_target_cache_->BeginSubmission();
    if (texture_cache_) texture_cache_->BeginSubmission(submission_current_);
    // A guest query that spans submissions continues with a new host query in this one.
    if (occlusion_query_active_ && occlusion_query_active_index_ == UINT32_MAX) BeginOcclusionQuerySegment();
  }

  if (is_opening_frame) {
    frame_open_ = true;
    constant_buffers_stale_ =
        kStaleVertexFloatConstants | kStalePixelFloatConstants | kStaleBoolLoopConstants | kStaleFetchConstants;
    if (constant_buffer_pool_) constant_buffer_pool_->Reclaim(submission_completed_);
    if (view_bindful_heap_pool_) view_bindful_heap_pool_->Reclaim(submission_completed_);
    if (sampler_bindful_heap_pool_) sampler_bindful_heap_pool_->Reclaim(submission_completed_);
    if (primitive_processor_) primitive_processor_->BeginFrame();
    if (texture_cache_) texture_cache_->BeginFrame();
    if (render_target_cache_) render_target_cache_->BeginFrame();
    TrimReadbackBufferMaps();
    OnFrameOpenedForBindings();
  }
  return true;
}

// Replays the deferred commands into a real command list, executes it and signals its number; a
// swap also closes the frame. With no submission open nothing is sent, but a swap can still close
// the frame.
bool D3D12CommandProcessor::EndSubmission(bool is_swap) {
  if (!submission_fence_) return false;
  ID3D12Device* device = provider_->GetDevice();
  // Done before any state changes, so a failure returns with the submission and frame still open
  // and a later call can try again.
  if (submission_open_ && command_allocator_writable_.empty()) {
    CommandAllocator allocator;
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator.allocator)))) {
      ZIV_ERROR(GpuLog(), "Failed to create a command allocator");
      return false;
    }
    command_allocator_writable_.push_back(std::move(allocator));
  }

  // Only a swap inside an open frame closes it: the swap path may end its submission more than once.
  const bool is_closing_frame = is_swap && frame_open_;
  if (is_closing_frame) {
    if (texture_cache_) texture_cache_->EndFrame();
    if (primitive_processor_) primitive_processor_->EndFrame();
  }

  if (submission_open_) {
    // Replay reads the pipeline slots of the draws: their creation must be over.
    if (pipeline_cache_) pipeline_cache_->EndSubmission();
    // A D3D12 query must begin and end in the same command list, so a running guest query is cut
    // here and BeginSubmission resumes it.
    if (occlusion_query_active_ && occlusion_query_active_index_ != UINT32_MAX) EndOcclusionQuerySegment();
    SubmitBarriers();
    CommandAllocator allocator = std::move(command_allocator_writable_.front());
    command_allocator_writable_.pop_front();
    // An allocator may be reset only once the GPU has finished with it; the writable queue holds
    // just new ones and those CheckSubmissionFence has moved back.
    allocator.allocator->Reset();
    command_list_->Reset(allocator.allocator.Get(), nullptr);
    deferred_command_list_.Execute(command_list_.Get(), command_list_1_.Get());
    command_list_->Close();
    ID3D12CommandList* lists[] = {command_list_.Get()};
    provider_->GetDirectQueue()->ExecuteCommandLists(1, lists);
    allocator.last_usage_submission = submission_current_;
    command_allocator_submitted_.push_back(std::move(allocator));
    // The signal is queued behind the list and carries its number, so a fence value of N means
    // submission N is done. The counter may move on only afterwards.
    provider_->GetDirectQueue()->Signal(submission_fence_.Get(), submission_current_);
    ++submission_current_;
    submission_open_ = false;
  }

  if (is_closing_frame) {
    frame_open_ = false;
    // The counter has already moved on, so one less is the newest submission sent: after sending
    // 12 it stands at 13, and the frame is tied to 12. BeginSubmission reads this slot when the
    // ring comes round to it.
    closed_frame_submissions_[frame_current_ % kQueueFrames] = submission_current_ - 1;
    ++frame_current_;
    // Clearing waits for all submitted work, since the caches may own resources still in use; if
    // the wait fails the request stays set. The awaited number is below the current one, so the
    // check does not call EndSubmission again.
    if (cache_clear_requested_ && CheckSubmissionFence(submission_current_ - 1)) {
      cache_clear_requested_ = false;
      if (view_bindful_heap_pool_) view_bindful_heap_pool_->ClearCache();
      if (sampler_bindful_heap_pool_) sampler_bindful_heap_pool_->ClearCache();
      if (constant_buffer_pool_) constant_buffer_pool_->ClearCache();
      if (texture_cache_) texture_cache_->ClearCache();
      if (render_target_cache_) render_target_cache_->ClearCache();
      if (shared_memory_) shared_memory_->ClearCache();
    }
  }
  return true;
}

// Waits for a submission, then recycles what completed work was holding. Zero just polls. A number
// not below the current one first submits the open work and is lowered to the newest one sent:
// with 7 open, awaiting 7 submits it, makes 8 current and waits for 7. If the open work cannot be
// submitted, true may still come back for the one before it, so callers that need their own copy
// compare submission_completed_.
bool D3D12CommandProcessor::CheckSubmissionFence(uint64_t await_submission) {
  if (!submission_fence_) return false;
  if (await_submission >= submission_current_) {
    if (submission_open_) EndSubmission(false);
    await_submission = std::min(await_submission, submission_current_ - 1);
  }
  uint64_t completed = submission_fence_->GetCompletedValue();
  if (completed < await_submission) {
    submission_fence_->SetEventOnCompletion(await_submission, fence_completion_event_);
    // vkd3d can leave the fence one value behind when two of its signals complete together, and then no event
    // comes. Signalling the newest value again from the queue (ordered after all work so far, so nothing is
    // claimed done early, and never lower than what is pending) brings it up; the wait itself stays unbounded.
    while (WaitForSingleObject(fence_completion_event_, kFenceRecheckMilliseconds) == WAIT_TIMEOUT) {
      if (submission_fence_->GetCompletedValue() >= await_submission) break;
      provider_->GetDirectQueue()->Signal(submission_fence_.Get(), submission_current_ - 1);
    }
    completed = submission_fence_->GetCompletedValue();
    if (completed < await_submission) {
      ZIV_ERROR(GpuLog(), "Failed to await a submission completion Direct3D 12 fence");
      return false;
    }
  }
  if (completed <= submission_completed_) return true;
  submission_completed_ = completed;

  // Submissions are queued in ascending order, so the first unfinished one ends the scan: with 4,
  // 5 and 7 queued and 5 completed, 4 and 5 become writable and 7 stays.
  while (!command_allocator_submitted_.empty() &&
         command_allocator_submitted_.front().last_usage_submission <= completed) {
    command_allocator_writable_.push_back(std::move(command_allocator_submitted_.front()));
    command_allocator_submitted_.pop_front();
  }
  while (!resources_for_release_.empty() && resources_for_release_.front().first <= completed) {
    resources_for_release_.pop_front();
  }
  view_bindless_indices_.ReclaimTransient(completed);
  if (shared_memory_) shared_memory_->CompletedSubmissionUpdated(completed);
  if (primitive_processor_) primitive_processor_->OnSubmissionCompleted(completed);
  if (render_target_cache_) render_target_cache_->CompletedSubmissionUpdated();
  if (texture_cache_) texture_cache_->CompletedSubmissionUpdated(completed);
  return true;
}

bool D3D12CommandProcessor::CanEndSubmissionNow() const {
  return !submission_open_ || !pipeline_cache_ || !pipeline_cache_->IsCreatingPipelines();
}

// While pipelines are still being created the submission simply stays open, and a later
// EndSubmission sends it.
void D3D12CommandProcessor::OnPrimaryBufferEnd() {
  if (FLAGS_d3d12_submit_on_primary_buffer_end && submission_open_ && CanEndSubmissionNow()) EndSubmission(false);
}

// ---- Occlusion queries ----

bool D3D12CommandProcessor::InitializeOcclusionQueryResources() {
  // State and objects of an earlier call are dropped first, so this can run again. It does not
  // wait for the GPU, so no query may still be pending on them. Availability is set only after
  // heap, buffer and mapping all exist.
  occlusion_query_active_ = false;
  occlusion_query_active_index_ = UINT32_MAX;
  occlusion_query_finished_segments_.clear();
  occlusion_query_folded_count_ = 0;
  occlusion_query_next_index_ = 0;
  occlusion_query_available_ = false;
  if (occlusion_query_readback_mapping_) occlusion_query_readback_buffer_->Unmap(0, nullptr);
  occlusion_query_readback_mapping_ = nullptr;
  occlusion_query_readback_buffer_.Reset();
  occlusion_query_heap_.Reset();
  ID3D12Device* device = provider_ ? provider_->GetDevice() : nullptr;
  if (!device) return false;

  D3D12_QUERY_HEAP_DESC heap_desc = {D3D12_QUERY_HEAP_TYPE_OCCLUSION, kOcclusionQueryCount, 0};
  if (FAILED(device->CreateQueryHeap(&heap_desc, IID_PPV_ARGS(&occlusion_query_heap_)))) {
    ZIV_WARN(GpuLog(), "D3D12CommandProcessor: Failed to create occlusion query heap, using fake sample counts");
    return false;
  }
  CD3DX12_HEAP_PROPERTIES readback_heap(D3D12_HEAP_TYPE_READBACK);
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(uint64_t(kOcclusionQueryCount) * 8);
  if (FAILED(device->CreateCommittedResource(&readback_heap, D3D12_HEAP_FLAG_NONE, &desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             IID_PPV_ARGS(&occlusion_query_readback_buffer_)))) {
    ZIV_WARN(GpuLog(),
             "D3D12CommandProcessor: Failed to allocate occlusion query readback buffer, using fake sample counts");
    occlusion_query_heap_.Reset();
    return false;
  }
  D3D12_RANGE read_range = {0, SIZE_T(kOcclusionQueryCount) * 8};
  void* mapping = nullptr;
  if (FAILED(occlusion_query_readback_buffer_->Map(0, &read_range, &mapping)) || !mapping) {
    ZIV_WARN(GpuLog(),
             "D3D12CommandProcessor: Failed to map occlusion query readback buffer, using fake sample counts");
    occlusion_query_readback_buffer_.Reset();
    occlusion_query_heap_.Reset();
    return false;
  }
  occlusion_query_readback_mapping_ = static_cast<const uint8_t*>(mapping);
  occlusion_query_available_ = true;
  return true;
}

void D3D12CommandProcessor::ShutdownOcclusionQueryResources() {
  const uint64_t submission_before = submission_current_;
  AbandonOcclusionQuery();
  // Abandoning may have submitted the query's end: the heap must outlive it.
  if (submission_current_ != submission_before) CheckSubmissionFence(submission_current_ - 1);
  if (occlusion_query_readback_mapping_) occlusion_query_readback_buffer_->Unmap(0, nullptr);
  occlusion_query_readback_mapping_ = nullptr;
  occlusion_query_readback_buffer_.Reset();
  occlusion_query_heap_.Reset();
}

// Hands out indices round the heap. The stored next value may equal kOcclusionQueryCount; the
// following call then returns 0 and stores 1.
uint32_t D3D12CommandProcessor::TakeOcclusionQueryIndex() {
  const uint32_t index = occlusion_query_next_index_ < kOcclusionQueryCount ? occlusion_query_next_index_ : 0;
  occlusion_query_next_index_ = index + 1;
  return index;
}

// The submissions that resolved these segments must have completed, or old bytes are read.
// Clearing the list keeps a segment from being counted twice.
uint64_t D3D12CommandProcessor::TakeFinishedOcclusionQuerySegments() {
  uint64_t count = 0;
  for (uint32_t index : occlusion_query_finished_segments_) {
    uint64_t segment;
    std::memcpy(&segment, occlusion_query_readback_mapping_ + size_t(index) * 8, 8);
    count += segment;
  }
  occlusion_query_finished_segments_.clear();
  return count;
}

// Starts the next piece of a guest query, whose result is the folded count plus the finished
// segments. The wait is for the previous submission, so it does not close the one being recorded.
bool D3D12CommandProcessor::BeginOcclusionQuerySegment() {
  // A query held open over the whole heap would take an index whose earlier segment is still unread and count it
  // twice: the earlier segments were submitted, so their counts are read and kept first.
  if (occlusion_query_finished_segments_.size() >= kOcclusionQueryCount &&
      CheckSubmissionFence(submission_current_ - 1)) {
    occlusion_query_folded_count_ += TakeFinishedOcclusionQuerySegments();
  }
  occlusion_query_active_index_ = TakeOcclusionQueryIndex();
  deferred_command_list_.D3DBeginQuery(occlusion_query_heap_.Get(), D3D12_QUERY_TYPE_OCCLUSION,
                                       occlusion_query_active_index_);
  return true;
}

// Ends one piece and has its count copied to its own 8-byte slot: index 5 goes to byte 40. The end
// must be recorded before the resolve. The segment is finished only in the command list, so its
// bytes can be read once the submission completes.
void D3D12CommandProcessor::EndOcclusionQuerySegment() {
  const uint32_t index = occlusion_query_active_index_;
  // With the query still active, UINT32_MAX means it lies between segments, which tells
  // BeginSubmission to start another.
  occlusion_query_active_index_ = UINT32_MAX;
  deferred_command_list_.D3DEndQuery(occlusion_query_heap_.Get(), D3D12_QUERY_TYPE_OCCLUSION, index);
  deferred_command_list_.D3DResolveQueryData(occlusion_query_heap_.Get(), D3D12_QUERY_TYPE_OCCLUSION, index, 1,
                                             occlusion_query_readback_buffer_.Get(), uint64_t(index) * 8);
  occlusion_query_finished_segments_.push_back(index);
}

// Gives up the active guest query and its counts. Availability is cleared too, so later queries
// get fake counts until InitializeOcclusionQueryResources succeeds again.
void D3D12CommandProcessor::AbandonOcclusionQuery() {
  if (occlusion_query_active_ && occlusion_query_heap_) {
    // The active flag and index are cleared before the calls below; otherwise BeginSubmission
    // could resume the query, or EndSubmission could end it a second time.
    occlusion_query_active_ = false;
    const uint32_t open_index = occlusion_query_active_index_;
    occlusion_query_active_index_ = UINT32_MAX;
    // Only the host query is ended here: that is no guest work, so it opens no frame.
    if (open_index != UINT32_MAX && BeginSubmission(false)) {
      deferred_command_list_.D3DEndQuery(occlusion_query_heap_.Get(), D3D12_QUERY_TYPE_OCCLUSION, open_index);
      EndSubmission(false);
    }
  }
  occlusion_query_active_ = false;
  occlusion_query_active_index_ = UINT32_MAX;
  occlusion_query_finished_segments_.clear();
  occlusion_query_folded_count_ = 0;
  occlusion_query_next_index_ = 0;
  occlusion_query_available_ = false;
}

// False means no host query was started and the caller has to supply a count. A begin during
// another query also cancels that one.
bool D3D12CommandProcessor::BeginGuestOcclusionQuery(uint32_t block_address) {
  if (!FLAGS_occlusion_query_enable || !occlusion_query_available_) return false;
  if (occlusion_query_active_) {
    ZIV_WARN(GpuLog(), "D3D12CommandProcessor: Occlusion query begin issued while another query is active");
    AbandonOcclusionQuery();
    return false;
  }
  const uint32_t index = TakeOcclusionQueryIndex();
  if (!BeginSubmission(true)) return false;
  deferred_command_list_.D3DBeginQuery(occlusion_query_heap_.Get(), D3D12_QUERY_TYPE_OCCLUSION, index);
  // Set only after BeginSubmission, which would otherwise see an active query without a segment
  // and start one itself.
  occlusion_query_active_ = true;
  occlusion_query_active_address_ = block_address;
  occlusion_query_active_index_ = index;
  occlusion_query_finished_segments_.clear();
  occlusion_query_folded_count_ = 0;
  return true;
}

// Submits the query's end and blocks until the GPU has the count, then writes it to the guest
// block, which must span 32 bytes. False leaves the block untouched, so the caller can write the
// fake count.
bool D3D12CommandProcessor::EndGuestOcclusionQuery(uint8_t* block) {
  if (!FLAGS_occlusion_query_enable || !occlusion_query_available_ || !occlusion_query_active_ ||
      !occlusion_query_heap_ || !occlusion_query_readback_mapping_) {
    return false;
  }
  occlusion_query_active_ = false;
  if (!BeginSubmission(true)) {
    occlusion_query_active_index_ = UINT32_MAX;
    occlusion_query_finished_segments_.clear();
    occlusion_query_folded_count_ = 0;
    return false;
  }
  if (occlusion_query_active_index_ != UINT32_MAX) EndOcclusionQuerySegment();
  if (!EndSubmission(false) || !CheckSubmissionFence(submission_current_ - 1)) {
    occlusion_query_finished_segments_.clear();
    occlusion_query_folded_count_ = 0;
    return false;
  }
  // The folded part covers segments read early during a long query, before their indices were
  // reused; the rest are read now, after the wait.
  uint64_t count = occlusion_query_folded_count_ + TakeFinishedOcclusionQuerySegments();
  occlusion_query_folded_count_ = 0;
  if (count && texture_cache_) {
    const uint64_t product =
        uint64_t(texture_cache_->draw_resolution_scale_x()) * texture_cache_->draw_resolution_scale_y();
    // Scaled drawing covers more host samples for each guest sample, so the count is divided,
    // rounding to nearest: at 2x2, 10 becomes (10 + 2) / 4 = 3.
    if (product > 1) count = (count + product / 2) / product;
  }
  // The whole block past the count is cleared, as the fake count does: a guest waiting for any of its
  // end marks to change must see every one of them go.
  const uint32_t value = uint32_t(std::min<uint64_t>(count, 0xFFFFFFFFu));
  // With the copies below, a count of 7 leaves the eight dwords as 7, 0, 0, 0, 7, 0, 0, 0.
  std::memset(block + 4, 0, 28);
  std::memcpy(block, &value, 4);
  std::memcpy(block + 16, &value, 4);
  return true;
}

// One packet type serves both ends of a query: the sentinel in any of the tested block fields
// means end, its absence means begin. Where a real query cannot be started or finished, a fake
// count goes into the block instead.
bool D3D12CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer& ring, uint32_t packet,
                                                               uint32_t count) {
  if (!FLAGS_occlusion_query_enable || !occlusion_query_available_) {
    return CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(ring, packet, count);
  }
  const uint32_t initiator = ring.ReadAndSwap32();
  // One of the packet's dwords is already read; the rest are skipped so that the ring stands at
  // the next packet. A count of 3 skips 8 bytes.
  ring.AdvanceRead(size_t(count - 1) * 4);
  WriteRegister(cp_reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
  if (!memory_ || !memory_->physical_membase()) {
    AbandonOcclusionQuery();
    return true;
  }
  const uint32_t address = register_file_->values[cp_reg::RB_SAMPLE_COUNT_ADDR] & 0x1FFFFFFFu;
  uint8_t* block = PhysicalSpan(address, 32);
  if (!block) return true;
  bool end = false;
  for (uint32_t offset : {8u, 12u, 16u, 20u}) {
    uint32_t field;
    std::memcpy(&field, block + offset, 4);
    end |= field == kSampleCountSentinel;
  }
  if (end) {
    if (occlusion_query_active_ && occlusion_query_active_address_ == address) {
      if (!EndGuestOcclusionQuery(block)) WriteFakeSampleCount(block);
    } else {
      // This end has no matching begin: a query running on another block is cancelled, and this
      // block still gets a count.
      AbandonOcclusionQuery();
      WriteFakeSampleCount(block);
    }
  } else if (occlusion_query_active_ && occlusion_query_active_address_ != address) {
    // A begin for a different block cancels the running query and gets the fake count instead of
    // starting its own.
    AbandonOcclusionQuery();
    WriteFakeSampleCount(block);
  } else if (!BeginGuestOcclusionQuery(address)) {
    WriteFakeSampleCount(block);
  }
  return true;
}

}  // namespace ziv::graphics::d3d12
