// The costume file reader on arbitrary bytes: a slot's costume.toml gives a name and a cape setting or the
// defaults, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "cvar/cvar.h"
#include "graphics/texture_mods/costume_slots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tm = aerolith::texture_mods;
  // The slot's folder under a scratch replacement folder in the run's working folder (libFuzzer ends without
  // running destructors, so nothing would remove it from a shared folder).
  static const std::filesystem::path root = [] {
    const auto path = std::filesystem::absolute("costume_file_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(path / "Suits" / "Slot4");
    ziv::cvar::SetFlagByName("kx_texture_replace_dir", path.string());
    return path;
  }();
  {
    std::ofstream out(root / "Suits" / "Slot4" / "costume.toml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const std::string name = tm::CustomCostumeName(1);
  if (name.empty() || name.size() > 24 + 12) __builtin_trap();
  tm::IsCostumeCapeShown(1);
  return 0;
}
