/*
 * Compares the mix matrix built for pairs of speaker layouts with tables written by hand, and
 * checks the default speaker mask for each channel count.
 */
#include "channel_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace xaudio2 {
namespace {

struct MatrixCase {
  const char* name;
  uint32_t source_channels, source_mask, destination_channels, destination_mask;
  std::vector<float> expected;  // destination rows of source columns
};

TEST(ChannelMap, RoutesSpeakersByPosition) {
  const float h = 0.5f;
  // The entry for destination d and source s is at d * source_channels + s. In "stereo into 5.1"
  // the second 1 is at index 3, which is row 1, column 1: right to right.
  const MatrixCase cases[] = {
      {"5.1 into 7.1", 6, 0x3F, 8, 0x63F,
       {1, 0, 0, 0, 0, 0,  //
        0, 1, 0, 0, 0, 0,  //
        0, 0, 1, 0, 0, 0,  //
        0, 0, 0, 1, 0, 0,  //
        0, 0, 0, 0, 1, 0,  //
        0, 0, 0, 0, 0, 1,  //
        0, 0, 0, 0, 0, 0,  //
        0, 0, 0, 0, 0, 0}},
      {"stereo into 5.1", 2, 0x3, 6, 0x3F, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"5.1 into quad drops centre and LFE", 6, 0x3F, 4, 0x33,
       {1, 0, 0, 0, 0, 0,  //
        0, 1, 0, 0, 0, 0,  //
        0, 0, 0, 0, 1, 0,  //
        0, 0, 0, 0, 0, 1}},
      {"stereo into mono averages", 2, 0x3, 1, 0x4, {h, h}},
      {"unknown masks map by index", 2, 0, 3, 0, {1, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison works because 0, 0.5 and 1 have exact float forms.
    EXPECT_EQ(BuildMixMatrix(c.source_channels, c.source_mask, c.destination_channels, c.destination_mask),
              c.expected);
  }
}

TEST(ChannelMap, DefaultMasksHaveOneBitPerChannel) {
  for (uint32_t channels = 1; channels <= 8; ++channels) {
    EXPECT_EQ(uint32_t(__builtin_popcount(DefaultChannelMask(channels))), channels) << channels;
  }
  EXPECT_EQ(DefaultChannelMask(6), 0x3Fu);
  // Bits 0 to 5, 9 and 10: eight speakers.
  EXPECT_EQ(DefaultChannelMask(8), 0x63Fu);
}

}  // namespace
}  // namespace xaudio2
