/*
 * Records D3D12 calls into a stream of 8-byte words and replays them later on a real command list.
 * Each recorder reserves a header word and payload through AllocateCommand and fills in an
 * argument struct, with any variable-length data packed right behind it. Execute walks the stream
 * in recording order and casts each payload back, so a recorder and its case in the switch must
 * agree on struct and offsets. Arrays and text are copied while recording, but D3D12 objects are
 * held as plain pointers and must live until the replay. Reset empties the stream for the next
 * recording.
 */
#include "graphics/d3d12/deferred_command_list.h"

#include <algorithm>

namespace ziv::graphics::d3d12 {

namespace {
// Finds the array packed behind a fixed argument struct. header_bytes must equal the offset at
// which the recorder copied the array, or the replay reads shifted data.
template <typename T>
const T* Trailing(const void* arguments, size_t header_bytes) {
  return reinterpret_cast<const T*>(static_cast<const uint8_t*>(arguments) + header_bytes);
}
}  // namespace

D3D12DeferredCommandList::D3D12DeferredCommandList(size_t initial_capacity_bytes) {
  // The capacity is given in bytes but the stream counts 8-byte words, so 1048576 bytes reserve
  // 131072 words. It is a starting size, not a limit, as AllocateCommand grows the stream when
  // needed.
  stream_.reserve(initial_capacity_bytes / 8);
}

// Clearing a vector keeps its capacity, so the next recording reuses the memory. Payload pointers
// obtained earlier must not be used afterwards.
void D3D12DeferredCommandList::Reset() { stream_.clear(); }

// Returns the payload of a new command. The pointer holds only until the next AllocateCommand,
// since growing the stream may move it, so a recorder has to finish filling one command before it
// starts another.
void* D3D12DeferredCommandList::AllocateCommand(Command command, size_t argument_bytes) {
  // Rounds up to whole words to keep the next header aligned: 12 payload bytes take (12 + 7) / 8 =
  // 2 words, or 3 with the header.
  size_t words = (argument_bytes + 7) / 8;
  size_t position = stream_.size();
  // The zero fill is part of the contract: recorders leave optional fields unwritten and count on
  // them reading as null, false or an unknown format.
  stream_.resize(position + 1 + words, 0);
  // The kind and the payload length share one word. The length excludes the header and is what
  // lets a walk step over a command without knowing its layout.
  uint32_t header[2] = {uint32_t(command), uint32_t(words)};
  std::memcpy(&stream_[position], header, 8);
  return &stream_[position + 1];
}

// Replays the stream without altering the recorded arguments. list_1 may be null, in which case
// sample position commands are dropped.
void D3D12DeferredCommandList::Execute(ID3D12GraphicsCommandList* list, ID3D12GraphicsCommandList1* list_1) {
  // The pipeline last set during this replay. It starts as null whatever the real list has bound,
  // so draws and dispatches recorded ahead of the first usable pipeline are skipped.
  ID3D12PipelineState* current_pipeline = nullptr;
  ForEachCommand([&](Command command, const void* arguments, size_t) {
    switch (command) {
      case Command::kD3DClearDepthStencilView: {
        auto& a = *static_cast<const ClearDepthStencilViewArguments*>(arguments);
        // With no rectangles D3D12 clears the whole view, so the pointer is null rather than aimed
        // past the end of the payload.
        list->ClearDepthStencilView(a.depth_stencil_view, D3D12_CLEAR_FLAGS(a.clear_flags), a.depth, a.stencil,
                                    a.num_rects,
                                    a.num_rects ? Trailing<D3D12_RECT>(arguments, sizeof(a)) : nullptr);
        break;
      }
      case Command::kD3DClearRenderTargetView: {
        auto& a = *static_cast<const ClearRenderTargetViewArguments*>(arguments);
        list->ClearRenderTargetView(a.render_target_view, a.color, a.num_rects,
                                    a.num_rects ? Trailing<D3D12_RECT>(arguments, sizeof(a)) : nullptr);
        break;
      }
      case Command::kD3DClearUnorderedAccessViewUint: {
        auto& a = *static_cast<const ClearUnorderedAccessViewArguments*>(arguments);
        // D3D12 wants the view twice, as a GPU handle in the currently bound heap and as a CPU
        // handle. The heap holding the GPU handle must therefore be bound by an earlier command.
        list->ClearUnorderedAccessViewUint(a.view_gpu_handle_in_current_heap, a.view_cpu_handle, a.resource,
                                           a.values_uint, a.num_rects,
                                           a.num_rects ? Trailing<D3D12_RECT>(arguments, sizeof(a)) : nullptr);
        break;
      }
      case Command::kD3DCopyBufferRegion: {
        auto& a = *static_cast<const CopyBufferRegionArguments*>(arguments);
        list->CopyBufferRegion(a.dst_buffer, a.dst_offset, a.src_buffer, a.src_offset, a.num_bytes);
        break;
      }
      case Command::kD3DCopyResource: {
        auto& a = *static_cast<const CopyResourceArguments*>(arguments);
        list->CopyResource(a.dst_resource, a.src_resource);
        break;
      }
      case Command::kCopyTexture: {
        auto& a = *static_cast<const CopyTextureArguments*>(arguments);
        // The short form of a texture copy: the entire source subresource goes to the
        // destination's origin, so neither offsets nor a box are stored.
        list->CopyTextureRegion(&a.dst, 0, 0, 0, &a.src, nullptr);
        break;
      }
      case Command::kD3DCopyTextureRegion: {
        auto& a = *static_cast<const CopyTextureRegionArguments*>(arguments);
        // A null box makes D3D12 copy the whole source subresource, which differs from passing a
        // zeroed box, as that would be empty. The flag keeps the two apart.
        list->CopyTextureRegion(&a.dst, a.dst_x, a.dst_y, a.dst_z, &a.src, a.has_src_box ? &a.src_box : nullptr);
        break;
      }
      case Command::kD3DDispatch: {
        // Without a pipeline the dispatch is dropped, so a pipeline slot that is still null at
        // replay costs the work that depends on it instead of running it with an unrelated shader.
        if (!current_pipeline) break;
        auto& a = *static_cast<const DispatchArguments*>(arguments);
        list->Dispatch(a.x, a.y, a.z);
        break;
      }
      case Command::kD3DDrawIndexedInstanced: {
        if (!current_pipeline) break;
        auto& a = *static_cast<const DrawIndexedInstancedArguments*>(arguments);
        list->DrawIndexedInstanced(a.index_count_per_instance, a.instance_count, a.start_index_location,
                                   a.base_vertex_location, a.start_instance_location);
        break;
      }
      case Command::kD3DDrawInstanced: {
        if (!current_pipeline) break;
        auto& a = *static_cast<const DrawInstancedArguments*>(arguments);
        list->DrawInstanced(a.vertex_count_per_instance, a.instance_count, a.start_vertex_location,
                            a.start_instance_location);
        break;
      }
      case Command::kD3DBeginQuery:
      case Command::kD3DEndQuery: {
        // Begin and end share one argument struct, so only the command kind decides which call is
        // made.
        auto& a = *static_cast<const QueryArguments*>(arguments);
        if (command == Command::kD3DBeginQuery) {
          list->BeginQuery(a.query_heap, D3D12_QUERY_TYPE(a.type), a.index);
        } else {
          list->EndQuery(a.query_heap, D3D12_QUERY_TYPE(a.type), a.index);
        }
        break;
      }
      case Command::kD3DResolveQueryData: {
        auto& a = *static_cast<const ResolveQueryDataArguments*>(arguments);
        list->ResolveQueryData(a.query_heap, D3D12_QUERY_TYPE(a.type), a.start_index, a.num_queries,
                               a.destination_buffer, a.aligned_destination_buffer_offset);
        break;
      }
      case Command::kD3DIASetIndexBuffer: {
        auto& view = *static_cast<const D3D12_INDEX_BUFFER_VIEW*>(arguments);
        // An unknown format marks a view recorded as null, and passing null unbinds the index
        // buffer.
        list->IASetIndexBuffer(view.Format != DXGI_FORMAT_UNKNOWN ? &view : nullptr);
        break;
      }
      case Command::kD3DIASetPrimitiveTopology:
        // Commands with a single value store it directly as the payload, with no argument struct
        // around it.
        list->IASetPrimitiveTopology(*static_cast<const D3D12_PRIMITIVE_TOPOLOGY*>(arguments));
        break;
      case Command::kD3DIASetVertexBuffers: {
        auto& a = *static_cast<const SetVertexBuffersArguments*>(arguments);
        // The 8 is the size of the two 32-bit fields ahead of the views and must match the offset
        // used in D3DIASetVertexBuffers.
        list->IASetVertexBuffers(a.start_slot, a.num_views,
                                 Trailing<D3D12_VERTEX_BUFFER_VIEW>(arguments, 8));
        break;
      }
      case Command::kD3DOMSetBlendFactor:
        list->OMSetBlendFactor(static_cast<const FLOAT*>(arguments));
        break;
      case Command::kD3DOMSetRenderTargets: {
        auto& a = *static_cast<const SetRenderTargetsArguments*>(arguments);
        // The address of the depth handle points into the stream, which is fine because D3D12
        // reads it during the call. A null pointer means that no depth buffer is bound.
        list->OMSetRenderTargets(a.num_render_target_descriptors, a.render_target_descriptors,
                                 a.rts_single_handle_to_descriptor_range ? TRUE : FALSE,
                                 a.depth_stencil ? &a.depth_stencil_descriptor : nullptr);
        break;
      }
      case Command::kD3DOMSetStencilRef:
        list->OMSetStencilRef(*static_cast<const UINT*>(arguments));
        break;
      case Command::kD3DResourceBarrier: {
        auto& a = *static_cast<const ResourceBarrierArguments*>(arguments);
        // The whole batch goes out in one call, as it was recorded. The 8 is again the offset of
        // the array, here larger than the count field alone needs.
        list->ResourceBarrier(a.num_barriers, Trailing<D3D12_RESOURCE_BARRIER>(arguments, 8));
        break;
      }
      case Command::kRSSetScissorRect:
        list->RSSetScissorRects(1, static_cast<const D3D12_RECT*>(arguments));
        break;
      case Command::kRSSetViewport:
        list->RSSetViewports(1, static_cast<const D3D12_VIEWPORT*>(arguments));
        break;
      case Command::kD3DSetComputeRoot32BitConstants:
      case Command::kD3DSetGraphicsRoot32BitConstants: {
        auto& a = *static_cast<const SetRoot32BitConstantsArguments*>(arguments);
        // The constants are untyped 32-bit values, so floats recorded as raw bits reach the shader
        // unchanged.
        const void* values = Trailing<uint32_t>(arguments, sizeof(a));
        if (command == Command::kD3DSetComputeRoot32BitConstants) {
          list->SetComputeRoot32BitConstants(a.root_parameter_index, a.num_32bit_values_to_set, values,
                                             a.dest_offset_in_32bit_values);
        } else {
          list->SetGraphicsRoot32BitConstants(a.root_parameter_index, a.num_32bit_values_to_set, values,
                                              a.dest_offset_in_32bit_values);
        }
        break;
      }
      case Command::kD3DSetComputeRootConstantBufferView:
      case Command::kD3DSetGraphicsRootConstantBufferView:
      case Command::kD3DSetComputeRootShaderResourceView:
      case Command::kD3DSetGraphicsRootShaderResourceView:
      case Command::kD3DSetComputeRootUnorderedAccessView:
      case Command::kD3DSetGraphicsRootUnorderedAccessView: {
        // These six kinds share one struct of parameter index and GPU address; the inner switch
        // only selects the call.
        auto& a = *static_cast<const SetRootAddressArguments*>(arguments);
        switch (command) {
          case Command::kD3DSetComputeRootConstantBufferView:
            list->SetComputeRootConstantBufferView(a.root_parameter_index, a.buffer_location);
            break;
          case Command::kD3DSetGraphicsRootConstantBufferView:
            list->SetGraphicsRootConstantBufferView(a.root_parameter_index, a.buffer_location);
            break;
          case Command::kD3DSetComputeRootShaderResourceView:
            list->SetComputeRootShaderResourceView(a.root_parameter_index, a.buffer_location);
            break;
          case Command::kD3DSetGraphicsRootShaderResourceView:
            list->SetGraphicsRootShaderResourceView(a.root_parameter_index, a.buffer_location);
            break;
          case Command::kD3DSetComputeRootUnorderedAccessView:
            list->SetComputeRootUnorderedAccessView(a.root_parameter_index, a.buffer_location);
            break;
          // The outer labels admit six kinds and five are handled above, so this default means the
          // graphics unordered access view. A kind added to the outer list needs its own case
          // here, or it would land in this one.
          default:
            list->SetGraphicsRootUnorderedAccessView(a.root_parameter_index, a.buffer_location);
            break;
        }
        break;
      }
      case Command::kD3DSetComputeRootDescriptorTable:
      case Command::kD3DSetGraphicsRootDescriptorTable: {
        auto& a = *static_cast<const SetRootDescriptorTableArguments*>(arguments);
        if (command == Command::kD3DSetComputeRootDescriptorTable) {
          list->SetComputeRootDescriptorTable(a.root_parameter_index, a.base_descriptor);
        } else {
          list->SetGraphicsRootDescriptorTable(a.root_parameter_index, a.base_descriptor);
        }
        break;
      }
      case Command::kD3DSetComputeRootSignature:
        list->SetComputeRootSignature(*static_cast<ID3D12RootSignature* const*>(arguments));
        break;
      case Command::kD3DSetGraphicsRootSignature:
        list->SetGraphicsRootSignature(*static_cast<ID3D12RootSignature* const*>(arguments));
        break;
      case Command::kD3DSetDescriptorHeaps: {
        auto& a = *static_cast<const SetDescriptorHeapsArguments*>(arguments);
        // The call replaces the complete set of bound heaps, so a heap left null here ends up
        // unbound. Packing the non-null ones to the front keeps a null entry out of the array.
        ID3D12DescriptorHeap* heaps[2];
        UINT count = 0;
        if (a.cbv_srv_uav_descriptor_heap) heaps[count++] = a.cbv_srv_uav_descriptor_heap;
        if (a.sampler_descriptor_heap) heaps[count++] = a.sampler_descriptor_heap;
        list->SetDescriptorHeaps(count, heaps);
        break;
      }
      case Command::kD3DSetPipelineState:
      case Command::kSetPipelineStateHandle: {
        // A direct command holds the pipeline itself, whereas a handle command holds the address
        // of a pipeline pointer that is read only now. A pipeline stored in that slot after
        // recording but before the replay is therefore picked up.
        ID3D12PipelineState* pipeline = command == Command::kD3DSetPipelineState
                                            ? *static_cast<ID3D12PipelineState* const*>(arguments)
                                            : **static_cast<ID3D12PipelineState* const* const*>(arguments);
        // A null pipeline is remembered too. Otherwise the draws that follow would run with the
        // previous pipeline, which remains bound on the real list.
        current_pipeline = pipeline;
        if (pipeline) list->SetPipelineState(pipeline);
        break;
      }
      case Command::kD3DSetSamplePositions: {
        // SetSamplePositions belongs to ID3D12GraphicsCommandList1, so without that interface the
        // command has no effect.
        if (!list_1) break;
        auto& a = *static_cast<const SetSamplePositionsArguments*>(arguments);
        // If either count is zero there is no array behind the struct. Zero counts with a null
        // pointer return the list to the default sample positions.
        bool any = a.num_samples_per_pixel && a.num_pixels;
        list_1->SetSamplePositions(a.num_samples_per_pixel, a.num_pixels,
                                   any ? const_cast<D3D12_SAMPLE_POSITION*>(
                                             Trailing<D3D12_SAMPLE_POSITION>(arguments, sizeof(a)))
                                       : nullptr);
        break;
      }
      case Command::kPixBeginEvent:
      case Command::kPixSetMarker: {
        auto& a = *static_cast<const PixTextArguments*>(arguments);
        const void* text = Trailing<char>(arguments, sizeof(a));
        // Metadata 1: the data is an ANSI string; its size counts the terminating zero.
        if (command == Command::kPixBeginEvent) {
          list->BeginEvent(1, text, a.length + 1);
        } else {
          list->SetMarker(1, text, a.length + 1);
        }
        break;
      }
      case Command::kPixEndEvent:
        list->EndEvent();
        break;
      default:
        break;  // unknown kinds are skipped
    }
  });
}

// Recorders.

namespace {
// An unchecked cast of a payload to its argument type. The type has to be the one that Execute
// uses for the same command kind.
template <typename T>
T* As(void* p) {
  return static_cast<T*>(p);
}
}  // namespace

// Stores the fixed arguments followed by the rectangles. The caller's array may go away after the
// call, while the descriptor behind the handle must stay valid until the replay.
void D3D12DeferredCommandList::D3DClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view, D3D12_CLEAR_FLAGS flags,
                                                        float depth, uint8_t stencil, UINT num_rects,
                                                        const D3D12_RECT* rects) {
  size_t header = sizeof(ClearDepthStencilViewArguments);
  auto* p = AllocateCommand(Command::kD3DClearDepthStencilView, header + num_rects * sizeof(D3D12_RECT));
  auto* a = As<ClearDepthStencilViewArguments>(p);
  *a = {view, uint32_t(flags), depth, stencil, num_rects};
  // The guard lets callers pass a null array with a zero count, since memcpy must not be given a
  // null pointer even for zero bytes.
  if (num_rects) std::memcpy(static_cast<uint8_t*>(p) + header, rects, num_rects * sizeof(D3D12_RECT));
}

