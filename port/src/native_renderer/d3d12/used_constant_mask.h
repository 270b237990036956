// The float constant registers a draw's shader reads, as draw preparation selects them: bit r of byte r / 8.
#pragma once

#include <array>
#include <cstdint>

namespace aerolith::native {

// 256 bits of used float constants, a presence byte and a second byte; all zero: no mask, every register uploaded.
struct UsedConstantMask {
  std::array<uint8_t, 32> bits{};
  uint8_t present = 0;
  uint8_t relative = 0;
  bool operator==(const UsedConstantMask&) const = default;
};

}  // namespace aerolith::native
