// A WAV file (IEEE float, 48,000 Hz) of the frames handed to the output, in submission order. The header is
// rewritten after every frame, after the frame's samples, so that the file is complete up to the last frame even
// when the program ends without closing it.
//
// Layout: RIFF, a fmt chunk of 18 bytes (format 3 with an empty extension, as non-PCM formats carry it), the fact
// chunk that non-PCM formats need (sample frames per channel), then the data chunk.
#pragma once

#include <cstdint>
#include <filesystem>

namespace aerolith::audio_out {

class WavDump {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kHeaderBytes = 58;
  // The RIFF size (data bytes + the header after the RIFF size field) is 32 bits.
  static constexpr uint32_t kMaximumDataBytes = 0xFFFFFFFFu - (kHeaderBytes - 8);

  enum class Ended { kNo, kChannelsChanged, kFull, kWriteFailed };

  explicit WavDump(uint32_t maximum_data_bytes = kMaximumDataBytes) : maximum_data_bytes_(maximum_data_bytes) {}
  ~WavDump() { Close(); }
  WavDump(const WavDump&) = delete;
  WavDump& operator=(const WavDump&) = delete;

  // Creates or truncates the file and writes the header of an empty dump. False when it cannot be opened or its
  // header cannot be written.
  bool Open(const std::filesystem::path& path, uint16_t channels);
  bool is_open() const { return fd_ >= 0; }
  uint16_t channels() const { return channels_; }
  uint32_t data_bytes() const { return data_bytes_; }
  uint32_t frames() const { return frames_; }
  // errno of the write that ended the dump, 0 when none failed.
  int write_error() const { return write_error_; }

  // Appends one frame of interleaved samples. A frame of another channel count than the file's, one that no longer
  // fits the 32-bit sizes, or one that cannot be written in full (disk full, file-size limit) closes the file
  // instead and says why; the file then holds the whole sample frames written before, and its header says so.
  Ended Append(const float* samples, uint16_t channels, uint32_t sample_frames);
  // Writes the final header and closes the file.
  void Close();

 private:
  bool WriteHeader();
  // Ends a dump whose last write failed: the file is cut back to the header and the whole sample frames counted.
  void EndAfterFailedWrite(int error);

  int fd_ = -1;
  uint16_t channels_ = 2;
  uint32_t data_bytes_ = 0;
  uint32_t frames_ = 0;
  int write_error_ = 0;
  uint32_t maximum_data_bytes_;
};

}  // namespace aerolith::audio_out
