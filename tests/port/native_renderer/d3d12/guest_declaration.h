// A guest vertex declaration object as the game's device names it: the element count at +24, then from +52 one
// 12-byte big-endian element per {stream, offset, type, usage} (usage index 0), ended by stream 0xFF.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace aerolith::native::testing {

inline void PutGuestDeclaration(uint8_t* object, const std::vector<std::array<uint32_t, 4>>& elements) {
  const auto put = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
  };
  put(object + 24, uint32_t(elements.size()));
  uint8_t* e = object + 52;
  for (const auto& el : elements) {
    put(e, el[0] << 16 | el[1]);
    put(e + 4, el[2]);
    put(e + 8, el[3] << 16);
    e += 12;
  }
  put(e, 0x00FF0000);
}

}  // namespace aerolith::native::testing
