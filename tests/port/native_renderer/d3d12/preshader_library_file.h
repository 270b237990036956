// The pre-shader library file the shader registry reads, written for device tests whose shaders need keys of
// their own choosing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace aerolith::native::test {

// The pre-shader library file of `entries` {key, vertex, container, bytecode}, sorted as the file keeps them.
struct LibraryEntry {
  uint64_t key;
  bool vertex;
  std::vector<uint8_t> container, bytecode;
};
inline void WriteLibrary(const std::filesystem::path& path, std::vector<LibraryEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const LibraryEntry& a, const LibraryEntry& b) {
    return a.key != b.key ? a.key < b.key : a.vertex > b.vertex;
  });
  std::string body;
  const auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) body.push_back(char(v >> (8 * i)));
  };
  for (const LibraryEntry& e : entries) {
    le(e.key, 8), le(e.vertex ? 0 : 1, 4), le(e.container.size(), 4), le(e.bytecode.size(), 4), le(0, 4);
    body.append(e.container.begin(), e.container.end());
    body.append(e.bytecode.begin(), e.bytecode.end());
  }
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : body) h = (h ^ uint8_t(c)) * 0x100000001B3ull;
  std::string file("KXSHLIB\0", 8);
  file += std::string({1, 0, 0, 0});
  file += std::string({char(entries.size()), 0, 0, 0});
  for (int i = 0; i < 8; ++i) file.push_back(char(h >> (8 * i)));
  std::ofstream(path, std::ios::binary) << file << body;
}

}  // namespace aerolith::native::test
