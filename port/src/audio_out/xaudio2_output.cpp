/*
 * Plays guest audio frames through XAudio2, with work split between the submitting thread and the
 * engine's own thread. A submitted frame is converted into a pooled buffer and queued; when it has
 * played, OnBufferEnd returns the buffer and releases the client's semaphore. A frame that never
 * plays must release it too, so a refused submission does so at once and Recover does so for
 * frames lost with the old voice. A critical error only sets a flag, and the next submission
 * rebuilds the output.
 */
#include "audio_out/xaudio2_output.h"

#include <cstring>

#include "audio/output_mix.h"
#include "audio/frame_conversion.h"
#include "audio_out/xaudio2_driver.h"
#include "audio_out/xaudio2_library.h"
#include "base/logging.h"
#include "base/memory.h"
#include "memory/heap.h"

ZIV_DEFINE_FLAG_STRING(kx_audio_output, "xaudio2", "Aerolith",
                       "Audio output: xaudio2 (Windows XAudio2) or sdl (the SDK's SDL backend)")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_STRING(kx_audio_output_dump, "", "Aerolith",
                       "Debug: WAV (float) of exactly what is handed to XAudio2, after conversion")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);

namespace aerolith::audio_out {

using ziv::audio::ConvertFrame51;
using ziv::audio::ConvertFrameStereo;
using ziv::audio::kFrameSamples;
namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kChannelMask51 = 0x3F;

ziv::LogCategoryId Apu() {
  static const ziv::LogCategoryId id = ziv::RegisterLogCategory("apu");
  return id;
}

// HRESULT is signed, so without the cast a failure code would be formatted as a negative number.
uint32_t Hex(HRESULT hr) { return static_cast<uint32_t>(hr); }

// Describes interleaved 32-bit float. Six channels give blocks of 24 bytes and 1,152,000 bytes per
// second; stereo gives 8 and 384,000.
WAVEFORMATEXTENSIBLE SourceFormat(uint32_t channels) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = uint16_t(channels);
  format.Format.nSamplesPerSec = XAudio2Driver::kSampleRate;
  format.Format.nAvgBytesPerSec = XAudio2Driver::kSampleRate * channels * 4;
  format.Format.nBlockAlign = uint16_t(channels * 4);
  format.Format.wBitsPerSample = 32;
  // The extensible format adds 22 bytes to the basic wave header.
  format.Format.cbSize = 22;
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = channels == 6 ? kChannelMask51 : (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
  format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return format;
}

}  // namespace

XAudio2Driver::XAudio2Driver(ziv::memory::Memory* memory, ziv::thread::Semaphore* semaphore)
    : AudioDriver(memory), semaphore_(semaphore) {}

XAudio2Driver::~XAudio2Driver() {
  // The voices and the engine go first: until then the engine may still read the buffers or call
  // back into this object.
  DestroyOutput();
  {
    std::lock_guard lock(pool_mutex_);
    free_buffers_.clear();
    all_buffers_.clear();
  }
  dump_.Close();
}

bool XAudio2Driver::CreateEngine() {
  const XAudio2Library& library = ProcessXAudio2Library();
  IXAudio2* engine = nullptr;
  HRESULT hr = library.CreateEngine(&engine);
  if (FAILED(hr) || !engine) {
    ZIV_ERROR(Apu(), "XAudio2Create failed: 0x{:08X}", Hex(FAILED(hr) ? hr : E_FAIL));
    return false;
  }
  engine_ = engine;
  engine_->RegisterForCallbacks(this);

  hr = engine_->CreateMasteringVoice(&mastering_voice_, XAUDIO2_DEFAULT_CHANNELS, XAUDIO2_DEFAULT_SAMPLERATE, 0,
                                     nullptr, nullptr, AudioCategory_GameEffects);
  if (FAILED(hr)) {
    // A failed step leaves its pointer null, so that DestroyOutput can clean up after a partly
    // built output.
    mastering_voice_ = nullptr;
    ZIV_ERROR(Apu(), "XAudio2 mastering voice failed: 0x{:08X}", Hex(hr));
    return false;
  }
  uint32_t mask = 0;
  mastering_voice_->GetChannelMask(&mask);
  XAUDIO2_VOICE_DETAILS details{};
  mastering_voice_->GetVoiceDetails(&details);
  // 5.1 needs six channels and all six speaker bits. An 8-channel endpoint with mask 0x63F
  // qualifies; a 6-channel one with mask 0x60F keeps only 0x0F of the bits and gets stereo.
  channel_count_ = details.InputChannels >= 6 && (mask & kChannelMask51) == kChannelMask51 ? 6 : 2;

  WAVEFORMATEXTENSIBLE format = SourceFormat(channel_count_);
  hr = engine_->CreateSourceVoice(&source_voice_, &format.Format, 0, 2.0f, this, nullptr, nullptr);
  if (FAILED(hr)) {
    source_voice_ = nullptr;
    ZIV_ERROR(Apu(), "XAudio2 source voice failed: 0x{:08X}", Hex(hr));
    return false;
  }
  source_voice_->Start(0, 0);
  ZIV_INFO(Apu(), "XAudio2: endpoint {} ch at {} Hz (mask 0x{:X}); submitting {} ch float at {} Hz",
           details.InputChannels, details.InputSampleRate, mask, channel_count_, kSampleRate);
  return true;
}

