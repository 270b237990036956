// libFuzzer target for the UI archive patch reader: the input is a segment table (u16 count, then 12-byte
// little-endian rows), a u16 patch data size, the patch data and the game's archive. Every accepted build's bytes
// must add up to the output size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "graphics/qel_menu.h"

using namespace aerolith::graphics;

namespace {
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t count = size_t(data[0]) | size_t(data[1]) << 8;
  size_t at = 2;
  if (size - at < count * 12 + 2) return 0;
  std::vector<UiPatchSegment> segments(count);
  uint64_t output_size = 0;
  for (auto& segment : segments) {
    segment = {Le32(data + at), Le32(data + at + 4), Le32(data + at + 8)};
    output_size += segment.length % 0x10000;  // the claimed total may still disagree with the table
    at += 12;
  }
  const size_t patch_size = size_t(data[at]) | size_t(data[at + 1]) << 8;
  at += 2;
  if (size - at < patch_size) return 0;
  const std::span<const uint8_t> patch_data(data + at, patch_size);
  const std::span<const uint8_t> archive(data + at + patch_size, size - at - patch_size);
  const UiArchivePatch patch = {archive.size(), output_size, "", "", segments, patch_data};
  std::vector<uint8_t> written;
  const bool built = AssemblePatchedUiArchive(patch, archive, [&](std::span<const uint8_t> bytes) {
    written.insert(written.end(), bytes.begin(), bytes.end());  // every handed byte must be readable
    return true;
  });
  if (built && written.size() != output_size) __builtin_trap();
  return 0;
}
