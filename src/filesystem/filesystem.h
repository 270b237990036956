// Host folders the runtime works from. Host paths are UTF-8 throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ziv::filesystem {

// The folder of the running program (from /proc/self/exe).
std::filesystem::path GetExecutableFolder();
// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path GetUserFolder();

// Writes a whole file so that it is never seen torn, also after a kill or a crash: the bytes go to a new file
// beside it, which is synced and then renamed over the path. On failure the path keeps what it held and the
// temporary file is gone; error says why.
bool WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::string& error);

}  // namespace ziv::filesystem
