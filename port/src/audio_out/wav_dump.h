// A WAV file (IEEE float, 48,000 Hz) of the frames handed to the output, in submission order. The header is
// rewritten after every frame, after the frame's samples, so that the file is complete up to the last frame even
// when the program ends without closing it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace aerolith::audio_out {

class WavDump {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kHeaderBytes = 44;
  // The RIFF size (data bytes + 36) is 32 bits.
  static constexpr uint32_t kMaximumDataBytes = 0xFFFFFFFFu - 36;

  enum class Ended { kNo, kChannelsChanged, kFull };

  explicit WavDump(uint32_t maximum_data_bytes = kMaximumDataBytes) : maximum_data_bytes_(maximum_data_bytes) {}
  ~WavDump() { Close(); }
  WavDump(const WavDump&) = delete;
  WavDump& operator=(const WavDump&) = delete;

  // Creates or truncates the file and writes the header of an empty dump. False when it cannot be opened.
  bool Open(const std::filesystem::path& path, uint16_t channels);
  bool is_open() const { return fd_ >= 0; }
  uint16_t channels() const { return channels_; }
  uint32_t data_bytes() const { return data_bytes_; }
  uint32_t frames() const { return frames_; }

  // Appends one frame of interleaved samples. A frame of another channel count than the file's, or one that no
  // longer fits the 32-bit sizes, closes the file instead (with the frames so far) and says why. Write errors are
  // ignored.
  Ended Append(const float* samples, uint16_t channels, uint32_t sample_frames);
  // Writes the final header and closes the file.
  void Close();

 private:
  void WriteHeader();

  int fd_ = -1;
  uint16_t channels_ = 2;
  uint32_t data_bytes_ = 0;
  uint32_t frames_ = 0;
  uint32_t maximum_data_bytes_;
};

}  // namespace aerolith::audio_out
