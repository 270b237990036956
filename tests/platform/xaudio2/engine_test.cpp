// The engine on SDL's disk driver, which writes every sample the device plays to a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xaudio2/control.h"
#include "xaudio2/xaudio2.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Describes interleaved 32-bit float samples. For stereo at 48000 Hz the block size is 2 * 4 = 8
// bytes and the byte rate 48000 * 8 = 384000; the closing 22 is the size of the fields that the
// extensible form adds to WAVEFORMATEX.
WAVEFORMATEXTENSIBLE FloatFormat(uint16_t channels, uint32_t mask, uint32_t rate = 48000) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format = {WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * channels * 4u, uint16_t(channels * 4), 32, 22};
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = mask;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

// Records what the engine reports, in order.
class Recorder : public IXAudio2VoiceCallback, public IXAudio2EngineCallback {
 public:
  void OnVoiceProcessingPassStart(uint32_t bytes_required) override {
    std::lock_guard lock(mutex_);
    pass_bytes_.push_back(bytes_required);
  }
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void* context) override { Add("start", context); }
  void OnBufferEnd(void* context) override { Add("end", context); }
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void*, HRESULT) override {}
  void OnProcessingPassStart() override {}
  void OnProcessingPassEnd() override {}
  void OnCriticalError(HRESULT error) override {
    std::lock_guard lock(mutex_);
    critical_errors_.push_back(error);
    cv_.notify_all();
  }

  // Waits until at least `count` buffers have ended since this recorder was made, and returns at
  // once if they already have. False means the time ran out.
  bool WaitForEnds(size_t count, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ends_ >= count; });
  }
  bool WaitForCriticalError(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !critical_errors_.empty(); });
  }
  // Like the other getters, returns a copy taken under the lock, so a test can inspect it while
  // callbacks go on adding entries.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<uint32_t> pass_bytes() {
    std::lock_guard lock(mutex_);
    return pass_bytes_;
  }
  std::vector<HRESULT> critical_errors() {
    std::lock_guard lock(mutex_);
    return critical_errors_;
  }
  size_t ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  // The context is written as a decimal number, so a buffer submitted with context 1 gives "start
  // 1" and "end 1". The event and the end count change under one lock: whoever is woken by the
  // count also finds the event in the list.
  void Add(const char* what, void* context) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(what) + " " + std::to_string(reinterpret_cast<uintptr_t>(context)));
    if (std::string(what) == "end") ++ends_;
    cv_.notify_all();
  }

  // Guards every field below, since callbacks may arrive while the test's thread is reading.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<uint32_t> pass_bytes_;
  std::vector<HRESULT> critical_errors_;
  size_t ends_ = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's output
    // file.
    dir_ = fs::temp_directory_path() / ("xaudio2_engine_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    output_ = dir_ / "device.raw";
    // Both variables must be set before a test opens the engine, because SDL reads them when it
    // sets up audio.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", output_.c_str(), 1);
    xaudio2::control::Reset();
  }
  // Voices go before the engine that made them. The null checks cover tests that closed some of
  // the objects themselves or stopped early.
  void TearDown() override {
    if (source_) source_->DestroyVoice();
    if (mastering_) mastering_->DestroyVoice();
    if (engine_) engine_->Release();
    xaudio2::control::Reset();
    fs::remove_all(dir_);
  }

  // The endpoint is set first because the mastering voice is created with zero channels and a zero
  // rate, which means "take the device's own". The recorder is registered before that voice
  // exists, so it can hear of a device error from the start.
  void Open(xaudio2::control::Endpoint endpoint) {
    xaudio2::control::SetDefaultEndpoint(endpoint);
    ASSERT_EQ(XAudio2CreateWithVersionInfo(&engine_, 0, XAUDIO2_DEFAULT_PROCESSOR, 0x0A000010), S_OK);
    ASSERT_EQ(engine_->RegisterForCallbacks(recorder_.get()), S_OK);
    ASSERT_EQ(engine_->CreateMasteringVoice(&mastering_, 0, 0, 0, nullptr, nullptr, AudioCategory_GameEffects), S_OK);
  }
  void OpenSource(uint16_t channels, uint32_t mask, uint32_t rate = 48000) {
    auto format = FloatFormat(channels, mask, rate);
    ASSERT_EQ(engine_->CreateSourceVoice(&source_, &format.Format, 0, 2.0f, recorder_.get(), nullptr, nullptr), S_OK);
  }
  // Closes everything, so that the device file is complete, and returns its samples.
  std::vector<float> CloseAndReadDevice() {
    // The source feeds the mastering voice and is destroyed ahead of it. The pointers are cleared
    // so that TearDown, or the next Open, does not meet a destroyed object. All three must be open
    // when this is called.
    source_->DestroyVoice();
    source_ = nullptr;
    mastering_->DestroyVoice();
    mastering_ = nullptr;
    engine_->Release();
    engine_ = nullptr;
    std::ifstream in(output_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rounds down, so a cut-off sample at the end of the file is dropped; memcpy then stays within
    // both buffers.
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
  }
  // The buffer carries a pointer into `samples`, not a copy, so the vector has to outlive the
  // voice's use of it. The context is only a label that comes back in the callbacks.
  HRESULT Submit(const std::vector<float>& samples, uintptr_t context) {
    XAUDIO2_BUFFER buffer{};
    buffer.AudioBytes = uint32_t(samples.size() * 4);
    buffer.pAudioData = reinterpret_cast<const uint8_t*>(samples.data());
    buffer.pContext = reinterpret_cast<void*>(context);
    return source_->SubmitSourceBuffer(&buffer);
  }

  fs::path dir_, output_;
  // The engine and the source voice are given this as a raw pointer, so it may be replaced or
  // freed only after they are gone.
  std::unique_ptr<Recorder> recorder_ = std::make_unique<Recorder>();
  IXAudio2* engine_ = nullptr;
  IXAudio2MasteringVoice* mastering_ = nullptr;
  IXAudio2SourceVoice* source_ = nullptr;
};