void D3D12DeferredCommandList::D3DClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE view, const FLOAT color[4],
                                                        UINT num_rects, const D3D12_RECT* rects) {
  size_t header = sizeof(ClearRenderTargetViewArguments);
  auto* p = AllocateCommand(Command::kD3DClearRenderTargetView, header + num_rects * sizeof(D3D12_RECT));
  auto* a = As<ClearRenderTargetViewArguments>(p);
  a->render_target_view = view;
  // The array parameter is really a pointer, so the size comes from the struct's own array, and
  // color must point to four readable floats.
  std::memcpy(a->color, color, sizeof(a->color));
  a->num_rects = num_rects;
  if (num_rects) std::memcpy(static_cast<uint8_t*>(p) + header, rects, num_rects * sizeof(D3D12_RECT));
}

// Records both handles of the view along with the resource. No barrier is added, so the caller has
// to have the resource in the unordered access state by this point of the stream.
void D3D12DeferredCommandList::D3DClearUnorderedAccessViewUint(D3D12_GPU_DESCRIPTOR_HANDLE gpu_handle,
                                                               D3D12_CPU_DESCRIPTOR_HANDLE cpu_handle,
                                                               ID3D12Resource* resource, const UINT values[4],
                                                               UINT num_rects, const D3D12_RECT* rects) {
  size_t header = sizeof(ClearUnorderedAccessViewArguments);
  auto* p = AllocateCommand(Command::kD3DClearUnorderedAccessViewUint, header + num_rects * sizeof(D3D12_RECT));
  auto* a = As<ClearUnorderedAccessViewArguments>(p);
  a->view_gpu_handle_in_current_heap = gpu_handle;
  a->view_cpu_handle = cpu_handle;
  a->resource = resource;
  std::memcpy(a->values_uint, values, sizeof(a->values_uint));
  a->num_rects = num_rects;
  if (num_rects) std::memcpy(static_cast<uint8_t*>(p) + header, rects, num_rects * sizeof(D3D12_RECT));
}

