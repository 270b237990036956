// The runtime's audio system: the guest's render-driver clients, each with a host driver that plays the frames the
// client's guest callback produces, and the XMA decoder. A host output derives from it and supplies the drivers.
//
// Host code of the port reaches the XMA decoder at byte 0x18 of the audio system, so that member's place is fixed
// (asserted in audio_system.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/audio_driver.h"
#include "base/semaphore.h"
#include "kernel/xma_decoder.h"

namespace ziv::runtime {
class FunctionDispatcher;
}
namespace ziv::system {
class KernelState;
}

namespace ziv::audio {

class AudioSystem {
 public:
  static constexpr size_t kMaximumClientCount = 8;
  // Frames a client may have in flight: the initial and the maximum count of its semaphore.
  static constexpr int32_t kMaximumQueuedFrames = 8;
  static constexpr uint32_t kGuestStackSize = 0x10000;

  explicit AudioSystem(runtime::FunctionDispatcher* function_dispatcher);
  // Shutdown must have run: drivers are destroyed through the derived class.
  virtual ~AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  // Takes guest memory from the kernel state and becomes the kernel's audio system.
  virtual uint32_t Setup(system::KernelState* kernel_state);
  // Unregisters every client.
  virtual void Shutdown();
  // Places the XMA decoder's contexts in guest memory.
  virtual uint32_t Initialize();
  // A driver for client `index` that releases `semaphore` by one for every frame it is done with. Status 0, or a
  // failure status with nothing stored.
  virtual uint32_t CreateAudioDriver(size_t index, thread::Semaphore* semaphore, AudioDriver** out_driver) = 0;
  virtual void DestroyAudioDriver(AudioDriver* driver) = 0;

  memory::Memory* memory() const { return memory_; }
  apu::XmaDecoder* xma_decoder() const { return xma_decoder_.get(); }

  // A client whose guest callback (called with callback_arg in r3 on the client's own thread, whenever the driver
  // can take another frame) produces a frame and hands it to SubmitFrame. Status 0 with the index stored, or a
  // failure status. registered, when given, runs with the index before the client's first callback can.
  uint32_t RegisterClient(uint32_t callback, uint32_t callback_arg, size_t* out_index,
                          const std::function<void(size_t)>& registered = {});
  void UnregisterClient(size_t index);
  // The client's frame at samples_address goes to its driver; false when no client has that index.
  bool SubmitFrame(size_t index, uint32_t samples_address);

 protected:
  memory::Memory* memory_ = nullptr;                 // 0x08
  runtime::FunctionDispatcher* function_dispatcher_;  // 0x10
  std::unique_ptr<apu::XmaDecoder> xma_decoder_;      // 0x18

 private:
  friend struct AudioSystemLayout;

  struct Client {
    uint32_t callback = 0;
    uint32_t callback_arg = 0;
    uint32_t guest_stack = 0;
    std::unique_ptr<thread::Semaphore> semaphore;
    AudioDriver* driver = nullptr;
    std::atomic<bool> stopping{false};
    std::thread worker;
  };

  void RunClient(Client* client);

  system::KernelState* kernel_state_ = nullptr;
  std::mutex clients_mutex_;
  std::unique_ptr<Client> clients_[kMaximumClientCount];
};

using AudioSystemFactory = std::function<std::unique_ptr<AudioSystem>(runtime::FunctionDispatcher*)>;

}  // namespace ziv::audio
