// The sound output end to end: guest frames in guest memory, the driver, the engine, SDL's disk driver.
#include <fmt/format.h>

#include "audio_out_fixture.h"

namespace audio_out_test {
namespace {

using xaudio2::control::Call;

constexpr uint32_t kFrames = 0x40000000;  // known frames one after another from here
// 0x1800 bytes is one guest frame: 6 channels * 256 samples * 4 bytes. Frame 3 starts at
// 0x40004800.
uint32_t FrameAddress(uint32_t k) { return kFrames + k * 0x1800; }

float Clamp(float x) { return x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x); }

// What the endpoint must receive for the k-th known frame, from the mixing rules: 5.1 keeps the channels in order
// with their weights; stereo folds centre, LFE and backs into left and right.
std::vector<std::vector<float>> Expected51(uint32_t k, float gain, ziv::audio::SurroundMix mix, float first) {
  // Gain and channel weight are multiplied together before the single clamp, so a loud sample
  // under a small weight may still fit the range.
  const float factor[6] = {gain, gain, gain * mix.center, gain * mix.low_frequency, gain * mix.back, gain * mix.back};
  std::vector<std::vector<float>> frames;
  for (uint32_t i = 0; i < 256; ++i) {
    std::vector<float> f;
    for (uint32_t c = 0; c < 6; ++c) {
      float v = (c == 0 && i == 0 && first != 0.0f) ? first : KnownSample(k, c, i);
      f.push_back(Clamp(v * factor[c]));
    }
    frames.push_back(f);
  }
  return frames;
}

std::vector<std::vector<float>> ExpectedStereo(uint32_t k, float gain, ziv::audio::StereoFold fold, float first) {
  std::vector<std::vector<float>> frames;
  for (uint32_t i = 0; i < 256; ++i) {
    float s[6];
    for (uint32_t c = 0; c < 6; ++c) s[c] = (c == 0 && i == 0 && first != 0.0f) ? first : KnownSample(k, c, i);
    // Centre and LFE go equally to both sides, while channel 4 is added to the left only and
    // channel 5 to the right only. The tests compare floats for equality, so regrouping these sums
    // could change the last bit and fail them.
    float common = fold.center * s[2] + fold.low_frequency * s[3];
    float scale = gain * fold.scale;
    frames.push_back({Clamp((s[0] + common + fold.back * s[4]) * scale), Clamp((s[1] + common + fold.back * s[5]) * scale)});
  }
  return frames;
}

// driver_channels is what the driver submits, which can be fewer than the endpoint has: 6 for an
// 8-channel endpoint.
struct PlayCase {
  const char* name;
  xaudio2::control::Endpoint endpoint;
  uint32_t driver_channels;
};

TEST_F(AudioOutTest, PlaysGuestFramesInOrderWithTheEndpointsLayout) {
  const ziv::audio::SurroundMix mix = {0.5f, 0.25f, 0.75f};
  const ziv::audio::StereoFold fold = {0.5f, 0.25f, 0.125f, 0.5f};
  // Frame 0 starts with a sample that clamps high, frame 1 with one that clamps low; frame 2 sits in the 4 KiB
  // physical window, whose host view is 0x1000 further on.
  const float first[4] = {1.5f, -3.0f, 0.0f, 0.0f};
  const uint32_t address[4] = {FrameAddress(0), FrameAddress(1), 0xE0010000, FrameAddress(3)};
  const PlayCase cases[] = {
      {"7.1 endpoint plays 5.1", {8, 0x63F, 48000}, 6},
      {"stereo endpoint plays the fold", {2, 0x3, 48000}, 2},
  };
  ziv::audio::SetOutputGain(2.0f);
  ziv::audio::SetSurroundMix(mix);
  ziv::audio::SetStereoFold(fold);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDeviceFile(std::string(c.name) + ".raw");
    for (uint32_t k = 0; k < 4; ++k) WriteKnownFrame(address[k], k, first[k]);
    // The semaphore is shared by all cases and never taken, so it already stands at 4 when the
    // second case begins. Only the difference is meaningful.
    int32_t released_before = semaphore_.count();
    CreateDriver(c.endpoint);
    ASSERT_EQ(driver_->channel_count(), c.driver_channels);
    for (uint32_t k = 0; k < 4; ++k) driver_->SubmitGuestFrame(address[k]);
    // buffers_played belongs to the driver, and each case creates a new one, so it counts from 0
    // here.
    ASSERT_TRUE(WaitFor([&] { return driver_->buffers_played() == 4; }));
    EXPECT_EQ(semaphore_.count() - released_before, 4);
    // The output is shut down before its file is read.
    DestroyDriver();

    std::vector<std::vector<float>> expected;
    for (uint32_t k = 0; k < 4; ++k) {
      auto frames = c.driver_channels == 6 ? Expected51(k, 2.0f, mix, first[k]) : ExpectedStereo(k, 2.0f, fold, first[k]);
      for (auto& f : frames) {
        // For the 8-channel endpoint this adds two zeros after the six channels; for stereo it
        // changes nothing.
        f.resize(c.endpoint.channels, 0.0f);  // the endpoint's other speakers stay silent
        expected.push_back(f);
      }
    }
    // Makes sure the clamp is really exercised: in the 5.1 case the first sample is 1.5 * 2.0 =
    // 3.0 and must come out as 1.0.
    EXPECT_EQ(expected[0][0], 1.0f);
    EXPECT_EQ(SoundingFrames(device_file_, c.endpoint.channels), expected);
  }
}

