#include "audio_out/wav_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace aerolith::audio_out {
namespace {

void Put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }
void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

void WriteAll(int fd, const void* data, size_t size, off_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size) {
    ssize_t n = pwrite(fd, bytes, size, offset);
    if (n <= 0) return;  // write errors are ignored: the dump is a debugging aid
    bytes += n;
    size -= size_t(n);
    offset += n;
  }
}

}  // namespace

bool WavDump::Open(const std::filesystem::path& path, uint16_t channels) {
  Close();
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  channels_ = channels;
  data_bytes_ = 0;
  frames_ = 0;
  WriteHeader();
  return true;
}

WavDump::Ended WavDump::Append(const float* samples, uint16_t channels, uint32_t sample_frames) {
  if (fd_ < 0) return Ended::kNo;
  if (channels != channels_) {
    Close();
    return Ended::kChannelsChanged;
  }
  uint32_t bytes = uint32_t(channels) * sample_frames * 4;
  if (bytes > maximum_data_bytes_ - data_bytes_) {
    Close();
    return Ended::kFull;
  }
  WriteAll(fd_, samples, bytes, off_t(kHeaderBytes) + data_bytes_);
  data_bytes_ += bytes;
  ++frames_;
  WriteHeader();
  return Ended::kNo;
}

void WavDump::Close() {
  if (fd_ < 0) return;
  WriteHeader();
  close(fd_);
  fd_ = -1;
}

void WavDump::WriteHeader() {
  uint8_t h[kHeaderBytes];
  std::memcpy(h + 0, "RIFF", 4);
  Put32(h + 4, data_bytes_ + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 3);  // IEEE float
  Put16(h + 22, channels_);
  Put32(h + 24, kSampleRate);
  Put32(h + 28, uint32_t(channels_) * 4 * kSampleRate);
  Put16(h + 32, uint16_t(channels_ * 4));
  Put16(h + 34, 32);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, data_bytes_);
  WriteAll(fd_, h, sizeof(h), 0);
}

}  // namespace aerolith::audio_out
