#include "filesystem/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ziv::filesystem {
namespace {

// A hidden name beside the target that no other writer (thread or process) picks and that fits the file-name
// limit whenever the target's name does: as much of the target's name as fits, the process, a counter, the suffix.
std::filesystem::path TemporaryNameFor(const std::filesystem::path& target, const char* suffix) {
  static std::atomic<uint32_t> counter{0};
  char tail[64];
  std::snprintf(tail, sizeof(tail), ".%d.%u%.24s", static_cast<int>(::getpid()), counter.fetch_add(1), suffix);
  constexpr size_t kNameMax = 255;
  std::string name = target.filename().string();
  const size_t room = kNameMax - 1 - std::strlen(tail);
  if (name.size() > room) name.resize(room);
  return target.parent_path() / ("." + name + tail);
}

}  // namespace

AtomicWriteResult WriteFileAtomic(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                                  const char* temporarySuffix) {
  if (target.filename().empty()) return AtomicWriteResult::kWriteFailed;
  const std::string temporary = TemporaryNameFor(target, temporarySuffix ? temporarySuffix : "").string();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return AtomicWriteResult::kWriteFailed;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;  // 0: nothing more fits
    if (ok) done += size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return AtomicWriteResult::kWriteFailed;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return AtomicWriteResult::kReplaceFailed;
  }
  // The rename itself reaches the disk with the folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return AtomicWriteResult::kOk;
}

}  // namespace ziv::filesystem
