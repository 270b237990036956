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
constexpr uint64_t kPhysicalView = uint64_t(Memory::kPhysicalSize) + Memory::kShiftedWindowOffset;

}  // namespace

IndexBufferInfo DecodeIndexBuffer(uint32_t header, uint32_t address_word, uint32_t size_word) {
  IndexBufferInfo info;
  info.index_32bit = (header >> 31) != 0;
  info.endian_mode = (header >> 29) & 3;
  info.address = (address_word & 0x1FFFFFFFu) + (address_word > 0xDFFFFFFFu ? Memory::kShiftedWindowOffset : 0u);
  info.size = size_word & 0x00FFFFFFu;
  // Modes 2 and 3 swap within 32-bit words: the buffer holds whole words.
  if (info.endian_mode >= 2) info.size = (info.size + 3) & ~3u;
  return info;
}

void LogIndexDmaOnce(uint32_t header) {
  static std::atomic<bool> logged[8] = {};
  const uint32_t combination = header >> 29;
  if (logged[combination].exchange(true, std::memory_order_relaxed)) return;
  ZIV_INFO(ziv::log::core(), "native: index DMA {}-bit endian {} (header {:08X})", (header >> 31) ? 32 : 16,
           (header >> 29) & 3, header);
}

uint32_t PrimitiveRestartIndex(uint32_t primitive, uint32_t setup_mode_control, uint32_t reset_index_register,
                               bool index_32bit) {
  if (primitive != kPrimitiveTriangleStrip && primitive != kPrimitiveLineStrip) return kNoRestartIndex;
  if ((setup_mode_control & (1u << 21)) == 0) return kNoRestartIndex;
  const uint32_t value = reset_index_register & 0x00FFFFFFu;
  return index_32bit || value < 0x10000 ? value : kNoRestartIndex;
}

bool NormalizeQuadIndices(const Memory& memory, const QuadIndexSource& source, std::vector<uint32_t>& out,
                          std::string& error) {
  out.clear();
  const uint32_t n = source.index_32bit ? 4 : 2;
  if (uint64_t(source.address) + source.size > kPhysicalView || !memory.initialized()) {
    error = fmt::format("index buffer {:08X}+{} lies outside guest physical memory", source.address, source.size);
    return false;
  }
  const uint64_t first_byte = uint64_t(source.start_index) * n;
  const uint64_t end_byte = (uint64_t(source.start_index) + source.index_count) * n;
  if (end_byte > source.size) {
    error = fmt::format("indices [{}, {}) lie outside the {}-byte index buffer", source.start_index,
                        uint64_t(source.start_index) + source.index_count, source.size);
    return false;
  }
  // Swaps act on 16-bit (mode 1) or 32-bit (modes 2, 3) units: read whole units around the drawn indices.
  const uint64_t unit = source.endian_mode >= 2 ? 4 : 2;
  const uint64_t read_begin = first_byte & ~(unit - 1);
  const uint64_t read_end = std::min<uint64_t>((end_byte + unit - 1) & ~(unit - 1), source.size);
  std::vector<uint8_t> bytes(read_end - read_begin + unit, 0);
  // The physical view is mapped readable whole (write watching only takes write access away).
  if (read_end > read_begin) {
    std::memcpy(bytes.data(), memory.physical_membase() + source.address + read_begin, read_end - read_begin);
  }
  for (size_t i = 0; i + unit <= bytes.size(); i += unit) {
    uint8_t* p = bytes.data() + i;
    switch (source.endian_mode) {
      case 1: std::swap(p[0], p[1]); break;
      case 2: std::swap(p[0], p[3]), std::swap(p[1], p[2]); break;
      case 3: std::swap(p[0], p[2]), std::swap(p[1], p[3]); break;
      default: break;
    }
  }
  const uint8_t* indices = bytes.data() + (first_byte - read_begin);
  auto index_at = [&](uint64_t i) -> uint32_t {
    const uint8_t* p = indices + i * n;
    return n == 4 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[0]) | uint32_t(p[1]) << 8;
  };
  const uint64_t quads = source.index_count / 4;
  out.reserve(quads * 6);
  for (uint64_t q = 0; q < quads; ++q) {
    const uint32_t a = index_at(4 * q), b = index_at(4 * q + 1), c = index_at(4 * q + 2), d = index_at(4 * q + 3);
    out.insert(out.end(), {a, b, c, a, c, d});
  }
  return true;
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
  span.guest_address = static_cast<uint32_t>(Memory::kPhysicalWindowBase + physical);
  span.bytes = static_cast<uint32_t>(bytes);
  return span;
}

bool UserVertexBytes(uint32_t address, uint32_t count, uint32_t stride, uint32_t& bytes) {
  bytes = 0;
  if (address == 0 || stride == 0) return false;
  const uint64_t total = uint64_t(count) * stride;
  if (total > kMaxCapturableBuffer || uint64_t(address) + total > 0x100000000ull) return false;
  bytes = static_cast<uint32_t>(total);
  return true;
}

bool IsDlssOffFor(bool packet_sink_set, bool stopping, bool ab_mode, const std::string& dlss_setting) {
  if (packet_sink_set || stopping || ab_mode) return false;
  return dlss_setting == "off";
}

}  // namespace aerolith::native