// Offsets and size are in bytes. Neither they nor the resource states are checked here, so a bad
// range surfaces only at the replay.
void D3D12DeferredCommandList::D3DCopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src,
                                                   UINT64 src_offset, UINT64 num_bytes) {
  *As<CopyBufferRegionArguments>(AllocateCommand(Command::kD3DCopyBufferRegion, sizeof(CopyBufferRegionArguments))) =
      {dst, dst_offset, src, src_offset, num_bytes};
}

void D3D12DeferredCommandList::D3DCopyResource(ID3D12Resource* dst, ID3D12Resource* src) {
  *As<CopyResourceArguments>(AllocateCommand(Command::kD3DCopyResource, sizeof(CopyResourceArguments))) = {dst, src};
}

// Copies both locations by value, so the caller may build them on the stack; the resources they
// point to must still exist at the replay.
void D3D12DeferredCommandList::CopyTexture(const D3D12_TEXTURE_COPY_LOCATION& dst,
                                           const D3D12_TEXTURE_COPY_LOCATION& src) {
  auto* a = As<CopyTextureArguments>(AllocateCommand(Command::kCopyTexture, sizeof(CopyTextureArguments)));
  std::memcpy(&a->dst, &dst, sizeof(dst));
  std::memcpy(&a->src, &src, sizeof(src));
}

