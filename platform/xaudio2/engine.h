// The engine behind IXAudio2: a mastering voice owns one SDL output device whose callback runs the processing
// passes; source voices are mixed into it. A watch thread notices lost devices and reports critical errors.
#pragma once

#include <SDL2/SDL.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "xaudio2/control.h"
#include "xaudio2/xaudio2.h"

namespace xaudio2 {

class Engine;

class SourceVoice final : public IXAudio2SourceVoice {
 public:
  SourceVoice(Engine* engine, uint32_t channels, uint32_t channel_mask, uint32_t sample_rate,
              IXAudio2VoiceCallback* callback, std::vector<float> matrix, uint32_t mix_channels, uint32_t mix_rate);

  void GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) override;
  void DestroyVoice() override;
  HRESULT Start(uint32_t flags, uint32_t operation_set) override;
  HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA* wma) override;

  // One processing pass: adds `frames` frames of this voice to `mix` (interleaved, the mastering voice's layout).
  // Runs on the processing thread under the engine's graph lock.
  void Render(float* mix, uint32_t frames);

 private:
  struct Queued {
    XAUDIO2_BUFFER buffer;
    uint32_t next;  // next sample frame to read
    uint32_t end;   // one past the last sample frame to read
    bool started;
  };

  // Reads up to `frames` source frames in order, calling the buffer callbacks as buffers start and end; returns the
  // frames read.
  uint32_t ReadFrames(float* out, uint32_t frames);
  uint64_t QueuedFrames();

  Engine* engine_;
  uint32_t channels_;
  uint32_t channel_mask_;
  uint32_t sample_rate_;
  IXAudio2VoiceCallback* callback_;
  std::vector<float> matrix_;  // mix_channels_ x channels_
  uint32_t mix_channels_;
  uint32_t mix_rate_;
  std::atomic<bool> started_{false};

  std::mutex queue_mutex_;
  std::deque<Queued> queue_;

  std::vector<float> scratch_;
  // Linear interpolation between two source frames when the rates differ.
  double position_ = 1.0;
  std::vector<float> previous_;
  std::vector<float> current_;
};

class MasteringVoice final : public IXAudio2MasteringVoice {
 public:
  MasteringVoice(Engine* engine, uint32_t channels, uint32_t channel_mask, uint32_t sample_rate)
      : engine_(engine), channels_(channels), channel_mask_(channel_mask), sample_rate_(sample_rate) {}

  void GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) override;
  void DestroyVoice() override;
  HRESULT GetChannelMask(uint32_t* channel_mask) override;

  uint32_t channels() const { return channels_; }
  uint32_t channel_mask() const { return channel_mask_; }
  uint32_t sample_rate() const { return sample_rate_; }

 private:
  Engine* engine_;
  uint32_t channels_;
  uint32_t channel_mask_;
  uint32_t sample_rate_;
};

class Engine final : public IXAudio2 {
 public:
  static HRESULT Create(IXAudio2** out);

  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT RegisterForCallbacks(IXAudio2EngineCallback* callback) override;
  void UnregisterForCallbacks(IXAudio2EngineCallback* callback) override;
  HRESULT CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, uint32_t flags,
                            float max_frequency_ratio, IXAudio2VoiceCallback* callback,
                            const XAUDIO2_VOICE_SENDS* send_list, const XAUDIO2_EFFECT_CHAIN* effect_chain) override;
  HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** voice, uint32_t input_channels, uint32_t input_sample_rate,
                               uint32_t flags, const char* device_id, const XAUDIO2_EFFECT_CHAIN* effect_chain,
                               AUDIO_STREAM_CATEGORY stream_category) override;

  void DestroySource(SourceVoice* voice);
  void DestroyMastering(MasteringVoice* voice);

  // The device is gone: output stops now, the callbacks hear of it on the watch thread.
  void Lose(HRESULT error);
  bool has_output() const;

 private:
  Engine();
  ~Engine();

  static void SDLCALL AudioCallback(void* userdata, Uint8* stream, int length);
  void Render(float* out, uint32_t frames);
  void Watch();
  void ReportCriticalError(HRESULT error);

  std::atomic<uint32_t> references_{1};

  // Lock order: graph_mutex_, then callbacks_mutex_.
  mutable std::mutex graph_mutex_;  // voices and the device
  std::vector<SourceVoice*> sources_;
  std::unique_ptr<MasteringVoice> mastering_;
  SDL_AudioDeviceID device_ = 0;
  std::vector<float> mix_;

  std::mutex callbacks_mutex_;  // held while engine callbacks run, so that unregistering waits for them
  std::vector<IXAudio2EngineCallback*> callbacks_;

  std::atomic<bool> lost_{false};

  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool stopping_ = false;
  bool reported_ = false;  // the current output's loss was reported
  std::optional<HRESULT> pending_error_;
  std::thread watch_thread_;
};

namespace control_internal {
// Takes the failure FailNextCall set for `call`, if any.
std::optional<HRESULT> TakeFailure(control::Call call);
void CountPass();
void AddEngine(Engine* engine);
void RemoveEngine(Engine* engine);
}  // namespace control_internal

}  // namespace xaudio2
