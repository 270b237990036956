/*
 * Does two separate jobs on guest buffers: finding the lowest and highest vertex an index range
 * names, and copying a byte window into host order. Both undo the guest's byte order for indices
 * by XORing the byte offset with a value from kEndianXor. The range functions share RangeIndices
 * for the checks and StoreRange for the result, and differ only in how they scan between the two.
 * The copy works on an arbitrary window, so its swap must also cope with bytes just outside that
 * window.
 */
#include "native_renderer/d3d12/buffer_conversion.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/memory.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/replay/draw_state.h"

namespace aerolith::native {

namespace {

// Indexed by endian mode: 1 swaps the bytes of each half, 3 (from mode 2) reverses four bytes, and
// 2 (from mode 3) exchanges the halves of a word.
constexpr uint32_t kEndianXor[4] = {0, 1, 3, 2};

uint32_t IndexBytes(const VertexRange& range) { return range.index_32bit ? 4 : 2; }

// One index in host order: the mode's byte swap, 32-bit values cut to 24 bits.
uint32_t ReadIndex(const uint8_t* indices, uint64_t i, bool index_32bit, uint32_t x) {
  const uint32_t bytes = index_32bit ? 4 : 2;
  uint32_t v = 0;
  for (uint32_t b = 0; b < bytes; ++b) v |= uint32_t(indices[(i * bytes + b) ^ x]) << (8 * b);
  return index_32bit ? v & 0xFFFFFF : v;
}

// The initial state, min above max, means no index was seen; StoreRange relies on it.
struct MinMax {
  uint32_t min = 0xFFFFFFFF;
  uint32_t max = 0;
};

// Stores a half-open range, in 64 bits so that a negative base cannot wrap: indices 3 to 10 with
// base -2 give first 1 and end 9, while base -4 would give -1 and stores nothing.
void StoreRange(VertexRange& range, MinMax m) {
  if (m.max < m.min) return;
  const int64_t first = int64_t(m.min) + range.base_vertex;
  if (first < 0) return;
  range.first = uint32_t(first);
  range.end = uint32_t(int64_t(m.max) + range.base_vertex + 1);
}

// The indices of the range, or null when it has none.
const uint8_t* RangeIndices(const uint8_t* physical_base, VertexRange& range) {
  if (range.computed) return nullptr;
  // Set before the checks, so a range that fails them is not tried again.
  range.computed = 1;
  // The size must cover the skipped indices too: start 6 and count 3 of 16 bits need 18 bytes. The
  // pointer returned is that of index 0, not of start_index.
  const uint64_t needed = (uint64_t(range.start_index) + range.index_count) * IndexBytes(range);
  if (range.index_address == 0 || uint64_t(range.index_size) < needed) return nullptr;
  return physical_base + ziv::memory::Memory::PhysicalAddress(range.index_address);
}

void ScalarRange(const uint8_t* indices, const VertexRange& range, uint64_t from, MinMax& m) {
  const uint32_t x = kEndianXor[range.endian_mode & 3];
  const uint64_t end = uint64_t(range.start_index) + range.index_count;
  for (uint64_t i = from; i < end; ++i) {
    const uint32_t v = ReadIndex(indices, i, range.index_32bit, x);
    if (v == range.restart) continue;
    m.min = std::min(m.min, v);
    m.max = std::max(m.max, v);
  }
}

}  // namespace

void ComputeIndexRangeScalar(const uint8_t* physical_base, VertexRange& range) {
  const uint8_t* indices = RangeIndices(physical_base, range);
  if (!indices) return;
  MinMax m;
  ScalarRange(indices, range, range.start_index, m);
  StoreRange(range, m);
}

void ComputeIndexRange(const uint8_t* physical_base, VertexRange& range) {
  const uint8_t* indices = RangeIndices(physical_base, range);
  if (!indices) return;
  MinMax m;
  uint64_t i = range.start_index;
  const uint64_t end = i + range.index_count;
  if (range.index_32bit && range.endian_mode == 2 && range.restart == 0xFFFFFF) {
    // Four big-endian words a step; the restart value joins neither bound.
    uint32_t lo[4] = {~0u, ~0u, ~0u, ~0u}, hi[4] = {0, 0, 0, 0};
    for (; i + 4 <= end; i += 4) {
      for (int k = 0; k < 4; ++k) {
        const uint8_t* p = indices + 4 * (i + k);
        // p[0], the top byte, is left out, which is the same cut to 24 bits that ReadIndex makes.
        const uint32_t v = (uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        const bool restart = v == 0xFFFFFF;
        lo[k] = std::min(lo[k], restart ? ~0u : v);
        hi[k] = std::max(hi[k], restart ? 0u : v);
      }
    }
    for (int k = 0; k < 4; ++k) m.min = std::min(m.min, lo[k]), m.max = std::max(m.max, hi[k]);
  } else if (!range.index_32bit && range.endian_mode == 1 && range.restart == 0xFFFF) {
    // Eight big-endian halves a step; 0xFFFF joins only the minimum, where it means no index.
    uint16_t lo[8], hi[8];
    std::fill(lo, lo + 8, 0xFFFF);
    std::fill(hi, hi + 8, 0);
    for (; i + 8 <= end; i += 8) {
      for (int k = 0; k < 8; ++k) {
        const uint8_t* p = indices + 2 * (i + k);
        const uint16_t v = uint16_t(p[0] << 8 | p[1]);
        lo[k] = std::min(lo[k], v);
        hi[k] = std::max(hi[k], v == 0xFFFF ? uint16_t(0) : v);
      }
    }
    uint32_t low = 0xFFFF, high = 0;
    for (int k = 0; k < 8; ++k) low = std::min<uint32_t>(low, lo[k]), high = std::max<uint32_t>(high, hi[k]);
    // low is still 0xFFFF when no whole step ran or only restarts were met; m then stays empty for
    // the tail.
    if (low != 0xFFFF) m.min = low, m.max = high;
  }
  // Scans what the steps left over: 21 16-bit indices take two steps of eight and leave five. When
  // neither path applied, i is still start_index and this covers the whole range.
  ScalarRange(indices, range, i, m);
  StoreRange(range, m);
}

void CopyGuestBufferRange(const uint8_t* guest_base, const GuestBufferFormat& buffer, uint32_t first, uint32_t end,
                          uint8_t* out) {
  if (end <= first) return;
  const uint32_t length = end - first;
  const uint32_t kind = BufferKind(buffer.format);
  const auto window = [&](uint32_t a, uint32_t n) {
    const uint32_t guest = uint32_t(ziv::memory::Memory::kPhysicalWindowBase + buffer.address + a);
    return graphics::guest::ResolveCapturedAddress(guest_base, guest, n);
  };
  if (kind == 0) {
    std::memcpy(out, window(first, length), length);
    const auto& declaration = DecodeVertexDeclaration(guest_base, buffer.declaration);
    graphics::guest::StreamBytesToHostOrder({out, length}, buffer.stride, 0, buffer.format >> 8, buffer.format >> 2,
                                            declaration.elements);
    return;
  }
  // Indices: the swap works on groups of four bytes of the buffer, so whole groups are read.
  const uint32_t x = kEndianXor[(buffer.format >> 2) & 3];
  // With first 6 and end 10 the groups span 4 to 12, and in mode 1 the first output byte comes
  // from offset 7. The end is held to the buffer's size, though never below the requested end.
  const uint32_t group_first = first & ~3u;
  const uint32_t group_end = std::min<uint64_t>((uint64_t(end) + 3) & ~3ull, std::max(buffer.size, end));
  const uint8_t* source = window(group_first, group_end - group_first);
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t at = ((first + i) ^ x) - group_first;
    // A swap partner past the clamped end reads as 0. The subtraction cannot wrap, since the XOR
    // stays within an aligned group of four.
    out[i] = at < group_end - group_first ? source[at] : 0;
  }
  const bool wide = kind == 2;
  const uint32_t bytes = wide ? 4 : 2;
  // Indices are counted from the start of `out`, so first has to lie on an index boundary. The
  // restart test follows the mask because it compares the cut value: a wide 0xFFFFFFFF becomes
  // 0xFFFFFF, matches a restart of 0xFFFFFF and is widened to all ones, the strip cut value of
  // Direct3D 12.
  for (uint32_t at = 0; at + bytes <= length; at += bytes) {
    uint32_t v = 0;
    std::memcpy(&v, out + at, bytes);
    v &= wide ? 0xFFFFFF : 0xFFFF;
    if (v == buffer.restart) v = wide ? 0xFFFFFFFF : 0xFFFF;
    std::memcpy(out + at, &v, bytes);
  }
}

}  // namespace aerolith::native
