// The host sound output on the game-audio engine: the runtime's audio system with a driver per client.
#pragma once

#include <memory>

#include "audio/audio_system.h"
#include "cvar/flag_definition.h"

ZIV_DECLARE_FLAG_STRING(kx_audio_output);
ZIV_DECLARE_FLAG_STRING(kx_audio_output_dump);

namespace aerolith::audio_out {

class XAudio2AudioSystem final : public ziv::audio::AudioSystem {
 public:
  using AudioSystem::AudioSystem;
  ~XAudio2AudioSystem() override;

  // The index is not used. Status 0 with the driver stored, or 0xC0000001 (nothing stored) when the output cannot
  // be created.
  uint32_t CreateAudioDriver(size_t index, ziv::thread::Semaphore* semaphore,
                             ziv::audio::AudioDriver** out_driver) override;
  void DestroyAudioDriver(ziv::audio::AudioDriver* driver) override;
};

// False only when kx_audio_output is exactly "sdl": the runtime's own SDL output is used then.
bool UseXAudio2Output();

std::unique_ptr<ziv::audio::AudioSystem> CreateXAudio2AudioSystem(ziv::runtime::FunctionDispatcher* dispatcher);

}  // namespace aerolith::audio_out
