/*
 * Converts hand-made guest frames to interleaved 5.1 and stereo floats and compares the first two
 * sample frames of the output exactly. The weights and most inputs are powers of two, so the
 * products carry no rounding error.
 */
#include "audio/frame_conversion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using ziv::audio::ConvertFrame51;
using ziv::audio::ConvertFrameStereo;

// A guest frame whose sample i of every channel is given by its channel's value at sample 0 and 0 elsewhere.
std::vector<uint8_t> GuestFrame(const float (&first)[6]) {
  // Six channels of 256 big-endian floats stored one after another: channel c starts at byte c *
  // 1024.
  std::vector<uint8_t> frame(6144, 0);
  for (int c = 0; c < 6; ++c) {
    uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(first[c]));
    std::memcpy(&frame[c * 1024], &word, 4);
  }
  return frame;
}

TEST(FrameConversion, FiveOneWeighsEachChannelAndClamps) {
  const struct {
    float in[6];
    float gain;
    ziv::audio::SurroundMix mix;
    float out[6];
  } cases[] = {
      {{0.25f, -0.25f, 0.5f, 0.5f, 0.5f, -0.5f}, 1.0f, {0.5f, 0.25f, 2.0f}, {0.25f, -0.25f, 0.25f, 1.0f, 0.125f, -0.125f}},
      {{0.75f, -0.75f, 0.5f, 0.5f, 0.5f, 0.5f}, 2.0f, {1.0f, 1.0f, 1.0f}, {1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f}},
      {{1.5f, -3.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, {1.0f, 1.0f, 1.0f}, {1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
      {{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, {1, 1, 1}, {0.0f, 0.5f, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto frame = GuestFrame(c.in);
    // The 9.0 fill exposes samples that were not written.
    std::vector<float> out(1536, 9.0f);
    ConvertFrame51(frame.data(), out.data(), c.gain, c.mix);
    for (int ch = 0; ch < 6; ++ch) {
      EXPECT_EQ(out[ch], c.out[ch]) << "channel " << ch << " in " << c.in[ch];
      EXPECT_EQ(out[6 + ch], 0.0f) << "the next sample frame follows interleaved";
    }
  }
}

TEST(FrameConversion, StereoFoldsCentreLowFrequencyAndBacks) {
  // In the first case gain times scale is 1, so left is 0.5625 and right is -0.1875.
  const ziv::audio::StereoFold fold = {0.5f, 0.25f, 0.125f, 2.0f};
  const struct {
    float in[6];
    float gain;
    float left, right;
  } cases[] = {
      // common = 0.5 * 0.25 + 0.125 * 0.5 = 0.1875; s = 0.5 * 2
      {{0.25f, -0.25f, 0.25f, 0.5f, 0.5f, -0.5f}, 0.5f, 0.25f + 0.1875f + 0.125f, -0.25f + 0.1875f - 0.125f},
      {{1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, 1.0f, -1.0f},  // 2.0 and -2.0 clamp
  };
  for (const auto& c : cases) {
    auto frame = GuestFrame(c.in);
    std::vector<float> out(512, 9.0f);
    ConvertFrameStereo(frame.data(), out.data(), c.gain, fold);
    EXPECT_EQ(out[0], c.left);
    EXPECT_EQ(out[1], c.right);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
  }
}

}  // namespace
