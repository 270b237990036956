// The index side of draw recording: the guest index buffer object, the primitive restart rule, the 2-way index
// cache, and quad lists turned into triangle lists from live guest bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "native_renderer/capture/buffer_capture.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

inline constexpr uint32_t kPrimitiveTriangleStrip = 6;
inline constexpr uint32_t kPrimitiveLineStrip = 3;
inline constexpr uint32_t kPrimitiveRectangleList = 8;
inline constexpr uint32_t kPrimitiveQuadList = 13;

// 1 + (1 for 32-bit indices) + 4 * endian mode: 16-bit 1, 5, 9, 13; 32-bit 2, 6, 10, 14.
constexpr uint32_t IndexFormatKey(bool index_32bit, uint32_t endian_mode) {
  return 1u + (index_32bit ? 1u : 0u) + 4u * endian_mode;
}

// The guest index buffer object's words: header (+0), address (+24), size (+28).
struct IndexBufferInfo {
  bool index_32bit = false;
  uint32_t endian_mode = 0;
  uint32_t address = 0;  // physical
  uint32_t size = 0;
};
IndexBufferInfo DecodeIndexBuffer(uint32_t header, uint32_t address_word, uint32_t size_word);

// Logs "native: index DMA ..." once per process for each combination of the header's bits 29..31.
void LogIndexDmaOnce(uint32_t header);

// Restart index of an indexed draw: only strips (types 6 and 3) with bit 21 of the primitive-setup mode control set
// restart, at the reset register's 24 bits; a 16-bit draw keeps only a value below 0x10000.
uint32_t PrimitiveRestartIndex(uint32_t primitive, uint32_t setup_mode_control, uint32_t reset_index_register,
                               bool index_32bit);

struct IndexCacheEntry {
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t restart = 0;
  uint32_t unused0 = 0;
  uint32_t format = 0;
  uint32_t unused1 = 0;
  uint64_t key = 0;
  TrackedBuffer* record = nullptr;  // valid when non-null
};

// The index buffers of repeated draws, by address, size, restart index and index format.
class IndexCache {
 public:
  using Lookup = TwoWaySlotCache<IndexCacheEntry>::Lookup;
  // With `always_miss` (buffers always dirty) no way matches.
  Lookup Find(uint32_t address, uint32_t size, uint32_t restart, uint32_t format, bool always_miss) {
    return slots_.Find(
        address,
        [&](const IndexCacheEntry& e) {
          return e.address == address && e.size == size && e.restart == restart && e.format == format;
        },
        always_miss);
  }
  void Store(const Lookup& lookup, uint32_t address, uint32_t size, uint32_t restart, uint32_t format, uint64_t key,
             TrackedBuffer* record) {
    slots_.Store(lookup, {address, size, restart, 0, format, 0, key, record});
  }

 private:
  TwoWaySlotCache<IndexCacheEntry> slots_;
};

// The rectangle-list vertices a DrawVertices of type 8 copies: stream 0's fetch word and stride in dwords. The span
// is refused (valid false) when it is empty or does not lie within the physical window.
struct RectListSpan {
  bool valid = false;
  uint32_t guest_address = 0;  // in the 0xA0000000 window
  uint32_t bytes = 0;
};
RectListSpan RectListVertices(uint32_t fetch_word, uint32_t stride_dwords, uint32_t start, uint32_t count);

// The bytes a user-pointer draw copies: count * stride, computed without 32-bit wrap-around. False (nothing to
// capture) when the address or stride is 0 or the span passes the capture cap or the end of guest memory.
bool UserVertexBytes(uint32_t address, uint32_t count, uint32_t stride, uint32_t& bytes);
// Tile and clear rectangle lists are capped at 64 rectangles of 16 bytes.
constexpr uint32_t CappedRectangleBytes(uint32_t count) { return (count < 64 ? count : 64) * 16; }

// Whether the co-op split view may use its markers with DLSS off: never with the packet sink, while stopping or in
// A/B mode; otherwise exactly when kx_dlss reads "off".
bool IsDlssOffFor(bool packet_sink_set, bool stopping, bool ab_mode, const std::string& dlss_setting);

}  // namespace aerolith::native
