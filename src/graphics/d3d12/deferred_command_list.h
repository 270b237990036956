// Direct3D 12 commands recorded while a submission is open and replayed onto the real command list when it ends.
// Records are 8-byte aligned: a 32-bit kind, a 32-bit argument size in 8-byte words, then the arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "d3d12/prelude.h"

namespace ziv::graphics::d3d12 {

// Stores Direct3D 12 calls as a flat stream of records so that they can be replayed later in the
// order they were recorded. Recorders obtain a record from AllocateCommand and fill its argument
// area; Execute and ForEachCommand then read the stream from the front, using each record's size
// to find the next. All of them share stream_, so a record's kind, its argument layout and its
// replay code must agree. Many records hold raw pointers to D3D12 objects, which must therefore
// still be alive when Execute runs.
class D3D12DeferredCommandList {
 public:
  // The numeric value is stored as the first 32-bit word of a record header, and ForEachCommand
  // casts it straight back. A new kind needs a matching replay case.
  enum class Command : uint32_t {
    kD3DClearDepthStencilView = 0,
    kD3DClearRenderTargetView,
    kD3DClearUnorderedAccessViewUint,
    kD3DCopyBufferRegion,
    kD3DCopyResource,
    kCopyTexture,
    kD3DCopyTextureRegion,
    kD3DDispatch,
    kD3DDrawIndexedInstanced,
    kD3DDrawInstanced,
    kD3DBeginQuery,
    kD3DEndQuery,
    kD3DResolveQueryData,
    kD3DIASetIndexBuffer,
    kD3DIASetPrimitiveTopology,
    kD3DIASetVertexBuffers,
    kD3DOMSetBlendFactor,
    kD3DOMSetRenderTargets,
    kD3DOMSetStencilRef,
    kD3DResourceBarrier,
    kRSSetScissorRect,
    kRSSetViewport,
    kD3DSetComputeRoot32BitConstants,
    kD3DSetGraphicsRoot32BitConstants,
    kD3DSetComputeRootConstantBufferView,
    kD3DSetGraphicsRootConstantBufferView,
    kD3DSetComputeRootDescriptorTable,
    kD3DSetGraphicsRootDescriptorTable,
    kD3DSetComputeRootShaderResourceView,
    kD3DSetGraphicsRootShaderResourceView,
    kD3DSetComputeRootSignature,
    kD3DSetGraphicsRootSignature,
    kD3DSetComputeRootUnorderedAccessView,
    kD3DSetGraphicsRootUnorderedAccessView,
    kD3DSetDescriptorHeaps,
    kD3DSetPipelineState,
    kSetPipelineStateHandle,
    kD3DSetSamplePositions,
    kPixBeginEvent,
    kPixEndEvent,
    kPixSetMarker,
  };
  // Kept by hand: kinds run from 0 to kPixSetMarker = 40, which makes 41. Adding or removing a
  // kind means changing this too.
  static constexpr uint32_t kCommandCount = 41;

