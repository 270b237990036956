// Guest physical memory on the GPU: one 512 MiB buffer, reserved and committed in 4 MiB tiles on demand where the
// device has tiled resources, else committed whole; its views and the uploads of invalid pages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cvar/flag_definition.h"
#include "d3d12/prelude.h"
#include "graphics/shared_memory.h"

ZIV_DECLARE_FLAG_BOOL(d3d12_tiled_shared_memory);

namespace ziv::ui::d3d12 {
class D3D12UploadBufferPool;
}

namespace ziv::graphics::d3d12 {

class D3D12CommandProcessorServices;

class D3D12SharedMemory : public SharedMemory {
 public:
  enum class View : uint32_t {
    kRawSRV = 0,
    kR32UintSRV,
    kR32G32UintSRV,
    kR32G32B32A32UintSRV,
    kRawUAV,
    kR32UintUAV,
    kR32G32UintUAV,
    kR32G32B32A32UintUAV,
    kCount,
  };

  D3D12SharedMemory(D3D12CommandProcessorServices& command_processor, memory::Memory& memory);
  ~D3D12SharedMemory() override;

  bool Initialize();
  void Shutdown(bool from_destructor = false);
  void ClearCache() override;

  ID3D12Resource* GetBuffer() const { return buffer_.Get(); }
  D3D12_GPU_VIRTUAL_ADDRESS GetGPUAddress() const { return buffer_gpu_address_; }
  bool is_tiled() const { return tiled_; }
  void SetUavWritesPending() { uav_writes_pending_ = true; }

  // Transitions the whole buffer (a UAV barrier between UAV uses with writes pending).
  void TransitionBuffer(D3D12_RESOURCE_STATES new_state);

  void WriteRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle);
  void WriteRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle);
  // Element size log2 2, 3 or 4; anything else writes nothing.
  void WriteUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_bytes_pow2);
  void WriteUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, uint32_t element_size_bytes_pow2);

  // The command processor's fence check.
  void CompletedSubmissionUpdated(uint64_t completed_submission);

 protected:
  bool AllocateSparseHostGpuMemoryRange(uint32_t first_granule, uint32_t granule_count) override;
  bool UploadRanges(const std::vector<UploadRange>& ranges) override;

 private:
  void CopyView(View view, D3D12_CPU_DESCRIPTOR_HANDLE handle);

  D3D12CommandProcessorServices& command_processor_;
  Microsoft::WRL::ComPtr<ID3D12Resource> buffer_;
  D3D12_GPU_VIRTUAL_ADDRESS buffer_gpu_address_ = 0;
  std::vector<Microsoft::WRL::ComPtr<ID3D12Heap>> heaps_;
  D3D12_RESOURCE_STATES buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
  bool uav_writes_pending_ = false;
  bool tiled_ = false;
  Microsoft::WRL::ComPtr<ID3D12DescriptorHeap> view_heap_;
  D3D12_CPU_DESCRIPTOR_HANDLE view_heap_start_ = {};
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> upload_pool_;
};

}  // namespace ziv::graphics::d3d12