void D3D12DeferredCommandList::D3DCopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT x, UINT y, UINT z,
                                                    const D3D12_TEXTURE_COPY_LOCATION* src,
                                                    const D3D12_BOX* src_box) {
  auto* a = As<CopyTextureRegionArguments>(
      AllocateCommand(Command::kD3DCopyTextureRegion, sizeof(CopyTextureRegionArguments)));
  std::memcpy(&a->dst, dst, sizeof(*dst));
  a->dst_x = x;
  a->dst_y = y;
  a->dst_z = z;
  std::memcpy(&a->src, src, sizeof(*src));
  // A null box writes nothing, leaving has_src_box at the false given by the zero fill, and the
  // replay then copies the whole subresource.
  if (src_box) {
    a->src_box = *src_box;
    a->has_src_box = true;
  }
}

// A recorded dispatch may still be skipped: Execute runs it only if the latest pipeline command
// before it yielded a non-null pipeline. The two draw recorders follow the same rule.
void D3D12DeferredCommandList::D3DDispatch(UINT x, UINT y, UINT z) {
  *As<DispatchArguments>(AllocateCommand(Command::kD3DDispatch, sizeof(DispatchArguments))) = {x, y, z};
}

void D3D12DeferredCommandList::D3DDrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index,
                                                       INT base_vertex, UINT start_instance) {
  *As<DrawIndexedInstancedArguments>(
      AllocateCommand(Command::kD3DDrawIndexedInstanced, sizeof(DrawIndexedInstancedArguments))) = {
      index_count, instance_count, start_index, base_vertex, start_instance};
}

