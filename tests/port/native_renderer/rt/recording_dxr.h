// A recording double of the DXR interface (the one interface a device without DXR lacks): prebuild sizes follow
// a fixed formula, every call is recorded with its inputs copied.
#pragma once

#include <string>
#include <vector>

#include "native_renderer/rt_device.h"
#include "native_renderer/rt_scene.h"

namespace aerolith::native::testing {

class RecordingDxr final : public DxrCommands {
 public:
  // One recorded call. The kind decides which fields carry meaning; the rest keep their zero or
  // empty defaults.
  struct Call {
    std::string kind;  // "prebuild", "build", "view"
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE type{};
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS flags{};
    uint32_t descs = 0;
    // Copies of the descriptors, since the caller's array may be gone when a test looks. Filled
    // for bottom-level inputs only.
    std::vector<D3D12_RAYTRACING_GEOMETRY_DESC> geometry;
    D3D12_GPU_VIRTUAL_ADDRESS instances = 0, dest = 0, scratch = 0;
    uint32_t slot = 0;
  };
  // Public and static so that a test can work out the expected sizes itself: 3 descriptors give
  // 1024 + 768 = 1792 bytes of result and 512 + 384 = 896 of scratch.
  static uint64_t ResultSize(uint32_t descs) { return 1024 + 256ull * descs; }
  static uint64_t ScratchSize(uint32_t descs) { return 512 + 128ull * descs; }

  void GetPrebuildInfo(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs,
                       D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO& info) override {
    calls.push_back(Record("prebuild", inputs));
    info.ResultDataMaxSizeInBytes = ResultSize(inputs.NumDescs);
    info.ScratchDataSizeInBytes = ScratchSize(inputs.NumDescs);
    info.UpdateScratchDataSizeInBytes = 0;
  }
  // Only records: no GPU work is issued, so the destination buffer's contents stay as they were.
  void Build(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC& desc) override {
    Call call = Record("build", desc.Inputs);
    call.dest = desc.DestAccelerationStructureData;
    call.scratch = desc.ScratchAccelerationStructureData;
    calls.push_back(call);
  }
  void WriteStructureView(uint32_t slot, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    Call call;
    call.kind = "view";
    call.slot = slot;
    // For a view, dest holds the address of the structure being viewed.
    call.dest = address;
    calls.push_back(call);
  }
  // The kinds in call order, so a test can check a whole sequence with one comparison.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const Call& c : calls) kinds.push_back(c.kind);
    return kinds;
  }

  std::vector<Call> calls;

 private:
  static Call Record(const char* kind, const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs) {
    Call call;
    call.kind = kind;
    call.type = inputs.Type;
    call.flags = inputs.Flags;
    call.descs = inputs.NumDescs;
    // InstanceDescs and pGeometryDescs share a union, so the type must be checked before either is
    // read. Bottom-level inputs must use the plain array layout, not the array of pointers.
    if (inputs.Type == D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL) {
      call.geometry.assign(inputs.pGeometryDescs, inputs.pGeometryDescs + inputs.NumDescs);
    } else {
      call.instances = inputs.InstanceDescs;
    }
    return call;
  }
};

// The program's device buffers, except that vkd3d 1.2, having no DXR, refuses the acceleration-structure state:
// those buffers start in the unordered-access state here.
class VkdBuffers final : public RtBufferSource {
 public:
  VkdBuffers(ID3D12Device* device, ID3D12GraphicsCommandList* list) : buffers_(device, list) {}
  Microsoft::WRL::ComPtr<ID3D12Resource> Upload(const void* bytes, size_t size) override { return buffers_.Upload(bytes, size); }
  Microsoft::WRL::ComPtr<ID3D12Resource> Default(uint64_t size, D3D12_RESOURCE_STATES state) override {
    if (state == D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE) {
      // Counts requests for the acceleration-structure state, which can no longer be told from the
      // buffer once the state is replaced.
      ++structure_buffers;
      state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    }
    return buffers_.Default(size, state);
  }
  void UavBarrier(ID3D12Resource* resource) override { buffers_.UavBarrier(resource); }
  void DeferRelease(Microsoft::WRL::ComPtr<ID3D12Resource> resource) override { buffers_.DeferRelease(std::move(resource)); }
  // Later copies and barriers are recorded into this list, so it must be switched when the test
  // moves to another one.
  void set_list(ID3D12GraphicsCommandList* list) override { buffers_.set_list(list); }
  // Not part of the RtBufferSource interface: it lets the test collect the buffers given to
  // DeferRelease and decide how long they live.
  void TakeReleased(std::vector<Microsoft::WRL::ComPtr<ID3D12Resource>>& keep) { buffers_.TakeReleased(keep); }
  int structure_buffers = 0;

 private:
  RtDeviceBuffers buffers_;
};

}  // namespace aerolith::native::testing
