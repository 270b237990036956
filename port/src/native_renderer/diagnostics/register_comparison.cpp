/*
 * Two independent aids for checking the native renderer against the emulation. One compares a
 * register snapshot with the emulation's register array, group by group; the other decodes the
 * textures described by fetch words from guest memory and writes them to files.
 */
#include "native_renderer/diagnostics/register_comparison.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/memory.h"
#include "filesystem/atomic_file.h"
#include "native_renderer/capture/texture_decoding.h"

namespace aerolith::native {
namespace {

// end is exclusive: the fetch group runs from 0x4800 to 0x48FF.
struct Group {
  const char* name;
  uint32_t first;
  uint32_t end;
};
constexpr Group kGroups[] = {
    {"vs consts", 0x4000, 0x4400}, {"ps consts", 0x4400, 0x4800}, {"fetch", 0x4800, 0x4900},
    {"bool/loop", 0x4900, 0x4928}, {"regs", 0x2000, 0x3000},
};
// The mirror writes only the constant, fetch and bool/loop registers.
constexpr uint32_t kMirrorWrittenFirst = 0x4000;
constexpr uint32_t kMirrorWrittenEnd = 0x4A00;
constexpr uint32_t kListedDifferences = 12;

}  // namespace

std::vector<RegisterGroupComparison> CompareRegisters(const RegisterSnapshot& mirror, const uint32_t* emulation,
                                                      uint32_t count) {
  std::vector<RegisterGroupComparison> out;
  // Stops at the shorter of the two arrays. A group beyond that still gets its entry, with no
  // differences.
  const uint32_t limit = std::min<uint64_t>(count, mirror.values.size());
  for (const Group& group : kGroups) {
    RegisterGroupComparison& result = out.emplace_back();
    result.name = group.name;
    for (uint32_t i = group.first; i < std::min(group.end, limit); ++i) {
      if (emulation[i] == mirror.values[i]) continue;
      // Registers outside the mirror's range count as never written, so every difference in the
      // regs group does.
      const bool written =
          i >= kMirrorWrittenFirst && i < kMirrorWrittenEnd && i < mirror.written.size() && mirror.written[i] != 0;
      if (!written) ++result.never_written;
      // Only the first 12 differences are listed, mirror value first, but the count goes on.
      if (result.differ++ < kListedDifferences) {
        result.first += fmt::format(" {:04X}:{:08X}/{:08X}", i, mirror.values[i], emulation[i]);
      }
    }
  }
  return out;
}

uint32_t DumpResolveResults(const ziv::memory::Memory& memory, std::span<const std::array<uint32_t, 6>> fetches,
                            const std::filesystem::path& dir) {
  uint32_t dumps = 0;
  for (const std::array<uint32_t, 6>& fetch : fetches) {
    if (fetch[1] == 0) continue;
    DecodedTexture texture;
    std::string error;
    if (!DecodeTexture(memory, fetch.data(), texture, &error) || texture.levels.empty()) {
      ZIV_INFO(ziv::log::core(), "native: xenos dump skip {:08X}: {}", fetch[1], error.empty() ? "?" : error);
      continue;
    }
    // Used for the file name only. When the top three bits are 7 the address moves up one 4 KB
    // page: 0xE0001000 gives 0x00002000.
    const uint32_t base = (fetch[1] & 0x1FFFF000u) + ((fetch[1] >> 29) == 7 ? 0x1000u : 0u);
    const std::string name =
        fmt::format("{:08X}_gf{}_{}x{}", base, fetch[1] & 0x3F, texture.width, texture.height);
    std::vector<uint8_t> guest(24);
    std::memcpy(guest.data(), fetch.data(), 24);
    const uint64_t physical = texture.guest_base & (ziv::memory::Memory::kPhysicalSize - 1);
    // If the level would run past physical memory, the file holds just the 24 bytes of fetch
    // words.
    if (physical + texture.base_level_bytes <= ziv::memory::Memory::kPhysicalSize) {
      const uint8_t* bytes = memory.TranslatePhysical(uint32_t(physical));
      guest.insert(guest.end(), bytes, bytes + texture.base_level_bytes);
    }
    ziv::filesystem::WriteFileAtomic(dir / ("xenosmem_" + name + ".bin"), guest);
    const DecodedLevel& first = texture.levels[0];
    const uint64_t size = uint64_t(first.row_pitch) * first.row_count;
    // A level that does not fit the decoded data gets no .raw file and is not counted.
    if (first.offset + size > texture.data.size()) continue;
    // The .raw file starts with four 32-bit words: width, height, DXGI format and row pitch. The
    // first level's rows follow.
    std::vector<uint8_t> raw(16);
    const uint32_t header[4] = {texture.width, texture.height, texture.dxgi_format, first.row_pitch};
    std::memcpy(raw.data(), header, 16);
    raw.insert(raw.end(), texture.data.begin() + first.offset, texture.data.begin() + first.offset + size);
    if (ziv::filesystem::WriteFileAtomic(dir / ("xenos_" + name + ".raw"), raw) ==
        ziv::filesystem::AtomicWriteResult::kOk) {
      ++dumps;
    }
  }
  return dumps;
}

}  // namespace aerolith::native