void D3D12DeferredCommandList::D3DDrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex,
                                                UINT start_instance) {
  *As<DrawInstancedArguments>(AllocateCommand(Command::kD3DDrawInstanced, sizeof(DrawInstancedArguments))) = {
      vertex_count, instance_count, start_vertex, start_instance};
}

void D3D12DeferredCommandList::D3DBeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) {
  *As<QueryArguments>(AllocateCommand(Command::kD3DBeginQuery, sizeof(QueryArguments))) = {heap, uint32_t(type),
                                                                                            index};
}

// D3D12 timestamp queries use just this call, while occlusion and statistics queries need a
// matching D3DBeginQuery with the same heap, type and index earlier in the stream.
void D3D12DeferredCommandList::D3DEndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) {
  *As<QueryArguments>(AllocateCommand(Command::kD3DEndQuery, sizeof(QueryArguments))) = {heap, uint32_t(type), index};
}

// The results are written by the GPU once the replayed list runs, and D3D12 requires the
// destination offset to be a multiple of 8.
void D3D12DeferredCommandList::D3DResolveQueryData(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT start,
                                                   UINT count, ID3D12Resource* destination, UINT64 offset) {
  *As<ResolveQueryDataArguments>(AllocateCommand(Command::kD3DResolveQueryData, sizeof(ResolveQueryDataArguments))) =
      {heap, uint32_t(type), start, count, destination, offset};
}