TEST_F(AudioOutTest, ChoosesFiveOneOnlyWhenTheEndpointHasAllSixSpeakers) {
  // The channel count alone does not decide: all bits of 0x3F must be in the mask. 0x63F has them,
  // but 0x60F lacks 0x30 although it has six channels, and 0x33 lacks 0x0C. Both get stereo.
  const PlayCase cases[] = {
      {"8 channels with 0x3F", {8, 0x63F, 48000}, 6},
      {"6 channels 5.1", {6, 0x3F, 48000}, 6},
      {"6 channels without backs", {6, 0x60F, 48000}, 2},
      {"quad", {4, 0x33, 48000}, 2},
      {"stereo at 44100", {2, 0x3, 44100}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateDriver(c.endpoint);
    ASSERT_NE(driver_, nullptr);
    EXPECT_EQ(driver_->channel_count(), c.driver_channels);
    // The endpoint is reported as it is, but the submitted rate stays at 48000 Hz, even for the
    // endpoint at 44100 Hz.
    EXPECT_TRUE(Logged(fmt::format("XAudio2: endpoint {} ch at {} Hz (mask 0x{:X}); submitting {} ch float at 48000 Hz",
                                   c.endpoint.channels, c.endpoint.sample_rate, c.endpoint.channel_mask,
                                   c.driver_channels)));
    DestroyDriver();
  }
}

TEST_F(AudioOutTest, RecoversAfterDeviceLossAndCountsEveryFrameOnce) {
  for (uint32_t k = 0; k < 120; ++k) WriteKnownFrame(FrameAddress(k), k);
  CreateDriver({2, 0x3, 48000});
  // 100 frames (533 ms of sound): many are still queued when the device goes.
  for (uint32_t k = 0; k < 100; ++k) driver_->SubmitGuestFrame(FrameAddress(k));
  // Waiting for a few played frames puts the loss in the middle of playback, with some frames
  // finished and others still queued.
  ASSERT_TRUE(WaitFor([&] { return driver_->buffers_played() >= 4; }));
  xaudio2::control::LoseDevice(XAUDIO2_E_DEVICE_INVALIDATED);
  ASSERT_TRUE(WaitFor([&] { return driver_->recovery_pending(); }));
  std::this_thread::sleep_for(20ms);  // a pass that was running at the loss has ended
  EXPECT_TRUE(Logged("XAudio2: critical error 0x88960004, recreating the output"));
  // Read only after the pause above, since a pass still running could raise the count between this
  // line and the checks that use it.
  uint64_t played_before = driver_->buffers_played();
  ASSERT_LT(played_before, 100u) << "some frames were still queued at the loss";
  // Frames queued at the loss are not released yet; up to here only the played ones are.
  EXPECT_EQ(semaphore_.count(), int32_t(played_before));

  // The recreated output writes another device file.
  auto second = SetDeviceFile("after_loss.raw");
  // The pending recovery is carried out by submitting, so the new file name had to be set before
  // this loop.
  for (uint32_t k = 100; k < 120; ++k) driver_->SubmitGuestFrame(FrameAddress(k));
  // Frames lost with the old voice are released but not counted as played. If 10 had played at the
  // loss, this waits for 30, while the semaphore reaches 10 + 90 + 20 = 120.
  ASSERT_TRUE(WaitFor([&] { return driver_->buffers_played() == played_before + 20; }));
  EXPECT_EQ(semaphore_.count(), 120) << "every frame released exactly once: played, or lost at the recovery";
  EXPECT_EQ(driver_->queued(), 0);
  EXPECT_LE(driver_->buffer_count(), 100u) << "buffers of the lost voice are reused";
  DestroyDriver();

  // Lost frames are not played again, so the second file holds frames 100 to 119 and nothing from
  // before.
  std::vector<std::vector<float>> expected;
  for (uint32_t k = 100; k < 120; ++k) {
    // The fold is process-wide and SetUp does not reset it, so the current one is read back
    // instead of assuming the defaults.
    for (auto& f : ExpectedStereo(k, 1.0f, ziv::audio::GetStereoFold(), 0.0f)) expected.push_back(f);
  }
  EXPECT_EQ(SoundingFrames(second, 2), expected);
}

TEST_F(AudioOutTest, WithoutAnOutputEveryFrameStillReleasesTheSemaphore) {
  WriteKnownFrame(FrameAddress(0), 0);
  CreateDriver({2, 0x3, 48000});
  // A failed submission hands the frame back at once.
  xaudio2::control::FailNextCall(Call::kSubmitSourceBuffer, E_FAIL);
  driver_->SubmitGuestFrame(FrameAddress(0));
  EXPECT_EQ(semaphore_.count(), 1);
  EXPECT_EQ(driver_->queued(), 0);

  // A recovery that cannot open a device leaves the driver silent.
  xaudio2::control::LoseDevice();
  ASSERT_TRUE(WaitFor([&] { return driver_->recovery_pending(); }));
  // The failure is armed after the loss has been noticed and before the first submission, so it
  // hits the mastering voice of the recovery.
  xaudio2::control::FailNextCall(Call::kCreateMasteringVoice, E_NOTFOUND);
  for (int i = 0; i < 5; ++i) driver_->SubmitGuestFrame(FrameAddress(0));
  // One frame from the failed submission and five from the silent driver make 6. The count is
  // checked without waiting, so the frames must be released inside the submitting call.
  EXPECT_EQ(semaphore_.count(), 6);
  EXPECT_TRUE(Logged("XAudio2 mastering voice failed: 0x80070490"));
  EXPECT_TRUE(Logged("XAudio2: the output could not be recreated"));
  EXPECT_EQ(driver_->buffers_played(), 0u);
}

TEST_F(AudioOutTest, CreationFailuresAreReportedAndStoreNoDriver) {
  const struct {
    Call call;
    const char* message;
  } cases[] = {
      {Call::kCreateEngine, "XAudio2Create failed: 0x88960001"},
      {Call::kCreateMasteringVoice, "XAudio2 mastering voice failed: 0x88960001"},
      {Call::kCreateSourceVoice, "XAudio2 source voice failed: 0x88960001"},
  };
  // The calls fail in the order in which creation reaches them, so the later cases also cover
  // giving up after earlier steps have succeeded. All of them use the same system, so a failure
  // must not spoil the next attempt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    xaudio2::control::FailNextCall(c.call, XAUDIO2_E_INVALID_CALL);
    // Starts as null so that the check below shows that a failed creation stored nothing.
    ziv::audio::AudioDriver* driver = nullptr;
    EXPECT_EQ(system_->CreateAudioDriver(3, &semaphore_, &driver), 0xC0000001u);
    EXPECT_EQ(driver, nullptr);
    EXPECT_TRUE(Logged(c.message));
  }
}