  // Argument layouts.
  struct ClearDepthStencilViewArguments {
    D3D12_CPU_DESCRIPTOR_HANDLE depth_stencil_view;
    uint32_t clear_flags;
    float depth;
    uint8_t stencil;
    // Rectangles are stored behind the struct rather than by pointer, since the caller's array may
    // be gone by replay. In Direct3D a count of 0 clears the whole view.
    uint32_t num_rects;
    // D3D12_RECT rects[num_rects] follow.
  };
  struct ClearRenderTargetViewArguments {
    D3D12_CPU_DESCRIPTOR_HANDLE render_target_view;
    float color[4];
    uint32_t num_rects;
  };
  struct ClearUnorderedAccessViewArguments {
    // Direct3D requires this handle to lie in the shader-visible heap bound when the clear
    // executes, so the heap binding has to come earlier in the stream.
    D3D12_GPU_DESCRIPTOR_HANDLE view_gpu_handle_in_current_heap;
    D3D12_CPU_DESCRIPTOR_HANDLE view_cpu_handle;
    ID3D12Resource* resource;
    uint32_t values_uint[4];
    uint32_t num_rects;
  };
  struct CopyBufferRegionArguments {
    ID3D12Resource* dst_buffer;
    uint64_t dst_offset;
    ID3D12Resource* src_buffer;
    uint64_t src_offset;
    uint64_t num_bytes;
  };
  struct CopyResourceArguments {
    ID3D12Resource* dst_resource;
    ID3D12Resource* src_resource;
  };
  struct CopyTextureArguments {
    // A copy location holds its resource pointer and its subresource index or footprint by value,
    // so nothing here refers back to the caller's struct.
    D3D12_TEXTURE_COPY_LOCATION dst;
    D3D12_TEXTURE_COPY_LOCATION src;
  };
  struct CopyTextureRegionArguments {
    D3D12_TEXTURE_COPY_LOCATION dst;
    uint32_t dst_x, dst_y, dst_z;
    D3D12_TEXTURE_COPY_LOCATION src;
    D3D12_BOX src_box;
    // Separates "no box", which copies the whole source subresource, from an empty box, which
    // copies nothing. The contents of src_box alone could not tell the two apart.
    bool has_src_box;
  };
  struct DispatchArguments {
    uint32_t x, y, z;
  };
  struct DrawIndexedInstancedArguments {
    uint32_t index_count_per_instance, instance_count, start_index_location;
    // Signed, because Direct3D adds it to each index and allows a negative offset.
    int32_t base_vertex_location;
    uint32_t start_instance_location;
  };
  struct DrawInstancedArguments {
    uint32_t vertex_count_per_instance, instance_count, start_vertex_location, start_instance_location;
  };
  // One layout serves both beginning and ending a query; the record kind tells them apart.
  // Timestamp queries only use the end.
  struct QueryArguments {
    ID3D12QueryHeap* query_heap;
    uint32_t type;
    uint32_t index;
  };
  struct ResolveQueryDataArguments {
    ID3D12QueryHeap* query_heap;
    uint32_t type;
    uint32_t start_index;
    uint32_t num_queries;
    ID3D12Resource* destination_buffer;
    uint64_t aligned_destination_buffer_offset;
  };
  struct SetVertexBuffersArguments {
    uint32_t start_slot;
    uint32_t num_views;
    // D3D12_VERTEX_BUFFER_VIEW views[num_views] follow.
  };
  struct SetRenderTargetsArguments {
    uint8_t num_render_target_descriptors;
    // When true, the caller supplies one handle that starts a contiguous descriptor range,
    // whatever the target count, so only the first array entry is meaningful.
    bool rts_single_handle_to_descriptor_range;
    // Tells whether depth_stencil_descriptor holds a real handle, standing in for the null pointer
    // that the D3D12 call would take.
    bool depth_stencil;
    D3D12_CPU_DESCRIPTOR_HANDLE render_target_descriptors[D3D12_SIMULTANEOUS_RENDER_TARGET_COUNT];
    D3D12_CPU_DESCRIPTOR_HANDLE depth_stencil_descriptor;
  };
  // This struct is 4 bytes, but a barrier contains pointers and needs 8-byte alignment on 64-bit
  // builds. Writer and reader must therefore compute the same aligned start for the array.
  struct ResourceBarrierArguments {
    uint32_t num_barriers;
    // D3D12_RESOURCE_BARRIER barriers[num_barriers] follow.
  };
  struct SetRoot32BitConstantsArguments {
    // The struct takes 12 bytes. With 4 constants the arguments come to 28 bytes, rounded up to
    // 32, so the header stores a size of 4 words.
    uint32_t root_parameter_index;
    uint32_t num_32bit_values_to_set;
    uint32_t dest_offset_in_32bit_values;
    // uint32_t values[num] follow.
  };
  // Fits root constant buffer, shader resource and unordered access views alike, for graphics and
  // compute; only the record kind distinguishes them.
  struct SetRootAddressArguments {
    uint32_t root_parameter_index;
    D3D12_GPU_VIRTUAL_ADDRESS buffer_location;
  };
  struct SetRootDescriptorTableArguments {
    uint32_t root_parameter_index;
    D3D12_GPU_DESCRIPTOR_HANDLE base_descriptor;
  };
  struct SetDescriptorHeapsArguments {
    ID3D12DescriptorHeap* cbv_srv_uav_descriptor_heap;
    ID3D12DescriptorHeap* sampler_descriptor_heap;
  };
  struct SetSamplePositionsArguments {
    uint32_t num_samples_per_pixel;
    uint32_t num_pixels;
    // D3D12_SAMPLE_POSITION positions[num_samples_per_pixel * num_pixels] follow.
  };
  struct PixTextArguments {
    // Excludes the terminator. A 5-character text needs 4 + 6 = 10 bytes, which round up to 16, or
    // 2 words.
    uint32_t length;
    // char text[length + 1] follows, zero-terminated.
  };

  // The default is 1 MiB, or 131072 stream words. It is a starting capacity, not a limit, as the
  // vector can grow.
  explicit D3D12DeferredCommandList(size_t initial_capacity_bytes = 0x100000);

  void Reset();
  // Replays every record in order. The current pipeline starts null: draws and dispatches recorded while it is
  // null are dropped, so a pipeline still being created when its draw was recorded (a slot read at replay) is
  // skipped safely.
  void Execute(ID3D12GraphicsCommandList* command_list, ID3D12GraphicsCommandList1* command_list_1);

  // The argument area of a new record of that many bytes, zero-filled.
  void* AllocateCommand(Command command, size_t argument_bytes);

