#include "native_renderer/d3d12/resolves.h"

namespace aerolith::native {

StackedResolve DecideStackedResolve(const StackedResolveInput& in) {
  const uint32_t type = in.fetch[0] & 3, stacked = (in.fetch[1] >> 10) & 1, dimension = (in.fetch[5] >> 9) & 3;
  const uint32_t width = (in.fetch[2] & 0x1FFF) + 1, height = ((in.fetch[2] >> 13) & 0x1FFF) + 1;
  const uint32_t depth = ((in.fetch[2] >> 26) & 0x3F) + 1;
  const bool asked = type == 2 && stacked && dimension == 1;
  const bool candidate = in.enabled && IsStackedVolumeFetch(in.fetch) && in.level == 0 && in.slice <= depth - 1;
  StackedResolve out;
  // Colour is copied, a slice a resolve; depth is drawn into its slice, from any number of samples.
  if (candidate && (!in.colour_source || in.samples == 1) && ResolveHostSize(in.scale, width) <= 2048 &&
      ResolveHostSize(in.scale, height) <= 2048) {
    out.volume = true;
    out.layers = depth;
  }
  out.unsupported = in.enabled && asked && !out.volume;
  return out;
}

}  // namespace aerolith::native
