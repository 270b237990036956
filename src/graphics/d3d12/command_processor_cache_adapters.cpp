#include "graphics/d3d12/command_processor_cache_adapters.h"

#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {

D3D12CacheFactories DefaultD3D12CacheFactories() {
  D3D12CacheFactories factories;
  factories.render_target_cache = [](const RegisterFile& register_file, memory::Memory& memory, uint32_t scale_x,
                                     uint32_t scale_y, D3D12CommandProcessorServices& command_processor, bool) {
    return std::make_unique<D3D12RenderTargetCacheAdapter>(command_processor, register_file, memory, scale_x, scale_y);
  };
  factories.texture_cache = [](const RegisterFile& register_file, D3D12SharedMemory& shared_memory, uint32_t scale_x,
                               uint32_t scale_y, D3D12CommandProcessorServices& command_processor,
                               D3D12TextureCacheServices& services, bool bindless) {
    return std::make_unique<D3D12TextureCacheAdapter>(register_file, shared_memory, scale_x, scale_y, command_processor,
                                                      services, bindless);
  };
  factories.limit_resolution_scale = [](const ui::d3d12::D3D12Provider& provider, uint32_t& x, uint32_t& y) {
    // The cache's check is true when the scale stayed as it was.
    return !D3D12TextureCache::LimitResolutionScale(
        x, y, provider.GetTiledResourcesTier() != D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED,
        provider.GetVirtualAddressBitsPerResource());
  };
  return factories;
}

}  // namespace ziv::graphics::d3d12
