/*
 * Records an in-place FXAA pass: the surface is copied into a source texture owned by the caller,
 * and a triangle then samples that copy while writing the surface. The checks that can fail come
 * first, so a false return leaves the command list untouched. The source's texture, tracked state
 * and descriptor persist in FxaaSource between calls and are replaced together when size or format
 * changes. The pass leaves its own heaps, root signature, pipeline, target, viewport and scissor
 * bound, so later draws must set theirs again.
 */
#include "native_renderer/d3d12/fxaa_pass.h"

namespace aerolith::native {

// Clamping to 1 keeps the division defined for a zero size: 1920 by 1080 gives about {0.00052,
// 0.00093}, and 0 by 0 gives {1, 1}.
std::array<float, 2> FxaaTexelSize(uint64_t width, uint32_t height) {
  return {1.0f / float(std::max<uint64_t>(width, 1)), 1.0f / float(std::max<uint32_t>(height, 1))};
}

bool ApplyFxaaPass(const FxaaPassContext& context, BuiltinPipelines& pipelines, FxaaSource& source,
                   SurfaceTable& surfaces, Surface& surface) {
  if (!surface.resource || surface.is_depth() || surface.view_slot == DescriptorSlotList::kNone) return false;
  ID3D12PipelineState* pipeline = pipelines.GetFxaaPipeline(surface.view_format);
  if (!pipeline || !pipelines.fxaa_root_signature()) return false;
  ID3D12GraphicsCommandList* list = context.list;

  D3D12_RESOURCE_DESC desc;
  surface.resource->GetDesc(&desc);
  D3D12_RESOURCE_DESC held{};
  if (source.texture) source.texture->GetDesc(&held);
  // When no texture is held, the null test decides alone and the zeroed description is never
  // compared.
  if (!source.texture || held.Width != desc.Width || held.Height != desc.Height || held.Format != desc.Format) {
    if (source.texture) context.defer_release(source.texture);
    source.texture.Reset();
    D3D12_RESOURCE_DESC made = desc;
    // The copy is only a copy destination and a shader input, so it drops the surface's
    // render-target flag.
    made.Flags = D3D12_RESOURCE_FLAG_NONE;
    made.MipLevels = 1;
    const CD3DX12_HEAP_PROPERTIES heap(D3D12_HEAP_TYPE_DEFAULT);
    if (FAILED(context.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &made,
                                                       D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                       IID_PPV_ARGS(&source.texture)))) {
      // The old descriptor index stays in the source here, and the next successful creation frees
      // it.
      source.texture.Reset();
      return false;
    }
    source.state = D3D12_RESOURCE_STATE_COPY_DEST;
    ++source.creations;
    if (source.descriptor != 0) context.free_descriptor(source.descriptor);
    source.descriptor = context.allocate_descriptor();
    if (source.descriptor == 0) {
      // Without a view the texture is of no use: the next call makes both again.
      context.defer_release(source.texture);
      source.texture.Reset();
      return false;
    }
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    // The view uses the surface's shader format, while the texture keeps the resource's own format
    // so that CopyResource accepts the pair.
    view.Format = surface.shader_format;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D.MipLevels = 1;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    context.view_heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    cpu.ptr += uint64_t(source.descriptor) *
               context.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    context.device->CreateShaderResourceView(source.texture.Get(), &view, cpu);
  }

  auto move_source = [&](D3D12_RESOURCE_STATES state) {
    // Direct3D 12 rejects a transition between equal states. A new texture already is a copy
    // destination and needs no first barrier, while a reused one arrives in the pixel-shader
    // state.
    if (source.state == state) return;
    const auto barrier = CD3DX12_RESOURCE_BARRIER::Transition(source.texture.Get(), source.state, state);
    list->ResourceBarrier(1, &barrier);
    source.state = state;
  };
  surfaces.Transition(list, surface, D3D12_RESOURCE_STATE_COPY_SOURCE);
  move_source(D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyResource(source.texture.Get(), surface.resource.Get());
  move_source(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  surfaces.Transition(list, surface, D3D12_RESOURCE_STATE_RENDER_TARGET);

  ID3D12DescriptorHeap* heaps[] = {context.view_heap, context.sampler_heap};
  // A null sampler heap is left out by the count, so the list never receives a null entry.
  list->SetDescriptorHeaps(context.sampler_heap ? 2 : 1, heaps);
  list->SetGraphicsRootSignature(pipelines.fxaa_root_signature());
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  context.view_heap->GetGPUDescriptorHandleForHeapStart(&gpu);
  // The GPU handle must use the same index and increment as the CPU handle the view was written
  // through: index 5 with an increment of 32 lies 160 bytes into the heap.
  gpu.ptr += uint64_t(source.descriptor) *
             context.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  list->SetGraphicsRootDescriptorTable(0, gpu);
  const std::array<float, 2> texel = FxaaTexelSize(desc.Width, desc.Height);
  list->SetGraphicsRoot32BitConstants(1, 2, texel.data(), 0);
  list->SetPipelineState(pipeline);
  list->OMSetRenderTargets(1, &surface.view, FALSE, nullptr);
  const D3D12_VIEWPORT viewport = {0, 0, float(desc.Width), float(desc.Height), 0, 1};
  const D3D12_RECT scissor = {0, 0, LONG(desc.Width), LONG(desc.Height)};
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &scissor);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->DrawInstanced(3, 1, 0, 0);
  return true;
}

}  // namespace aerolith::native
