/*
 * Packs the guest's sampling state into a small integer key and expands such a key into a D3D12
 * sampler description. ComputeSamplerKey decodes the fetch constant and the caller's filter
 * choices, applies the anisotropy override and packs the result through MakeSamplerKey.
 * MakeSamplerDesc sees only the key, so whatever the description depends on must be packed there.
 */
#include "graphics/pipeline/texture/sampler.h"

#include <algorithm>

#include "graphics/texture_util.h"

namespace ziv::graphics {

namespace {

// Modes 4, 5 and 7 get the same host address mode as 2, 3 and 3, so folding them lets such
// samplers share a key.
uint32_t FoldClampMode(uint32_t mode) {
  switch (mode & 7) {
    case 4: return 2;  // clamp to half way to the border samples as clamp on the host
    case 5:
    case 7: return 3;  // the mirror-once variants
    default: return mode & 7;
  }
}

}  // namespace

// An override outside 0 to 5 keeps the guest's value, and 0 turns anisotropy off. Point-filtered
// samplers are left alone because MakeSamplerKey makes every filter linear once anisotropy is
// nonzero.
uint32_t ApplyAnisotropicOverride(const SamplerState& state, int32_t anisotropic_override) {
  if (anisotropic_override >= 0 && anisotropic_override <= 5 && state.mip_min_level < state.mip_max_level &&
      state.mag_linear && state.min_linear && state.mip_filter != SamplerMipFilter::kBaseMap) {
    return uint32_t(anisotropic_override);
  }
  return state.anisotropy;
}

SamplerKey MakeSamplerKey(const SamplerState& state) {
  uint32_t x = FoldClampMode(state.clamp_x), y = FoldClampMode(state.clamp_y), z = FoldClampMode(state.clamp_z);
  // The border colour matters only if some axis uses border mode 6; otherwise it is zeroed so it
  // can't split equal samplers.
  uint32_t border = (x == 6 || y == 6 || z == 6) ? (state.border_color & 3) : 0;
  uint32_t anisotropy = std::min<uint32_t>(state.anisotropy, 5);
  bool mag = state.mag_linear, min = state.min_linear, mip = state.mip_filter == SamplerMipFilter::kLinear;
  // MakeSamplerDesc ignores these three flags when anisotropy is on, so one fixed setting avoids
  // duplicate keys.
  if (anisotropy) mag = min = mip = true;
  // The shifts must match SamplerKey's accessors. Clamp mode 2 on all axes, for example, packs as
  // 2 | 16 | 128 = 146.
  return SamplerKey{x | (y << 3) | (z << 6) | (border << 9) | (uint32_t(mag) << 11) | (uint32_t(min) << 12) |
                    (uint32_t(mip) << 13) | (anisotropy << 14) | ((state.mip_min_level & 0xF) << 17) |
                    (uint32_t(state.mip_filter == SamplerMipFilter::kBaseMap) << 21)};
}

D3D12_SAMPLER_DESC MakeSamplerDesc(SamplerKey key) {
  static const D3D12_TEXTURE_ADDRESS_MODE kAddressModes[8] = {
      D3D12_TEXTURE_ADDRESS_MODE_WRAP,        D3D12_TEXTURE_ADDRESS_MODE_MIRROR,
      D3D12_TEXTURE_ADDRESS_MODE_CLAMP,       D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE,
      D3D12_TEXTURE_ADDRESS_MODE_CLAMP,       D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE,
      D3D12_TEXTURE_ADDRESS_MODE_BORDER,      D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE,
  };
  static const float kBorderColors[4][4] = {
      {0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, {0.5f, 0.0f, 0.5f, 0.0f}, {0.0f, 0.5f, 0.5f, 0.0f}};
  D3D12_SAMPLER_DESC desc = {};
  bool anisotropic = key.anisotropy() != 0;
  if (anisotropic) {
    desc.Filter = D3D12_FILTER_ANISOTROPIC;
  } else {
    auto type = [](bool linear) { return linear ? D3D12_FILTER_TYPE_LINEAR : D3D12_FILTER_TYPE_POINT; };
    desc.Filter = D3D12_ENCODE_BASIC_FILTER(type(key.min_linear()), type(key.mag_linear()), type(key.mip_linear()),
                                            D3D12_FILTER_REDUCTION_TYPE_STANDARD);
  }
  desc.AddressU = kAddressModes[key.clamp_x()];
  desc.AddressV = kAddressModes[key.clamp_y()];
  desc.AddressW = kAddressModes[key.clamp_z()];
  desc.MipLODBias = 0.0f;
  // Key values 1 to 5 mean 1, 2, 4, 8 and 16 samples.
  desc.MaxAnisotropy = anisotropic ? 1u << (key.anisotropy() - 1) : 1u;
  desc.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  for (int i = 0; i < 4; ++i) desc.BorderColor[i] = kBorderColors[key.border_color()][i];
  desc.MinLOD = float(key.mip_min_level());
  // Without anisotropy a base-map key has a point mip filter, so a quarter level still rounds to
  // the minimum level. The anisotropic filter blends levels, so its range must be empty.
  if (key.mip_base_map()) {
    desc.MaxLOD = desc.MinLOD + (anisotropic ? 0.0f : 0.25f);
  } else {
    desc.MaxLOD = D3D12_FLOAT32_MAX;
  }
  return desc;
}

SamplerKey ComputeSamplerKey(const uint32_t fetch[6], uint32_t mag_filter, uint32_t min_filter, uint32_t mip_filter,
                             uint32_t aniso_filter, int32_t anisotropic_override) {
  SamplerState state;
  texture_util::ClampMode x, y, z;
  texture_util::GetClampModesForDimension(fetch, x, y, z);
  state.clamp_x = uint32_t(x);
  state.clamp_y = uint32_t(y);
  state.clamp_z = uint32_t(z);
  state.border_color = fetch[5] & 3;
  texture_util::GetSubresourcesFromFetchConstant(fetch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 &state.mip_min_level, &state.mip_max_level);
  // 3, or 7 for anisotropy, defers to the field in the fetch constant.
  if (mag_filter == 3) mag_filter = (fetch[3] >> 19) & 3;
  if (min_filter == 3) min_filter = (fetch[3] >> 21) & 3;
  if (mip_filter == 3) mip_filter = (fetch[3] >> 23) & 3;
  if (aniso_filter == 7) aniso_filter = (fetch[3] >> 25) & 7;
  state.mag_linear = mag_filter == 1;
  state.min_linear = min_filter == 1;
  state.mip_filter = mip_filter == 2   ? SamplerMipFilter::kBaseMap
                     : mip_filter == 1 ? SamplerMipFilter::kLinear
                                       : SamplerMipFilter::kPoint;
  state.anisotropy = aniso_filter;
  // Must follow the assignments above: the override reads the filters, the mip range and the
  // guest's anisotropy.
  state.anisotropy = ApplyAnisotropicOverride(state, anisotropic_override);
  return MakeSamplerKey(state);
}

}  // namespace ziv::graphics
