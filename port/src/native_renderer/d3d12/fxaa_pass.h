// The renderer's FXAA pass on one colour surface, in place: the surface is copied into the FXAA source texture
// (kept from frame to frame, made again only for another size or format), and a full-screen triangle of the FXAA pipeline samples the copy back into the surface. Replay thread,
// under the render lock, recording on the frame's command list.
#pragma once

#include <cstdint>
#include <functional>

#include "d3d12/prelude.h"
#include "native_renderer/d3d12/builtin_pipelines.h"
#include "native_renderer/d3d12/surface_table.h"

namespace aerolith::native {

struct FxaaSource {
  Microsoft::WRL::ComPtr<ID3D12Resource> texture;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COPY_DEST;
  // In the shader-visible view heap, 0 = none yet. A new texture takes a new index and frees the old one: frames
  // still in flight read the old view, which must not be rewritten under them.
  uint32_t descriptor = 0;
  uint64_t creations = 0;
};

// What the renderer's own full-screen passes record with.
struct FullScreenPassContext {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12DescriptorHeap* view_heap = nullptr;
  ID3D12DescriptorHeap* sampler_heap = nullptr;
  std::function<uint32_t()> allocate_descriptor;  // 0 = none left
};

struct FxaaPassContext : FullScreenPassContext {
  std::function<void(uint32_t)> free_descriptor;  // reusable once the frame being recorded is done
  std::function<void(Microsoft::WRL::ComPtr<ID3D12Resource>&)> defer_release;
};

// The two root constants of the pass: {1 / width, 1 / height} of the surface's resource.
std::array<float, 2> FxaaTexelSize(uint64_t width, uint32_t height);

// Records the pass on `surface`; false, recording nothing, for a surface without a resource, a depth surface, no
// FXAA pipeline for its view format, or a source texture that cannot be made (the old one is then already handed
// to `defer_release` and the next call makes it again). Afterwards the surface is in the render-target state and
// the source in the pixel-shader-resource state.
bool ApplyFxaaPass(const FxaaPassContext& context, BuiltinPipelines& pipelines, FxaaSource& source,
                   SurfaceTable& surfaces, Surface& surface);

}  // namespace aerolith::native
