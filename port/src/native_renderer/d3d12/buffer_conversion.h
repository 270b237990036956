// Guest vertex and index bytes in host order: a window of a guest buffer copied through the capture view and
// converted (vertex elements swapped per the declaration, indices swapped by the endian mode, 32-bit indices cut to
// 24 bits and the restart index made the host's), and the vertex range an index buffer reaches.
#pragma once

#include <cstdint>
#include <span>

#include "native_renderer/capture/buffer_capture.h"

namespace aerolith::native {

// The interpretation of a guest buffer, as the last full upload recorded it.
struct GuestBufferFormat {
  uint32_t address = 0;  // physical
  uint32_t size = 0;
  uint32_t declaration = 0;
  uint32_t stride = 0;
  uint32_t format = 0;  // bits 0-1 kind (0 vertex, 1 16-bit, 2 32-bit indices, 3 as 1), 2-3 endian, 8+ stream
  uint32_t first_vertex_offset = 0;
  uint32_t restart = kNoRestartIndex;
};

inline uint32_t BufferKind(uint32_t format) { return (format & 3) == 3 ? 1 : format & 3; }

// Copies bytes [first, end) of the buffer into `out` (end - first bytes) and converts them.
void CopyGuestBufferRange(const uint8_t* guest_base, const GuestBufferFormat& buffer, uint32_t first, uint32_t end,
                          uint8_t* out);

// Fills the range's first and end vertex from the indices in guest physical memory (`physical_base`), once: a
// computed range is left as it is. Nothing is stored for a range without indices or whose lowest vertex would be
// negative. 16-bit indices of mode 8-in-16 with restart 0xFFFF and 32-bit ones of mode 8-in-32 with restart 0xFFFFFF
// take a vector path.
void ComputeIndexRange(const uint8_t* physical_base, VertexRange& range);
// The same one index at a time, for comparison.
void ComputeIndexRangeScalar(const uint8_t* physical_base, VertexRange& range);

}  // namespace aerolith::native