// Frames of `channels` channels whose every sample is distinct and non-zero.
std::vector<float> Frames(uint32_t frames, uint32_t channels, float start) {
  std::vector<float> v(size_t(frames) * channels);
  // The step is per sample, not per frame: in stereo, one channel rises by 2e-4 from one frame to
  // the next.
  for (size_t i = 0; i < v.size(); ++i) v[i] = start + float(i) * 1e-4f;
  return v;
}

// The device's frames from the first one that is not all zero.
std::vector<float> FromFirstSound(const std::vector<float>& samples, uint32_t channels) {
  // Moves by whole frames, so the result starts on channel 0 even when the first channel of that
  // frame is silent. All-zero input gives an empty vector.
  for (size_t f = 0; f + channels <= samples.size(); f += channels) {
    for (uint32_t c = 0; c < channels; ++c) {
      if (samples[f + c] != 0.0f) return {samples.begin() + f, samples.end()};
    }
  }
  return {};
}

struct PlayCase {
  const char* name;
  xaudio2::control::Endpoint endpoint;
  uint16_t source_channels;
  uint32_t source_mask;
};

TEST_F(EngineTest, PlaysBuffersInOrderOnTheEndpointsChannels) {
  const PlayCase cases[] = {
      {"stereo endpoint", {2, 0x3, 48000}, 2, 0x3},
      {"7.1 endpoint fed with 5.1", {8, 0x63F, 48000}, 6, 0x3F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round has closed its engine, so the recorder can be replaced here; a new one
    // makes the events and the end count start from nothing.
    recorder_ = std::make_unique<Recorder>();
    Open(c.endpoint);
    XAUDIO2_VOICE_DETAILS details{};
    mastering_->GetVoiceDetails(&details);
    uint32_t mask = 0;
    ASSERT_EQ(mastering_->GetChannelMask(&mask), S_OK);
    // The voice was created without a channel count or rate, so these values must have come from
    // the endpoint.
    EXPECT_EQ(details.InputChannels, c.endpoint.channels);
    EXPECT_EQ(details.InputSampleRate, 48000u);
    EXPECT_EQ(mask, c.endpoint.channel_mask);
    OpenSource(c.source_channels, c.source_mask);

    std::vector<std::vector<float>> buffers;
    // The buffers start at 0.1, 0.3, 0.5 and 0.7. The longest has 256 * 6 = 1536 samples and rises
    // by about 0.15, so no two buffers share a value and a swapped one would be noticed.
    for (int b = 0; b < 4; ++b) buffers.push_back(Frames(256, c.source_channels, 0.1f + 0.2f * float(b)));
    // All four are queued before Start, so playback has no reason to leave a gap between them; the
    // frame-by-frame comparison below relies on that.
    for (int b = 0; b < 4; ++b) ASSERT_EQ(Submit(buffers[b], b + 1), S_OK);
    ASSERT_EQ(source_->Start(0, 0), S_OK);
    ASSERT_TRUE(recorder_->WaitForEnds(4));
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3",
                                                            "end 3", "start 4", "end 4"}));

    auto played = FromFirstSound(CloseAndReadDevice(), c.endpoint.channels);
    ASSERT_GE(played.size(), size_t(4 * 256) * c.endpoint.channels);
    for (uint32_t f = 0; f < 4 * 256; ++f) {
      // Frame 700, for example, belongs to buffer 700 / 256 = 2, at its frame 188.
      const auto& buffer = buffers[f / 256];
      for (uint32_t d = 0; d < c.endpoint.channels; ++d) {
        // Channels beyond the source's must stay silent: with 5.1 in 7.1 these are 6 and 7. The
        // rates agree and the routing gains are 1, so the samples have to come through bit for
        // bit.
        float expected = d < c.source_channels ? buffer[(f % 256) * c.source_channels + d] : 0.0f;
        ASSERT_EQ(played[size_t(f) * c.endpoint.channels + d], expected) << "frame " << f << " channel " << d;
      }
    }
  }
}