void XAudio2Driver::OpenDump(const std::string& path) {
  if (path.empty()) return;
  // The file takes the channel count found by CreateEngine, which therefore has to run first.
  dump_.Open(path, uint16_t(channel_count_));
}

void XAudio2Driver::DestroyOutput() {
  // The source voice feeds the mastering voice, so it is destroyed before it, and the engine is
  // released last.
  if (source_voice_) source_voice_->DestroyVoice();
  if (mastering_voice_) mastering_voice_->DestroyVoice();
  if (engine_) {
    engine_->UnregisterForCallbacks(this);
    engine_->Release();
  }
  source_voice_ = nullptr;
  mastering_voice_ = nullptr;
  engine_ = nullptr;
}

void XAudio2Driver::Recover() {
  // Runs on the submitting thread before it takes a buffer, so once the voice is destroyed no
  // buffer is in use. With three frames still queued, the count drops to 0 and the semaphore is
  // released three times.
  DestroyOutput();
  // Buffers still queued on the destroyed voice will never end.
  int32_t lost = queued_.exchange(0);
  if (lost > 0) semaphore_->Release(lost);
  {
    std::lock_guard lock(pool_mutex_);
    // The list is rebuilt from the owners, not added to, so that no buffer can be in it twice.
    free_buffers_.clear();
    for (auto& buffer : all_buffers_) free_buffers_.push_back(buffer.get());
  }
  if (!CreateEngine()) ZIV_ERROR(Apu(), "XAudio2: the output could not be recreated");
}

float* XAudio2Driver::TakeBuffer() {
  std::lock_guard lock(pool_mutex_);
  if (!free_buffers_.empty()) {
    float* buffer = free_buffers_.back();
    free_buffers_.pop_back();
    return buffer;
  }
  // The pool grows only when every buffer is in use. A new buffer joins the free list when it is
  // first returned, and its address stays the same when the vector of owners reallocates.
  all_buffers_.push_back(std::make_unique<float[]>(kBufferFloats));
  return all_buffers_.back().get();
}

void XAudio2Driver::ReturnBuffer(float* buffer) {
  std::lock_guard lock(pool_mutex_);
  free_buffers_.push_back(buffer);
}

size_t XAudio2Driver::buffer_count() {
  std::lock_guard lock(pool_mutex_);
  return all_buffers_.size();
}

const uint8_t* XAudio2Driver::GuestFrame(uint32_t guest_address) const {
  // The sum is made in 64 bits, so an address near the top of the 32-bit range fails the bounds
  // check instead of wrapping round to a low one.
  uint64_t offset = guest_address;
  if (ziv::memory::BaseHeap* heap = memory_->LookupHeap(guest_address)) offset += heap->host_address_offset();
  if (offset + kFrameBytes > ziv::memory::Memory::kReservationSize) return nullptr;
  return memory_->virtual_membase() + offset;
}

void XAudio2Driver::DumpFrame(const float* samples) {
  if (!dump_.is_open()) return;
  uint16_t dump_channels = dump_.channels();
  switch (dump_.Append(samples, uint16_t(channel_count_), kFrameSamples)) {
    case WavDump::Ended::kNo:
      break;
    case WavDump::Ended::kChannelsChanged:
      ZIV_INFO(Apu(), "XAudio2: the WAV dump ends after {} frames: the output changed from {} to {} channels",
               dump_.frames(), dump_channels, channel_count_);
      break;
    case WavDump::Ended::kFull:
      ZIV_INFO(Apu(), "XAudio2: the WAV dump ends after {} frames: its 32-bit sizes are full", dump_.frames());
      break;
    case WavDump::Ended::kWriteFailed:
      ZIV_WARN(Apu(), "XAudio2: the WAV dump ends after {} frames: writing failed: {}", dump_.frames(),
               std::strerror(dump_.write_error()));
      break;
  }
}

