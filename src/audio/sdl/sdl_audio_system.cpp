/*
 * Plays guest audio through SDL, with one device opened per driver. SubmitGuestFrame converts a
 * frame and queues it; SDL's audio thread drains the queue in Fill and releases the client's
 * semaphore for each frame used up. The queue and the read offset into its front frame are shared
 * between these threads under mutex_.
 */
#include "audio/sdl/sdl_audio_system.h"

#include <SDL.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "audio/frame_conversion.h"
#include "audio/output_mix.h"
#include "base/logging.h"
#include "base/memory.h"
#include "base/semaphore.h"
#include "runtime/status.h"

namespace ziv::audio::sdl {
namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr size_t kFrameFloats = kFrameSamples * kChannels;

// Plays one client's frames. SDL's callback pulls converted frames in order; the client's semaphore is released
// once per frame when its last sample has been handed to the device, which paces the guest at the device's rate.
class SDLAudioDriver final : public AudioDriver {
 public:
  SDLAudioDriver(memory::Memory* memory, thread::Semaphore* semaphore) : AudioDriver(memory), semaphore_(semaphore) {}

  // Closing the device first stops the callback, so Fill cannot run on members that are being
  // destroyed. The two checks also let this clean up after an Open that failed half way.
  ~SDLAudioDriver() override {
    if (device_) SDL_CloseAudioDevice(device_);
    if (subsystem_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  bool Open() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      ZIV_ERROR(log::apu(), "SDL audio could not be initialised: {}", SDL_GetError());
      return false;
    }
    subsystem_ = true;
    SDL_AudioSpec want{};
    want.freq = kSampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = kChannels;
    want.samples = kFrameSamples;
    want.callback = &SDLAudioDriver::Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // The last 0 allows no changes to the requested format: SDL converts for the device where
    // needed, so Fill can count on stereo floats at 48000 Hz.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!device_) {
      ZIV_ERROR(log::apu(), "SDL audio device could not be opened: {}", SDL_GetError());
      return false;
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  void SubmitGuestFrame(uint32_t guest_address) override {
    std::array<float, kFrameFloats> samples;
    auto frame = memory_->GuestSpan(guest_address, kFrameBytes);
    if (frame.size() == kFrameBytes) {
      ConvertFrameStereo(frame.data(), samples.data(), GetOutputGain(), GetStereoFold());
    } else {
      samples.fill(0.0f);  // a frame outside guest memory plays as silence
    }
    // The conversion is finished before the lock is taken, so the audio callback waits only for
    // the copy into the queue.
    std::lock_guard lock(mutex_);
    frames_.push_back(samples);
  }

 private:
  static void Callback(void* userdata, Uint8* stream, int length) {
    static_cast<SDLAudioDriver*>(userdata)->Fill(reinterpret_cast<float*>(stream), size_t(length) / sizeof(float));
  }

  void Fill(float* out, size_t floats) {
    int32_t finished = 0;
    {
      std::lock_guard lock(mutex_);
      while (floats) {
        if (frames_.empty()) {
          std::memset(out, 0, floats * sizeof(float));  // underrun: silence until the guest catches up
          break;
        }
        const auto& front = frames_.front();
        // A request need not match a frame's 512 floats. One for 800 takes 512, then 288 of the
        // next frame; offset_ stays at 288, and the following call starts there with 224 left.
        size_t take = std::min(floats, kFrameFloats - offset_);
        std::memcpy(out, front.data() + offset_, take * sizeof(float));
        out += take;
        floats -= take;
        offset_ += take;
        if (offset_ == kFrameFloats) {
          frames_.pop_front();
          offset_ = 0;
          ++finished;
        }
      }
    }
    // Done after the lock is dropped, so a client thread woken here does not block on it in
    // SubmitGuestFrame.
    if (finished) semaphore_->Release(finished);
  }

  thread::Semaphore* semaphore_;
  bool subsystem_ = false;
  SDL_AudioDeviceID device_ = 0;
  std::mutex mutex_;
  std::deque<std::array<float, kFrameFloats>> frames_;
  size_t offset_ = 0;
};

}  // namespace

std::unique_ptr<AudioSystem> SDLAudioSystem::Create(runtime::FunctionDispatcher* function_dispatcher) {
  return std::make_unique<SDLAudioSystem>(function_dispatcher);
}

SDLAudioSystem::SDLAudioSystem(runtime::FunctionDispatcher* function_dispatcher) : AudioSystem(function_dispatcher) {}

// Shutdown has to run here: by the time the base destructor runs, DestroyAudioDriver no longer
// resolves to this class.
SDLAudioSystem::~SDLAudioSystem() { Shutdown(); }

uint32_t SDLAudioSystem::CreateAudioDriver(size_t index, thread::Semaphore* semaphore, AudioDriver** out_driver) {
  auto driver = std::make_unique<SDLAudioDriver>(memory(), semaphore);
  // On failure the unique_ptr destroys the half-opened driver and out_driver stays untouched.
  if (!driver->Open()) return status::kUnsuccessful;
  *out_driver = driver.release();
  return status::kSuccess;
}

void SDLAudioSystem::DestroyAudioDriver(AudioDriver* driver) { delete driver; }

}  // namespace ziv::audio::sdl
