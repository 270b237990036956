// A host output for the frames of one audio client.
#pragma once

#include <cstdint>

namespace ziv::memory {
class Memory;
}

namespace ziv::audio {

class AudioDriver {
 public:
  // Every guest frame: 6 channels of 256 big-endian 32-bit floats, one channel after another.
  static constexpr uint32_t kFrameChannels = 6;
  static constexpr uint32_t kFrameSamples = 256;
  static constexpr uint32_t kFrameBytes = kFrameChannels * kFrameSamples * 4;

  explicit AudioDriver(memory::Memory* memory) : memory_(memory) {}
  virtual ~AudioDriver() = default;
  AudioDriver(const AudioDriver&) = delete;
  AudioDriver& operator=(const AudioDriver&) = delete;

  // Plays the frame at the guest address. The driver releases its client's semaphore by one when it is done with
  // the frame.
  virtual void SubmitGuestFrame(uint32_t guest_address) = 0;

 protected:
  memory::Memory* memory_;
};

}  // namespace ziv::audio
