/*
 * Holds the process-wide state through which callers steer the engines: the endpoint to report,
 * failures to inject and the list of live engines. Engines enter and leave the list themselves and
 * collect injected failures in their create calls. One mutex guards it all except the pass
 * counter, and it is taken before any engine's own locks.
 */
#include "xaudio2/control.h"

#include <SDL2/SDL.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "channel_map.h"
#include "engine.h"

namespace xaudio2 {
namespace {

struct ControlState {
  std::mutex mutex;
  std::optional<control::Endpoint> endpoint;
  std::array<std::optional<HRESULT>, 4> failures;
  std::vector<Engine*> engines;
  std::atomic<uint64_t> passes{0};
};

ControlState& State() {
  static ControlState* state = new ControlState();  // used by engines until the process ends
  return *state;
}

constexpr control::Endpoint kFallbackEndpoint = {2, 0x3, 48000};

}  // namespace

namespace control_internal {

// Exchanging with nullopt makes a failure one-shot: the next call of that kind fails, the one
// after it runs normally.
std::optional<HRESULT> TakeFailure(control::Call call) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.failures[size_t(call)], std::nullopt);
}

// Runs on the audio thread under an engine's graph lock. Taking the state mutex here would invert
// the order LoseDevice uses, hence an atomic.
void CountPass() { State().passes.fetch_add(1, std::memory_order_relaxed); }

void AddEngine(Engine* engine) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.engines.push_back(engine);
}

void RemoveEngine(Engine* engine) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  std::erase(s.engines, engine);
}

}  // namespace control_internal

namespace control {

void SetDefaultEndpoint(std::optional<Endpoint> endpoint) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.endpoint = endpoint;
}

Endpoint DefaultEndpoint() {
  {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    if (s.endpoint) return *s.endpoint;
  }
  SDL_AudioSpec device_format{};
  if (SDL_WasInit(SDL_INIT_AUDIO) && SDL_GetDefaultAudioInfo(nullptr, &device_format, 0) == 0 &&
      device_format.channels > 0 && device_format.freq > 0) {
    return {device_format.channels, DefaultChannelMask(device_format.channels), uint32_t(device_format.freq)};
  }
  return kFallbackEndpoint;
}

void LoseDevice(HRESULT error) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  // The mutex stays held over the loop, so an engine being destroyed waits in RemoveEngine and the
  // pointers remain valid.
  for (Engine* engine : s.engines) {
    if (engine->has_output()) engine->Lose(error);
  }
}

void ChangeEndpoint(Endpoint endpoint) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  // Stored before the engines hear of the loss, so that a mastering voice made in answer to the
  // error picks up the new endpoint.
  s.endpoint = endpoint;
  for (Engine* engine : s.engines) {
    if (engine->has_output()) engine->Lose(XAUDIO2_E_DEVICE_INVALIDATED);
  }
}

void FailNextCall(Call call, HRESULT error) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.failures[size_t(call)] = error;
}

void Reset() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.endpoint.reset();
  s.failures = {};
}

uint64_t ProcessingPasses() { return State().passes.load(std::memory_order_relaxed); }

}  // namespace control
}  // namespace xaudio2
