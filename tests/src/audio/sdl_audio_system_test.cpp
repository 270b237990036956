// The runtime's SDL output end to end: guest frames in guest memory, the driver, SDL's disk driver writing the
// device's samples to a file that the test reads back.
#include "audio/sdl/sdl_audio_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/output_mix.h"
#include "base/memory.h"
#include "base/semaphore.h"
#include "cpu/function_dispatcher.h"
#include "kernel/kernel_state.h"

namespace {

using namespace std::chrono_literals;

const PPCFuncMapping kTable[] = {{0x82100000, nullptr}, {0, nullptr}};
const PPCImageInfo kImage = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, kTable, {}};

void WriteGuestFrame(ziv::memory::Memory& memory, uint32_t address, const float (&channels)[6]) {
  for (uint32_t c = 0; c < 6; ++c) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(channels[c]));
      std::memcpy(memory.TranslateVirtual(address + (c * 256 + i) * 4), &word, 4);
    }
  }
}

TEST(SDLAudioSystem, FramesAreFoldedToStereoPlayedInOrderAndEachReleasesTheSemaphoreOnce) {
  const auto file = std::filesystem::temp_directory_path() / ("sdl_audio_" + std::to_string(getpid()) + ".raw");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);

  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  ziv::runtime::FunctionDispatcher dispatcher;
  ziv::system::KernelState kernel(&memory, &dispatcher);
  auto system = ziv::audio::sdl::SDLAudioSystem::Create(&dispatcher);
  ASSERT_EQ(system->Setup(&kernel), 0u);

  ziv::thread::Semaphore semaphore(0, 8);
  ziv::audio::AudioDriver* driver = nullptr;
  ASSERT_EQ(system->CreateAudioDriver(0, &semaphore, &driver), 0u);
  ASSERT_NE(driver, nullptr);

  // Only the front channels, so that the fold's weights do not enter the expected values.
  WriteGuestFrame(memory, 0x40000000, {0.25f, -0.5f, 0, 0, 0, 0});
  WriteGuestFrame(memory, 0x40002000, {2.0f, -3.0f, 0, 0, 0, 0});  // clamped
  driver->SubmitGuestFrame(0x40000000);
  driver->SubmitGuestFrame(0x40002000);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(semaphore.WaitFor(2s)) << "frame " << i << " released";
  EXPECT_FALSE(semaphore.WaitFor(100ms)) << "one release per frame";
  system->DestroyAudioDriver(driver);

  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples;
  float sample;
  while (in.read(reinterpret_cast<char*>(&sample), sizeof(sample))) samples.push_back(sample);
  std::filesystem::remove(file);

  // The device may have played silence before the first frame arrived; find where it starts.
  const auto fold = ziv::audio::GetStereoFold();
  const float gain = ziv::audio::GetOutputGain() * fold.scale;
  size_t first = 0;
  while (first < samples.size() && samples[first] == 0.0f) ++first;
  ASSERT_GE(samples.size(), first + 2 * 512) << "both frames reached the device";
  for (size_t i = 0; i < 256; ++i) {
    ASSERT_FLOAT_EQ(samples[first + 2 * i], std::min(0.25f * gain, 1.0f)) << i;
    ASSERT_FLOAT_EQ(samples[first + 2 * i + 1], std::max(-0.5f * gain, -1.0f)) << i;
  }
  for (size_t i = 256; i < 512; ++i) {
    ASSERT_FLOAT_EQ(samples[first + 2 * i], 1.0f) << i;
    ASSERT_FLOAT_EQ(samples[first + 2 * i + 1], -1.0f) << i;
  }
  system->Shutdown();
}

}  // namespace
