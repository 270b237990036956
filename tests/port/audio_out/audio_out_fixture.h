// Guest memory, a kernel state and the sound output on SDL's disk driver, which writes every sample the device
// plays to a file of raw interleaved floats.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/output_mix.h"
#include "audio_out/xaudio2_driver.h"
#include "audio_out/xaudio2_output.h"
#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "base/semaphore.h"
#include "cvar/cvar.h"
#include "kernel/kernel_state.h"
#include "xaudio2/control.h"

namespace audio_out_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using aerolith::audio_out::XAudio2AudioSystem;
using aerolith::audio_out::XAudio2Driver;

// Sample i of channel c of the k-th known frame: never 0, exact in binary, below 1.
inline float KnownSample(uint32_t k, uint32_t c, uint32_t i) {
  // The 1536 is 6 channels of 256 samples. Frame 1, channel 0, sample 0 gives 1536 % 1000 + 1 =
  // 537, so 537/1024; the range is 1/1024 to 1000/1024.
  return float((k * 1536 + c * 256 + i) % 1000 + 1) / 1024.0f;
}

class AudioOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("audio_out_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    SetDeviceFile("device.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    xaudio2::control::Reset();
    // Gain and mix are process-wide, so each test starts from neutral values whatever the previous
    // one set.
    ziv::audio::SetOutputGain(1.0f);
    ziv::audio::SetSurroundMix({1.0f, 1.0f, 1.0f});
    ASSERT_TRUE(memory_.Initialize());
    kernel_ = std::make_unique<ziv::system::KernelState>(&memory_, nullptr);
    system_ = std::make_unique<XAudio2AudioSystem>(nullptr);
    ASSERT_EQ(system_->Setup(kernel_.get()), 0u);
    sink_ = std::make_shared<ziv::LogCaptureSink>();
    sink_->set_pattern("%v");
    ziv::AddSink(sink_);
  }
  void TearDown() override {
    // The driver is destroyed through system_, so it has to go before system_ is reset.
    DestroyDriver();
    system_.reset();
    ziv::RemoveSink(sink_);
    ziv::cvar::SetFlagByName("kx_audio_output_dump", "");
    ziv::cvar::SetFlagByName("audio_mute", "false");
    xaudio2::control::Reset();
    fs::remove_all(dir_);
  }

  // SDL looks the name up when it opens the device, so call this before a driver is created or its
  // output recreated. An output that is already open keeps its file.
  fs::path SetDeviceFile(const std::string& name) {
    device_file_ = dir_ / name;
    setenv("SDL_DISKAUDIOFILE", device_file_.c_str(), 1);
    return device_file_;
  }

  // The endpoint is set first because the driver picks its channel layout from it at creation. The
  // driver must go back through DestroyDriver and not be deleted by the test.
  XAudio2Driver* CreateDriver(xaudio2::control::Endpoint endpoint) {
    xaudio2::control::SetDefaultEndpoint(endpoint);
    ziv::audio::AudioDriver* driver = nullptr;
    EXPECT_EQ(system_->CreateAudioDriver(0, &semaphore_, &driver), 0u);
    driver_ = static_cast<XAudio2Driver*>(driver);
    return driver_;
  }
  void DestroyDriver() {
    if (driver_) system_->DestroyAudioDriver(driver_);
    // Clearing the pointer lets TearDown call this again after a test has already destroyed its
    // driver.
    driver_ = nullptr;
  }

  // Writes the k-th known frame (big-endian, channel after channel) at a guest address.
  void WriteKnownFrame(uint32_t guest_address, uint32_t k, float override_first = 0.0f) {
    uint8_t* at = memory_.TranslateVirtual(guest_address);
    for (uint32_t c = 0; c < 6; ++c) {
      for (uint32_t i = 0; i < 256; ++i) {
        // An override of 0 means none, so the first sample can't be forced to silence this way.
        float v = (c == 0 && i == 0 && override_first != 0.0f) ? override_first : KnownSample(k, c, i);
        uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(v));
        // Each channel is a block of 256 floats, 1024 bytes: channel 2, sample 1 lies at 2 * 1024
        // + 4 = 2052. The whole frame takes 6144 bytes.
        std::memcpy(at + c * 1024 + i * 4, &word, 4);
      }
    }
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that comes true during the last sleep still
    // counts as success.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void WaitForPasses(uint64_t passes) {
    // Passes are counted from the moment of the call. On a timeout the ASSERT leaves only this
    // helper, and the calling test goes on.
    uint64_t until = xaudio2::control::ProcessingPasses() + passes;
    ASSERT_TRUE(WaitFor([&] { return xaudio2::control::ProcessingPasses() >= until; }));
  }

  bool Logged(const std::string& text) {
    for (const auto& entry : sink_->TakeSnapshot().entries) {
      // The whole text must match, not a part of it, and only messages of the "apu" logger count.
      if (entry.logger_name == "apu" && entry.text == text) return true;
    }
    return false;
  }

  static std::vector<float> ReadFloats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes after the last whole float are dropped by the division.
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
  }
  // The sample frames of the device file that are not silent, in order: starved passes insert silence anywhere.
  static std::vector<std::vector<float>> SoundingFrames(const fs::path& path, uint32_t channels) {
    auto samples = ReadFloats(path);
    std::vector<std::vector<float>> frames;
    for (size_t f = 0; f + channels <= samples.size(); f += channels) {
      std::vector<float> frame(samples.begin() + f, samples.begin() + f + channels);
      for (float v : frame) {
        // One channel that is not 0 keeps the whole sample frame, silent channels included. Known
        // samples are never 0, so unmuted known frames aren't thinned out here.
        if (v != 0.0f) {
          frames.push_back(frame);
          break;
        }
      }
    }
    return frames;
  }

  fs::path dir_, device_file_;
  // Members are destroyed in reverse order, so memory_ stands before kernel_, which is given a
  // pointer to it.
  ziv::memory::Memory memory_;
  std::unique_ptr<ziv::system::KernelState> kernel_;
  std::unique_ptr<XAudio2AudioSystem> system_;
  // Starts at 0 and no test takes from it, so its count is the number of frames released so far.
  ziv::thread::Semaphore semaphore_{0, 1 << 30};
  XAudio2Driver* driver_ = nullptr;
  std::shared_ptr<ziv::LogCaptureSink> sink_;
};

}  // namespace audio_out_test