  // The records, for inspection: visitor(kind, arguments, argument bytes rounded up to 8).
  template <typename Visitor>
  void ForEachCommand(Visitor&& visitor) const {
    // Counts 8-byte words, not bytes, and always rests on a record header.
    size_t position = 0;
    while (position < stream_.size()) {
      uint32_t header[2];
      // Copying the header out avoids reading uint64_t storage through a uint32_t pointer.
      std::memcpy(header, &stream_[position], 8);
      // The pointer refers to the stream itself, so a visitor must not keep it past later
      // recording, which may reallocate the vector. The size includes padding: a 12-byte dispatch
      // is reported as 16.
      visitor(Command(header[0]), static_cast<const void*>(&stream_[position + 1]), size_t(header[1]) * 8);
      // The extra 1 is the header word, so even a record without arguments advances the walk. A
      // dispatch moves it by 1 + 2 = 3 words.
      position += 1 + header[1];
    }
  }
  // Includes headers and padding, so one dispatch record counts as 24 bytes.
  size_t size_bytes() const { return stream_.size() * 8; }

  // Recorders, one per command kind.
  void D3DClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view, D3D12_CLEAR_FLAGS flags, float depth,
                                uint8_t stencil, UINT num_rects, const D3D12_RECT* rects);
  void D3DClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE view, const FLOAT color[4], UINT num_rects,
                                const D3D12_RECT* rects);
  void D3DClearUnorderedAccessViewUint(D3D12_GPU_DESCRIPTOR_HANDLE gpu_handle, D3D12_CPU_DESCRIPTOR_HANDLE cpu_handle,
                                       ID3D12Resource* resource, const UINT values[4], UINT num_rects,
                                       const D3D12_RECT* rects);
  void D3DCopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src, UINT64 src_offset,
                           UINT64 num_bytes);
  void D3DCopyResource(ID3D12Resource* dst, ID3D12Resource* src);
  void CopyTexture(const D3D12_TEXTURE_COPY_LOCATION& dst, const D3D12_TEXTURE_COPY_LOCATION& src);
  void D3DCopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT x, UINT y, UINT z,
                            const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* src_box);
  void D3DDispatch(UINT x, UINT y, UINT z);
  void D3DDrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index, INT base_vertex,
                               UINT start_instance);
  void D3DDrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance);
  void D3DBeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index);
  void D3DEndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index);
  void D3DResolveQueryData(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT start, UINT count,
                           ID3D12Resource* destination, UINT64 offset);
  // Null unbinds (recorded as a view with format 0).
  void D3DIASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view);
  void D3DIASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology);
  void D3DIASetVertexBuffers(UINT start_slot, UINT num_views, const D3D12_VERTEX_BUFFER_VIEW* views);
  void D3DOMSetBlendFactor(const FLOAT factor[4]);
  void D3DOMSetRenderTargets(UINT num_rtvs, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs, BOOL single_range,
                             const D3D12_CPU_DESCRIPTOR_HANDLE* dsv);
  void D3DOMSetStencilRef(UINT reference);
  void D3DResourceBarrier(UINT num_barriers, const D3D12_RESOURCE_BARRIER* barriers);
  void RSSetScissorRect(const D3D12_RECT& rect);
  void RSSetViewport(const D3D12_VIEWPORT& viewport);
  void D3DSetComputeRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT dest_offset);
  void D3DSetGraphicsRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT dest_offset);
  void D3DSetComputeRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address);
  void D3DSetGraphicsRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address);
  void D3DSetComputeRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base);
  void D3DSetGraphicsRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base);
  void D3DSetComputeRootShaderResourceView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address);
  void D3DSetGraphicsRootShaderResourceView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address);
  void D3DSetComputeRootSignature(ID3D12RootSignature* root_signature);
  void D3DSetGraphicsRootSignature(ID3D12RootSignature* root_signature);
  void D3DSetComputeRootUnorderedAccessView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address);
  void D3DSetGraphicsRootUnorderedAccessView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS address);
  void D3DSetDescriptorHeaps(ID3D12DescriptorHeap* view_heap, ID3D12DescriptorHeap* sampler_heap);
  void D3DSetPipelineState(ID3D12PipelineState* pipeline_state);
  // The slot is read when the list is replayed.
  void SetPipelineStateHandle(ID3D12PipelineState* const* slot);
  void D3DSetSamplePositions(UINT samples_per_pixel, UINT num_pixels, const D3D12_SAMPLE_POSITION* positions);
  void PixBeginEvent(const char* text);
  void PixEndEvent();
  void PixSetMarker(const char* text);

 private:
  // 64-bit elements keep every record and its argument area 8-byte aligned, which the pointers and
  // 64-bit fields in the layouts need. Growth can move the storage, so finish filling one record
  // before allocating the next.
  std::vector<uint64_t> stream_;
};

}  // namespace ziv::graphics::d3d12
