// Turns one guest sound frame (6 channels of 256 big-endian floats, one channel after another) into interleaved
// host samples for 5.1 or stereo, with the runtime's gain and channel weights, clamped to [-1, 1].
#pragma once

#include <cstdint>

#include "audio/output_mix.h"

namespace ziv::audio {

inline constexpr uint32_t kFrameSamples = 256;

// out: 256 x 6 floats, channels in the order front left, front right, centre, LFE, back left, back right.
void ConvertFrame51(const uint8_t* guest_frame, float* out, float gain, const ziv::audio::SurroundMix& mix);
// out: 256 x 2 floats, left and right.
void ConvertFrameStereo(const uint8_t* guest_frame, float* out, float gain, const ziv::audio::StereoFold& fold);

// Limits to [-1, 1]; a NaN becomes silence rather than reaching the device.
inline float ClampSample(float x) {
  if (x > 1.0f) return 1.0f;
  if (x >= -1.0f) return x;
  return x < -1.0f ? -1.0f : 0.0f;
}

}  // namespace ziv::audio