void XAudio2Driver::SubmitGuestFrame(uint32_t guest_address) {
  // The flag is cleared before the rebuild, so an error reported during it stays pending for the
  // next frame.
  if (recovery_pending_.exchange(false)) Recover();

  float* buffer = TakeBuffer();
  const uint8_t* frame = GuestFrame(guest_address);
  if (ziv::cvar::Query<bool>("audio_mute") || !frame) {
    // A muted or unreadable frame is still queued, as silence, so that its semaphore release keeps
    // the pace of playback.
    std::memset(buffer, 0, size_t(channel_count_) * kFrameSamples * 4);
  } else if (channel_count_ == 6) {
    ConvertFrame51(frame, buffer, ziv::audio::GetOutputGain(), ziv::audio::GetSurroundMix());
  } else {
    ConvertFrameStereo(frame, buffer, ziv::audio::GetOutputGain(), ziv::audio::GetStereoFold());
  }
  DumpFrame(buffer);

  XAUDIO2_BUFFER description{};
  description.AudioBytes = channel_count_ * kFrameSamples * 4;
  description.pAudioData = reinterpret_cast<const uint8_t*>(buffer);
  description.pContext = buffer;
  // Counted before submission because OnBufferEnd can run on the engine's thread before the submit
  // call returns; counting afterwards could take the number below zero.
  queued_.fetch_add(1);
  started_.store(true);
  HRESULT hr = source_voice_ ? source_voice_->SubmitSourceBuffer(&description, nullptr) : E_FAIL;
  if (FAILED(hr)) {
    // The runtime must never wait for a frame that will not end.
    queued_.fetch_sub(1);
    ReturnBuffer(buffer);
    semaphore_->Release(1);
  }
}

void XAudio2Driver::OnBufferEnd(void* context) {
  // The buffer is back in the pool before the semaphore is released, so a submitter woken by it
  // can reuse that buffer.
  ReturnBuffer(static_cast<float*>(context));
  queued_.fetch_sub(1);
  semaphore_->Release(1);
  uint64_t played = buffers_played_.fetch_add(1) + 1;
  if (played % kPlayedReportInterval == 0) {
    ZIV_INFO(Apu(), "XAudio2: {} buffers played, {} starved passes, {} queued", played, starved_passes_.load(),
             queued_.load());
  }
}

void XAudio2Driver::OnVoiceProcessingPassStart(uint32_t bytes_required) {
  // The voice runs from its creation, before any frame exists, so passes count as starved only
  // after the first submission.
  if (bytes_required != 0 && started_.load() && queued_.load() == 0) starved_passes_.fetch_add(1);
}

void XAudio2Driver::OnVoiceError(void* context, HRESULT error) {
  ZIV_WARN(Apu(), "XAudio2: voice error 0x{:08X}", Hex(error));
}

void XAudio2Driver::OnCriticalError(HRESULT error) {
  ZIV_WARN(Apu(), "XAudio2: critical error 0x{:08X}, recreating the output", Hex(error));
  // Only the flag is set here, since the engine cannot be torn down from inside its own callback.
  recovery_pending_.store(true);
}

// Virtual calls still reach this class's overrides while this destructor runs; in the base
// destructor they no longer would.
XAudio2AudioSystem::~XAudio2AudioSystem() { Shutdown(); }

uint32_t XAudio2AudioSystem::CreateAudioDriver(size_t index, ziv::thread::Semaphore* semaphore,
                                               ziv::audio::AudioDriver** out_driver) {
  auto driver = std::make_unique<XAudio2Driver>(memory(), semaphore);
  if (!driver->CreateEngine()) return kStatusUnsuccessful;
  // On success ownership passes to the caller, who gives the driver back through
  // DestroyAudioDriver. On the failure return above, the driver is destroyed here.
  driver->OpenDump(FLAGS_kx_audio_output_dump_storage_());
  *out_driver = driver.release();
  return kStatusSuccess;
}

void XAudio2AudioSystem::DestroyAudioDriver(ziv::audio::AudioDriver* driver) { delete driver; }

bool UseXAudio2Output() { return FLAGS_kx_audio_output_storage_() != "sdl"; }

std::unique_ptr<ziv::audio::AudioSystem> CreateXAudio2AudioSystem(ziv::runtime::FunctionDispatcher* dispatcher) {
  return std::make_unique<XAudio2AudioSystem>(dispatcher);
}

}  // namespace aerolith::audio_out
