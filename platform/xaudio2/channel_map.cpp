/*
 * Builds the gain matrix that carries one stream's channels into another's. Channels follow the
 * set bits of a speaker mask, so bit positions turn into channel indices and back; without two
 * masks that fit their channel counts, indices are matched directly.
 */
#include "channel_map.h"

#include <bit>
#include <cstddef>

namespace xaudio2 {
namespace {

// The speaker bit of channel `index` in a stream whose channels follow the set bits of `mask` in bit order.
uint32_t SpeakerOfChannel(uint32_t mask, uint32_t index) {
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if (!(mask & (1u << bit))) continue;
    if (index-- == 0) return 1u << bit;
  }
  return 0;
}

}  // namespace

// Each mask has as many set bits as its case has channels, which BuildMixMatrix checks before it
// maps by speaker; 0 makes it map by index.
uint32_t DefaultChannelMask(uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;     // front centre
    case 2: return 0x3;     // front left, front right
    case 3: return 0xB;     // 2.1
    case 4: return 0x33;    // quad
    case 5: return 0x3B;    // 4.1
    case 6: return 0x3F;    // 5.1
    case 7: return 0x70F;   // 6.1
    case 8: return 0x63F;   // 7.1
    default: return 0;
  }
}

std::vector<float> BuildMixMatrix(uint32_t source_channels, uint32_t source_mask, uint32_t destination_channels,
                                  uint32_t destination_mask) {
  std::vector<float> matrix(size_t(source_channels) * destination_channels, 0.0f);
  if (destination_channels == 1 && source_channels > 1) {
    for (uint32_t s = 0; s < source_channels; ++s) matrix[s] = 1.0f / float(source_channels);
    return matrix;
  }
  bool by_position = source_mask != 0 && destination_mask != 0 &&
                     uint32_t(std::popcount(source_mask)) == source_channels &&
                     uint32_t(std::popcount(destination_mask)) == destination_channels;
  for (uint32_t s = 0; s < source_channels; ++s) {
    if (!by_position) {
      if (s < destination_channels) matrix[size_t(s) * source_channels + s] = 1.0f;
      continue;
    }
    uint32_t speaker = SpeakerOfChannel(source_mask, s);
    if (!(destination_mask & speaker)) continue;
    // The row is the number of destination speakers below this one: for mask 0x33 and speaker
    // 0x10, 0x33 & 0x0F has two bits set, so row 2.
    uint32_t d = uint32_t(std::popcount(destination_mask & (speaker - 1)));
    matrix[size_t(d) * source_channels + s] = 1.0f;
  }
  return matrix;
}

}  // namespace xaudio2
