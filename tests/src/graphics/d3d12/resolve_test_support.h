// What the resolve tests share: the registers and guest vertices of a resolve rectangle, and a comparison of guest
// bytes word by word that names the first differing words.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/memory.h"
#include "graphics/register_file.h"

namespace ziv::graphics::d3d12::resolve_test {

// The rectangle x0 <= x < x1, y0 <= y < y1 as three vertices at guest 0x8000 (32-bit floats, 8-in-32) behind fetch
// constant 0, with the pixel centre at the integer and scissors that keep all of it.
inline void WriteResolveRectangle(memory::Memory& memory, RegisterFile& regs, float x0, float y0, float x1, float y1) {
  const float vertices[6] = {x0, y0, x1, y0, x1, y1};
  for (int i = 0; i < 6; ++i) {
    uint32_t raw = __builtin_bswap32(std::bit_cast<uint32_t>(vertices[i]));
    std::memcpy(memory.TranslatePhysical(0x8000 + 4 * i), &raw, 4);
  }
  regs[reg::SHADER_CONSTANT_FETCH_00_0] = 0x8000 | 3;
  regs[reg::SHADER_CONSTANT_FETCH_00_0 + 1] = 6 << 2 | 2;
  regs[reg::PA_SU_VTX_CNTL] = 1;
  regs[reg::PA_SC_WINDOW_SCISSOR_TL] = 1u << 31;
  regs[reg::PA_SC_WINDOW_SCISSOR_BR] = 0x3FFF | 0x3FFF << 16;
  regs[reg::PA_SC_SCREEN_SCISSOR_BR] = 0x3FFF | 0x3FFF << 16;
}

// Fails once for each of the first 8 of the `size` / 4 words that differ.
inline void ExpectSameWords(const uint8_t* got, const uint8_t* expected, size_t size) {
  uint32_t mismatches = 0;
  for (size_t i = 0; i + 4 <= size && mismatches < 8; i += 4) {
    uint32_t g, e;
    std::memcpy(&g, got + i, 4);
    std::memcpy(&e, expected + i, 4);
    if (g != e) {
      ++mismatches;
      ADD_FAILURE() << "byte 0x" << std::hex << i << ": 0x" << g << ", expected 0x" << e;
    }
  }
}

}  // namespace ziv::graphics::d3d12::resolve_test
