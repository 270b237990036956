// Fresh temporary folders for one test program, under one folder named after the program's process that is
// removed when the program exits normally (forked children that end with _exit leave it alone), so that no run
// leaves folders behind.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

// An empty folder `name` under the program's root (emptied when it exists).
inline std::filesystem::path TempFolder(const std::string& program, const std::string& name) {
  struct RemoveAtExit {
    std::filesystem::path root;
    ~RemoveAtExit() {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  };
  static const RemoveAtExit root{std::filesystem::temp_directory_path() / (program + "_" + std::to_string(getpid()))};
  const std::filesystem::path folder = root.root / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace test_support
