// Where a vertex stream's data lies: the stream's fetch constant and stride in the guest device block, and the
// vertex buffer object bound to it when that object's memory holds the fetched bytes.
#pragma once

#include <cstdint>

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

class GuestBlock;

struct StreamSource {
  uint32_t fetch = 0;        // physical fetch address
  uint32_t fetch_size = 0;
  uint32_t stride = 0;       // bytes
  uint32_t address = 0;      // the buffer: the bound object's, or the fetched range itself
  uint32_t size = 0;
  uint32_t offset = 0;       // fetch - address
  uint32_t phase = 0;        // offset mod stride
  uint32_t endian = 0;       // the fetch constant's byte order: 0 none, 1 8-in-16, 2 8-in-32, 3 16-in-32
};

// False when the stream's fetch address, fetch size or stride is 0, or its device fields cannot be read.
bool ResolveStreamSource(const ziv::memory::Memory& memory, uint32_t device, uint32_t stream, StreamSource& out);
// The same with the device block's reader, which a recorder opens once per command.
bool ResolveStreamSource(const GuestBlock& device_block, uint32_t stream, StreamSource& out);

// The vertex streams (bit s = stream s, 0..15) that the guest vertex declaration object at `declaration` feeds: its
// elements (count at +24, at most 64, 12 bytes each from +52, stream in the first 16 bits) up to the end marker
// (stream 0x00FF). Interim until the draw path's declaration decoding is built: only the streams are read. False
// when the object cannot be read whole; a stream number above 15 names no stream and is ignored.
bool UsedStreamMask(const ziv::memory::Memory& memory, uint32_t declaration, uint32_t& mask);

}  // namespace aerolith::native
