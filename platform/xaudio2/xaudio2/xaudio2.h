// A small audio engine with the shape of the Windows game-audio API that the sound output calls: an engine, one
// mastering voice per output device, source voices fed with caller-owned buffers, and callbacks on the engine's own
// processing thread. It plays through SDL2 audio. Only 32-bit float sources are taken, which is all the output uses.
#pragma once

#include <cstdint>

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// No output device could be opened.
inline constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490u);
inline constexpr HRESULT XAUDIO2_E_INVALID_CALL = static_cast<HRESULT>(0x88960001u);
inline constexpr HRESULT XAUDIO2_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88960004u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

inline constexpr uint32_t SPEAKER_FRONT_LEFT = 0x1;
inline constexpr uint32_t SPEAKER_FRONT_RIGHT = 0x2;
inline constexpr uint32_t SPEAKER_FRONT_CENTER = 0x4;
inline constexpr uint32_t SPEAKER_LOW_FREQUENCY = 0x8;
inline constexpr uint32_t SPEAKER_BACK_LEFT = 0x10;
inline constexpr uint32_t SPEAKER_BACK_RIGHT = 0x20;
inline constexpr uint32_t SPEAKER_SIDE_LEFT = 0x200;
inline constexpr uint32_t SPEAKER_SIDE_RIGHT = 0x400;

inline constexpr uint32_t XAUDIO2_DEFAULT_CHANNELS = 0;
inline constexpr uint32_t XAUDIO2_DEFAULT_SAMPLERATE = 0;
inline constexpr uint32_t XAUDIO2_DEFAULT_PROCESSOR = 1;
inline constexpr uint32_t XAUDIO2_END_OF_STREAM = 0x0040;

enum AUDIO_STREAM_CATEGORY : uint32_t {
  AudioCategory_Other = 0,
  AudioCategory_GameEffects = 6,
};

struct XAudio2Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(XAudio2Guid) == 16);

inline constexpr XAudio2Guid KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    uint16_t wValidBitsPerSample;
    uint16_t wSamplesPerBlock;
    uint16_t wReserved;
  } Samples;
  uint32_t dwChannelMask;
  XAudio2Guid SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

struct XAUDIO2_BUFFER {
  uint32_t Flags;
  uint32_t AudioBytes;
  const uint8_t* pAudioData;
  uint32_t PlayBegin;   // first sample frame to play
  uint32_t PlayLength;  // sample frames to play; 0: to the end of the buffer
  uint32_t LoopBegin;
  uint32_t LoopLength;
  uint32_t LoopCount;  // only 0 (no loop) is taken
  void* pContext;
};

struct XAUDIO2_VOICE_DETAILS {
  uint32_t CreationFlags;
  uint32_t ActiveFlags;
  uint32_t InputChannels;
  uint32_t InputSampleRate;
};

// Routing and effects are not offered: the matching arguments must be null.
struct XAUDIO2_VOICE_SENDS;
struct XAUDIO2_EFFECT_CHAIN;
struct XAUDIO2_BUFFER_WMA;

// Called on the engine's processing thread. A callback must not destroy voices or release the engine.
struct IXAudio2VoiceCallback {
  virtual void OnVoiceProcessingPassStart(uint32_t bytes_required) = 0;
  virtual void OnVoiceProcessingPassEnd() = 0;
  virtual void OnStreamEnd() = 0;
  virtual void OnBufferStart(void* buffer_context) = 0;
  virtual void OnBufferEnd(void* buffer_context) = 0;
  virtual void OnLoopEnd(void* buffer_context) = 0;
  virtual void OnVoiceError(void* buffer_context, HRESULT error) = 0;

 protected:
  ~IXAudio2VoiceCallback() = default;
};

struct IXAudio2EngineCallback {
  virtual void OnProcessingPassStart() = 0;
  virtual void OnProcessingPassEnd() = 0;
  // The output is gone (device lost or the default device changed): the engine plays nothing more, and its voices
  // are to be destroyed and the engine released by the owner.
  virtual void OnCriticalError(HRESULT error) = 0;

 protected:
  ~IXAudio2EngineCallback() = default;
};

struct IXAudio2Voice {
  virtual void GetVoiceDetails(XAUDIO2_VOICE_DETAILS* details) = 0;
  // Buffers still queued on a source voice end without OnBufferEnd.
  virtual void DestroyVoice() = 0;

 protected:
  ~IXAudio2Voice() = default;
};

struct IXAudio2SourceVoice : IXAudio2Voice {
  virtual HRESULT Start(uint32_t flags = 0, uint32_t operation_set = 0) = 0;
  virtual HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA* wma = nullptr) = 0;

 protected:
  ~IXAudio2SourceVoice() = default;
};

struct IXAudio2MasteringVoice : IXAudio2Voice {
  virtual HRESULT GetChannelMask(uint32_t* channel_mask) = 0;

 protected:
  ~IXAudio2MasteringVoice() = default;
};

struct IXAudio2 {
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual HRESULT RegisterForCallbacks(IXAudio2EngineCallback* callback) = 0;
  virtual void UnregisterForCallbacks(IXAudio2EngineCallback* callback) = 0;
  virtual HRESULT CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, uint32_t flags,
                                    float max_frequency_ratio, IXAudio2VoiceCallback* callback,
                                    const XAUDIO2_VOICE_SENDS* send_list, const XAUDIO2_EFFECT_CHAIN* effect_chain) = 0;
  // device_id null: the default output device.
  virtual HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** voice, uint32_t input_channels,
                                       uint32_t input_sample_rate, uint32_t flags, const char* device_id,
                                       const XAUDIO2_EFFECT_CHAIN* effect_chain,
                                       AUDIO_STREAM_CATEGORY stream_category) = 0;

 protected:
  ~IXAudio2() = default;
};

// The library's entry points, looked up by name when it is opened at run time.
using XAudio2CreateFn = HRESULT (*)(IXAudio2** engine, uint32_t flags, uint32_t processor);
using XAudio2CreateWithVersionInfoFn = HRESULT (*)(IXAudio2** engine, uint32_t flags, uint32_t processor,
                                                   uint32_t ntddi_version);

extern "C" {
__attribute__((visibility("default"))) HRESULT XAudio2Create(IXAudio2** engine, uint32_t flags, uint32_t processor);
__attribute__((visibility("default"))) HRESULT XAudio2CreateWithVersionInfo(IXAudio2** engine, uint32_t flags,
                                                                            uint32_t processor,
                                                                            uint32_t ntddi_version);
}
