// Controls of the audio engine for tests and for the host: the endpoint that the default device reports, lost
// devices, endpoint changes and failing calls.
#pragma once

#include <cstdint>
#include <optional>

#include "xaudio2/xaudio2.h"

namespace xaudio2::control {

struct Endpoint {
  uint32_t channels;
  uint32_t channel_mask;
  uint32_t sample_rate;
};

// The endpoint that later mastering voices on the default device open. Without one, SDL's default device is asked,
// and when SDL cannot tell, stereo at 48,000 Hz is assumed.
__attribute__((visibility("default"))) void SetDefaultEndpoint(std::optional<Endpoint> endpoint);
// What a mastering voice created now on the default device would open.
__attribute__((visibility("default"))) Endpoint DefaultEndpoint();

// The output device of every engine that has a mastering voice is lost: their output stops and each registered
// engine callback receives OnCriticalError(error) on the engine's thread.
__attribute__((visibility("default"))) void LoseDevice(HRESULT error = XAUDIO2_E_DEVICE_INVALIDATED);
// The default endpoint becomes `endpoint` and the output of every engine on the default device is invalidated, as
// when the user picks another device.
__attribute__((visibility("default"))) void ChangeEndpoint(Endpoint endpoint);

enum class Call : uint32_t {
  kCreateEngine,
  kCreateMasteringVoice,
  kCreateSourceVoice,
  kSubmitSourceBuffer,
};
// The next call of this kind fails with `error` (once).
__attribute__((visibility("default"))) void FailNextCall(Call call, HRESULT error);
// Forgets every pending failure and the endpoint override.
__attribute__((visibility("default"))) void Reset();

// Processing passes run so far by all engines of the process.
__attribute__((visibility("default"))) uint64_t ProcessingPasses();

}  // namespace xaudio2::control
