/*
 * Finds the audio library on disk, loads it once per process and creates engines through whichever
 * entry point it offers. A failed load is not retried: the stored result keeps its error code, and
 * every later CreateEngine call returns it.
 */
#include "audio_out/xaudio2_library.h"

#include <dlfcn.h>

#include <system_error>

namespace aerolith::audio_out {
namespace {

constexpr const char* kLibraryName = "libaerolith_xaudio2.so";

std::filesystem::path DefaultLibraryPath() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = executable.parent_path() / kLibraryName;
    // A failed existence check counts as not found, so the path set by the build is used instead.
    if (std::filesystem::exists(beside, error)) return beside;
  }
  return AEROLITH_XAUDIO2_LIBRARY;
}

}  // namespace

HRESULT XAudio2Library::CreateEngine(IXAudio2** engine) const {
  if (create_with_version_info) return create_with_version_info(engine, 0, XAUDIO2_DEFAULT_PROCESSOR, 0x0A000010);
  if (create) return create(engine, 0, XAUDIO2_DEFAULT_PROCESSOR);
  return load_error;
}

XAudio2Library OpenXAudio2Library(const std::filesystem::path& path) {
  XAudio2Library library;
  // An absolute path: dlopen then takes exactly this file.
  auto absolute = std::filesystem::absolute(path);
  library.module = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library.module) {
    library.load_error = kLibraryNotFound;
    return library;
  }
  library.create_with_version_info =
      reinterpret_cast<XAudio2CreateWithVersionInfoFn>(dlsym(library.module, "XAudio2CreateWithVersionInfo"));
  if (!library.create_with_version_info) {
    library.create = reinterpret_cast<XAudio2CreateFn>(dlsym(library.module, "XAudio2Create"));
  }
  if (!library.create_with_version_info && !library.create) library.load_error = kEntryPointNotFound;
  return library;
}

const XAudio2Library& ProcessXAudio2Library() {
  // Initialising a local static is thread-safe, so simultaneous first callers still load the
  // library once.
  static const XAudio2Library library = OpenXAudio2Library(DefaultLibraryPath());
  return library;
}

}  // namespace aerolith::audio_out
