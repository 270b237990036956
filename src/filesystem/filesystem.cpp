#include "filesystem/filesystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace ziv::filesystem {

std::filesystem::path GetExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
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

namespace {

// A name beside the final one that fits the file-name limit whenever the final name does, and that no other
// writer picks: a hidden name made of (the start of) the final name, the process and a counter.
std::filesystem::path TemporaryNameFor(const std::filesystem::path& path) {
  static std::atomic<uint32_t> counter{0};
  char suffix[40];
  std::snprintf(suffix, sizeof(suffix), ".%d.%u.tmp", static_cast<int>(getpid()), counter.fetch_add(1));
  constexpr size_t kNameMax = 255;
  std::string name = path.filename().string();
  const size_t room = kNameMax - 1 - std::strlen(suffix);
  if (name.size() > room) name.resize(room);
  return path.parent_path() / ("." + name + suffix);
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::string& error) {
  if (path.filename().empty()) {
    error = path.string() + ": not a file name";
    return false;
  }
  const std::filesystem::path temporary = TemporaryNameFor(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    error = path.string() + ": " + std::strerror(saved);
  }
  return ok;
}

}  // namespace ziv::filesystem
