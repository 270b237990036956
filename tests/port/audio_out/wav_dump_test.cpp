// The WAV dump, read back by sox's own reader (soxi), which must find nothing to warn about: after a clean close,
// after the output changed its channel count, when its 32-bit sizes are full, after a write failed and after the
// program ended without closing it.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "audio_out/wav_dump.h"
#include "audio_out_fixture.h"

extern char** environ;

namespace audio_out_test {
namespace {

using aerolith::audio_out::WavDump;

// soxi's answer to one question (-c channels, -r rate, -b bits, -e encoding, -s samples) about a file, and what
// it said on its error stream (warnings about the header).
struct SoxiAnswer {
  std::string out, err;
};
SoxiAnswer Soxi(const char* question, const fs::path& file) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {"pipe failed", ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  const char* argv[] = {"soxi", question, file.c_str(), nullptr};
  pid_t pid;
  int spawned = posix_spawnp(&pid, "soxi", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  SoxiAnswer answer;
  // soxi's output is small: its error stream fits the pipe while standard output is read.
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;) answer.out.append(chunk, size_t(n));
  for (ssize_t n; (n = read(err[0], chunk, sizeof(chunk))) > 0;) answer.err.append(chunk, size_t(n));
  close(out[0]);
  close(err[0]);
  if (spawned != 0) return {"soxi not started", ""};
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"soxi failed", answer.err};
  while (!answer.out.empty() && (answer.out.back() == '\n' || answer.out.back() == '\r')) answer.out.pop_back();
  return answer;
}

void ExpectDump(const fs::path& file, int channels, uint64_t samples) {
  const std::pair<const char*, std::string> questions[] = {
      {"-c", std::to_string(channels)}, {"-r", "48000"}, {"-b", "32"},
      {"-e", "Floating Point PCM"},     {"-s", std::to_string(samples)},
  };
  for (const auto& [question, want] : questions) {
    SoxiAnswer answer = Soxi(question, file);
    EXPECT_EQ(answer.out, want) << question;
    EXPECT_EQ(answer.err, "") << question << ": soxi has no complaint about the header";
  }
}

uint32_t Le32At(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::vector<uint8_t> FileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The header's sizes agree with the file: RIFF size, fact sample frames and data size.
void ExpectHeaderMatchesFile(const fs::path& file, uint32_t channels) {
  const auto bytes = FileBytes(file);
  ASSERT_GE(bytes.size(), WavDump::kHeaderBytes);
  const uint32_t data = uint32_t(bytes.size()) - WavDump::kHeaderBytes;
  EXPECT_EQ(Le32At(bytes, 4), bytes.size() - 8) << "RIFF size";
  EXPECT_EQ(Le32At(bytes, 54), data) << "data size";
  EXPECT_EQ(Le32At(bytes, 46), data / (channels * 4)) << "fact: sample frames";
  EXPECT_EQ(data % (channels * 4), 0u) << "whole sample frames only";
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
  ExpectHeaderMatchesFile(dump_file_, 6);
  const auto bytes = FileBytes(dump_file_);
  ASSERT_EQ(bytes.size(), WavDump::kHeaderBytes + 10u * 6 * 1024);
  EXPECT_EQ(Le32At(bytes, 54), 10u * 6 * 1024);
  // Interleaved: the second sample frame's centre channel is channel 2's second sample.
  EXPECT_EQ(std::bit_cast<float>(Le32At(bytes, WavDump::kHeaderBytes + (6 + 2) * 4)), KnownSample(0, 2, 1));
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
  ExpectHeaderMatchesFile(dir_ / "full.wav", 2);
  // The real limit: the RIFF size, data + the 50 header bytes after its field, stays a 32-bit value.
  EXPECT_EQ(WavDump::kMaximumDataBytes + (WavDump::kHeaderBytes - 8ull), 0xFFFFFFFFull);
}

// A write that the file system refuses part-way (here a file-size limit, as a full disk does) ends the dump: the
// file keeps the whole sample frames that reached it and its header counts exactly those.
TEST_F(WavDumpTest, AFailedWriteEndsTheDumpWithAHeaderThatMatchesTheFile) {
  const auto file = dir_ / "limited.wav";
  std::vector<float> frame(512);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = float(i % 100) / 128.0f;
  // Room for the header, two frames and 125 sample frames and one byte of the third.
  const rlim_t limit = WavDump::kHeaderBytes + 2 * 2048 + 1001;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A program under a file-size limit sees failed writes (EFBIG) rather than the default end by SIGXFSZ.
    signal(SIGXFSZ, SIG_IGN);
    rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(10);
    WavDump dump;
    if (!dump.Open(file, 2)) _exit(11);
    for (int k = 0; k < 2; ++k) {
      if (dump.Append(frame.data(), 2, 256) != WavDump::Ended::kNo) _exit(12 + k);
    }
    if (dump.Append(frame.data(), 2, 256) != WavDump::Ended::kWriteFailed) _exit(14);
    if (dump.is_open() || dump.write_error() != EFBIG) _exit(15);
    if (dump.Append(frame.data(), 2, 256) != WavDump::Ended::kNo) _exit(16);  // ended: nothing more is written
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(file), WavDump::kHeaderBytes + 2 * 2048 + 1000u);
  ExpectHeaderMatchesFile(file, 2);
  ExpectDump(file, 2, 2 * 256 + 125);
  const auto bytes = FileBytes(file);
  EXPECT_EQ(std::memcmp(bytes.data() + WavDump::kHeaderBytes + 2 * 2048, frame.data(), 1000), 0)
      << "the third frame's whole sample frames are kept";
}

TEST_F(WavDumpTest, ADumpWhoseHeaderCannotBeWrittenIsNotOpened) {
  WavDump dump;
  EXPECT_FALSE(dump.Open("/dev/full", 2));  // every write: no space left
  EXPECT_FALSE(dump.is_open());
  EXPECT_EQ(dump.write_error(), ENOSPC);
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
