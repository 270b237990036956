// Host folders the runtime works from. Host paths are UTF-8 throughout.
#pragma once

#include <filesystem>

namespace ziv::filesystem {

// The folder of the running program (from /proc/self/exe).
std::filesystem::path GetExecutableFolder();
// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path GetUserFolder();

}  // namespace ziv::filesystem
