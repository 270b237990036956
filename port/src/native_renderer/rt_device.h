// The ray-tracing code's Direct3D 12 work outside DXR: the frame constants buffer at slot 32766 (created, viewed,
// zero-filled and rewritten through upload memory and buffer copies) and the committed buffers of scene builds.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/gpu_lifetimes.h"
#include "native_renderer/native_rt.h"
#include "native_renderer/rt_scene.h"

namespace aerolith::native {

using RtUploadAllocator = std::function<bool(uint64_t size, uint64_t alignment, UploadAllocation& out)>;

// Records a transition of all subresources and tracks the new state; nothing when they are equal.
void TransitionResource(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES& tracked,
                        D3D12_RESOURCE_STATES wanted);

class RtFrameConstantsBuffer {
 public:
  // The shader-visible heap's CPU start and descriptor size: the view goes to slot 32766.
  RtFrameConstantsBuffer(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE heap, uint32_t descriptor_size)
      : device_(device), heap_(heap), descriptor_size_(descriptor_size) {}
  bool Ensure(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload);
  bool Upload(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload, const RtFrameConstants& block);
  ID3D12Resource* buffer() const { return buffer_.Get(); }
  D3D12_RESOURCE_STATES state() const { return state_; }

 private:
  ID3D12Device* device_;
  D3D12_CPU_DESCRIPTOR_HANDLE heap_;
  uint32_t descriptor_size_;
  Microsoft::WRL::ComPtr<ID3D12Resource> buffer_;
  D3D12_RESOURCE_STATES state_ = D3D12_RESOURCE_STATE_COPY_DEST;
};

// The material records and the palette table at slot 32765 (Renderer::RtUploadMaterials and RtUploadPalette).
class RtMaterialBuffer {
 public:
  RtMaterialBuffer(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE heap, uint32_t descriptor_size)
      : device_(device), heap_(heap), descriptor_size_(descriptor_size) {}
  // Copies at most the record area's bytes from `offset`; false when the offset is past it or the buffer or the
  // upload memory cannot be had. Zero bytes only make the buffer.
  bool UploadMaterials(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload, const void* bytes,
                       size_t size, uint32_t offset);
  bool UploadPalette(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload);
  ID3D12Resource* buffer() const { return buffer_.Get(); }
  D3D12_RESOURCE_STATES state() const { return state_; }

 private:
  bool Copy(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload, const void* bytes, size_t size,
            uint32_t offset);
  ID3D12Device* device_;
  D3D12_CPU_DESCRIPTOR_HANDLE heap_;
  uint32_t descriptor_size_;
  Microsoft::WRL::ComPtr<ID3D12Resource> buffer_;
  D3D12_RESOURCE_STATES state_ = D3D12_RESOURCE_STATE_COPY_DEST;
};

class RtDeviceBuffers final : public RtBufferSource {
 public:
  RtDeviceBuffers(ID3D12Device* device, ID3D12GraphicsCommandList* list) : device_(device), list_(list) {}
  Microsoft::WRL::ComPtr<ID3D12Resource> Upload(const void* bytes, size_t size) override;
  Microsoft::WRL::ComPtr<ID3D12Resource> Default(uint64_t size, D3D12_RESOURCE_STATES state) override;
  void UavBarrier(ID3D12Resource* resource) override;
  void DeferRelease(Microsoft::WRL::ComPtr<ID3D12Resource> resource) override;
  // Hands the buffers released since the last call to `keep` (the renderer keeps them until their frame's fence).
  void TakeReleased(std::vector<Microsoft::WRL::ComPtr<ID3D12Resource>>& keep);
  void set_list(ID3D12GraphicsCommandList* list) override { list_ = list; }

