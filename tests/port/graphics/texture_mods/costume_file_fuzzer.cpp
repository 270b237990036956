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
  // The slot's folder under a scratch replacement folder, removed at exit.
  static const struct Scratch {
    Scratch() {
      std::filesystem::create_directories(path / "Suits" / "Slot4");
      ziv::cvar::SetFlagByName("kx_texture_replace_dir", path.string());
    }
    ~Scratch() { std::filesystem::remove_all(path); }
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("costume_file_fuzz_" + std::to_string(getpid()));
  } scratch;
  const std::filesystem::path& root = scratch.path;
  {
    std::ofstream out(root / "Suits" / "Slot4" / "costume.toml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const std::string name = tm::CustomCostumeName(1);
  if (name.empty() || name.size() > 24 + 12) __builtin_trap();
  tm::IsCostumeCapeShown(1);
  return 0;
}
