// The WAV dump, read back by sox's own reader (soxi): after a clean close, after the output changed its channel
// count, when its 32-bit sizes are full and after the program ended without closing it.
#include <spawn.h>
#include <sys/wait.h>

#include "audio_out/wav_dump.h"
#include "audio_out_fixture.h"

extern char** environ;

namespace audio_out_test {
namespace {

using aerolith::audio_out::WavDump;

// soxi's answer to one question (-c channels, -r rate, -b bits, -e encoding, -s samples) about a file.
std::string Soxi(const char* question, const fs::path& file) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"soxi", question, file.c_str(), nullptr};
  pid_t pid;
  int spawned = posix_spawnp(&pid, "soxi", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, size_t(n));
  close(out[0]);
  if (spawned != 0) return "soxi not started";
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "soxi failed";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void ExpectDump(const fs::path& file, int channels, uint64_t samples) {
  EXPECT_EQ(Soxi("-c", file), std::to_string(channels));
  EXPECT_EQ(Soxi("-r", file), "48000");
  EXPECT_EQ(Soxi("-b", file), "32");
  EXPECT_EQ(Soxi("-e", file), "Floating Point PCM");
  EXPECT_EQ(Soxi("-s", file), std::to_string(samples));
}

class WavDumpTest : public AudioOutTest {
 protected:
  // A driver that dumps to `name`.
  XAudio2Driver* CreateDumpingDriver(xaudio2::control::Endpoint endpoint, const std::string& name) {
    dump_file_ = dir_ / name;
    EXPECT_TRUE(ziv::cvar::SetFlagByName("kx_audio_output_dump", dump_file_.string()));
    return CreateDriver(endpoint);
  }
  void Submit(uint32_t frames) {
    for (uint32_t k = 0; k < frames; ++k) driver_->SubmitGuestFrame(0x40000000);
  }
  fs::path dump_file_;
};

TEST_F(WavDumpTest, ClosedDumpHoldsEveryFrameAndTheSamplesAsPlayed) {
  WriteKnownFrame(0x40000000, 0);
  CreateDumpingDriver({6, 0x3F, 48000}, "closed.wav");
  Submit(10);
  DestroyDriver();
  ExpectDump(dump_file_, 6, 10 * 256);
  auto floats = ReadFloats(dump_file_);
  ASSERT_EQ(floats.size(), 11u + 10 * 1536);  // the 44-byte header and the data
  uint32_t data_bytes;
  std::memcpy(&data_bytes, reinterpret_cast<const uint8_t*>(floats.data()) + 40, 4);
  EXPECT_EQ(data_bytes, 10u * 6 * 1024);
  // Interleaved: the second sample frame's centre channel is channel 2's second sample.
  EXPECT_EQ(floats[11 + 6 + 2], KnownSample(0, 2, 1));
}

TEST_F(WavDumpTest, ChannelChangeEndsTheDumpWithTheFramesOfTheFirstLayout) {
  WriteKnownFrame(0x40000000, 0);
  CreateDumpingDriver({6, 0x3F, 48000}, "switched.wav");
  Submit(20);
  xaudio2::control::ChangeEndpoint({2, 0x3, 48000});
  ASSERT_TRUE(WaitFor([&] { return driver_->recovery_pending(); }));
  Submit(10);
  EXPECT_EQ(driver_->channel_count(), 2u);
  EXPECT_TRUE(Logged("XAudio2: the WAV dump ends after 20 frames: the output changed from 6 to 2 channels"));
  DestroyDriver();
  ExpectDump(dump_file_, 6, 20 * 256);
}

TEST_F(WavDumpTest, FullSizesEndTheDumpWithAValidFile) {
  const std::vector<float> frame(512, 0.25f);
  WavDump dump(5 * 2048);
  ASSERT_TRUE(dump.Open(dir_ / "full.wav", 2));
  for (int k = 0; k < 5; ++k) EXPECT_EQ(dump.Append(frame.data(), 2, 256), WavDump::Ended::kNo);
  EXPECT_EQ(dump.Append(frame.data(), 2, 256), WavDump::Ended::kFull);
  EXPECT_FALSE(dump.is_open());
  ExpectDump(dir_ / "full.wav", 2, 5 * 256);
  // The real limit: the RIFF size, data + 36, stays a 32-bit value.
  EXPECT_EQ(WavDump::kMaximumDataBytes + 36ull, 0xFFFFFFFFull);
}

TEST_F(WavDumpTest, DumpOfAProgramThatEndedAbruptlyIsComplete) {
  auto file = dir_ / "abrupt.wav";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program: dumps 30 frames, then ends without closing anything.
    WriteKnownFrame(0x40000000, 0);
    ziv::cvar::SetFlagByName("kx_audio_output_dump", file.string());
    xaudio2::control::SetDefaultEndpoint(xaudio2::control::Endpoint{6, 0x3F, 48000});
    ziv::audio::AudioDriver* driver = nullptr;
    if (system_->CreateAudioDriver(0, &semaphore_, &driver) != 0) _exit(2);
    for (int k = 0; k < 30; ++k) driver->SubmitGuestFrame(0x40000000);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ExpectDump(file, 6, 30 * 256);
}

}  // namespace
}  // namespace audio_out_test
