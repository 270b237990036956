// The material of a captured draw from its pixel shader (Renderer::RtLookupMaterial): which fetch slot holds the
// colour texture, where its texture coordinates come from, and for tinted and building-palette shaders their tint
// and palette registers, by two tables of the game's pixel shaders.
#pragma once

#include <cstdint>
#include <vector>

#include "native_renderer/rt_scene.h"

namespace aerolith::native {

inline constexpr uint64_t kRtBuildingPalettePixelShader = 0x8A6DD1D52752FAD6ull;

// What the lookup reads of the current draw.
struct RtDrawMaterialState {
  uint64_t pixel_shader = 0;
  const float* pixel_constants = nullptr;  // 256 registers of four floats
  uint32_t descriptor_words[16] = {};      // per fetch slot: descriptor index in bits 0-14, a flag in bit 31
  uint32_t texture_identity[16] = {};
  // The generation of a descriptor index (the renderer's descriptor allocator); none: 0 for every index.
  uint32_t (*generation)(uint32_t index, const void* context) = nullptr;
  const void* generation_context = nullptr;
  bool alpha_test = false;
  uint32_t alpha_function = 7;  // 0 never ... 7 always
  float alpha_reference = 0.0f;
};

// The table interpolant of a pixel shader (the tinted table first), -1 when it is in neither.
int32_t RtMaterialInterpolant(uint64_t pixel_shader);

// Resolves the draw's material; `palette` receives the building-palette parameters (8 floats, words 28-35 of the
// frame constants) when the draw is the building-palette shader. `alpha_test_setting` is kx_rt_alpha_test.
bool RtLookupMaterial(const RtDrawMaterialState& draw, int32_t interpolant, bool alpha_test_setting, RtMaterial& out,
                      float palette[8]);

}  // namespace aerolith::native
