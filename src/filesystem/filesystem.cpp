/*
 * Finds two host folders from the process's surroundings. Each lookup has fallbacks, so a missing
 * link or environment variable does not end it.
 */
#include "filesystem/filesystem.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace ziv::filesystem {

std::filesystem::path GetExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The link could not be read: the current folder stands in, and an error there gives an empty
  // path.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path GetUserFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || !*home) return std::filesystem::temp_directory_path();
  return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace ziv::filesystem
