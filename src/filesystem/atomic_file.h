// The one way files that must not be torn are written: the whole content goes to a temporary file next to the
// target, is flushed to disk and then renamed over the target, so a crash leaves either the old or the new file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace ziv::filesystem {

enum class AtomicWriteResult {
  kOk,
  kWriteFailed,    // the temporary file could not be written (it has been removed)
  kReplaceFailed,  // the rename failed (the temporary file has been removed; the target is unchanged)
};

// Writes `bytes` to `target` through a hidden temporary file beside it whose name ends in `temporarySuffix` (the
// file is created new, with the permissions the process's umask leaves of 0666).
AtomicWriteResult WriteFileAtomic(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                                  const char* temporarySuffix = ".tmp");

}  // namespace ziv::filesystem
