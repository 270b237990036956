// How the channels of one stream reach the channels of another: by speaker position, as the channel masks say.
#pragma once

#include <cstdint>
#include <vector>

namespace xaudio2 {

// The speaker mask a stream of this many channels has when nobody says otherwise (SDL's layouts).
uint32_t DefaultChannelMask(uint32_t channels);

// A matrix of destination_channels x source_channels gains, row by row. A source speaker feeds the destination
// channel of the same speaker; a mono destination takes the average of all source channels; speakers the destination
// lacks are dropped. A mask of 0 maps channel i to channel i.
std::vector<float> BuildMixMatrix(uint32_t source_channels, uint32_t source_mask, uint32_t destination_channels,
                                  uint32_t destination_mask);

}  // namespace xaudio2