TEST_F(AudioOutTest, CountsStarvedPassesOnlyAfterTheFirstFrame) {
  WriteKnownFrame(FrameAddress(0), 0);
  CreateDriver({2, 0x3, 48000});
  // The engine runs passes with nothing to play here, yet none may count as starved before the
  // first frame.
  WaitForPasses(4);
  EXPECT_EQ(driver_->starved_passes(), 0u);
  driver_->SubmitGuestFrame(FrameAddress(0));
  ASSERT_TRUE(WaitFor([&] { return driver_->buffers_played() == 1; }));
  uint64_t before = driver_->starved_passes();
  WaitForPasses(5);
  // One less than the 5 passes waited for, because the two counters are read at different moments
  // and a pass can fall between the reads.
  EXPECT_GE(driver_->starved_passes() - before, 4u);
}

TEST_F(AudioOutTest, MutedFramesPlayAsSilence) {
  WriteKnownFrame(FrameAddress(0), 0);
  // A muted frame still goes through the output and counts as played; just its samples are silent.
  // Since known samples are never 0, an empty result can't come from a silent source.
  ASSERT_TRUE(ziv::cvar::SetFlagByName("audio_mute", "true"));
  CreateDriver({2, 0x3, 48000});
  driver_->SubmitGuestFrame(FrameAddress(0));
  ASSERT_TRUE(WaitFor([&] { return driver_->buffers_played() == 1; }));
  DestroyDriver();
  EXPECT_TRUE(SoundingFrames(device_file_, 2).empty());
}

TEST(AudioOutput, OnlyTheExactTextSdlSelectsTheRuntimeOutput) {
  const struct {
    const char* text;
    bool xaudio2;
  } cases[] = {{"sdl", false}, {"SDL", true}, {"xaudio", true}, {"xaudio2", true}, {"", true}, {"sdl ", true}};
  // The comparison is case-sensitive and does not trim: "SDL" and "sdl " with a trailing space
  // both give XAudio2, as does empty or unknown text.
  for (const auto& c : cases) {
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_audio_output", c.text));
    EXPECT_EQ(aerolith::audio_out::UseXAudio2Output(), c.xaudio2) << '"' << c.text << '"';
  }
  // The flag is process-wide and this test has no fixture to restore it, so it is set back here.
  ziv::cvar::SetFlagByName("kx_audio_output", "xaudio2");
}

}  // namespace
}  // namespace audio_out_test
