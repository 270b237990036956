#include "audio/output_mix.h"

#include <mutex>

namespace ziv::audio {
namespace {

struct MixState {
  std::mutex mutex;
  float gain = 1.0f;
  SurroundMix surround = {1.0f, 1.0f, 1.0f};
  // Centre and back channels at -3 dB; the low-frequency channel is left out of a stereo fold.
  StereoFold fold = {0.70710678f, 0.70710678f, 0.0f, 1.0f};
};

MixState& State() {
  static MixState state;
  return state;
}

}  // namespace

float GetOutputGain() {
  std::lock_guard lock(State().mutex);
  return State().gain;
}

void SetOutputGain(float gain) {
  std::lock_guard lock(State().mutex);
  State().gain = gain;
}

SurroundMix GetSurroundMix() {
  std::lock_guard lock(State().mutex);
  return State().surround;
}

void SetSurroundMix(SurroundMix mix) {
  std::lock_guard lock(State().mutex);
  State().surround = mix;
}

StereoFold GetStereoFold() {
  std::lock_guard lock(State().mutex);
  return State().fold;
}

void SetStereoFold(StereoFold fold) {
  std::lock_guard lock(State().mutex);
  State().fold = fold;
}

}  // namespace ziv::audio
