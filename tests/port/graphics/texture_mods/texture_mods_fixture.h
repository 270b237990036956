// Decoded textures, scratch folders and tool runs shared by the texture mods tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "graphics/texture_mods/texture_mod_image.h"

namespace texture_mods_test {

namespace tm = aerolith::texture_mods;
namespace fs = std::filesystem;

// A one-level R8G8B8A8 texture of the given pixels (random when empty).
inline tm::DecodedTexture Rgba(uint32_t w, uint32_t h, std::vector<uint8_t> pixels = {}, uint32_t levels = 1,
                               uint32_t seed = 1) {
  // The generator is seeded by the caller, so equal seeds and sizes give equal pixels, and tests
  // that need different textures pass different seeds.
  if (pixels.empty()) {
    std::mt19937 random(seed);
    pixels.resize(size_t(w) * h * 4);
    for (uint8_t& b : pixels) b = uint8_t(random());
  }
  tm::DecodedTexture t;
  t.width = w;
  t.height = h;
  // Only the count is set here; a single level is stored below whatever the count says.
  t.mip_levels = levels;
  t.format = aerolith::native::kDecodedR8G8B8A8;
  t.levels.push_back({w, h, w * 4, h, 0});
  t.data = std::move(pixels);
  return t;
}

// Pixels of one colour, w * h of them, as four bytes each in the order R, G, B, A.
inline std::vector<uint8_t> Solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> p;
  for (uint32_t i = 0; i < w * h; ++i) p.insert(p.end(), {r, g, b, a});
  return p;
}

// Does not check the pixel count against the size, so a caller may pass none and fill them in
// afterwards.
inline tm::Image ImageOf(uint32_t w, uint32_t h, std::vector<uint8_t> pixels) {
  tm::Image image;
  image.width = w;
  image.height = h;
  image.pixels = std::move(pixels);
  return image;
}

// A folder named after the process and the running test, removed at the end. It can only be made
// while a test runs, as the name comes from the current test. A second one in the same test would
// get the same path and empty the first.
class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = fs::temp_directory_path() /
            ("texture_mods_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process number may have left.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders and replaces old content. Binary mode keeps line ends as given,
// and the temporary stream closes within the statement, so the text can be read back at once.
inline void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, the same as an empty file.
inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Debian's own python, which has the xxhash module the tests compare with.
inline test_support::ChildResult Python(const std::string& program) {
  return test_support::RunChild({"/usr/bin/python3", "-c", program});
}

}  // namespace texture_mods_test