void D3D12DeferredCommandList::D3DIASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) {
  auto* a = As<D3D12_INDEX_BUFFER_VIEW>(AllocateCommand(Command::kD3DIASetIndexBuffer, sizeof(D3D12_INDEX_BUFFER_VIEW)));
  if (view) *a = *view;  // zero-filled otherwise: format unknown
}

void D3D12DeferredCommandList::D3DIASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) {
  *As<D3D12_PRIMITIVE_TOPOLOGY>(AllocateCommand(Command::kD3DIASetPrimitiveTopology, sizeof(topology))) = topology;
}

void D3D12DeferredCommandList::D3DIASetVertexBuffers(UINT start_slot, UINT num_views,
                                                     const D3D12_VERTEX_BUFFER_VIEW* views) {
  // The payload is 8 bytes for slot and count plus the views. A count of 0 is valid and adds no
  // array, in which case views may be null.
  auto* p = AllocateCommand(Command::kD3DIASetVertexBuffers, 8 + num_views * sizeof(D3D12_VERTEX_BUFFER_VIEW));
  *As<SetVertexBuffersArguments>(p) = {start_slot, num_views};
  if (num_views) std::memcpy(static_cast<uint8_t*>(p) + 8, views, num_views * sizeof(D3D12_VERTEX_BUFFER_VIEW));
}

void D3D12DeferredCommandList::D3DOMSetBlendFactor(const FLOAT factor[4]) {
  std::memcpy(AllocateCommand(Command::kD3DOMSetBlendFactor, 4 * sizeof(FLOAT)), factor, 4 * sizeof(FLOAT));
}

// Stores handles in fixed arrays instead of behind the struct, so the command has the same size
// whatever the number of targets.
void D3D12DeferredCommandList::D3DOMSetRenderTargets(UINT num_rtvs, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs,
                                                     BOOL single_range, const D3D12_CPU_DESCRIPTOR_HANDLE* dsv) {
  auto* a = As<SetRenderTargetsArguments>(
      AllocateCommand(Command::kD3DOMSetRenderTargets, sizeof(SetRenderTargetsArguments)));
  // Limits the count to the 8 targets D3D12 supports, which bounds the loop below and lets the
  // count fit its 8-bit field.
  num_rtvs = std::min<UINT>(num_rtvs, D3D12_SIMULTANEOUS_RENDER_TARGET_COUNT);
  a->num_render_target_descriptors = uint8_t(num_rtvs);
  a->rts_single_handle_to_descriptor_range = single_range != FALSE;
  // A single range is one handle; otherwise one handle per target.
  UINT handles = single_range ? std::min<UINT>(num_rtvs, 1) : num_rtvs;
  // In a single range D3D12 finds the other handles by stepping from the first, so three targets
  // in a range copy rtvs[0] alone, while three separate ones copy rtvs[0] to rtvs[2].
  for (UINT i = 0; i < handles; ++i) a->render_target_descriptors[i] = rtvs[i];
  a->depth_stencil = dsv != nullptr;
  if (dsv) a->depth_stencil_descriptor = *dsv;
}

void D3D12DeferredCommandList::D3DOMSetStencilRef(UINT reference) {
  *As<UINT>(AllocateCommand(Command::kD3DOMSetStencilRef, sizeof(UINT))) = reference;
}

// Barriers take effect at their position among the recorded commands, so they must be recorded
// before the work that relies on the new state. An empty batch adds nothing to the stream.
void D3D12DeferredCommandList::D3DResourceBarrier(UINT num_barriers, const D3D12_RESOURCE_BARRIER* barriers) {
  if (!num_barriers) return;
  auto* p = AllocateCommand(Command::kD3DResourceBarrier, 8 + num_barriers * sizeof(D3D12_RESOURCE_BARRIER));
  As<ResourceBarrierArguments>(p)->num_barriers = num_barriers;
  std::memcpy(static_cast<uint8_t*>(p) + 8, barriers, num_barriers * sizeof(D3D12_RESOURCE_BARRIER));
}