 private:
  ID3D12Device* device_;
  ID3D12GraphicsCommandList* list_;
  std::vector<Microsoft::WRL::ComPtr<ID3D12Resource>> released_;
};

// The renderer's side of the frame update on the device: constants buffer, test scene and city structure, with
// the DXR interface when the device has one (none on a device without DXR: RT is then never available).
class RtDeviceFrameHost final : public RtFrameHost {
 public:
  // `buffers`: where scene builds take their buffers (null: committed buffers of `device`).
  RtDeviceFrameHost(ID3D12Device* device, ID3D12GraphicsCommandList* list, D3D12_CPU_DESCRIPTOR_HANDLE heap,
                    uint32_t descriptor_size, RtUploadAllocator upload, DxrCommands* dxr,
                    RtBufferSource* buffers = nullptr)
      : list_(list), upload_(std::move(upload)), dxr_(dxr), constants_(device, heap, descriptor_size),
        materials_(device, heap, descriptor_size), own_buffers_(device, list),
        buffers_(buffers ? *buffers : own_buffers_) {}

  bool EnsureRtFrameConstants() override { return constants_.Ensure(list_, upload_); }
  bool UploadRtFrameConstants(const RtFrameConstants& block) override {
    return constants_.Upload(list_, upload_, block);
  }
  // The frame's character structure, built by the draw path's capture (none without it).
  std::function<bool()> build_characters;
  bool RtBuildSkinnedBlas() override { return build_characters ? build_characters() : false; }
  void set_character_buffer(uint32_t built) { characters_built_ = built; }
  // Appends the frame's character instance and records to the city lists when the character structure is ready.
  std::function<void(std::vector<D3D12_RAYTRACING_INSTANCE_DESC>&, std::vector<RtInstanceMaterial>&)>
      append_characters;
  bool RtBuildCityTlas(const float centre[3]) override;
  bool EnsureRtScene(const float light_to_world[12]) override;
  bool CitySceneReady() const override { return city_.ready(); }
  bool TestSceneReady() const override { return test_scene_.ready(); }
  uint32_t CharacterBuffer() const override { return characters_built_; }
  const float* PaletteParameters() const override { return palette_; }
  // The building-palette parameters the material lookup last captured (8 floats).
  void set_palette(const float palette[8]) { std::copy(palette, palette + 8, palette_); }

  // The captured meshes and instances, and what the frame's list build reads besides them (its swap, settings
  // and A/B state; the centre comes with the build).
  RtCityScene& city() { return city_scene_; }
  RtCityFrame& city_frame() { return city_frame_; }
  const RtFrameConstantsBuffer& constants() const { return constants_; }
  const RtMaterialBuffer& materials() const { return materials_; }
  const RtCityTopLevel& city_top_level() const { return city_; }
  const RtTestScene& test_scene() const { return test_scene_; }
  const RtSceneSlot& scene_slot() const { return slot_; }
  // Where scene builds take their buffers; the list a frame records on.
  RtBufferSource& buffers() { return buffers_; }
  // The device's interface once it was looked for (null: RT is not available).
  void set_dxr(DxrCommands* dxr) { dxr_ = dxr; }
  void set_list(ID3D12GraphicsCommandList* list) {
    list_ = list;
    own_buffers_.set_list(list);
    buffers_.set_list(list);
  }
  // The buffers the own device buffers released since the last call (kept by the caller until their frame's fence).
  void TakeReleased(std::vector<Microsoft::WRL::ComPtr<ID3D12Resource>>& keep) { own_buffers_.TakeReleased(keep); }

 private:
  ID3D12GraphicsCommandList* list_;
  RtUploadAllocator upload_;
  DxrCommands* dxr_;
  RtFrameConstantsBuffer constants_;
  RtMaterialBuffer materials_;
  RtDeviceBuffers own_buffers_;
  RtBufferSource& buffers_;
  RtSceneSlot slot_;
  RtTestScene test_scene_;
  RtCityTopLevel city_;
  RtCityScene city_scene_;
  RtCityFrame city_frame_;
  uint32_t characters_built_ = 0;
  float palette_[8] = {};
};

}  // namespace aerolith::native
