// Tests and benchmarks run Vulkan on lavapipe, whichever manifest name its package installs (Debian 12's own driver
// names it lvp_icd.x86_64.json, the backported one lvp_icd.json): the manifest is looked up in the loader's
// folders, so no test names a driver path, and the loader is pointed at it alone (it would otherwise try every
// driver installed, and selecting by name makes it report each one it skips).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace ziv::test {

inline std::filesystem::path FindLavapipeManifest() {
  for (const char* dir : {"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d", "/usr/local/share/vulkan/icd.d"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("lvp_icd", 0) == 0 && entry.path().extension() == ".json") return entry.path();
    }
  }
  return {};
}

// A driver the run already names wins, so a developer can point a test at another one.
inline void SelectLavapipeDriver() {
  if (getenv("VK_ICD_FILENAMES") || getenv("VK_DRIVER_FILES")) return;
  const std::filesystem::path manifest = FindLavapipeManifest();
  if (!manifest.empty()) setenv("VK_ICD_FILENAMES", manifest.c_str(), 0);
}

// What a test says when no device could be made: whether the driver is there at all.
inline std::string LavapipeStatus() {
  const std::filesystem::path manifest = FindLavapipeManifest();
  if (manifest.empty()) return "lavapipe is not installed: scripts/install-deps installs mesa-vulkan-drivers";
  return "lavapipe is installed (" + manifest.string() + ")";
}

}  // namespace ziv::test
