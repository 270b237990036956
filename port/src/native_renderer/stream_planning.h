// Where a vertex stream's data lies: the stream's fetch constant and stride in the guest device block, and the
// vertex buffer object bound to it when that object's memory holds the fetched bytes.
#pragma once

#include <cstdint>

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

struct StreamSource {
  uint32_t fetch = 0;        // physical fetch address
  uint32_t fetch_size = 0;
  uint32_t stride = 0;       // bytes
  uint32_t address = 0;      // the buffer: the bound object's, or the fetched range itself
  uint32_t size = 0;
  uint32_t offset = 0;       // fetch - address
  uint32_t phase = 0;        // offset mod stride
};

// False when the stream's fetch address, fetch size or stride is 0, or its device fields cannot be read.
bool ResolveStreamSource(const ziv::memory::Memory& memory, uint32_t device, uint32_t stream, StreamSource& out);

}  // namespace aerolith::native
