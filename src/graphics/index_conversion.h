// The index scans and copies of primitive processing. Each has a scalar form and a 16-byte-vector form (unaligned
// leading indices one by one until the source is aligned, then whole vectors, then the tail); both give the same
// result and the vector form is the one drawing uses.
#pragma once

#include <cstdint>

#include "graphics/xenos.h"

namespace ziv::graphics::index_conversion {

enum class Path { kScalar, kSimd };

// What a scan found.
struct ScanResult {
  bool reset_found = false;   // an index equal to the reset index (32-bit: after the significant-bit mask)
  bool restart_found = false; // the host's restart value (0xFFFF or 0xFFFFFFFF) as a raw index
};
ScanResult Scan16(const uint16_t* source, uint32_t count, uint16_t reset_index, Path path = Path::kSimd);
ScanResult Scan32(const uint32_t* source, uint32_t count, uint32_t mask, uint32_t reset_index,
                  Path path = Path::kSimd);

// The reset index becomes 0xFFFF.
void ReplaceReset16(uint16_t* destination, const uint16_t* source, uint32_t count, uint16_t reset_index,
                    Path path = Path::kSimd);
// Zero-extended to 32 bits, the reset index becomes 0xFFFFFFFF.
void ReplaceReset16To32(uint32_t* destination, const uint16_t* source, uint32_t count, uint16_t reset_index,
                        Path path = Path::kSimd);
// Every index masked (index & mask), or 0xFFFFFFFF where that equals the reset index; with swap, the kept values
// are swapped by endian into plain numbers.
void ReplaceReset32(uint32_t* destination, const uint32_t* source, uint32_t count, uint32_t mask,
                    uint32_t reset_index, bool swap, xenos::Endian endian, Path path = Path::kSimd);
// Every index swapped by endian and masked to 24 bits.
void SwapAndMask32(uint32_t* destination, const uint32_t* source, uint32_t count, xenos::Endian endian,
                   Path path = Path::kSimd);

}  // namespace ziv::graphics::index_conversion
