// Texture and sampler bindings collected while translating fetches.
#include <algorithm>
#include <cstdio>

#include "cvar/flag_definition.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

// Fetch properties are turned into list indices by a linear search, so repeated uses with equal
// properties share one entry. A new entry gets a descriptor slot when bindless resources are used,
// and a generated name otherwise, with textures also taking a shader register. Descriptor slots
// are numbered across both lists together, so the order of first use decides them. Register-bound
// textures also go into a map that leads from the register back to the list index. Entries are
// only appended here, never moved, so an index handed out earlier stays valid.
ZIV_DEFINE_FLAG_BOOL(draw_resolution_scaled_texture_offsets, true, "GPU/Shader",
                     "Scale texture offsets with draw resolution");

namespace ziv::graphics {

uint32_t DxbcShaderTranslator::FindOrAddTextureBinding(uint32_t fetch_constant, uint32_t dimension, bool is_signed) {
  // 1D textures are bound as 2D.
  if (dimension == 0) dimension = 1;
  for (uint32_t i = 0; i < uint32_t(texture_bindings_.size()); ++i) {
    const TextureBinding& b = texture_bindings_[i];
    if (b.fetch_constant == fetch_constant && b.dimension == dimension && b.is_signed == is_signed) {
      return i;
    }
  }
  // A full list yields its last index instead of growing, so no caller receives one above
  // kMaxTextureBindingIndex.
  if (texture_bindings_.size() >= kMaxTextureBindingIndex + 1) {
    return kMaxTextureBindingIndex;
  }
  TextureBinding b = {};
  b.fetch_constant = fetch_constant;
  b.dimension = dimension;
  b.is_signed = is_signed;
  if (bindless_resources_used_) {
    b.bindful_srv_index = ~0u;
    // The slot is the binding's place in the descriptor-index buffer, counted from 0 so that the buffer's
    // (textures + samplers + 3) / 4 vectors hold every slot.
    b.bindless_descriptor_slot = uint32_t(texture_bindings_.size() + sampler_bindings_.size());
  } else {
    // t0 is the guest memory view; textures follow it.
    srv_count_ = std::max(srv_count_, 1u);
    // Starting from an srv_count_ of 0, the first texture takes t1 and leaves the count at 2.
    b.bindful_srv_index = srv_count_++;
    // Dimension 0 became 1 above, so entry 0 only keeps the table aligned. Fetch constant 5,
    // dimension 3, signed gives "ziv_texture5_cube_s".
    static const char* const kDimensions[] = {"2d", "2d", "3d", "cube"};
    std::snprintf(b.bindful_name, sizeof(b.bindful_name), "ziv_texture%u_%s_%c", fetch_constant,
                  kDimensions[dimension & 3], is_signed ? 's' : 'u');
  }
  uint32_t index = uint32_t(texture_bindings_.size());
  texture_bindings_.push_back(b);
  if (!bindless_resources_used_ && TextureBindingIndexBySrv(b.bindful_srv_index) == ~0u) {
    texture_binding_index_by_srv_.emplace_back(b.bindful_srv_index, index);
  }
  return index;
}

// Returns ~0u when no texture was registered for the register, which is the case for all textures
// when bindless resources are used.
uint32_t DxbcShaderTranslator::TextureBindingIndexBySrv(uint32_t srv) const {
  for (const auto& [reg, index] : texture_binding_index_by_srv_) {
    if (reg == srv) return index;
  }
  return ~0u;
}

uint32_t DxbcShaderTranslator::FindOrAddSamplerBinding(uint32_t fetch_constant, uint32_t mag_filter,
                                                       uint32_t min_filter, uint32_t mip_filter,
                                                       uint32_t aniso_filter) {
  bool aniso = aniso_filter != 0 && aniso_filter != 7;
  // Under anisotropy the three filters are forced to one value before the search, so requests that
  // differ only in them share a binding. Levels above 5 are lowered to 5, so 5 and 6 match too.
  if (aniso) {
    mag_filter = min_filter = mip_filter = 1;
    aniso_filter = std::min(aniso_filter, 5u);
  }
  for (uint32_t i = 0; i < uint32_t(sampler_bindings_.size()); ++i) {
    const SamplerBinding& b = sampler_bindings_[i];
    if (b.fetch_constant == fetch_constant && b.mag_filter == mag_filter && b.min_filter == min_filter &&
        b.mip_filter == mip_filter && b.aniso_filter == aniso_filter) {
      return i;
    }
  }
  if (sampler_bindings_.size() >= kMaxSamplerBindingIndex + 1) {
    return kMaxSamplerBindingIndex;
  }
  SamplerBinding b = {};
  b.fetch_constant = fetch_constant;
  b.mag_filter = mag_filter;
  b.min_filter = min_filter;
  b.mip_filter = mip_filter;
  b.aniso_filter = aniso_filter;
  if (bindless_resources_used_) {
    // Taken before the push below: with 3 textures and 1 sampler already listed, this sampler gets
    // slot 4.
    b.bindless_descriptor_slot = uint32_t(texture_bindings_.size() + sampler_bindings_.size());
  } else {
    static const char kFilters[] = "plbf";
    if (aniso) {
      // The name carries the ratio, not the level: level 3 gives 1 << 2, hence "_a4", and the cap
      // of 5 gives "_a16".
      std::snprintf(b.bindful_name, sizeof(b.bindful_name), "ziv_sampler%u_a%u", fetch_constant,
                    1u << (aniso_filter - 1));
    } else {
      // Values 0 and 7 both arrive here but are separate bindings; the "_a0" suffix keeps their
      // names apart when the filters are equal.
      std::snprintf(b.bindful_name, sizeof(b.bindful_name), "ziv_sampler%u_%c%c%c%s", fetch_constant,
                    kFilters[mag_filter & 3], kFilters[min_filter & 3], kFilters[mip_filter & 3],
                    aniso_filter == 0 ? "_a0" : "");
    }
  }
  sampler_bindings_.push_back(b);
  return uint32_t(sampler_bindings_.size() - 1);
}

}  // namespace ziv::graphics
