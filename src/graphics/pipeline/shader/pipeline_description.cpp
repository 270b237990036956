#include "graphics/pipeline/shader/pipeline_description.h"

#include <xxhash.h>

#include <bit>

namespace ziv::graphics {

uint64_t HashPipelineDescription(const PipelineDescription& description) {
  return XXH3_64bits(&description, sizeof(description));
}

namespace {
// RB_BLENDCONTROL factors 0-16; 17-31 have no meaning and map to zero.
constexpr uint8_t kColorFactors[17] = {0, 1, 0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 10, 11, 12};
constexpr uint8_t kAlphaFactors[17] = {0, 1, 0, 0, 4, 5, 4, 5, 8, 9, 8, 9, 10, 11, 10, 11, 12};
}  // namespace

uint32_t GuestColorBlendFactorToPipeline(uint32_t guest_factor) {
  return guest_factor < 17 ? kColorFactors[guest_factor] : 0;
}
uint32_t GuestAlphaBlendFactorToPipeline(uint32_t guest_factor) {
  return guest_factor < 17 ? kAlphaFactors[guest_factor] : 0;
}

bool MakeGeometryShaderKey(uint32_t type, uint64_t vertex_modification, uint64_t pixel_modification,
                           GeometryShaderKey& key_out) {
  if (!type) return false;
  uint32_t key = type & 3;
  key |= uint32_t(std::popcount(uint32_t(vertex_modification & 0xFFFF))) << 2;
  key |= uint32_t((vertex_modification >> 16) & 0x3F) << 7;
  key |= uint32_t((pixel_modification >> 37) & 1) << 13;
  key |= uint32_t((vertex_modification >> 30) & 3) << 14;
  key_out.key = key;
  return true;
}

}  // namespace ziv::graphics
