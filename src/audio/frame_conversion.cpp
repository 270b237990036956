/*
 * Samples are read one at a time from the guest's channel-by-channel layout, byte-swapped,
 * weighted, clamped and written interleaved. Both converters read through GuestSample and keep no
 * state between calls.
 */
#include "audio/frame_conversion.h"

#include <bit>
#include <cstring>

namespace ziv::audio {
namespace {

// Sample i of channel c of the guest frame.
inline float GuestSample(const uint8_t* frame, uint32_t channel, uint32_t i) {
  uint32_t word;
  // Copied bytewise because the frame pointer need not be aligned for a float. Channel 2, sample 5
  // lies at byte 2 * 256 * 4 + 5 * 4 = 2068.
  std::memcpy(&word, frame + channel * kFrameSamples * 4 + i * 4, 4);
  return std::bit_cast<float>(__builtin_bswap32(word));
}

}  // namespace

void ConvertFrame51(const uint8_t* guest_frame, float* out, float gain, const ziv::audio::SurroundMix& mix) {
  // Indexed by guest channel, so LFE comes before the two backs, unlike the field order of
  // SurroundMix.
  const float factor[6] = {gain,
                           gain,
                           gain * mix.center,
                           gain * mix.low_frequency,
                           gain * mix.back,
                           gain * mix.back};
  for (uint32_t i = 0; i < kFrameSamples; ++i) {
    for (uint32_t c = 0; c < 6; ++c) out[i * 6 + c] = ClampSample(GuestSample(guest_frame, c, i) * factor[c]);
  }
}

void ConvertFrameStereo(const uint8_t* guest_frame, float* out, float gain, const ziv::audio::StereoFold& fold) {
  const float s = gain * fold.scale;
  for (uint32_t i = 0; i < kFrameSamples; ++i) {
    float front_left = GuestSample(guest_frame, 0, i);
    float front_right = GuestSample(guest_frame, 1, i);
    float center = GuestSample(guest_frame, 2, i);
    float low_frequency = GuestSample(guest_frame, 3, i);
    float back_left = GuestSample(guest_frame, 4, i);
    float back_right = GuestSample(guest_frame, 5, i);
    float common = fold.center * center + fold.low_frequency * low_frequency;
    // The scale is applied before the clamp, so a scale below 1 can keep a loud sum from clipping.
    out[i * 2 + 0] = ClampSample((front_left + common + fold.back * back_left) * s);
    out[i * 2 + 1] = ClampSample((front_right + common + fold.back * back_right) * s);
  }
}

}  // namespace ziv::audio
