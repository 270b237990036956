// Status codes of the runtime's calls, as the console's kernel gives them.
#pragma once

#include <cstdint>

namespace ziv {

// Values of 0x40000000 and above are failures.
namespace status {
inline constexpr uint32_t kSuccess = 0x00000000;
inline constexpr uint32_t kUnsuccessful = 0xC0000001;
inline constexpr uint32_t kNoMemory = 0xC0000017;
inline constexpr uint32_t kObjectNameNotFound = 0xC0000034;
inline constexpr uint32_t kInvalidImage = 0xC000007B;
inline constexpr uint32_t kNotSupported = 0xC00000BB;
inline constexpr bool Failed(uint32_t s) { return s >= 0x40000000u; }
}  // namespace status

}  // namespace ziv
