// Guest sampler state as a 32-bit key (equal keys share one host sampler descriptor) and its Direct3D 12 form.
#pragma once

#include <cstdint>

#include "d3d12/prelude.h"

namespace ziv::graphics {

struct SamplerKey {
  uint32_t value = 0;

  uint32_t clamp_x() const { return value & 7; }
  uint32_t clamp_y() const { return (value >> 3) & 7; }
  uint32_t clamp_z() const { return (value >> 6) & 7; }
  uint32_t border_color() const { return (value >> 9) & 3; }
  bool mag_linear() const { return (value >> 11) & 1; }
  bool min_linear() const { return (value >> 12) & 1; }
  bool mip_linear() const { return (value >> 13) & 1; }
  uint32_t anisotropy() const { return (value >> 14) & 7; }  // 0 off, 1-5: 1, 2, 4, 8, 16 samples
  uint32_t mip_min_level() const { return (value >> 17) & 0xF; }
  bool mip_base_map() const { return (value >> 21) & 1; }

  bool operator==(const SamplerKey& other) const { return value == other.value; }
  bool operator!=(const SamplerKey& other) const { return value != other.value; }
};

// Guest texture filters (fetch constant word 3): point, linear, and for the mip filter the base map only.
enum class SamplerMipFilter : uint32_t { kPoint = 0, kLinear = 1, kBaseMap = 2 };

// The decoded guest sampler state a key is made of; clamp modes 0-7, border colour 0-3, anisotropy as the guest
// codes it (0 off, 1-5; above 5 means 16 samples).
struct SamplerState {
  uint32_t clamp_x = 0, clamp_y = 0, clamp_z = 0;
  uint32_t border_color = 0;
  bool mag_linear = false, min_linear = false;
  SamplerMipFilter mip_filter = SamplerMipFilter::kPoint;
  uint32_t anisotropy = 0;
  uint32_t mip_min_level = 0, mip_max_level = 0;
};

// The anisotropy after the anisotropic_override setting: it counts only when it is 0-5 and the texture can use
// it (more than one mip level in range, linear magnification and minification, point or linear mips).
uint32_t ApplyAnisotropicOverride(const SamplerState& state, int32_t anisotropic_override);

// Folds equivalent clamp modes, keeps the border colour only where a border is sampled.
SamplerKey MakeSamplerKey(const SamplerState& state);

D3D12_SAMPLER_DESC MakeSamplerDesc(SamplerKey key);

// The key of a shader's sampler over a fetch constant (six words): the shader's filters (3: the fetch constant's)
// and anisotropy (7: the fetch constant's), the fetch constant's clamp modes, border colour and mip range, then
// anisotropic_override.
SamplerKey ComputeSamplerKey(const uint32_t fetch[6], uint32_t mag_filter, uint32_t min_filter, uint32_t mip_filter,
                             uint32_t aniso_filter, int32_t anisotropic_override);

}  // namespace ziv::graphics
