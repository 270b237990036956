// The one way files from outside the program (configuration, caches) are opened for reading: only a regular file
// is opened, since opening a FIFO waits for a writer and a folder or device is no file to read.
#pragma once

#include <filesystem>
#include <fstream>

namespace ziv::filesystem {

enum class ReadOpenResult {
  kOpened,
  kNotRegular,  // something else is at the path; it was not opened
  kCannotOpen,  // missing or unreadable
};

// Opens `path` for binary reading into `stream` when it is a regular file.
ReadOpenResult OpenRegularFile(const std::filesystem::path& path, std::ifstream& stream);

}  // namespace ziv::filesystem
