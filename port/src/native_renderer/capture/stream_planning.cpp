#include "native_renderer/capture/stream_planning.h"

#include <algorithm>

#include "native_renderer/capture/guest_capture.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kStreamFetchConstants = 1784;  // stream s at -8 * s
constexpr uint32_t kStreamStrides = 12256;         // dwords, one byte per stream
constexpr uint32_t kStreamBufferObjects = 12188;   // +4 * s

}  // namespace

bool ResolveStreamSource(const ziv::memory::Memory& memory, uint32_t device, uint32_t stream, StreamSource& out) {
  return ResolveStreamSource(GuestBlock(memory, device, kDeviceBlockBytes), stream, out);
}

bool ResolveStreamSource(const GuestBlock& device_block, uint32_t stream, StreamSource& out) {
  out = {};
  if (stream >= 16 || device_block.memory() == nullptr) return false;
  const ziv::memory::Memory& memory = *device_block.memory();
  uint32_t word0 = 0, word1 = 0, object = 0;
  uint8_t stride_dwords = 0;
  const uint32_t fetch_constant = kStreamFetchConstants - 8 * stream;
  if (!device_block.Be32(fetch_constant, word0) || !device_block.Be32(fetch_constant + 4, word1) ||
      !device_block.Byte(kStreamStrides + stream, stride_dwords) ||
      !device_block.Be32(kStreamBufferObjects + 4 * stream, object)) {
    return false;
  }
  out.fetch = word0 & 0xFFFFFFFCu;
  out.fetch_size = word1 & 0x03FFFFFCu;
  out.stride = 4u * stride_dwords;
  out.endian = word1 & 3u;
  if (out.fetch == 0 || out.fetch_size == 0 || out.stride == 0) return false;
  out.address = out.fetch;
  out.size = out.fetch_size;
  uint32_t object_address = 0, object_size = 0;
  if (object != 0 && ReadGuestBe32(memory, object + 24, object_address) &&
      ReadGuestBe32(memory, object + 28, object_size)) {
    const uint32_t base = (object_address & 0x1FFFFFFCu) + (object_address >= 0xE0000000u ? 0x1000u : 0u);
    const uint32_t size = object_size & 0x03FFFFFCu;
    // Compared without 32-bit wrap-around, so a bogus object cannot claim a fetch range it does not hold.
    if (base <= out.fetch && uint64_t(out.fetch) + out.fetch_size <= uint64_t(base) + size) {
      out.address = base;
      out.size = size;
    }
  }
  out.offset = out.fetch - out.address;
  out.phase = out.offset % out.stride;
  return true;
}

bool UsedStreamMask(const ziv::memory::Memory& memory, uint32_t declaration, uint32_t& mask) {
  mask = 0;
  uint32_t count = 0;
  if (declaration == 0 || declaration > 0xFFFFFFFFu - 28) return false;
  // Opened at the largest size a declaration can have, so the count and the elements are read through one reader
  // (what lies past a shorter declaration is never read).
  const GuestBlock object(memory, declaration, VertexDeclarationBytes(64));
  if (!object.Be32(24, count)) return false;
  count = std::min<uint32_t>(count, 64);
  // An object reaching past 4 GiB would wrap to low memory: bad guest data.
  if (uint64_t(declaration) + VertexDeclarationBytes(count) > 0x100000000ull) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t word = 0;
    if (!object.Be32(52 + 12 * i, word)) return false;
    const uint32_t stream = word >> 16;
    if (stream == 0x00FF) break;
    if (stream < 16) mask |= 1u << stream;
  }
  return true;
}

}  // namespace aerolith::native