TEST_F(EngineTest, AsksForBytesOnlyWhileStarved) {
  Open({2, 0x3, 48000});
  OpenSource(2, 0x3);
  // 40 buffers of 256 frames make 10240 frames, a little over 21 passes of 480. The wait for 48
  // passes below therefore runs well past the end of the queue.
  std::vector<std::vector<float>> buffers(40, Frames(256, 2, 0.5f));
  for (size_t b = 0; b < buffers.size(); ++b) ASSERT_EQ(Submit(buffers[b], b + 1), S_OK);
  // Read before Start, so that passes which ran while the voice was still stopped do not count
  // towards the wait.
  uint64_t passes_before = xaudio2::control::ProcessingPasses();
  ASSERT_EQ(source_->Start(0, 0), S_OK);
  ASSERT_TRUE(recorder_->WaitForEnds(buffers.size()));
  // Let a few passes run with nothing queued.
  while (xaudio2::control::ProcessingPasses() < passes_before + 40 + 8) std::this_thread::sleep_for(5ms);
  auto bytes = recorder_->pass_bytes();
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.front(), 0u) << "enough was queued for the first pass";
  // A 10 ms pass of stereo floats with nothing queued.
  EXPECT_EQ(bytes.back(), 480u * 2 * 4);
}

TEST_F(EngineTest, ResamplesToTheEndpointRate) {
  Open({2, 0x3, 24000});
  OpenSource(2, 0x3, 48000);
  auto buffer = Frames(512, 2, 0.25f);
  ASSERT_EQ(Submit(buffer, 1), S_OK);
  ASSERT_EQ(source_->Start(0, 0), S_OK);
  ASSERT_TRUE(recorder_->WaitForEnds(1));
  std::this_thread::sleep_for(30ms);
  auto played = FromFirstSound(CloseAndReadDevice(), 2);
  // 512 frames at 48000 Hz become about 256 at 24000 Hz; asking for 200 leaves room for the edges.
  ASSERT_GE(played.size(), 200u * 2);
  // Every output frame is a source frame two further on: half as many frames, the same ramp.
  for (size_t f = 1; f < 200; ++f) {
    // Two source frames of two channels are four samples, 4 * 1e-4 apart. Comparing differences
    // makes the test independent of the point at which the first output frame falls on the ramp.
    EXPECT_NEAR(played[f * 2] - played[(f - 1) * 2], 4e-4f, 1e-6f) << f;
  }
}

TEST_F(EngineTest, LostDeviceReportsOnceAndEndsNoMoreBuffers) {
  Open({2, 0x3, 48000});
  OpenSource(2, 0x3);
  auto buffer = Frames(256, 2, 0.5f);
  ASSERT_EQ(source_->Start(0, 0), S_OK);
  ASSERT_EQ(Submit(buffer, 1), S_OK);
  // One buffer that plays to its end shows the engine was running, so the silence after the loss
  // is not merely a failure to start.
  ASSERT_TRUE(recorder_->WaitForEnds(1));

  xaudio2::control::LoseDevice(XAUDIO2_E_DEVICE_INVALIDATED);
  ASSERT_TRUE(recorder_->WaitForCriticalError());
  // Submitting to a voice whose device is lost still succeeds; the buffers just stay queued.
  for (int b = 0; b < 4; ++b) ASSERT_EQ(Submit(buffer, 10 + b), S_OK);
  // Read only after the error was reported. At 10 ms a pass, a running engine would add about ten
  // in the 100 ms that follow.
  uint64_t passes = xaudio2::control::ProcessingPasses();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(xaudio2::control::ProcessingPasses(), passes);
  source_->DestroyVoice();
  source_ = nullptr;
  EXPECT_EQ(recorder_->ends(), 1u) << "queued buffers of a lost or destroyed voice never end";
  // A second loss on the same engine must not be reported again; the comparison with a one-element
  // list checks both the code and the number of reports.
  xaudio2::control::LoseDevice(XAUDIO2_E_DEVICE_INVALIDATED);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(recorder_->critical_errors(), std::vector<HRESULT>{XAUDIO2_E_DEVICE_INVALIDATED});
}

