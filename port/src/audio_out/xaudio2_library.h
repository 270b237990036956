// The game-audio library, opened at run time from a fixed place (never through the loader's search path) and
// kept open for the rest of the process, with its two entry points.
#pragma once

#include <filesystem>

#include "xaudio2/xaudio2.h"

namespace aerolith::audio_out {

// What a failed load reports, as the system error codes in HRESULT form (facility 7).
inline constexpr HRESULT kLibraryNotFound = static_cast<HRESULT>(0x8007007Eu);
inline constexpr HRESULT kEntryPointNotFound = static_cast<HRESULT>(0x8007007Fu);

struct XAudio2Library {
  void* module = nullptr;
  XAudio2CreateWithVersionInfoFn create_with_version_info = nullptr;
  XAudio2CreateFn create = nullptr;  // looked up only when the first is missing
  HRESULT load_error = S_OK;        // why neither entry point is there

  // Creates an engine through whichever entry point there is; load_error when there is none.
  HRESULT CreateEngine(IXAudio2** engine) const;
};

// Opens the library at this path and looks up its entry points.
XAudio2Library OpenXAudio2Library(const std::filesystem::path& path);

// The process's library, opened at the first call: next to the executable when it is there, else where the build
// put it.
const XAudio2Library& ProcessXAudio2Library();

}  // namespace aerolith::audio_out
