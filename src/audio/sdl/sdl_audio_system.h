// The runtime's own sound output: each client's frames folded to stereo and played through an SDL audio device.
// It is the default audio system of the framework; the port replaces it with its own output unless told not to.
#pragma once

#include <memory>

#include "audio/audio_system.h"

namespace ziv::audio::sdl {

class SDLAudioSystem final : public AudioSystem {
 public:
  static std::unique_ptr<AudioSystem> Create(runtime::FunctionDispatcher* function_dispatcher);

  explicit SDLAudioSystem(runtime::FunctionDispatcher* function_dispatcher);
  ~SDLAudioSystem() override;

  uint32_t CreateAudioDriver(size_t index, thread::Semaphore* semaphore, AudioDriver** out_driver) override;
  void DestroyAudioDriver(AudioDriver* driver) override;
};

}  // namespace ziv::audio::sdl