// One rectangle per command. The replay sets a count of 1, which in D3D12 also disables the
// scissor rectangles of the other slots.
void D3D12DeferredCommandList::RSSetScissorRect(const D3D12_RECT& rect) {
  *As<D3D12_RECT>(AllocateCommand(Command::kRSSetScissorRect, sizeof(D3D12_RECT))) = rect;
}

void D3D12DeferredCommandList::RSSetViewport(const D3D12_VIEWPORT& viewport) {
  *As<D3D12_VIEWPORT>(AllocateCommand(Command::kRSSetViewport, sizeof(D3D12_VIEWPORT))) = viewport;
}

namespace {
// Common body of the compute and graphics forms. count is in 32-bit values, not bytes: a width and
// height pair has count 2 and adds 8 bytes behind the struct.
void RecordRootConstants(D3D12DeferredCommandList& list, D3D12DeferredCommandList::Command command, UINT parameter,
                         UINT count, const void* values, UINT dest_offset) {
  using Arguments = D3D12DeferredCommandList::SetRoot32BitConstantsArguments;
  auto* p = list.AllocateCommand(command, sizeof(Arguments) + count * 4);
  *static_cast<Arguments*>(p) = {parameter, count, dest_offset};
  if (count) std::memcpy(static_cast<uint8_t*>(p) + sizeof(Arguments), values, count * 4);
}
// Records a bare GPU address for six public recorders. The address holds no reference to its
// resource, so the caller must keep that alive until the GPU has finished.
void RecordRootAddress(D3D12DeferredCommandList& list, D3D12DeferredCommandList::Command command, UINT parameter,
                       D3D12_GPU_VIRTUAL_ADDRESS address) {
  using Arguments = D3D12DeferredCommandList::SetRootAddressArguments;
  *static_cast<Arguments*>(list.AllocateCommand(command, sizeof(Arguments))) = {parameter, address};
}
}  // namespace

// dest_offset is also in 32-bit values, so a later call can replace part of a parameter's
// constants, for instance the third and fourth with an offset of 2 and a count of 2.
void D3D12DeferredCommandList::D3DSetComputeRoot32BitConstants(UINT parameter, UINT count, const void* values,
                                                               UINT dest_offset) {
  RecordRootConstants(*this, Command::kD3DSetComputeRoot32BitConstants, parameter, count, values, dest_offset);
}
void D3D12DeferredCommandList::D3DSetGraphicsRoot32BitConstants(UINT parameter, UINT count, const void* values,
                                                                UINT dest_offset) {
  RecordRootConstants(*this, Command::kD3DSetGraphicsRoot32BitConstants, parameter, count, values, dest_offset);
}
// Compute and graphics root arguments are separate in D3D12, so a buffer needed by both kinds of
// work has to be recorded once for each.
void D3D12DeferredCommandList::D3DSetComputeRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS a) {
  RecordRootAddress(*this, Command::kD3DSetComputeRootConstantBufferView, parameter, a);
}
void D3D12DeferredCommandList::D3DSetGraphicsRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS a) {
  RecordRootAddress(*this, Command::kD3DSetGraphicsRootConstantBufferView, parameter, a);
}
void D3D12DeferredCommandList::D3DSetComputeRootShaderResourceView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS a) {
  RecordRootAddress(*this, Command::kD3DSetComputeRootShaderResourceView, parameter, a);
}
void D3D12DeferredCommandList::D3DSetGraphicsRootShaderResourceView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS a) {
  RecordRootAddress(*this, Command::kD3DSetGraphicsRootShaderResourceView, parameter, a);
}
void D3D12DeferredCommandList::D3DSetComputeRootUnorderedAccessView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS a) {
  RecordRootAddress(*this, Command::kD3DSetComputeRootUnorderedAccessView, parameter, a);
}
void D3D12DeferredCommandList::D3DSetGraphicsRootUnorderedAccessView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS a) {
  RecordRootAddress(*this, Command::kD3DSetGraphicsRootUnorderedAccessView, parameter, a);
}

// The base handle must lie in the descriptor heap bound when the command is replayed, so
// D3DSetDescriptorHeaps has to come earlier in the stream.
void D3D12DeferredCommandList::D3DSetComputeRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) {
  *As<SetRootDescriptorTableArguments>(
      AllocateCommand(Command::kD3DSetComputeRootDescriptorTable, sizeof(SetRootDescriptorTableArguments))) = {
      parameter, base};
}
void D3D12DeferredCommandList::D3DSetGraphicsRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE base) {
  *As<SetRootDescriptorTableArguments>(
      AllocateCommand(Command::kD3DSetGraphicsRootDescriptorTable, sizeof(SetRootDescriptorTableArguments))) = {
      parameter, base};
}

