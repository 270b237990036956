// The software Vulkan driver's manifest: Mesa names it with the architecture (lvp_icd.x86_64.json) up to its 22
// series and without it (lvp_icd.json) from then on.
#pragma once

#include <filesystem>

namespace test_support {

inline const char* LavapipeIcd() {
  for (const char* icd : {"/usr/share/vulkan/icd.d/lvp_icd.json", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"}) {
    if (std::filesystem::exists(icd)) return icd;
  }
  return "/usr/share/vulkan/icd.d/lvp_icd.json";
}

}  // namespace test_support
