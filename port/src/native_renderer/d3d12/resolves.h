// The pure decisions of a replayed resolve: the destination's base (the key every user of resolve destinations
// computes alike), the identity of its record without the identity cache, and whether it is stacked into one
// volume texture (one slice a resolve).
#pragma once

#include <cmath>
#include <cstdint>

namespace aerolith::native {

// Word 1 of the destination's fetch constant: the address bits, moved 0x1000 further at 0xE0000000 and above.
inline uint32_t ResolveDestinationBase(uint32_t fetch_word1) {
  return (fetch_word1 & 0x1FFFF000u) + (fetch_word1 >= 0xE0000000u ? 0x1000u : 0u);
}

// Resource format, width - 1 and height - 1 (11 bits survive) low, the base high.
inline uint64_t ResolveIdentityWithoutCache(uint32_t base, uint32_t resource_format, uint32_t width,
                                            uint32_t height) {
  const uint32_t low = (resource_format & 0xFF) | (((width - 1) << 8) & 0x1FFFFF) | ((height - 1) << 21);
  return uint64_t(base) << 32 | low;
}

// Rounded as everywhere in resolves: halves away from zero.
inline uint32_t ResolveHostSize(float scale, uint32_t size) {
  return uint32_t(std::max(1.0, double(std::lround(double(scale) * double(size)))));
}

// A stacked 2D texture fetch without mips of at most 2048 x 2048 texels: its layers are one volume texture, whether
// resolves or the guest's own bytes fill them, and the shaders read it as one.
inline bool IsStackedVolumeFetch(const uint32_t fetch[6]) {
  return (fetch[0] & 3) == 2 && ((fetch[1] >> 10) & 1) && ((fetch[5] >> 9) & 3) == 1 && ((fetch[4] >> 2) & 0xFF) == 0 &&
         (fetch[2] & 0x1FFF) < 2048 && ((fetch[2] >> 13) & 0x1FFF) < 2048;
}

struct StackedResolveInput {
  bool enabled = false;  // kx_native_stacked_resolves
  uint32_t fetch[6] = {};
  uint32_t level = 0;
  uint32_t slice = 0;
  bool colour_source = true;
  uint32_t samples = 1;
  float scale = 1.0f;
};
struct StackedResolve {
  bool volume = false;
  uint32_t layers = 1;
  // A stacked texture was asked for with stacking on but cannot be one: logged once for its base.
  bool unsupported = false;
};
StackedResolve DecideStackedResolve(const StackedResolveInput& in);

}  // namespace aerolith::native
