/*
 * Turns the binding records that shaders carry into the form the Direct3D 12 texture cache takes,
 * and supplies the factories that make both cache adapters. The binding calls copy their input
 * field by field into temporaries that live just until the wrapped cache returns. Two of the
 * factory callbacks hand back an adapter as an interface pointer the caller owns, and the third
 * settles the resolution scale. Both caches take that scale as a constructor argument, so it has
 * to be settled before they are made.
 */
#include "graphics/d3d12/command_processor_cache_adapters.h"

#include <vector>

#include "ui/d3d12/d3d12_provider.h"

namespace ziv::graphics::d3d12 {

namespace {

DxbcShaderTranslator::TextureBinding ToCacheBinding(const DxbcShader::TextureBinding& binding) {
  DxbcShaderTranslator::TextureBinding converted = {};
  // Not taken from the shader's record: all ones keeps the field from passing for a real index
  // such as 0.
  converted.bindful_srv_index = ~uint32_t(0);
  converted.bindless_descriptor_index = binding.bindless_descriptor_index;
  converted.fetch_constant = binding.fetch_constant;
  converted.dimension = binding.dimension;
  converted.is_signed = binding.is_signed;
  return converted;
}

// Element i of the result is bindings[i] converted, so it lines up with the key array passed
// beside it. A count of 0 gives an empty vector and never reads bindings.
std::vector<DxbcShaderTranslator::TextureBinding> ToCacheBindings(const DxbcShader::TextureBinding* bindings,
                                                                  size_t count) {
  std::vector<DxbcShaderTranslator::TextureBinding> converted;
  converted.reserve(count);
  for (size_t i = 0; i < count; ++i) converted.push_back(ToCacheBinding(bindings[i]));
  return converted;
}

}  // namespace

void D3D12TextureCacheAdapter::WriteBindingSrvDescriptor(const DxbcShader::TextureBinding& shader_binding,
                                                         D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  cache_.WriteBindingSrvDescriptor(ToCacheBinding(shader_binding), dest);
}

uint32_t D3D12TextureCacheAdapter::GetBindingBindlessSrvIndex(const DxbcShader::TextureBinding& shader_binding) {
  return cache_.GetBindingBindlessSrvIndex(ToCacheBinding(shader_binding));
}

bool D3D12TextureCacheAdapter::SrvKeysMatchBindings(const TextureSrvKey* keys,
                                                    const DxbcShader::TextureBinding* bindings, size_t count) const {
  // The temporary vector lives to the end of this full expression, so the pointer from data()
  // holds for the call and no longer.
  return cache_.SrvKeysMatchBindings(keys, ToCacheBindings(bindings, count).data(), count);
}

void D3D12TextureCacheAdapter::StoreSrvKeysOfBindings(TextureSrvKey* keys, const DxbcShader::TextureBinding* bindings,
                                                      size_t count) const {
  cache_.StoreSrvKeysOfBindings(keys, ToCacheBindings(bindings, count).data(), count);
}

SamplerKey D3D12TextureCacheAdapter::ComputeSamplerKey(const DxbcShader::SamplerBinding& binding) const {
  DxbcShaderTranslator::SamplerBinding converted = {};
  converted.bindless_descriptor_slot = binding.bindless_descriptor_index;
  converted.fetch_constant = binding.fetch_constant;
  converted.mag_filter = binding.mag_filter;
  converted.min_filter = binding.min_filter;
  converted.mip_filter = binding.mip_filter;
  converted.aniso_filter = binding.aniso_filter;
  return cache_.ComputeSamplerKey(converted);
}

D3D12CacheFactories DefaultD3D12CacheFactories() {
  D3D12CacheFactories factories;
  // The unnamed last argument is the bindless flag, which the render-target adapter's constructor
  // has no use for.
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
    const bool device_limited = !D3D12TextureCache::LimitResolutionScale(
        x, y, provider.GetTiledResourcesTier() != D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED,
        provider.GetVirtualAddressBitsPerResource());
    // Resolves do not write the scaled resolve memory yet: at any larger scale every resolve would fail.
    const bool emulator_limited = x > 1 || y > 1;
    // Both results are taken before this overwrites the scale. A request of 2 by 2 that the device
    // can back gives device_limited false and emulator_limited true, so the caller gets 1 by 1 and
    // true. A request of 1 by 1 that the cache leaves alone returns false.
    x = y = 1;
    return device_limited || emulator_limited;
  };
  return factories;
}

}  // namespace ziv::graphics::d3d12
