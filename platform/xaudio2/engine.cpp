/*
 * Runs the audio graph: SDL calls AudioCallback for each block, which has Render mix the source
 * voices into the mastering voice's layout. Losses arrive through Lose or are found by the watch
 * thread, which reports them to the engine callbacks once per output; a new mastering voice arms
 * this again. Where locks nest, the order is watch_mutex_, graph_mutex_, callbacks_mutex_, with
 * the control state's mutex outside them. SDL devices are opened and closed with none of these
 * held.
 */
#include "engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "channel_map.h"

namespace xaudio2 {
namespace {

// How often the watch thread looks at the device when nothing is injected.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

bool IsFloatFormat(const WAVEFORMATEX& format) {
  if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return format.wBitsPerSample == 32;
  // An extensible header carries 22 bytes beyond WAVEFORMATEX (2 for the samples union, 4 for the
  // mask, 16 for the GUID); cbSize must vouch for them before the cast reads there.
  if (format.wFormatTag != WAVE_FORMAT_EXTENSIBLE || format.cbSize < 22) return false;
  const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
  return format.wBitsPerSample == 32 && extensible.Samples.wValidBitsPerSample == 32 &&
         std::memcmp(&extensible.SubFormat, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, sizeof(XAudio2Guid)) == 0;
}

}  // namespace

Engine::Engine() {
  control_internal::AddEngine(this);
  watch_thread_ = std::thread([this] { Watch(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(watch_mutex_);
    // Set under the mutex so that the watch thread cannot miss it between testing its condition
    // and going to sleep.
    stopping_ = true;
  }
  watch_cv_.notify_all();
  // Joined before anything is torn down, since Watch reads the device and the callback list. It
  // follows that the last Release must not come from OnCriticalError, which runs on that very
  // thread.
  watch_thread_.join();
  control_internal::RemoveEngine(this);

  std::vector<SourceVoice*> sources;
  std::unique_ptr<MasteringVoice> mastering;
  SDL_AudioDeviceID device;
  {
    // The graph is emptied under the lock but closed outside it: a callback still running needs
    // the lock to finish, and one that starts later finds no mastering voice and leaves silence.
    std::lock_guard lock(graph_mutex_);
    sources.swap(sources_);
    mastering = std::move(mastering_);
    device = std::exchange(device_, 0);
  }
  if (device) SDL_CloseAudioDevice(device);
  for (SourceVoice* voice : sources) delete voice;
  // Balances the SDL_InitSubSystem in Create; SDL counts these, so other users of its audio keep
  // theirs.
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

HRESULT Engine::Create(IXAudio2** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Checked before SDL is initialised, so an injected failure has nothing to undo.
  if (auto failure = control_internal::TakeFailure(control::Call::kCreateEngine)) return *failure;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return E_FAIL;
  *out = new Engine();
  return S_OK;
}

uint32_t Engine::AddRef() { return references_.fetch_add(1) + 1; }

uint32_t Engine::Release() {
  // fetch_sub returns the old count: with one reference left it gives 1, so left is 0 and the
  // engine deletes itself.
  uint32_t left = references_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT Engine::RegisterForCallbacks(IXAudio2EngineCallback* callback) {
  if (!callback) return E_INVALIDARG;
  std::lock_guard lock(callbacks_mutex_);
  // Registering a callback twice keeps one entry, so it is called once per event.
  if (std::find(callbacks_.begin(), callbacks_.end(), callback) == callbacks_.end()) callbacks_.push_back(callback);
  return S_OK;
}

void Engine::UnregisterForCallbacks(IXAudio2EngineCallback* callback) {
  std::lock_guard lock(callbacks_mutex_);
  std::erase(callbacks_, callback);
}

HRESULT Engine::CreateMasteringVoice(IXAudio2MasteringVoice** voice, uint32_t input_channels,
                                     uint32_t input_sample_rate, uint32_t flags, const char* device_id,
                                     const XAUDIO2_EFFECT_CHAIN* effect_chain, AUDIO_STREAM_CATEGORY stream_category) {
  if (!voice) return E_POINTER;
  *voice = nullptr;
  if (flags != 0 || device_id != nullptr || effect_chain != nullptr) return XAUDIO2_E_INVALID_CALL;
  if (auto failure = control_internal::TakeFailure(control::Call::kCreateMasteringVoice)) return *failure;
  {
    std::lock_guard lock(graph_mutex_);
    if (mastering_) return XAUDIO2_E_INVALID_CALL;
  }
  control::Endpoint endpoint = control::DefaultEndpoint();
  uint32_t channels = input_channels ? input_channels : endpoint.channels;
  uint32_t rate = input_sample_rate ? input_sample_rate : endpoint.sample_rate;
  if (channels == 0 || channels > 8 || rate < 1000 || rate > 200000) return XAUDIO2_E_INVALID_CALL;
  // The endpoint's own mask holds only for its own channel count: asking for 6 channels on a
  // stereo endpoint takes the default 0x3F instead.
  uint32_t mask = channels == endpoint.channels ? endpoint.channel_mask : DefaultChannelMask(channels);

  SDL_AudioSpec want{};
  want.freq = int(rate);
  want.format = AUDIO_F32SYS;
  want.channels = uint8_t(channels);
  // At 48000 Hz this is 480 frames; the upper rate limit of 200000 gives 2000, well within 16
  // bits.
  want.samples = uint16_t(rate / 100);  // a 10 ms quantum
  want.callback = &Engine::AudioCallback;
  want.userdata = this;
  SDL_AudioSpec have{};
  // SDL converts to what the hardware takes, so the mix is always in the requested layout.
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) return E_NOTFOUND;

  auto* mastering = new MasteringVoice(this, channels, mask, rate);
  {
    // Forgets what the previous output left behind, so its late error is not reported against this
    // one and a fresh loss is reported again.
    std::lock_guard lock(watch_mutex_);
    reported_ = false;
    pending_error_.reset();
  }
  {
    std::lock_guard lock(graph_mutex_);
    mastering_.reset(mastering);
    device_ = device;
    lost_.store(false);
  }
  // SDL opens devices paused. Starting only now means the first callback finds the mastering voice
  // in place.
  SDL_PauseAudioDevice(device, 0);
  *voice = mastering;
  return S_OK;
}

HRESULT Engine::CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, uint32_t flags,
                                  float max_frequency_ratio, IXAudio2VoiceCallback* callback,
                                  const XAUDIO2_VOICE_SENDS* send_list, const XAUDIO2_EFFECT_CHAIN* effect_chain) {
  if (!voice || !format) return E_POINTER;
  *voice = nullptr;
  if (flags != 0 || send_list != nullptr || effect_chain != nullptr) return XAUDIO2_E_INVALID_CALL;
  // Samples are packed 32-bit floats, so a frame is four bytes per channel: 6 channels need an
  // nBlockAlign of 24.
  if (!IsFloatFormat(*format) || format->nChannels == 0 || format->nChannels > 8 || format->nSamplesPerSec < 1000 ||
      format->nSamplesPerSec > 200000 || format->nBlockAlign != format->nChannels * 4u) {
    return E_INVALIDARG;
  }
  if (auto failure = control_internal::TakeFailure(control::Call::kCreateSourceVoice)) return *failure;
  uint32_t mask = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE
                      ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->dwChannelMask
                      : DefaultChannelMask(format->nChannels);
  // Held until the voice is listed, so the mastering voice whose layout shapes the matrix cannot
  // be destroyed in between.
  std::lock_guard lock(graph_mutex_);
  if (!mastering_) return XAUDIO2_E_INVALID_CALL;
  // The voice may play up to max_frequency_ratio times faster; it is played at its own rate here.
  if (max_frequency_ratio < 1.0f) return E_INVALIDARG;
  auto matrix = BuildMixMatrix(format->nChannels, mask, mastering_->channels(), mastering_->channel_mask());
  auto* source = new SourceVoice(this, format->nChannels, mask, format->nSamplesPerSec, callback, std::move(matrix),
                                 mastering_->channels(), mastering_->sample_rate());
  sources_.push_back(source);
  *voice = source;
  return S_OK;
}

void Engine::DestroySource(SourceVoice* voice) {
  {
    // Waits for a running pass to end; once the voice is off the list no later pass can reach it,
    // and it can be deleted without the lock.
    std::lock_guard lock(graph_mutex_);
    std::erase(sources_, voice);
  }
  delete voice;
}

void Engine::DestroyMastering(MasteringVoice* voice) {
  std::unique_ptr<MasteringVoice> mastering;
  SDL_AudioDeviceID device = 0;
  {
    std::lock_guard lock(graph_mutex_);
    if (mastering_.get() != voice) return;
    // The local pointer keeps the voice alive until the function returns, after the device has
    // closed.
    mastering = std::move(mastering_);
    device = std::exchange(device_, 0);
  }
  // Closing waits for a running callback, which takes the graph lock: not held here.
  if (device) SDL_CloseAudioDevice(device);
}

bool Engine::has_output() const {
  std::lock_guard lock(graph_mutex_);
  return mastering_ != nullptr;
}

void Engine::Lose(HRESULT error) {
  // Set before the lock is taken, so the next pass is already silent even if the watch thread is
  // slow to wake.
  lost_.store(true);
  {
    std::lock_guard lock(watch_mutex_);
    // The first error wins until the watch thread collects it; later ones are dropped.
    if (!pending_error_) pending_error_ = error;
  }
  watch_cv_.notify_all();
}

void SDLCALL Engine::AudioCallback(void* userdata, Uint8* stream, int length) {
  auto* engine = static_cast<Engine*>(userdata);
  // Silence comes first because the paths that return early, with no mastering voice or a lost
  // device, write nothing else.
  std::memset(stream, 0, size_t(length));
  std::lock_guard lock(engine->graph_mutex_);
  if (!engine->mastering_) return;
  uint32_t frame_bytes = engine->mastering_->channels() * 4;
  engine->Render(reinterpret_cast<float*>(stream), uint32_t(length) / frame_bytes);
}

void Engine::Render(float* out, uint32_t frames) {
  if (lost_.load()) return;
  control_internal::CountPass();
  uint32_t channels = mastering_->channels();
  mix_.assign(size_t(frames) * channels, 0.0f);
  {
    std::lock_guard lock(callbacks_mutex_);
    // Runs with graph_mutex_ held as well, and neither mutex is recursive: a pass callback must
    // not create or destroy voices, nor register or unregister callbacks.
    for (auto* callback : callbacks_) callback->OnProcessingPassStart();
  }
  for (SourceVoice* voice : sources_) voice->Render(mix_.data(), frames);
  {
    std::lock_guard lock(callbacks_mutex_);
    for (auto* callback : callbacks_) callback->OnProcessingPassEnd();
  }
  std::memcpy(out, mix_.data(), mix_.size() * sizeof(float));
}

void Engine::Watch() {
  std::unique_lock lock(watch_mutex_);
  while (!stopping_) {
    // Wakes at once for a stop or an injected error, otherwise after the interval to poll the
    // device.
    watch_cv_.wait_for(lock, kWatchInterval, [this] { return stopping_ || pending_error_.has_value(); });
    if (stopping_) break;
    std::optional<HRESULT> error = std::exchange(pending_error_, std::nullopt);
    if (!error && !reported_) {
      std::lock_guard graph(graph_mutex_);
      // SDL reports a device that is open but not yet started as paused, not stopped, so a new
      // output is not mistaken for a lost one.
      if (device_ && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) error = XAUDIO2_E_DEVICE_INVALIDATED;
    }
    if (!error || reported_) continue;
    reported_ = true;
    lost_.store(true);
    // Unlocked during the report so that a callback can build a new mastering voice, which takes
    // this mutex.
    lock.unlock();
    ReportCriticalError(*error);
    lock.lock();
  }
}

void Engine::ReportCriticalError(HRESULT error) {
  std::lock_guard lock(callbacks_mutex_);
  for (auto* callback : callbacks_) callback->OnCriticalError(error);
}

void MasteringVoice::GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) {
  if (!details) return;
  *details = {0, 0, channels_, sample_rate_};
}

// The voice is deleted by the time this call returns, so no member may be touched after it.
void MasteringVoice::DestroyVoice() { engine_->DestroyMastering(this); }

HRESULT MasteringVoice::GetChannelMask(uint32_t* channel_mask) {
  if (!channel_mask) return E_POINTER;
  *channel_mask = channel_mask_;
  return S_OK;
}

}  // namespace xaudio2

extern "C" HRESULT XAudio2Create(IXAudio2** engine, uint32_t flags, uint32_t processor) {
  if (flags != 0) return XAUDIO2_E_INVALID_CALL;
  return xaudio2::Engine::Create(engine);
}

// The version is ignored, as is the processor in XAudio2Create; both entry points make the same
// engine.
extern "C" HRESULT XAudio2CreateWithVersionInfo(IXAudio2** engine, uint32_t flags, uint32_t processor,
                                                uint32_t ntddi_version) {
  return XAudio2Create(engine, flags, processor);
}
