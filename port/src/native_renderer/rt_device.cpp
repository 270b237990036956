/*
 * Creates and fills the GPU buffers behind the ray-traced scene and records each frame's build of
 * the city's top-level structure. Data goes through a slice of upload memory and a copy on the
 * command list, with the target moved to the copy state and back to shader reading around it. The
 * tracked states follow the order of recording, so the lists have to execute in that same order.
 * RtBuildCityTlas ties the parts together: it gathers instances, uploads their materials and the
 * palette, then builds.
 */
#include "native_renderer/rt_device.h"

#include <algorithm>
#include <cstring>

#include "native_renderer/rt_shadows.h"

namespace aerolith::native {

using Microsoft::WRL::ComPtr;

namespace {
// Both read states together, so pixel shaders as well as compute and ray tracing shaders can read
// a buffer without another barrier.
constexpr D3D12_RESOURCE_STATES kShaderResource =
    D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;

ComPtr<ID3D12Resource> CreateBuffer(ID3D12Device* device, uint64_t size, D3D12_HEAP_TYPE heap_type,
                                    D3D12_RESOURCE_STATES state, D3D12_RESOURCE_FLAGS flags) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heap_type;
  const CD3DX12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(size, flags);
  ComPtr<ID3D12Resource> buffer;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                             IID_PPV_ARGS(&buffer)))) {
    return nullptr;
  }
  return buffer;
}
}  // namespace

void TransitionResource(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES& tracked,
                        D3D12_RESOURCE_STATES wanted) {
  // Direct3D 12 rejects a transition whose before and after states are equal, so this return is
  // needed as well as cheap.
  if (tracked == wanted) return;
  const CD3DX12_RESOURCE_BARRIER barrier = CD3DX12_RESOURCE_BARRIER::Transition(resource, tracked, wanted);
  list->ResourceBarrier(1, &barrier);
  tracked = wanted;
}

// Creates the buffer and its view once; later calls return at the first line. buffer_ is set only
// after creation succeeds, so a failed call can be repeated.
bool RtFrameConstantsBuffer::Ensure(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload) {
  if (buffer_) return true;
  ComPtr<ID3D12Resource> buffer =
      CreateBuffer(device_, 256, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE);
  if (!buffer) return false;
  buffer_ = std::move(buffer);
  state_ = D3D12_RESOURCE_STATE_COPY_DEST;
  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = DXGI_FORMAT_R32_TYPELESS;
  view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Buffer.FirstElement = 0;
  // 64 words of 4 bytes cover the 256-byte buffer; a raw view requires the R32 typeless format and
  // counts in such words.
  view.Buffer.NumElements = 64;
  view.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
  D3D12_CPU_DESCRIPTOR_HANDLE handle = heap_;
  handle.ptr += size_t(kRtSlotFrameConstants) * descriptor_size_;
  device_->CreateShaderResourceView(buffer_.Get(), &view, handle);
  UploadAllocation slice;
  // Without a slice only the zero fill is skipped: the buffer still moves to the shader state and
  // the call succeeds.
  if (upload(256, 256, slice)) {
    std::memset(slice.cpu, 0, 256);
    list->CopyBufferRegion(buffer_.Get(), 0, slice.resource, slice.offset, 256);
  }
  TransitionResource(list, buffer_.Get(), state_, kShaderResource);
  return true;
}

