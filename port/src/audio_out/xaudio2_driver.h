// The driver of one audio client: converts each guest frame to the default endpoint's layout (5.1 or stereo,
// 32-bit float, 48,000 Hz), plays it through a source voice and gives the client's semaphore back when the frame's
// buffer has played. It rebuilds its output after the engine reports a critical error.
//
// Only the output unit creates drivers; the class is visible for its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_driver.h"
#include "audio_out/wav_dump.h"
#include "base/semaphore.h"
#include "xaudio2/xaudio2.h"

namespace aerolith::audio_out {

class XAudio2Driver final : public ziv::audio::AudioDriver, public IXAudio2VoiceCallback, public IXAudio2EngineCallback {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kBufferFloats = 1536;  // one frame of 6 channels
  static constexpr uint64_t kPlayedReportInterval = 1875;

  XAudio2Driver(ziv::memory::Memory* memory, ziv::thread::Semaphore* semaphore);
  ~XAudio2Driver() override;

  // Engine, mastering voice and source voice; false (logged) when a step failed, with what was made kept.
  bool CreateEngine();
  // Starts the WAV dump of every frame at this path; a file that cannot be opened is skipped silently.
  void OpenDump(const std::string& path);

  void SubmitGuestFrame(uint32_t guest_address) override;

  // IXAudio2VoiceCallback (the engine's thread).
  void OnVoiceProcessingPassStart(uint32_t bytes_required) override;
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void*) override {}
  void OnBufferEnd(void* context) override;
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void* context, HRESULT error) override;

  // IXAudio2EngineCallback (the engine's thread).
  void OnProcessingPassStart() override {}
  void OnProcessingPassEnd() override {}
  void OnCriticalError(HRESULT error) override;

  uint32_t channel_count() const { return channel_count_; }
  int32_t queued() const { return queued_.load(); }
  uint64_t buffers_played() const { return buffers_played_.load(); }
  uint64_t starved_passes() const { return starved_passes_.load(); }
  bool recovery_pending() const { return recovery_pending_.load(); }
  size_t buffer_count();

 private:
  void DestroyOutput();
  void Recover();
  float* TakeBuffer();
  void ReturnBuffer(float* buffer);
  // Host address of the guest frame, or null when the frame does not lie in guest memory.
  const uint8_t* GuestFrame(uint32_t guest_address) const;
  void DumpFrame(const float* samples);

  ziv::thread::Semaphore* semaphore_;  // not owned
  IXAudio2* engine_ = nullptr;
  IXAudio2MasteringVoice* mastering_voice_ = nullptr;
  IXAudio2SourceVoice* source_voice_ = nullptr;
  uint32_t channel_count_ = 2;

  std::mutex pool_mutex_;  // the two lists; never held across a call into the engine
  std::vector<std::unique_ptr<float[]>> all_buffers_;
  std::vector<float*> free_buffers_;  // a stack: last in, first out

  std::atomic<int32_t> queued_{0};
  std::atomic<uint64_t> buffers_played_{0};
  std::atomic<uint64_t> starved_passes_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> recovery_pending_{false};

  WavDump dump_;  // written only by the submitting thread and the destructor
};

}  // namespace aerolith::audio_out
