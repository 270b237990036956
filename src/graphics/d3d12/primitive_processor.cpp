/*
 * Backs the shared primitive processor with D3D12 memory: one built-in index buffer on the GPU and
 * a pool of upload memory for indices converted during a frame. The built-in buffer is filled
 * through an upload copy, which BeginSubmission records once and OnSubmissionCompleted frees when
 * the GPU is done with it. Converted buffers are known by handles into a list that EndFrame
 * empties, so a handle means nothing past its frame.
 */
#include "graphics/d3d12/primitive_processor.h"

#include "graphics/d3d12/command_processor_services.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/gpu_log.h"
#include "ui/d3d12/d3d12_provider.h"
#include "ui/d3d12/d3d12_upload_buffer_pool.h"

namespace ziv::graphics::d3d12 {

D3D12PrimitiveProcessor::D3D12PrimitiveProcessor(D3D12CommandProcessorServices& command_processor,
                                                 const RegisterFile& register_file, memory::Memory& memory,
                                                 SharedMemory& shared_memory)
    : PrimitiveProcessor(register_file, memory, shared_memory), command_processor_(command_processor) {}

D3D12PrimitiveProcessor::~D3D12PrimitiveProcessor() { Shutdown(true); }

bool D3D12PrimitiveProcessor::Initialize() {
  // 32-bit indices stay in guest byte order (the vertex shader swaps them); fans and line loops are converted,
  // quads only when forced; points and rectangles are host lists expanded by geometry shaders.
  if (!InitializeCommon(true, false, false, true, true, true)) {
    Shutdown();
    return false;
  }
  converted_index_buffer_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(
      command_processor_.GetD3D12Provider(), kConvertedIndexPoolPageSize);
  return true;
}

// The GPU must have finished with these buffers before they are released. The submission number
// returns to UINT64_MAX so that a buffer made by a later Initialize is copied again.
void D3D12PrimitiveProcessor::Shutdown(bool from_destructor) {
  converted_index_buffer_gpu_addresses_.clear();
  converted_index_buffer_pool_.reset();
  builtin_index_buffer_upload_.Reset();
  builtin_index_buffer_upload_submission_ = UINT64_MAX;
  builtin_index_buffer_.Reset();
  builtin_index_buffer_gpu_address_ = 0;
  if (!from_destructor) ReleaseCommon();
}

void D3D12PrimitiveProcessor::BeginSubmission() {
  // UINT64_MAX means that the copy is still to be recorded. The barrier after it is flushed at
  // once, so draws recorded later find the buffer in the index buffer state.
  if (builtin_index_buffer_upload_ && builtin_index_buffer_upload_submission_ == UINT64_MAX) {
    D3D12DeferredCommandList& list = command_processor_.GetDeferredCommandList();
    list.D3DCopyResource(builtin_index_buffer_.Get(), builtin_index_buffer_upload_.Get());
    command_processor_.PushTransitionBarrier(builtin_index_buffer_.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                                             D3D12_RESOURCE_STATE_INDEX_BUFFER);
    command_processor_.SubmitBarriers();
    builtin_index_buffer_upload_submission_ = command_processor_.GetCurrentSubmission();
  }
}

void D3D12PrimitiveProcessor::BeginFrame() {
  if (converted_index_buffer_pool_) {
    converted_index_buffer_pool_->Reclaim(command_processor_.GetCompletedSubmission());
  }
}

void D3D12PrimitiveProcessor::OnSubmissionCompleted(uint64_t completed_submission) {
  if (builtin_index_buffer_upload_ && builtin_index_buffer_upload_submission_ != UINT64_MAX &&
      completed_submission >= builtin_index_buffer_upload_submission_) {
    // The upload half had to outlive the copy that reads it. Its null pointer now also stops
    // BeginSubmission from copying again.
    builtin_index_buffer_upload_.Reset();
  }
}

void D3D12PrimitiveProcessor::EndFrame() {
  ClearPerFrameCache();
  // Handles restart at 0 after this, so one kept from the finished frame could resolve to a buffer
  // of the next.
  converted_index_buffer_gpu_addresses_.clear();
}

// Both resources stay in locals until the upload is filled, so a failure releases them and leaves
// the members as they were. They share one description because CopyResource needs matching sizes.
bool D3D12PrimitiveProcessor::InitializeBuiltinIndexBuffer(uint64_t size_bytes, std::function<void(void*)> fill) {
  const ui::d3d12::D3D12Provider& provider = command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(size_bytes);
  Microsoft::WRL::ComPtr<ID3D12Resource> gpu, upload;
  CD3DX12_HEAP_PROPERTIES default_heap(D3D12_HEAP_TYPE_DEFAULT), upload_heap(D3D12_HEAP_TYPE_UPLOAD);
  if (FAILED(device->CreateCommittedResource(&default_heap, provider.GetHeapFlagCreateNotZeroed(), &desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr, IID_PPV_ARGS(&gpu)))) {
    ZIV_ERROR(GpuLog(),
              "D3D12 primitive processor: Failed to create the built-in index buffer GPU resource with {} bytes",
              size_bytes);
    return false;
  }
  if (FAILED(device->CreateCommittedResource(&upload_heap, provider.GetHeapFlagCreateNotZeroed(), &desc,
                                             D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, IID_PPV_ARGS(&upload)))) {
    ZIV_ERROR(GpuLog(),
              "D3D12 primitive processor: Failed to create the built-in index buffer upload resource with {} bytes",
              size_bytes);
    return false;
  }
  // An empty read range says that the CPU will not read the memory; the null range at Unmap counts
  // all of it as written.
  D3D12_RANGE no_read = {0, 0};
  void* mapping;
  if (FAILED(upload->Map(0, &no_read, &mapping))) {
    ZIV_ERROR(GpuLog(),
              "D3D12 primitive processor: Failed to map the built-in index buffer upload resource with {} bytes",
              size_bytes);
    return false;
  }
  fill(mapping);
  upload->Unmap(0, nullptr);
  builtin_index_buffer_ = std::move(gpu);
  builtin_index_buffer_upload_ = std::move(upload);
  builtin_index_buffer_gpu_address_ = builtin_index_buffer_->GetGPUVirtualAddress();
  builtin_index_buffer_upload_submission_ = UINT64_MAX;
  return true;
}

void* D3D12PrimitiveProcessor::RequestConvertedIndexBuffer(bool index_32bit, uint32_t index_count,
                                                           bool coalign_for_simd, uint32_t coalignment_guest_address,
                                                           uint64_t& handle_out) {
  // Aligning can skip up to 15 bytes, so 16 more are requested: 100 indices of 16 bits take 200
  // bytes, or 216 when coaligned.
  size_t size = size_t(index_count) * (index_32bit ? 4 : 2) + (coalign_for_simd ? 16 : 0);
  D3D12_GPU_VIRTUAL_ADDRESS gpu_address;
  uint8_t* mapping = converted_index_buffer_pool_->Request(command_processor_.GetCurrentSubmission(), size,
                                                           index_32bit ? 4 : 2, nullptr, nullptr, &gpu_address);
  if (!mapping) return nullptr;
  if (coalign_for_simd) {
    // Gives the copy the same offset within 16 bytes as the guest data, so vector code can use
    // aligned accesses on both sides. With guest data ending in 4 and the mapping in 0xC, (4 - 12)
    // & 15 is 8, and the pointer moves on to an address ending in 4. The GPU address must move by
    // the same amount.
    uintptr_t advance = (coalignment_guest_address - reinterpret_cast<uintptr_t>(mapping)) & 15;
    mapping += advance;
    gpu_address += advance;
  }
  handle_out = converted_index_buffer_gpu_addresses_.size();
  converted_index_buffer_gpu_addresses_.push_back(gpu_address);
  return mapping;
}

}  // namespace ziv::graphics::d3d12