// Ensure must have succeeded before this. The copy runs in list order, so draws recorded earlier
// still read the old block and later ones the new; when no slice is available the old block stays.
bool RtFrameConstantsBuffer::Upload(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload,
                                    const RtFrameConstants& block) {
  UploadAllocation slice;
  if (!upload(256, 256, slice)) return false;
  std::memcpy(slice.cpu, block.data(), 256);
  TransitionResource(list, buffer_.Get(), state_, D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyBufferRegion(buffer_.Get(), 0, slice.resource, slice.offset, 256);
  TransitionResource(list, buffer_.Get(), state_, kShaderResource);
  return true;
}

ComPtr<ID3D12Resource> RtDeviceBuffers::Upload(const void* bytes, size_t size) {
  // An upload heap buffer has to be created in the generic read state and remain there, so it
  // needs no tracked state.
  ComPtr<ID3D12Resource> buffer = CreateBuffer(device_, size, D3D12_HEAP_TYPE_UPLOAD,
                                               D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_FLAG_NONE);
  if (!buffer) return nullptr;
  void* mapped = nullptr;
  if (FAILED(buffer->Map(0, nullptr, &mapped))) return nullptr;
  std::memcpy(mapped, bytes, size);
  buffer->Unmap(0, nullptr);
  return buffer;
}

ComPtr<ID3D12Resource> RtDeviceBuffers::Default(uint64_t size, D3D12_RESOURCE_STATES state) {
  // Acceleration structures and their scratch memory must be in buffers that allow unordered
  // access.
  return CreateBuffer(device_, size, D3D12_HEAP_TYPE_DEFAULT, state, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
}

// Makes GPU writes to the resource finish before later commands use it, as when one build reads
// the result of another; no state changes.
void RtDeviceBuffers::UavBarrier(ID3D12Resource* resource) {
  const CD3DX12_RESOURCE_BARRIER barrier = CD3DX12_RESOURCE_BARRIER::UAV(resource);
  list_->ResourceBarrier(1, &barrier);
}

// Direct3D 12 does not keep a resource alive for recorded commands, so the reference is parked
// here until TakeReleased passes it on. Null is ignored.
void RtDeviceBuffers::DeferRelease(ComPtr<ID3D12Resource> resource) {
  if (resource) released_.push_back(std::move(resource));
}

// Appends to what keep already holds; its owner must hold the references until the GPU has
// finished with the buffers.
void RtDeviceBuffers::TakeReleased(std::vector<ComPtr<ID3D12Resource>>& keep) {
  for (auto& r : released_) keep.push_back(std::move(r));
  released_.clear();
}

bool RtDeviceFrameHost::RtBuildCityTlas(const float centre[3]) {
  // Comes before the early returns, so a frame that builds nothing does not go on with the
  // previous frame's ready state.
  city_.ClearReady();
  if (!dxr_) return false;
  // The size is taken from the member because the array parameter is really a pointer, whose
  // sizeof would be that of an address.
  std::memcpy(city_frame_.centre, centre, sizeof(city_frame_.centre));
  // Evicted meshes' structures go with the scene's released buffers; the meshes hold only their addresses.
  city_scene_.Evict(city_frame_.swap);
  std::vector<D3D12_RAYTRACING_INSTANCE_DESC> descs;
  std::vector<RtInstanceMaterial> records;
  city_scene_.FrameLists(city_frame_, descs, records);
  // Characters are added to both lists after the city's own entries, and bit 8 of exclude_sources
  // leaves them out.
  if (append_characters && !(city_frame_.exclude_sources & 8)) append_characters(descs, records);
  if (descs.empty()) return false;
  // Has to precede UploadPalette, which does nothing until this call has created the shared
  // buffer. A failure here stops the build, while the palette's result does not.
  if (!materials_.UploadMaterials(list_, upload_, records.data(), records.size() * sizeof(records[0]), 0)) {
    return false;
  }
  materials_.UploadPalette(list_, upload_);
  return city_.Build(descs, *dxr_, buffers_, slot_);
}

bool RtMaterialBuffer::Copy(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload, const void* bytes,
                            size_t size, uint32_t offset) {
  UploadAllocation slice;
  // The slice is taken before any barrier, so a failure leaves both the contents and the tracked
  // state as they were.
  if (!upload(size, 256, slice)) return false;
  std::memcpy(slice.cpu, bytes, size);
  TransitionResource(list, buffer_.Get(), state_, D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyBufferRegion(buffer_.Get(), offset, slice.resource, slice.offset, size);
  TransitionResource(list, buffer_.Get(), state_, kShaderResource);
  return true;
}

bool RtMaterialBuffer::UploadMaterials(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload,
                                       const void* bytes, size_t size, uint32_t offset) {
  // An offset at or past the palette is refused, which keeps the subtraction in the final size
  // from wrapping.
  if (offset > kRtPaletteOffset - 1) return false;
  if (!buffer_) {
    buffer_ = CreateBuffer(device_, kRtMaterialBufferBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST,
                           D3D12_RESOURCE_FLAG_NONE);
    if (!buffer_) return false;
    state_ = D3D12_RESOURCE_STATE_COPY_DEST;
    D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
    view.Format = DXGI_FORMAT_R32_TYPELESS;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Buffer.NumElements = kRtMaterialBufferBytes / 4;
    view.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
    D3D12_CPU_DESCRIPTOR_HANDLE handle = heap_;
    handle.ptr += size_t(kRtSlotMaterials) * descriptor_size_;
    device_->CreateShaderResourceView(buffer_.Get(), &view, handle);
  }
  // An empty upload still creates the buffer and its view, so the palette can follow.
  if (size == 0) return true;
  // Records that would run into the palette are cut off and the call still reports the result of
  // the copy: from offset 256, at most kRtPaletteOffset - 256 bytes go in.
  return Copy(list, upload, bytes, std::min<size_t>(size, kRtPaletteOffset - offset), offset);
}

bool RtMaterialBuffer::UploadPalette(ID3D12GraphicsCommandList* list, const RtUploadAllocator& upload) {
  if (!buffer_) return false;
  const std::array<float, 512> palette = RtPaletteTable();
  // 512 floats take 2048 bytes, placed directly after the room for materials.
  return Copy(list, upload, palette.data(), sizeof(palette), kRtPaletteOffset);
}

bool RtDeviceFrameHost::EnsureRtScene(const float light_to_world[12]) {
  // The test scene is separate from the city's structure but shares its device, buffer helper and
  // slot.
  return test_scene_.Ensure(FLAGS_kx_rt_test_cube, light_to_world, dxr_, buffers_, slot_);
}

}  // namespace aerolith::native