TEST_F(EngineTest, EndpointChangeInvalidatesTheOutputAndTheNextVoiceSeesTheNewEndpoint) {
  Open({2, 0x3, 48000});
  xaudio2::control::ChangeEndpoint({6, 0x3F, 44100});
  ASSERT_TRUE(recorder_->WaitForCriticalError());
  mastering_->DestroyVoice();
  mastering_ = nullptr;
  engine_->Release();
  engine_ = nullptr;

  // Open is not used here because it sets the endpoint itself, which would hide whether the
  // changed one is still in force.
  ASSERT_EQ(XAudio2Create(&engine_, 0, XAUDIO2_DEFAULT_PROCESSOR), S_OK);
  ASSERT_EQ(engine_->CreateMasteringVoice(&mastering_, 0, 0, 0, nullptr, nullptr, AudioCategory_GameEffects), S_OK);
  XAUDIO2_VOICE_DETAILS details{};
  mastering_->GetVoiceDetails(&details);
  uint32_t mask = 0;
  mastering_->GetChannelMask(&mask);
  EXPECT_EQ(details.InputChannels, 6u);
  EXPECT_EQ(details.InputSampleRate, 44100u);
  EXPECT_EQ(mask, 0x3Fu);
}

TEST_F(EngineTest, InjectedFailuresFailOnceAndRefusedArguments) {
  using xaudio2::control::Call;
  // The top bit is set, so this counts as a failed HRESULT.
  const HRESULT code = static_cast<HRESULT>(0x88890008u);
  // The injected code must come back unchanged and leave engine_ null; the Open that follows shows
  // that only one call was affected.
  xaudio2::control::FailNextCall(Call::kCreateEngine, code);
  EXPECT_EQ(XAudio2Create(&engine_, 0, XAUDIO2_DEFAULT_PROCESSOR), code);
  EXPECT_EQ(engine_, nullptr);
  Open({2, 0x3, 48000});

  IXAudio2MasteringVoice* second = nullptr;
  EXPECT_EQ(engine_->CreateMasteringVoice(&second, 0, 0, 0, nullptr, nullptr, AudioCategory_GameEffects),
            XAUDIO2_E_INVALID_CALL)
      << "one mastering voice per engine";

  auto format = FloatFormat(2, 0x3);
  xaudio2::control::FailNextCall(Call::kCreateSourceVoice, code);
  // The arguments are valid, so the error can only be the injected one. It is used up here, and
  // the next call is refused on its own account.
  EXPECT_EQ(engine_->CreateSourceVoice(&source_, &format.Format, 0, 2.0f, recorder_.get(), nullptr, nullptr), code);
  // A consistent description of 16-bit stereo PCM: 2 channels of 2 bytes give blocks of 4 and
  // 192000 bytes a second. It is refused for its sample type, not for numbers that disagree.
  WAVEFORMATEX pcm16 = {1, 2, 48000, 192000, 4, 16, 0};
  EXPECT_EQ(engine_->CreateSourceVoice(&source_, &pcm16, 0, 2.0f, recorder_.get(), nullptr, nullptr), E_INVALIDARG);
  OpenSource(2, 0x3);

  auto buffer = Frames(256, 2, 0.5f);
  xaudio2::control::FailNextCall(Call::kSubmitSourceBuffer, code);
  EXPECT_EQ(Submit(buffer, 1), code);
  EXPECT_EQ(Submit(buffer, 2), S_OK);
  // Three floats are 12 bytes, one and a half stereo frames of 8.
  EXPECT_EQ(Submit(std::vector<float>(3, 0.5f), 3), E_INVALIDARG) << "not a whole frame";
}

}  // namespace
