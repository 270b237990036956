// The Direct3D 12 primitive processor: which primitive types the host draws natively, the built-in index buffer on
// the GPU, and per-frame upload memory for converted indices (a handle is a position in the frame's list).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "d3d12/prelude.h"
#include "graphics/primitive_processor.h"

namespace ziv::ui::d3d12 {
class D3D12UploadBufferPool;
}

namespace ziv::graphics::d3d12 {

class D3D12CommandProcessorServices;

// Expects Initialize first, BeginSubmission ahead of draws that use the built-in buffer, and
// EndFrame only when no handle of the frame is needed any more.
class D3D12PrimitiveProcessor final : public PrimitiveProcessor {
 public:
  static constexpr size_t kConvertedIndexPoolPageSize = 12582336;  // 0xBFFDC0

  D3D12PrimitiveProcessor(D3D12CommandProcessorServices& command_processor, const RegisterFile& register_file,
                          memory::Memory& memory, SharedMemory& shared_memory);
  ~D3D12PrimitiveProcessor() override;

  bool Initialize();
  void Shutdown(bool from_destructor = false);

  void BeginSubmission();
  void BeginFrame();
  void OnSubmissionCompleted(uint64_t completed_submission);
  void EndFrame();

  // Gives 0 for a handle beyond the current frame's list. A handle from an earlier frame goes
  // unnoticed once the list has grown past it again.
  D3D12_GPU_VIRTUAL_ADDRESS ConvertedIndexBufferAddress(uint64_t handle) const {
    return handle < converted_index_buffer_gpu_addresses_.size() ? converted_index_buffer_gpu_addresses_[handle] : 0;
  }
  D3D12_GPU_VIRTUAL_ADDRESS BuiltinIndexBufferAddress() const { return builtin_index_buffer_gpu_address_; }
  ID3D12Resource* builtin_index_buffer_upload() const { return builtin_index_buffer_upload_.Get(); }

 protected:
  bool InitializeBuiltinIndexBuffer(uint64_t size_bytes, std::function<void(void*)> fill) override;
  void* RequestConvertedIndexBuffer(bool index_32bit, uint32_t index_count, bool coalign_for_simd,
                                    uint32_t coalignment_guest_address, uint64_t& handle_out) override;

 private:
  // Held by reference, so the command processor must outlive this object.
  D3D12CommandProcessorServices& command_processor_;
  Microsoft::WRL::ComPtr<ID3D12Resource> builtin_index_buffer_;
  // Stays 0 until the built-in buffer has been created and filled.
  D3D12_GPU_VIRTUAL_ADDRESS builtin_index_buffer_gpu_address_ = 0;
  // Kept only until the submission that copies from it completes.
  Microsoft::WRL::ComPtr<ID3D12Resource> builtin_index_buffer_upload_;
  // The submission that recorded the copy, or UINT64_MAX while the copy is still due.
  uint64_t builtin_index_buffer_upload_submission_ = UINT64_MAX;
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> converted_index_buffer_pool_;
  // Indexed by handle; the address of a coaligned buffer already includes the skipped bytes.
  std::deque<D3D12_GPU_VIRTUAL_ADDRESS> converted_index_buffer_gpu_addresses_;
};

}  // namespace ziv::graphics::d3d12