// A change of root signature invalidates the compute root arguments set before it, so record it
// ahead of the constants, addresses and tables meant for it.
void D3D12DeferredCommandList::D3DSetComputeRootSignature(ID3D12RootSignature* root_signature) {
  *As<ID3D12RootSignature*>(AllocateCommand(Command::kD3DSetComputeRootSignature, sizeof(void*))) = root_signature;
}
void D3D12DeferredCommandList::D3DSetGraphicsRootSignature(ID3D12RootSignature* root_signature) {
  *As<ID3D12RootSignature*>(AllocateCommand(Command::kD3DSetGraphicsRootSignature, sizeof(void*))) = root_signature;
}

// Either heap may be null, but both are set as a pair: to change one and keep the other, pass the
// other again.
void D3D12DeferredCommandList::D3DSetDescriptorHeaps(ID3D12DescriptorHeap* view_heap,
                                                     ID3D12DescriptorHeap* sampler_heap) {
  *As<SetDescriptorHeapsArguments>(
      AllocateCommand(Command::kD3DSetDescriptorHeaps, sizeof(SetDescriptorHeapsArguments))) = {view_heap,
                                                                                                sampler_heap};
}

// The pointer is fixed at recording time. Null is accepted and makes the replay skip later draws
// and dispatches until another pipeline is set.
void D3D12DeferredCommandList::D3DSetPipelineState(ID3D12PipelineState* pipeline_state) {
  *As<ID3D12PipelineState*>(AllocateCommand(Command::kD3DSetPipelineState, sizeof(void*))) = pipeline_state;
}

// Keeps the address of the slot, not its content, so that a pipeline may still be filled in after
// recording. The slot itself must be non-null and stay at the same address until the replay; a
// container that moves its elements would break this.
void D3D12DeferredCommandList::SetPipelineStateHandle(ID3D12PipelineState* const* slot) {
  *As<ID3D12PipelineState* const*>(AllocateCommand(Command::kSetPipelineStateHandle, sizeof(void*))) = slot;
}

void D3D12DeferredCommandList::D3DSetSamplePositions(UINT samples_per_pixel, UINT num_pixels,
                                                     const D3D12_SAMPLE_POSITION* positions) {
  // Widened before multiplying, so that on a 64-bit build the product of the two counts cannot
  // wrap. Four samples over a block of 4 pixels give 16 positions.
  size_t count = size_t(samples_per_pixel) * num_pixels;
  size_t header = sizeof(SetSamplePositionsArguments);
  auto* p = AllocateCommand(Command::kD3DSetSamplePositions, header + count * sizeof(D3D12_SAMPLE_POSITION));
  *As<SetSamplePositionsArguments>(p) = {samples_per_pixel, num_pixels};
  // With non-zero counts but a null array, the zero-filled space stays as it is, and the replay
  // puts each sample at the pixel centre, offset (0, 0).
  if (count && positions) std::memcpy(static_cast<uint8_t*>(p) + header, positions, count * sizeof(*positions));
}

// Copies the text with its terminating zero, so a temporary string may be passed, though not null.
// A four-letter name stores length 4 and 5 bytes of text, and the replay adds the 1 back for the
// size it reports.
void D3D12DeferredCommandList::PixBeginEvent(const char* text) {
  size_t length = std::strlen(text);
  auto* p = AllocateCommand(Command::kPixBeginEvent, sizeof(PixTextArguments) + length + 1);
  As<PixTextArguments>(p)->length = uint32_t(length);
  std::memcpy(static_cast<uint8_t*>(p) + sizeof(PixTextArguments), text, length + 1);
}

// Needs no arguments, so it takes up just the header word. It closes the innermost open event, so
// begins and ends have to pair up within the stream.
void D3D12DeferredCommandList::PixEndEvent() { AllocateCommand(Command::kPixEndEvent, 0); }

// Stores its text just as PixBeginEvent does, because one case in Execute reads both, but it marks
// a single point and takes no matching PixEndEvent.
void D3D12DeferredCommandList::PixSetMarker(const char* text) {
  size_t length = std::strlen(text);
  auto* p = AllocateCommand(Command::kPixSetMarker, sizeof(PixTextArguments) + length + 1);
  As<PixTextArguments>(p)->length = uint32_t(length);
  std::memcpy(static_cast<uint8_t*>(p) + sizeof(PixTextArguments), text, length + 1);
}

}  // namespace ziv::graphics::d3d12
