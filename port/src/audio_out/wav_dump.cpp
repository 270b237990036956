#include "audio_out/wav_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace aerolith::audio_out {
namespace {

void Put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }
void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

// Writes what it can at offset; returns the bytes written, with errno set when that is less than size.
size_t WriteAt(int fd, const void* data, size_t size, off_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t written = 0;
  while (written < size) {
    ssize_t n = pwrite(fd, bytes + written, size - written, offset + off_t(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    written += size_t(n);
  }
  return written;
}

}  // namespace

bool WavDump::Open(const std::filesystem::path& path, uint16_t channels) {
  Close();
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  channels_ = channels;
  data_bytes_ = 0;
  frames_ = 0;
  write_error_ = 0;
  if (!WriteHeader()) {
    write_error_ = errno;
    (void)ftruncate(fd_, 0);
    close(fd_);
    fd_ = -1;
    return false;
  }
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
  size_t written = WriteAt(fd_, samples, bytes, off_t(kHeaderBytes) + data_bytes_);
  if (written < bytes) {
    // Keep the whole sample frames that reached the file; the rest of this frame is cut off again.
    const uint32_t block = uint32_t(channels) * 4;
    data_bytes_ += uint32_t(written) / block * block;
    EndAfterFailedWrite(errno);
    return Ended::kWriteFailed;
  }
  data_bytes_ += bytes;
  ++frames_;
  if (!WriteHeader()) {
    EndAfterFailedWrite(errno);
    return Ended::kWriteFailed;
  }
  return Ended::kNo;
}

void WavDump::EndAfterFailedWrite(int error) {
  write_error_ = error;
  // Shrinking is allowed on a full disk and under a file-size limit; the header lies in blocks already written.
  (void)ftruncate(fd_, off_t(kHeaderBytes) + data_bytes_);
  WriteHeader();
  close(fd_);
  fd_ = -1;
}

void WavDump::Close() {
  if (fd_ < 0) return;
  WriteHeader();
  close(fd_);
  fd_ = -1;
}

bool WavDump::WriteHeader() {
  const uint32_t block = uint32_t(channels_) * 4;
  uint8_t h[kHeaderBytes];
  std::memcpy(h + 0, "RIFF", 4);
  Put32(h + 4, data_bytes_ + (kHeaderBytes - 8));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 18);
  Put16(h + 20, 3);  // IEEE float
  Put16(h + 22, channels_);
  Put32(h + 24, kSampleRate);
  Put32(h + 28, block * kSampleRate);
  Put16(h + 32, uint16_t(block));
  Put16(h + 34, 32);
  Put16(h + 36, 0);  // no extension
  std::memcpy(h + 38, "fact", 4);
  Put32(h + 42, 4);
  Put32(h + 46, data_bytes_ / block);  // sample frames
  std::memcpy(h + 50, "data", 4);
  Put32(h + 54, data_bytes_);
  return WriteAt(fd_, h, sizeof(h), 0) == sizeof(h);
}

}  // namespace aerolith::audio_out
