/*
 * Replaces stale contents of a surface that is being bound. Resolve lists the table's surfaces as
 * records, has FindEdramOverlaps judge them against the target, and then draws, clears or leaves
 * the target alone. Reinterpret records the conversion draw into the context's command list.
 * Whenever the target is rewritten it takes a new write sequence, which later overlap searches
 * receive in its record.
 */
#include "native_renderer/d3d12/edram_aliasing.h"

#include <cmath>
#include <vector>

#include "graphics/guest_draw_data.h"

namespace aerolith::native {

int32_t ReinterpretKind(const Surface& surface) {
  // Depth is answered first, so a depth surface's format code is never looked up as a colour
  // format.
  return surface.is_depth() ? -1 : graphics::EdramPackingKind(surface.format_code);
}

namespace {
graphics::EdramSurfaceRecord Record(const Surface& s) {
  graphics::EdramSurfaceRecord r;
  // The key serves as identity, so Resolve can exclude bound surfaces and find the chosen source
  // again from the search result.
  r.identity = s.key;
  r.depth = s.is_depth();
  r.width = s.width;
  r.height = s.height;
  r.edramBase = s.edram_base;
  r.format = s.format_code;
  r.edramTiles = s.tile_count;
  r.sequence = s.write_sequence;
  r.scale = s.scale;
  return r;
}
}  // namespace

EdramAliasOutcome EdramAliasing::Resolve(const EdramAliasContext& context, BuiltinPipelines& pipelines,
                                         SurfaceTable& table, Surface& target, std::span<Surface* const> bound) {
  if (!context.aliasing || target.tile_count == 0) return EdramAliasOutcome::kNone;
  records_.clear();
  table.ForEach([&](uint64_t, Surface& s) {
    // Resolve destinations are left out and so cannot make the target stale.
    if (!s.resolve_destination) records_.push_back(Record(s));
  });
  excluded_.clear();
  for (Surface* s : bound) {
    if (s) excluded_.push_back(s->key);
  }
  const graphics::EdramOverlap overlap = graphics::FindEdramOverlaps(Record(target), records_, excluded_);
  // With reinterpretation switched off, kind 2 skips this block and ends in the clear below, like
  // the other nonzero kinds.
  if (overlap.kind == 2 && context.reinterpret) {
    Surface* source = nullptr;
    table.ForEach([&](uint64_t key, Surface& s) {
      if (key == overlap.newestSameLayoutIdentity) source = &s;
    });
    if (!source) return EdramAliasOutcome::kNone;
    // An 8_8_8_8 clear (0xFF000000) read as 7e3 would be (0, 0, 30, 1): HDR targets over LDR ones start black.
    if (context.hdr_from_ldr_black && target.format_code == 12 && source->format_code == 0) {
      static constexpr float kBlack[4] = {0, 0, 0, 1};
      table.ClearColour(context.list, target, kBlack, {});
      target.write_sequence = table.NextWriteSequence();
      return EdramAliasOutcome::kBlack;
    }
    // On failure the target gets neither a clear nor a new sequence; its old contents stay.
    if (!Reinterpret(context, pipelines, table, target, *source)) return EdramAliasOutcome::kReinterpretFailed;
    ++reinterpretations_;
    target.write_sequence = table.NextWriteSequence();
    return EdramAliasOutcome::kReinterpreted;
  }
  if (overlap.kind == 0) return EdramAliasOutcome::kNone;
  if (target.is_depth()) {
    table.ClearDepth(context.list, target, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 1.0f, 0, {});
  } else {
    // Only the alpha of a colour clear is configurable; depth goes to 1.0 and stencil to 0.
    const float colour[4] = {0, 0, 0, context.alias_alpha};
    table.ClearColour(context.list, target, colour, {});
  }
  ++alias_events_;
  target.write_sequence = table.NextWriteSequence();
  return EdramAliasOutcome::kCleared;
}

bool EdramAliasing::Reinterpret(const EdramAliasContext& context, BuiltinPipelines& pipelines, SurfaceTable& table,
                                Surface& target, Surface& source) {
  const int32_t target_kind = ReinterpretKind(target), source_kind = ReinterpretKind(source);
  // The draw covers the whole target and does no resizing, so both surfaces must agree in size,
  // samples and scale.
  if (target_kind < 0 || source_kind < 0 || target.width != source.width || target.height != source.height ||
      target.samples != source.samples || target.scale != source.scale) {
    return false;
  }
  ID3D12PipelineState* pipeline = pipelines.GetReinterpretPipeline(target.view_format, target.samples);
  ID3D12RootSignature* root_signature = pipelines.reinterpret_root_signature();
  if (!pipeline || !root_signature) return false;
  const uint32_t increment = context.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  // Index 0 means "no descriptor", both in the surface and from the allocator. The view is made
  // once and its index kept in the source, so later draws from the same surface reuse it.
  if (source.view_descriptors[0] == 0) {
    const uint32_t index = context.allocate_descriptor();
    if (index == 0) return false;
    source.view_descriptors[0] = index;
    const D3D12_SHADER_RESOURCE_VIEW_DESC view = SurfaceShaderView(source.shader_format, source.samples);
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    context.view_heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    // Heap slots are addressed in bytes: with an increment of 32, index 5 lies 160 bytes after the
    // start.
    cpu.ptr += uint64_t(index) * increment;
    context.device->CreateShaderResourceView(source.resource.Get(), &view, cpu);
  }
  ID3D12GraphicsCommandList* list = context.list;
  // The source must be readable and the target writable before the draw is recorded.
  table.Transition(list, source,
                   D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  table.Transition(list, target, D3D12_RESOURCE_STATE_RENDER_TARGET);
  ID3D12DescriptorHeap* heaps[] = {context.view_heap, context.sampler_heap};
  // The heaps must be set before the descriptor table that points into them. Without a sampler
  // heap the count of 1 hides the null entry.
  list->SetDescriptorHeaps(context.sampler_heap ? 2 : 1, heaps);
  list->SetGraphicsRootSignature(root_signature);
  const uint32_t kinds[2] = {uint32_t(source_kind), uint32_t(target_kind)};
  list->SetGraphicsRoot32BitConstants(0, 2, kinds, 0);
  D3D12_GPU_DESCRIPTOR_HANDLE gpu;
  context.view_heap->GetGPUDescriptorHandleForHeapStart(&gpu);
  gpu.ptr += uint64_t(source.view_descriptors[0]) * increment;
  list->SetGraphicsRootDescriptorTable(1, gpu);
  list->SetPipelineState(pipeline);
  list->OMSetRenderTargets(1, &target.view, FALSE, nullptr);
  // Rounds to whole pixels: a width of 853 at scale 1.5 gives 1279.5, so 1280.
  const LONG width = LONG(std::lround(double(target.scale) * target.width));
  const LONG height = LONG(std::lround(double(target.scale) * target.height));
  const D3D12_VIEWPORT viewport = {0, 0, float(width), float(height), 0, 1};
  const D3D12_RECT scissor = {0, 0, width, height};
  list->RSSetViewports(1, &viewport);
  list->RSSetScissorRects(1, &scissor);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  // Skipping the draw still returns true, so Resolve counts it as done. The list keeps this pass's
  // pipeline, root signature, target and viewport; whatever is drawn next must set its own.
  if (!context.skip_reinterpret_draw) list->DrawInstanced(3, 1, 0, 0);
  return true;
}

}  // namespace aerolith::native
