/*
 * Turns raw guest draw words into values that draw recording can use: index buffer layout, restart
 * index and vertex byte spans. The functions depend on their arguments alone, except
 * LogIndexDmaOnce, which remembers what it has logged. Spans are compared with their limits in 64
 * bits and narrowed to 32 bits only after passing.
 */
#include "native_renderer/capture/index_capture.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/memory.h"

namespace aerolith::native {

namespace {

using ziv::memory::Memory;
// Physical memory and the shifted window's own last page are what the physical base maps.

}  // namespace

IndexBufferInfo DecodeIndexBuffer(uint32_t header, uint32_t address_word, uint32_t size_word) {
  IndexBufferInfo info;
  info.index_32bit = (header >> 31) != 0;
  // Header 0xA0000000, for example, gives 32-bit indices (bit 31) with endian mode 1 (bits 29 and
  // 30).
  info.endian_mode = (header >> 29) & 3;
  // Address words from 0xE0000000 up lie in the shifted window, whose offset must be added after
  // the reduction to 29 bits.
  info.address = (address_word & 0x1FFFFFFFu) + (address_word > 0xDFFFFFFFu ? Memory::kShiftedWindowOffset : 0u);
  info.size = size_word & 0x00FFFFFFu;
  // Modes 2 and 3 swap within 32-bit words: the buffer holds whole words.
  if (info.endian_mode >= 2) info.size = (info.size + 3) & ~3u;
  return info;
}

void LogIndexDmaOnce(uint32_t header) {
  static std::atomic<bool> logged[8] = {};
  const uint32_t combination = header >> 29;
  // The exchange lets one thread win when several meet a combination together; relaxed order is
  // enough because the flag publishes no other data.
  if (logged[combination].exchange(true, std::memory_order_relaxed)) return;
  ZIV_INFO(ziv::log::core(), "native: index DMA {}-bit endian {} (header {:08X})", (header >> 31) ? 32 : 16,
           (header >> 29) & 3, header);
}

uint32_t PrimitiveRestartIndex(uint32_t primitive, uint32_t setup_mode_control, uint32_t reset_index_register,
                               bool index_32bit) {
  if (primitive != kPrimitiveTriangleStrip && primitive != kPrimitiveLineStrip) return kNoRestartIndex;
  if ((setup_mode_control & (1u << 21)) == 0) return kNoRestartIndex;
  const uint32_t value = reset_index_register & 0x00FFFFFFu;
  // A 16-bit index can't equal a larger value: 0xFFFFFF restarts a 32-bit draw but yields
  // kNoRestartIndex for a 16-bit one.
  return index_32bit || value < 0x10000 ? value : kNoRestartIndex;
}

RectListSpan RectListVertices(uint32_t fetch_word, uint32_t stride_dwords, uint32_t start, uint32_t count) {
  RectListSpan span;
  const uint32_t base = fetch_word & 0xFFFFFFFCu;
  if (base == 0 || stride_dwords == 0) return span;
  const uint64_t stride = uint64_t(stride_dwords) * 4;
  // The fetch word is a physical address; the vertices must stay within physical memory (no 32-bit wrap).
  const uint64_t physical = uint64_t(base & 0x1FFFFFFFu) + uint64_t(start) * stride;
  const uint64_t bytes = uint64_t(count) * stride;
  if (physical + bytes > Memory::kPhysicalSize || bytes > kMaxCapturableBuffer) return span;
  span.valid = true;
  // With 4 dwords a vertex, start 3 and count 6, the span begins 48 bytes past the base and holds
  // 96 bytes.
  span.guest_address = static_cast<uint32_t>(Memory::kPhysicalWindowBase + physical);
  span.bytes = static_cast<uint32_t>(bytes);
  return span;
}

bool UserVertexBytes(uint32_t address, uint32_t count, uint32_t stride, uint32_t& bytes) {
  bytes = 0;
  if (address == 0 || stride == 0) return false;
  const uint64_t total = uint64_t(count) * stride;
  // The sum may equal 2^32, so a span ending on the last guest byte is accepted.
  if (total > kMaxCapturableBuffer || uint64_t(address) + total > 0x100000000ull) return false;
  bytes = static_cast<uint32_t>(total);
  return true;
}

bool IsDlssOffFor(bool packet_sink_set, bool stopping, bool ab_mode, const std::string& dlss_setting) {
  if (packet_sink_set || stopping || ab_mode) return false;
  return dlss_setting == "off";
}

}  // namespace aerolith::native
