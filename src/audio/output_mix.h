// How the console's 5.1 output reaches the host: the output gain and the weights of the channels in 5.1 and when
// folded to stereo. Drivers fetch them for every frame, so a change is heard at the next frame.
#pragma once

namespace ziv::audio {

struct SurroundMix {
  float center;
  float back;
  float low_frequency;
};

struct StereoFold {
  float center;
  float back;
  float low_frequency;
  float scale;  // of the folded sum
};

float GetOutputGain();
void SetOutputGain(float gain);
SurroundMix GetSurroundMix();
void SetSurroundMix(SurroundMix mix);
StereoFold GetStereoFold();
void SetStereoFold(StereoFold fold);

}  // namespace ziv::audio
